// Field tables of the response records and their reading entry points.
#include <array>

#include "types/json_reader.h"
#include "types/zub/statement_response.h"

namespace quillmarsh::types::zub {
namespace {

using json::field;
using json::Presence;
using json::record_spec;

// Turns JSON answers about statements, sessions and result chunks into typed records. Each record
// has a constant table that ties a wire key to a struct member, and a spec that wraps the table
// under the record's name. Specs nest: a response's table names the specs of the records inside
// it, so one call at the top reads the whole tree. The from_json functions start from body text
// and the from_json_value ones from a value already parsed. Everything here is constant and holds
// no state between calls.
constexpr std::array<std::string_view, 6> kStateWireNames = {"PENDING", "RUNNING",  "SUCCEEDED",
                                                             "FAILED",  "CANCELED", "CLOSED"};
// The names are found by the enumerator's number, so their order has to be that of StatementState.
// With Closed at 5, 5 + 1 matches the six names. The check covers the count only: two names
// swapped would still compile, and Closed has to stay the last enumerator for the check to mean
// anything.
static_assert(static_cast<size_t>(StatementState::Closed) + 1 == kStateWireNames.size());
constexpr json::EnumSpec kStateSpec = json::enum_spec<StatementState>(kStateWireNames);

// ---- manifest ----
constexpr std::array kColumnInfoFields = {
    field<&ColumnInfo::name>("name"),
    field<&ColumnInfo::type_name>("type_name"),
    field<&ColumnInfo::type_text>("type_text"),
    field<&ColumnInfo::position>("position"),
    field<&ColumnInfo::type_precision>("type_precision"),
    field<&ColumnInfo::type_scale>("type_scale"),
    field<&ColumnInfo::type_interval_type>("type_interval_type"),
};
// A spec has to be defined before the table that uses it, since both are constant expressions.
// Hence the order from the inside out: columns, then the schema, then the manifest.
constexpr json::RecordSpec kColumnInfo = record_spec<ColumnInfo>("struct ColumnInfo", kColumnInfoFields);

// The columns member takes the column spec for its elements. It is marked Defaulted, while
// column_count is not.
constexpr std::array kResultSchemaFields = {
    field<&ResultSchema::column_count>("column_count"),
    field<&ResultSchema::columns>("columns", kColumnInfo, Presence::Defaulted),
};
constexpr json::RecordSpec kResultSchema = record_spec<ResultSchema>("struct ResultSchema", kResultSchemaFields);

constexpr std::array kChunkInfoFields = {
    field<&ChunkInfo::chunk_index>("chunk_index"),
    field<&ChunkInfo::row_offset>("row_offset"),
    field<&ChunkInfo::row_count>("row_count"),
    field<&ChunkInfo::byte_count>("byte_count"),
};
constexpr json::RecordSpec kChunkInfo = record_spec<ChunkInfo>("struct ChunkInfo", kChunkInfoFields);

constexpr std::array kResultManifestFields = {
    field<&ResultManifest::format>("format"),
    field<&ResultManifest::schema>("schema", kResultSchema),
    field<&ResultManifest::total_chunk_count>("total_chunk_count"),
    field<&ResultManifest::total_row_count>("total_row_count"),
    field<&ResultManifest::total_byte_count>("total_byte_count"),
    field<&ResultManifest::truncated>("truncated", Presence::Defaulted),
    field<&ResultManifest::chunks>("chunks", kChunkInfo),
    field<&ResultManifest::result_compression>("result_compression"),
};
constexpr json::RecordSpec kResultManifest =
    record_spec<ResultManifest>("struct ResultManifest", kResultManifestFields);

// ---- result data ----
constexpr std::array kExternalLinkFields = {
    field<&ExternalLink::external_link>("external_link"), field<&ExternalLink::expiration>("expiration"),
    field<&ExternalLink::chunk_index>("chunk_index"),     field<&ExternalLink::row_offset>("row_offset"),
    field<&ExternalLink::row_count>("row_count"),         field<&ExternalLink::byte_count>("byte_count"),
    field<&ExternalLink::http_headers>("http_headers"),   field<&ExternalLink::next_chunk_index>("next_chunk_index"),
};
constexpr json::RecordSpec kExternalLink = record_spec<ExternalLink>("struct ExternalLink", kExternalLinkFields);

// The members' types steer the reading where no spec is given: data_array is rows of strings,
// while attachment is bytes, which arrive as Base64 text. Only external_links needs a spec, for
// the records in its list.
constexpr std::array kResultDataFields = {
    field<&ResultData::chunk_index>("chunk_index"),
    field<&ResultData::row_offset>("row_offset"),
    field<&ResultData::row_count>("row_count"),
    field<&ResultData::byte_count>("byte_count"),
    field<&ResultData::next_chunk_index>("next_chunk_index"),
    field<&ResultData::next_chunk_internal_link>("next_chunk_internal_link"),
    field<&ResultData::external_links>("external_links", kExternalLink),
    field<&ResultData::data_array>("data_array"),
    field<&ResultData::attachment>("attachment"),
};
constexpr json::RecordSpec kResultData = record_spec<ResultData>("struct ResultData", kResultDataFields);

// Uses the same link spec as the result member of a statement response, so a link is read alike
// whether it comes with the first answer or with a later chunk.
constexpr std::array kGetChunksResponseFields = {
    field<&GetChunksResponse::statement_id>("statement_id"),
    field<&GetChunksResponse::chunk_index>("chunk_index"),
    field<&GetChunksResponse::row_offset>("row_offset"),
    field<&GetChunksResponse::row_count>("row_count"),
    field<&GetChunksResponse::next_chunk_index>("next_chunk_index"),
    field<&GetChunksResponse::external_links>("external_links", kExternalLink),
    field<&GetChunksResponse::attachment>("attachment"),
};
constexpr json::RecordSpec kGetChunksResponse =
    record_spec<GetChunksResponse>("struct GetChunksResponse", kGetChunksResponseFields);

// ---- statement responses ----
constexpr std::array kServiceErrorFields = {
    field<&ServiceError::error_code>("error_code"),
    field<&ServiceError::message>("message"),
    field<&ServiceError::sql_state>("sql_state"),
};
constexpr json::RecordSpec kServiceError = record_spec<ServiceError>("struct ServiceError", kServiceErrorFields);

// The state goes through the enum spec, from wire text to enumerator. The key sql_state occurs at
// two levels, here and inside the error object, and each fills its own member.
constexpr std::array kStatementStatusFields = {
    field<&StatementStatus::state>("state", kStateSpec),
    field<&StatementStatus::error>("error", kServiceError),
    field<&StatementStatus::sql_state>("sql_state"),
    field<&StatementStatus::num_modified_rows>("num_modified_rows"),
    field<&StatementStatus::display_message>("display_message"),
    field<&StatementStatus::diagnostic_info>("diagnostic_info"),
    field<&StatementStatus::error_details_json>("error_details_json"),
};
constexpr json::RecordSpec kStatementStatus =
    record_spec<StatementStatus>("struct StatementStatus", kStatementStatusFields);

// An absent statement_id leaves the string empty instead of failing the read, so a caller that
// needs the id has to test for empty.
constexpr std::array kStatementExecutionResponseFields = {
    field<&StatementExecutionResponse::statement_id>("statement_id", Presence::Defaulted),
    field<&StatementExecutionResponse::status>("status", kStatementStatus),
    field<&StatementExecutionResponse::manifest>("manifest", kResultManifest),
    field<&StatementExecutionResponse::result>("result", kResultData),
};
constexpr json::RecordSpec kStatementExecutionResponse =
    record_spec<StatementExecutionResponse>("struct StatementExecutionResponse", kStatementExecutionResponseFields);

constexpr std::array kCreateSessionResponseFields = {
    field<&CreateSessionResponse::session_id>("session_id"),
};
constexpr json::RecordSpec kCreateSessionResponse =
    record_spec<CreateSessionResponse>("struct CreateSessionResponse", kCreateSessionResponseFields);

// The inner object has the same spec as a bare ServiceError, so both shapes of a failed body give
// the same fields.
constexpr std::array kErrorWrapperFields = {
    field<&ErrorWrapper::error>("error", kServiceError),
};
constexpr json::RecordSpec kErrorWrapper = record_spec<ErrorWrapper>("struct ErrorWrapper", kErrorWrapperFields);

}  // namespace

// For people to read, not for the wire: Canceled gives "Canceled" here and "CANCELED" from
// statement_state_wire_value(). The switch has no default, so compilers that check enum switches
// can warn when a new enumerator is left out.
std::string_view statement_state_name(StatementState state) noexcept {
  switch (state) {
    case StatementState::Pending: return "Pending";
    case StatementState::Running: return "Running";
    case StatementState::Succeeded: return "Succeeded";
    case StatementState::Failed: return "Failed";
    case StatementState::Canceled: return "Canceled";
    case StatementState::Closed: return "Closed";
  }
  // Reached only by a number that is no enumerator, such as 9 cast to the type.
  return "";
}

std::string_view statement_state_wire_value(StatementState state) noexcept {
  // The enum's base type is unsigned, so one upper bound is enough: 4 gives "CANCELED", 6 or more
  // gives an empty view.
  const auto i = static_cast<size_t>(state);
  return i < kStateWireNames.size() ? kStateWireNames[i] : std::string_view();
}

// Prints the same name as the fmt formatter, so streamed and formatted text agree.
std::ostream& operator<<(std::ostream& os, StatementState state) { return os << statement_state_name(state); }

// The error comes in by value and is handed back changed, so the caller has to use the result. The
// status keeps its own texts.
Error carry_extended_status(Error error, const StatementStatus& status) {
  // Tests whether the text is present, not whether it has characters: a present but empty text
  // still replaces the error's.
  if (status.display_message) error.display_message = status.display_message;
  if (status.diagnostic_info) error.diagnostic_info = status.diagnostic_info;
  if (status.error_details_json) error.error_details_json = status.error_details_json;
  return error;
}

Result<ServiceError> ServiceError::from_json_value(const boost::json::value& value) {
  return json::read_value_as<ServiceError>(value, kServiceError);
}

Result<ErrorWrapper> ErrorWrapper::from_json_value(const boost::json::value& value) {
  return json::read_value_as<ErrorWrapper>(value, kErrorWrapper);
}

// The nested specs fill status, manifest and result in this one call; manifest and result are
// optional members, so test them before use.
Result<StatementExecutionResponse> StatementExecutionResponse::from_json(std::string_view body) {
  return json::read_text_as<StatementExecutionResponse>(body, kStatementExecutionResponse);
}

Result<CreateSessionResponse> CreateSessionResponse::from_json(std::string_view body) {
  return json::read_text_as<CreateSessionResponse>(body, kCreateSessionResponse);
}

Result<GetChunksResponse> GetChunksResponse::from_json(std::string_view body) {
  return json::read_text_as<GetChunksResponse>(body, kGetChunksResponse);
}

}  // namespace quillmarsh::types::zub

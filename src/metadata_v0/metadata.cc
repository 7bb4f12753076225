/*
 * Turns each metadata request into a result stream. The public methods copy their arguments into a
 * lambda and hand it to `framed`, which runs it and settles the telemetry record. Most lambdas
 * start a transport command and give it to `server_backed`, which reshapes the answer lazily;
 * others answer from static data, return an empty stream or reject the arguments before anything
 * is sent. Table listings choose between a single query and a fan-out over catalogs. A body only
 * reports progress to telemetry: ending the record belongs to `finish_metadata_call`, or to the
 * catch block in `framed` when an exception skips that step.
 */
#include "metadata_v0/metadata.h"

#include <boost/system/system_error.hpp>

#include "metadata/sql/sql_command_builder.h"
#include "metadata/static_data/static_data.h"
#include "metadata/thrift_shape/layouts.h"
#include "metadata/thrift_shape/reshape.h"
#include "metadata/thrift_shape/reshaping_reader.h"
#include "reader/simple_readers.h"

namespace quillmarsh::metadata_v0 {
namespace {

namespace ts = metadata::thrift_shape;
using session::state::SessionPtr;
using telemetry::OperationType;
using telemetry::StatementTelemetry;

// Keeps absent and empty apart: no value stays nullopt, while an empty identifier becomes an empty
// string. Callers rely on this difference to choose between "no filter" and "matches nothing".
std::optional<std::string> text_of(const std::optional<Identifier>& v) {
  return v ? std::optional<std::string>(v->text()) : std::nullopt;
}
std::optional<std::string> text_of(const std::optional<LikePattern>& v) {
  return v ? std::optional<std::string>(v->text()) : std::nullopt;
}
// An absent pattern gives false, because absence means no restriction; only a pattern that was
// supplied and has no text counts.
bool present_and_empty(const std::optional<LikePattern>& v) { return v && v->empty(); }

// The frame of every call: a telemetry record for the operation, the body,
// then the hand-over of the record to the stream (or its finalization with
// the error). An abandoned call finalizes the record as cancelled.
template <typename Body>
Async<StreamPtr> framed(SessionPtr session, OperationType operation, Body body) {
  // Opened before the body runs, so argument errors and empty answers that never reach the server
  // are recorded too.
  const StatementTelemetry telemetry = metadata_telemetry(session, operation);
  try {
    // The body gets copies of the session and the record, since the record is still needed below.
    // `body` itself is a parameter of this coroutine and so lives in its frame, which keeps the
    // lambda's captures alive until the awaited operation ends.
    auto pending = body(session, telemetry);
    Result<StreamPtr> outcome = co_await std::move(pending);
    co_return finish_metadata_call(telemetry, std::move(outcome));
  } catch (const boost::system::system_error&) {
    // Every boost system_error that leaves the body is recorded as Cancelled, whatever code it
    // carries. Ordinary failures do not come this way: they arrive as an error inside `outcome`.
    const Error cancelled = Error::make(ErrorCode::Cancelled).with_message("metadata call abandoned");
    telemetry.finalize(&cancelled);
    // Rethrown so that whoever awaits the call still sees the cancellation as an exception and not
    // as a normal result.
    throw;
  }
}

// Runs one catalog command and wraps its reader in the reshaping reader.
Async<StreamPtr> server_backed(SessionPtr session, StatementTelemetry telemetry,
                               Async<client::transport::ExecuteResult> command, reader::SchemaPtr schema,
                               ts::ReshapeFn reshape, bool map_not_found) {
  // The caller has already built the command with its arguments; its answer is awaited here. On
  // failure there is no result to observe, so no statement id is reported to telemetry from this
  // function.
  Result<client::transport::ExecuteResult> ran = co_await std::move(command);
  if (!ran) {
    // With `map_not_found` false, even an object-not-found error reaches the caller;
    // `list_catalogs_uninstrumented` is the one that asks for this.
    if (!map_not_found) co_return std::move(ran).error();
    co_return co_await not_found_or(std::move(ran).error(), std::move(schema), std::move(telemetry));
  }
  client::transport::ExecuteResult result = std::move(*ran);
  observe_raw_result(telemetry, result);
  std::string to_close = close_id(result);
  // No batch is read at this point. The reshape function moves into the reader and runs later,
  // while the caller reads, so whatever it captures must be held by value and not refer to the
  // calling method's locals.
  auto reshaping =
      std::make_unique<ts::ThriftReshapingReader>(std::move(result.reader), std::move(schema), std::move(reshape));
  // The stream receives the session along with the id, because closing the statement happens after
  // this coroutine has returned.
  co_return co_await ResultStream::from_reader_with_close(std::move(reshaping), std::move(to_close),
                                                          std::move(session));
}

Error invalid(std::string_view text) { return Error::invalid_argument().with_message(text); }

}  // namespace

// ---- shared steps ----

StatementTelemetry metadata_telemetry(const SessionPtr& session, OperationType operation) {
  // The statement type is METADATA for all callers; only the operation distinguishes one kind of
  // call from another.
  return session->telemetry().statement_observer(telemetry::StatementType::METADATA, operation);
}

void observe_raw_result(const StatementTelemetry& telemetry, const client::transport::ExecuteResult& result) {
  telemetry.on_statement_submitted(result.statement_id);
  telemetry.on_result_metadata(result.result_format, result.result_compressed);
}

// For answers assembled in this process, such as empty results, static tables and the merged table
// listing. It reports no statement id, as there is no single server statement behind the stream.
void observe_inline_result(const StatementTelemetry& telemetry) {
  telemetry.on_result_metadata(telemetry::ExecutionResultFormat::INLINE_ARROW, false);
}

// A result with id "abc" gives "abc" while the statement is in any state other than Closed, and ""
// once it is Closed. Callers treat the empty string as "nothing to close", so it must not be sent
// as an id.
std::string close_id(const client::transport::ExecuteResult& result) {
  if (result.status.state == types::zub::StatementState::Closed) return {};
  return result.statement_id;
}

// The outcome is a success that still carries the schema, so a reader sees the usual columns with
// zero rows. The stream is built without a close id.
Async<StreamPtr> empty_result(reader::SchemaPtr schema, StatementTelemetry telemetry) {
  observe_inline_result(telemetry);
  co_return co_await ResultStream::from_reader(std::make_unique<reader::EmptyReader>(std::move(schema)));
}

// When the error is mapped, the call counts as successful: `finish_metadata_call` then sees a
// stream, and the original error does not reach the telemetry record.
Async<StreamPtr> not_found_or(Error error, reader::SchemaPtr schema, StatementTelemetry telemetry) {
  if (!ts::is_object_not_found(error)) co_return error;
  co_return co_await empty_result(std::move(schema), std::move(telemetry));
}

// Runs once per call, after the body. The outcome passes through unchanged; only the ownership of
// the record's ending differs between the two branches.
Result<StreamPtr> finish_metadata_call(const StatementTelemetry& telemetry, Result<StreamPtr> outcome) {
  if (outcome) {
    (*outcome)->attach_telemetry(telemetry.observer());
  } else {
    // The error is passed by pointer into `outcome`, so this has to happen before `outcome` is
    // moved out by the return.
    telemetry.finalize(&outcome.error());
  }
  return outcome;
}

// Kept apart from the public method so that the catalog fan-out can list catalogs with a no-op
// record; its internal listing then adds no second statement to the telemetry of the one table
// listing the user asked for.
Async<StreamPtr> list_catalogs_uninstrumented(SessionPtr session, StatementTelemetry telemetry) {
  auto command = session->transport()->list_catalogs(session->session_id());
  co_return co_await server_backed(
      session, std::move(telemetry), std::move(command), ts::GET_CATALOGS_SCHEMA(),
      [](const arrow::RecordBatch& b) { return ts::reshape_catalogs(b); }, false);
}

// ---- the calls ----

Async<StreamPtr> Metadata::list_catalogs() const {
  // The lambda captures nothing from `this`; the session travels as an argument that `framed`
  // holds by value.
  return framed(session_, OperationType::LIST_CATALOGS, [](SessionPtr s, StatementTelemetry t) {
    return list_catalogs_uninstrumented(std::move(s), std::move(t));
  });
}

Async<StreamPtr> Metadata::list_schemas(std::optional<Identifier> catalog,
                                        std::optional<LikePattern> schema_pattern) const {
  return framed(session_, OperationType::LIST_SCHEMAS,
                [catalog = text_of(catalog), schema_pattern](SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
                  // An empty pattern can match no schema, so the answer is given without a server
                  // round trip. An absent pattern goes on to the command as nullopt.
                  if (present_and_empty(schema_pattern)) return empty_result(ts::GET_SCHEMAS_SCHEMA(), t);
                  auto command = s->transport()->list_schemas(s->session_id(), catalog, text_of(schema_pattern));
                  return server_backed(
                      s, t, std::move(command), ts::GET_SCHEMAS_SCHEMA(),
                      [catalog](const arrow::RecordBatch& b) { return ts::reshape_schemas(b, catalog); }, true);
                });
}

Async<StreamPtr> Metadata::list_tables(std::optional<LikePattern> catalog, std::optional<LikePattern> schema_pattern,
                                       std::optional<LikePattern> table_pattern, TableTypes table_types) const {
  return framed(session_, OperationType::LIST_TABLES,
                [catalog = text_of(catalog), schema = text_of(schema_pattern), table = text_of(table_pattern),
                 table_types](SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
                  using metadata::sql::SqlCommandBuilder;
                  // The order of these tests decides the route. "%" is turned into nullopt here,
                  // so it takes the same single query as an absent catalog instead of being
                  // counted as a wildcard below and fanned out. Only the catalog is tested for
                  // emptiness; schema and table patterns are passed on as given.
                  if (!catalog || SqlCommandBuilder::pattern_matches_all(*catalog)) {
                    return list_tables_single_catalog(s, std::nullopt, schema, table, table_types, t);
                  }
                  if (catalog->empty()) return empty_result(ts::GET_TABLES_SCHEMA(), t);
                  // "*" is compared literally, in addition to the wildcard test; the fan-out makes
                  // the same comparison and then accepts every named catalog without consulting
                  // its matcher.
                  if (*catalog == "*" || SqlCommandBuilder::pattern_has_wildcards(*catalog)) {
                    return list_tables_matching_catalogs(s, *catalog, schema, table, table_types, t);
                  }
                  // What remains is one exact name. Its escapes are removed because it is used
                  // from here on as a plain catalog name, both in the command and in reshaping.
                  return list_tables_single_catalog(s, SqlCommandBuilder::strip_jdbc_escapes(*catalog), schema, table,
                                                    table_types, t);
                });
}

Async<StreamPtr> Metadata::list_columns(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                                        std::optional<LikePattern> table_pattern,
                                        std::optional<LikePattern> column_pattern) const {
  return framed(session_, OperationType::LIST_COLUMNS,
                [catalog = text_of(catalog), schema_pattern, table_pattern, column_pattern](
                    SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
                  // One empty pattern is enough to rule out every row, whatever the other two
                  // contain, so the command is skipped.
                  if (present_and_empty(schema_pattern) || present_and_empty(table_pattern) ||
                      present_and_empty(column_pattern)) {
                    return empty_result(ts::GET_COLUMNS_SCHEMA(), t);
                  }
                  auto command = s->transport()->list_columns(s->session_id(), catalog, text_of(schema_pattern),
                                                              text_of(table_pattern), text_of(column_pattern));
                  return server_backed(
                      s, t, std::move(command), ts::GET_COLUMNS_SCHEMA(),
                      [catalog](const arrow::RecordBatch& b) { return ts::reshape_columns(b, catalog); }, true);
                });
}

Async<StreamPtr> Metadata::table_types() const {
  return framed(session_, OperationType::LIST_TABLE_TYPES, [](SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
    observe_inline_result(t);
    // The transport supplies the list directly, with nothing to await and no statement to close,
    // hence `from_reader` and the inline report above.
    return ResultStream::from_reader(metadata::static_data::table_types_reader(s->transport()->list_table_types()));
  });
}

Async<StreamPtr> Metadata::type_info() const {
  // The session is ignored, since the answer is built wholly from static data.
  return framed(session_, OperationType::LIST_TYPE_INFO, [](SessionPtr, StatementTelemetry t) -> Async<StreamPtr> {
    observe_inline_result(t);
    return ResultStream::from_reader(metadata::static_data::type_info_reader());
  });
}

namespace {
// The lambdas that use this are plain functions returning an Async, not coroutines, so they cannot
// `co_return` an error themselves. The error still passes through `framed` and ends the telemetry
// record.
Async<StreamPtr> fail(Error e) { co_return e; }
}  // namespace

Async<StreamPtr> Metadata::primary_keys(std::optional<Identifier> catalog, std::optional<Identifier> schema,
                                        Identifier table) const {
  return framed(session_, OperationType::LIST_PRIMARY_KEYS,
                [catalog = text_of(catalog), schema = text_of(schema), table = table.text()](
                    SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
                  // Checked before the command is built because both values are dereferenced
                  // below. If catalog and schema are both missing, the catalog is the one
                  // reported.
                  if (!catalog) return fail(invalid("primary_keys requires a catalog identifier"));
                  if (!schema) return fail(invalid("primary_keys requires a schema identifier"));
                  auto command = s->transport()->list_primary_keys(s->session_id(), *catalog, *schema, table);
                  return server_backed(
                      s, t, std::move(command), ts::GET_PRIMARY_KEYS_SCHEMA(),
                      [](const arrow::RecordBatch& b) { return ts::reshape_primary_keys(b); }, true);
                });
}

Async<StreamPtr> Metadata::foreign_keys(std::optional<Identifier> parent_catalog,
                                        std::optional<Identifier> parent_schema, std::optional<Identifier> parent_table,
                                        std::optional<Identifier> foreign_catalog,
                                        std::optional<Identifier> foreign_schema,
                                        std::optional<Identifier> foreign_table) const {
  return framed(session_, OperationType::LIST_CROSS_REFERENCES,
                [pc = text_of(parent_catalog), ps = text_of(parent_schema), pt = text_of(parent_table),
                 fc = text_of(foreign_catalog), fs = text_of(foreign_schema),
                 ft = text_of(foreign_table)](SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
                  // Tested first on purpose of precedence: with all six arguments absent the
                  // answer is an empty stream, while a foreign table without its catalog or schema
                  // is an invalid-argument error.
                  if (!ft) return empty_result(ts::GET_CROSS_REFERENCE_SCHEMA(), t);
                  if (!fc) return fail(invalid("foreign_keys requires foreign_catalog"));
                  if (!fs) return fail(invalid("foreign_keys requires foreign_schema"));
                  // The parent values go to the transport still optional, but the reshape function
                  // below receives only the batch, so no filtering by parent happens in this
                  // method.
                  auto command = s->transport()->list_foreign_keys(s->session_id(), pc, ps, pt, *fc, *fs, *ft);
                  return server_backed(
                      s, t, std::move(command), ts::GET_CROSS_REFERENCE_SCHEMA(),
                      [](const arrow::RecordBatch& b) { return ts::reshape_foreign_keys(b); }, true);
                });
}

Async<StreamPtr> Metadata::functions(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                                     std::optional<LikePattern> function_pattern) const {
  return framed(session_, OperationType::LIST_FUNCTIONS,
                [catalog = text_of(catalog), schema = text_of(schema_pattern), name = text_of(function_pattern)](
                    SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
                  // Empty patterns are not answered locally here, unlike in `list_schemas` and
                  // `list_columns`; they are sent with the command as empty strings.
                  auto command = s->transport()->list_functions(s->session_id(), catalog, schema, name);
                  return server_backed(
                      s, t, std::move(command), ts::GET_FUNCTIONS_SCHEMA(),
                      [](const arrow::RecordBatch& b) { return ts::reshape_functions(b); }, true);
                });
}

Async<StreamPtr> Metadata::procedures(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                                      std::optional<LikePattern> procedure_pattern) const {
  // Recorded without a specific operation type, as `procedure_columns` is too, so the operation
  // alone does not tell these two calls apart in telemetry.
  return framed(session_, OperationType::TYPE_UNSPECIFIED,
                [catalog = text_of(catalog), schema = text_of(schema_pattern), name = text_of(procedure_pattern)](
                    SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
                  auto command = s->transport()->list_procedures(s->session_id(), catalog, schema, name);
                  return server_backed(
                      s, t, std::move(command), ts::GET_PROCEDURES_SCHEMA(),
                      [](const arrow::RecordBatch& b) { return ts::reshape_procedures(b); }, true);
                });
}

Async<StreamPtr> Metadata::procedure_columns(std::optional<Identifier> catalog,
                                             std::optional<LikePattern> schema_pattern,
                                             std::optional<LikePattern> procedure_pattern,
                                             std::optional<LikePattern> column_pattern) const {
  return framed(session_, OperationType::TYPE_UNSPECIFIED,
                [catalog = text_of(catalog), schema = text_of(schema_pattern), name = text_of(procedure_pattern),
                 column = text_of(column_pattern)](SessionPtr s, StatementTelemetry t) -> Async<StreamPtr> {
                  // The four filters all go into the command; reshaping takes just the batch and
                  // applies none of them again.
                  auto command = s->transport()->list_procedure_columns(s->session_id(), catalog, schema, name, column);
                  return server_backed(
                      s, t, std::move(command), ts::GET_PROCEDURE_COLUMNS_SCHEMA(),
                      [](const arrow::RecordBatch& b) { return ts::reshape_procedure_columns(b); }, true);
                });
}

}  // namespace quillmarsh::metadata_v0

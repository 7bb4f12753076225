// The catalog metadata calls: catalogs, schemas, tables, columns, keys,
// functions, procedures and their parameters, table types and type
// information, each answered as a result stream in its classic ODBC/JDBC
// layout (metadata/thrift_shape/layouts.h, metadata/schemas/schemas.h).
//
// A server-backed call runs one catalog command through the session's
// transport and reshapes the answer batch by batch while the caller reads;
// the stream closes the server statement in the background when released.
// A missing catalog, schema or table gives an empty result, not an error
// (list_catalogs aside). Every call records one METADATA statement in the
// session's telemetry, failed calls included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/transport/statement_results.h"
#include "kernel_error/async_result.h"
#include "kernel_error/result.h"
#include "metadata_v0/arguments.h"
#include "reader/result_reader.h"
#include "result_stream/result_stream.h"
#include "session/state/shared_session.h"
#include "telemetry/model.h"
#include "telemetry/statement.h"

namespace quillmarsh::metadata_v0 {

using result_stream::ResultStream;
using StreamPtr = std::unique_ptr<ResultStream>;
using TableTypes = std::optional<std::vector<std::string>>;

// Table listings with a catalog pattern query at most this many catalogs at
// once.
inline constexpr size_t kFanOutWidth = 8;

class Metadata {
 public:
  explicit Metadata(session::state::SessionPtr session) : session_(std::move(session)) {}

  // Every call keeps its own reference to the session state: the Metadata
  // object need not outlive the returned operation.
  Async<StreamPtr> list_catalogs() const;
  Async<StreamPtr> list_schemas(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern) const;
  // The catalog argument may be absent or only "%" (one query over all
  // catalogs), empty (no rows, nothing sent), a pattern or "*" (one query
  // per matching catalog, at most kFanOutWidth at once, merged and sorted),
  // or an exact name with JDBC escapes.
  Async<StreamPtr> list_tables(std::optional<LikePattern> catalog, std::optional<LikePattern> schema_pattern,
                               std::optional<LikePattern> table_pattern, TableTypes table_types) const;
  Async<StreamPtr> list_columns(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                                std::optional<LikePattern> table_pattern,
                                std::optional<LikePattern> column_pattern) const;
  Async<StreamPtr> table_types() const;
  Async<StreamPtr> type_info() const;
  Async<StreamPtr> primary_keys(std::optional<Identifier> catalog, std::optional<Identifier> schema,
                                Identifier table) const;
  // The parent arguments do not narrow the result: every foreign key of the
  // foreign table is listed.
  Async<StreamPtr> foreign_keys(std::optional<Identifier> parent_catalog, std::optional<Identifier> parent_schema,
                                std::optional<Identifier> parent_table, std::optional<Identifier> foreign_catalog,
                                std::optional<Identifier> foreign_schema,
                                std::optional<Identifier> foreign_table) const;
  Async<StreamPtr> functions(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                             std::optional<LikePattern> function_pattern) const;
  Async<StreamPtr> procedures(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                              std::optional<LikePattern> procedure_pattern) const;
  Async<StreamPtr> procedure_columns(std::optional<Identifier> catalog, std::optional<LikePattern> schema_pattern,
                                     std::optional<LikePattern> procedure_pattern,
                                     std::optional<LikePattern> column_pattern) const;

  const session::state::SessionPtr& session() const noexcept { return session_; }

 private:
  session::state::SessionPtr session_;
};

// ---- the steps every call shares (also used by the table listing) ----

telemetry::StatementTelemetry metadata_telemetry(const session::state::SessionPtr& session,
                                                 telemetry::OperationType operation);
// on_statement_submitted with the statement id, then on_result_metadata with
// the result's format and compression.
void observe_raw_result(const telemetry::StatementTelemetry& telemetry, const client::transport::ExecuteResult& result);
// on_result_metadata(INLINE_ARROW, uncompressed).
void observe_inline_result(const telemetry::StatementTelemetry& telemetry);
// The id to close when the stream is released: empty when the service
// already reports the statement CLOSED.
std::string close_id(const client::transport::ExecuteResult& result);
// An empty stream in `schema` for an object-not-found error; any other error
// comes back unchanged.
Async<StreamPtr> not_found_or(Error error, reader::SchemaPtr schema, telemetry::StatementTelemetry telemetry);
// An empty stream in `schema`, reported to telemetry as an inline result.
Async<StreamPtr> empty_result(reader::SchemaPtr schema, telemetry::StatementTelemetry telemetry);
// The last step of every call: a stream takes over the telemetry record
// (finalized once, when it ends, fails or is released); an error finalizes
// it at once.
Result<StreamPtr> finish_metadata_call(const telemetry::StatementTelemetry& telemetry, Result<StreamPtr> outcome);
// list_catalogs without its own telemetry record: reports to `telemetry`.
Async<StreamPtr> list_catalogs_uninstrumented(session::state::SessionPtr session,
                                              telemetry::StatementTelemetry telemetry);

// ---- the table listing's paths (table_listing.cc) ----

Async<StreamPtr> list_tables_single_catalog(session::state::SessionPtr session, std::optional<std::string> catalog,
                                            std::optional<std::string> schema_pattern,
                                            std::optional<std::string> table_pattern, TableTypes table_types,
                                            telemetry::StatementTelemetry telemetry);
Async<StreamPtr> list_tables_matching_catalogs(session::state::SessionPtr session, std::string catalog_pattern,
                                               std::optional<std::string> schema_pattern,
                                               std::optional<std::string> table_pattern, TableTypes table_types,
                                               telemetry::StatementTelemetry telemetry);
// How the fan-out steers one of its queries (opaque outside it).
struct ChildControl;
// One catalog of the fan-out: its reshaped batches (none when the catalog is
// gone), after its statement was read to the end and closed. A query the
// fan-out gives up on (through `control`), or that is abandoned, closes its
// statement in the background, cancelling it first unless the service had
// finished it.
Async<std::vector<reader::BatchPtr>> fetch_tables_for_catalog(session::state::SessionPtr session, std::string catalog,
                                                              std::optional<std::string> schema_pattern,
                                                              std::optional<std::string> table_pattern,
                                                              TableTypes table_types,
                                                              std::shared_ptr<ChildControl> control = nullptr);

}  // namespace quillmarsh::metadata_v0

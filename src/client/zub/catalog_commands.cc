// The catalog commands: each renders one SHOW or information_schema text
// with the metadata SQL builder, logs it, and runs it as a synchronous
// metadata statement. Turning the answer into a layout is the metadata
// calls' business.
#include <fmt/format.h>

#include "client/zub/zub_rest_transport.h"
#include "metadata/sql/sql_command_builder.h"
#include "reader/result_reader.h"
#include "util/logging/klog.h"

namespace quillmarsh::client::zub {
namespace {

using metadata::sql::ShowPattern;
using metadata::sql::SqlCommandBuilder;

// An absent pattern stays absent instead of turning into an empty pattern, so the builder can tell
// "no filter given" from a filter. A present one is translated from JDBC pattern syntax to the
// Hive form that the SHOW commands built here take.
std::optional<ShowPattern> show_pattern(const std::optional<std::string>& jdbc) {
  if (!jdbc) return std::nullopt;
  return SqlCommandBuilder::jdbc_pattern_to_hive(*jdbc);
}

// The returned view borrows the characters of `s`, so the string must outlive it. Callers below
// pass their own named parameters, and the builder has produced the finished SQL before those
// parameters go away.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The entry points below are plain functions that return this coroutine without awaiting it, so
// their own parameters may be gone while it is still running. That is why the transport, session
// id and SQL are taken by value: the coroutine frame owns them, and the shared_ptr keeps the
// transport alive. `operation` is only a view, so pass a string literal, as each caller here does.
Async<ExecuteResult> run_catalog_command(std::shared_ptr<ZubRestTransport> transport, std::string_view operation,
                                         std::string session_id, std::string sql,
                                         std::shared_ptr<types::zub::InflightSlot> inflight) {
  klog::debug(klog::format("{}: {}", operation, sql));
  ExecuteParams params;
  // The slot may be null, in which case execute_and_read skips publishing the statement id. The
  // other parameters keep their ExecuteParams defaults.
  params.inflight = std::move(inflight);
  // The request type matters beyond labelling: ExecuteMetadataQuery makes call_execute_api add the
  // synchronous header, and it leaves the retryable flag of a later failure untouched, where
  // ExecuteStatement would clear it.
  co_return co_await transport->execute_and_read(std::move(session_id), std::move(sql), std::move(params),
                                                 retry::RequestType::ExecuteMetadataQuery);
}

}  // namespace

// Takes no filters, so the text is fixed and no builder is needed.
Async<ExecuteResult> ZubRestTransport::list_catalogs(std::string session_id) {
  return run_catalog_command(shared_from_this(), "list_catalogs", std::move(session_id), "SHOW CATALOGS", nullptr);
}

Async<ExecuteResult> ZubRestTransport::list_schemas(std::string session_id, std::optional<std::string> catalog,
                                                    std::optional<std::string> schema_pattern) {
  // The catalog is moved into the builder, so `catalog` must not be read after this line.
  SqlCommandBuilder b = SqlCommandBuilder{}.with_catalog(std::move(catalog));
  b.schema_pattern = show_pattern(schema_pattern);
  return run_catalog_command(shared_from_this(), "list_schemas", std::move(session_id), b.build_show_schemas(),
                             nullptr);
}

// The unnamed table types argument has no effect on the SQL, so the same statement runs whichever
// types the caller lists. This is the one catalog command that accepts an inflight slot; passing
// it on lets a canceller learn the statement id as soon as the POST has been answered.
Async<ExecuteResult> ZubRestTransport::list_tables(std::string session_id, std::optional<std::string> catalog,
                                                   std::optional<std::string> schema_pattern,
                                                   std::optional<std::string> table_pattern,
                                                   std::optional<std::vector<std::string>> /*table_types*/,
                                                   std::shared_ptr<types::zub::InflightSlot> inflight) {
  SqlCommandBuilder b = SqlCommandBuilder{}.with_catalog(std::move(catalog));
  b.schema_pattern = show_pattern(schema_pattern);
  b.table_pattern = show_pattern(table_pattern);
  return run_catalog_command(shared_from_this(), "list_tables", std::move(session_id), b.build_show_tables(),
                             std::move(inflight));
}

// Here the catalog goes to build_show_columns as an argument instead of through with_catalog,
// while the three patterns are still converted for SHOW. An absent catalog reaches the builder as
// nullopt.
Async<ExecuteResult> ZubRestTransport::list_columns(std::string session_id, std::optional<std::string> catalog,
                                                    std::optional<std::string> schema_pattern,
                                                    std::optional<std::string> table_pattern,
                                                    std::optional<std::string> column_pattern) {
  SqlCommandBuilder b;
  b.schema_pattern = show_pattern(schema_pattern);
  b.table_pattern = show_pattern(table_pattern);
  b.column_pattern = show_pattern(column_pattern);
  return run_catalog_command(shared_from_this(), "list_columns", std::move(session_id),
                             b.build_show_columns(view(catalog)), nullptr);
}

// Unlike the SHOW commands above, the patterns are handed over exactly as the caller wrote them,
// without show_pattern. Adding that conversion here would change what the builder receives. The
// views point into this function's parameters and are used up before it returns.
Async<ExecuteResult> ZubRestTransport::list_procedures(std::string session_id, std::optional<std::string> catalog,
                                                       std::optional<std::string> schema_pattern,
                                                       std::optional<std::string> procedure_pattern) {
  return run_catalog_command(
      shared_from_this(), "list_procedures", std::move(session_id),
      SqlCommandBuilder::build_get_procedures(view(catalog), view(schema_pattern), view(procedure_pattern)), nullptr);
}

// Follows list_procedures: raw patterns, with absent ones passed as nullopt.
Async<ExecuteResult> ZubRestTransport::list_functions(std::string session_id, std::optional<std::string> catalog,
                                                      std::optional<std::string> schema_pattern,
                                                      std::optional<std::string> function_pattern) {
  return run_catalog_command(
      shared_from_this(), "list_functions", std::move(session_id),
      SqlCommandBuilder::build_get_functions(view(catalog), view(schema_pattern), view(function_pattern)), nullptr);
}

// Four optional filters of the same type go in by position, so a swapped pair would still compile.
// Keep the order catalog, schema, procedure, column.
Async<ExecuteResult> ZubRestTransport::list_procedure_columns(std::string session_id,
                                                              std::optional<std::string> catalog,
                                                              std::optional<std::string> schema_pattern,
                                                              std::optional<std::string> procedure_pattern,
                                                              std::optional<std::string> column_pattern) {
  return run_catalog_command(shared_from_this(), "list_procedure_columns", std::move(session_id),
                             SqlCommandBuilder::build_get_procedure_columns(
                                 view(catalog), view(schema_pattern), view(procedure_pattern), view(column_pattern)),
                             nullptr);
}

// Catalog, schema and table are plain strings, not optionals or patterns: the caller has to name
// one table in full.
Async<ExecuteResult> ZubRestTransport::list_primary_keys(std::string session_id, std::string catalog,
                                                         std::string schema, std::string table) {
  return run_catalog_command(shared_from_this(), "list_primary_keys", std::move(session_id),
                             SqlCommandBuilder::build_show_primary_keys(catalog, schema, table), nullptr);
}

// Only the foreign side, the table that holds the keys, shapes the SQL. The three unnamed parent
// arguments are accepted but do not narrow the result.
Async<ExecuteResult> ZubRestTransport::list_foreign_keys(std::string session_id,
                                                         std::optional<std::string> /*parent_catalog*/,
                                                         std::optional<std::string> /*parent_schema*/,
                                                         std::optional<std::string> /*parent_table*/,
                                                         std::string foreign_catalog, std::string foreign_schema,
                                                         std::string foreign_table) {
  return run_catalog_command(shared_from_this(), "list_foreign_keys", std::move(session_id),
                             SqlCommandBuilder::build_show_foreign_keys(foreign_catalog, foreign_schema, foreign_table),
                             nullptr);
}

// Answers from a fixed list without contacting the service, which is why it is neither
// asynchronous nor in need of a session.
std::vector<std::string> ZubRestTransport::list_table_types() const {
  return {"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"};
}

}  // namespace quillmarsh::client::zub

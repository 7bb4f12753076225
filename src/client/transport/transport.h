// The session's transport interface: everything statements, result readers,
// sessions and metadata calls ask of the service goes through it. The REST
// transport (client/zub) is its one implementation; tests may fake it.
//
// Every asynchronous operation returns its value or one Error and may be
// called from any task at any time; the transport takes no lock and does
// not coordinate calls for the same statement (the service does). Arguments
// are taken by value, so a caller's temporaries may end before the call does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/transport/inline_chunk.h"
#include "client/transport/statement_results.h"
#include "client/transport/transport_config.h"
#include "kernel_error/async_result.h"
#include "kernel_error/result.h"
#include "types/zub/execute_params.h"

namespace quillmarsh::client::transport {

using types::zub::ExecuteParams;

// What a direct execute gives: the finished statement, or the first
// response when the statement was not terminal yet.
using DirectExecuteOutcome = std::variant<ExecuteResult, ExecuteResponse>;

class Transport {
 public:
  virtual ~Transport() = default;
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Printable form (no credentials).
  virtual std::string debug_string() const = 0;

  // ---- sessions ----
  // Creates a server session; returns its id.
  virtual Async<std::string> create_session(std::optional<std::string> catalog, std::optional<std::string> schema,
                                            std::map<std::string, std::string> session_conf) = 0;
  virtual Async<void> delete_session(std::string session_id) = 0;

  // ---- statements ----
  // Posts the statement, publishes its id into params.inflight, polls it to
  // a terminal state and returns it with its reader. A run that fails once
  // the id is known closes that server statement before returning.
  virtual Async<ExecuteResult> execute_statement(std::string session_id, std::string sql, ExecuteParams params) = 0;
  // One POST without polling.
  virtual Async<DirectExecuteOutcome> execute_statement_direct(std::string session_id, std::string sql,
                                                               ExecuteParams params) = 0;
  // One POST that asks the service not to wait; returns its first answer.
  virtual Async<ExecuteResponse> submit_statement(std::string session_id, std::string sql, ExecuteParams params) = 0;
  // One status read: the finished statement with its reader, nothing while
  // it still runs, or the failure of a failed or cancelled statement.
  virtual Async<std::optional<ExecuteResult>> fetch_completed_result(std::string statement_id) = 0;
  virtual Async<ExecuteResponse> statement_status(std::string statement_id) = 0;

  // ---- result parts ----
  virtual Async<ChunkLinkFetchResult> get_result_chunks(std::string statement_id, int64_t chunk_index,
                                                        int64_t row_offset) = 0;
  virtual Async<InlineChunk> get_inline_chunk(std::string statement_id, int64_t chunk_index, int64_t row_offset) = 0;

  // How long and how often statements are polled.
  virtual TransportConfig poll_config() const = 0;

  virtual Async<void> cancel_statement(std::string statement_id) = 0;
  virtual Async<void> close_statement(std::string statement_id) = 0;

  // ---- catalog commands ----
  // Each runs one SHOW or information_schema statement in the session as a
  // synchronous metadata statement and returns its raw result. Patterns are
  // ODBC/JDBC LIKE patterns as the caller gave them; an absent one leaves
  // its clause out, a present one is used even when empty.
  virtual Async<ExecuteResult> list_catalogs(std::string session_id) = 0;
  virtual Async<ExecuteResult> list_schemas(std::string session_id, std::optional<std::string> catalog,
                                            std::optional<std::string> schema_pattern) = 0;
  // The table types take no part in the SQL (the caller filters). The
  // in-flight slot, when given, receives the statement id as soon as the
  // service has assigned it, so a caller that abandons the listing can
  // cancel and close the statement.
  virtual Async<ExecuteResult> list_tables(std::string session_id, std::optional<std::string> catalog,
                                           std::optional<std::string> schema_pattern,
                                           std::optional<std::string> table_pattern,
                                           std::optional<std::vector<std::string>> table_types,
                                           std::shared_ptr<types::zub::InflightSlot> inflight) = 0;
  virtual Async<ExecuteResult> list_columns(std::string session_id, std::optional<std::string> catalog,
                                            std::optional<std::string> schema_pattern,
                                            std::optional<std::string> table_pattern,
                                            std::optional<std::string> column_pattern) = 0;
  virtual Async<ExecuteResult> list_procedures(std::string session_id, std::optional<std::string> catalog,
                                               std::optional<std::string> schema_pattern,
                                               std::optional<std::string> procedure_pattern) = 0;
  virtual Async<ExecuteResult> list_functions(std::string session_id, std::optional<std::string> catalog,
                                              std::optional<std::string> schema_pattern,
                                              std::optional<std::string> function_pattern) = 0;
  virtual Async<ExecuteResult> list_procedure_columns(std::string session_id, std::optional<std::string> catalog,
                                                      std::optional<std::string> schema_pattern,
                                                      std::optional<std::string> procedure_pattern,
                                                      std::optional<std::string> column_pattern) = 0;
  virtual Async<ExecuteResult> list_primary_keys(std::string session_id, std::string catalog, std::string schema,
                                                 std::string table) = 0;
  // Every foreign key of the foreign table; the parent names take no part.
  virtual Async<ExecuteResult> list_foreign_keys(std::string session_id, std::optional<std::string> parent_catalog,
                                                 std::optional<std::string> parent_schema,
                                                 std::optional<std::string> parent_table, std::string foreign_catalog,
                                                 std::string foreign_schema, std::string foreign_table) = 0;
  // The fixed table types, "SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW";
  // sends nothing.
  virtual std::vector<std::string> list_table_types() const = 0;
};

}  // namespace quillmarsh::client::transport

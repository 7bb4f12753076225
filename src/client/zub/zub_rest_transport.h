// The REST transport: the session's client of the service's statement-
// execution API under "{host}/api/2.0/sql". Every call is one request
// through the session's HTTP client (Authorization, organisation header and
// retries come from its request loop). Ids are percent-encoded wherever they
// enter a path or a query, so no id can reach another endpoint.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/http/quillmarsh_http_client.h"
#include "client/retry/retry.h"
#include "client/transport/reader_factory.h"
#include "client/transport/transport.h"
#include "types/zub/statement_response.h"
#include "util/at_fork.h"

namespace quillmarsh::client::zub {

using transport::ChunkLinkFetchResult;
using transport::DirectExecuteOutcome;
using transport::ExecuteParams;
using transport::ExecuteResponse;
using transport::ExecuteResult;
using transport::InlineChunk;
using transport::TransportConfig;

// The verdict on one statement response.
struct StatementOutcome {
  enum class Kind : uint8_t { Terminal, StillRunning, Failed };
  Kind kind = Kind::StillRunning;
  ExecuteResponse response;  // Terminal and StillRunning
  Error error;               // Failed
};

class ZubRestTransport final : public transport::Transport, public std::enable_shared_from_this<ZubRestTransport> {
 public:
  // The reader factory cell starts empty.
  static std::shared_ptr<ZubRestTransport> create(std::string host, std::string warehouse_id, TransportConfig config,
                                                  std::shared_ptr<http::QuillmarshHttpClient> http_client);

  // Fills the set-once factory cell; a second factory is released unused.
  void set_reader_factory(std::shared_ptr<transport::ReaderFactory> factory);

  // ZubRestTransport { host: "...", warehouse_id: "...", config: TransportConfig { ... }, reader_factory: "<set>" }
  std::string debug_string() const override;

  // The host without its trailing "/" characters, then "/api/2.0/sql".
  std::string base_url() const;
  const std::shared_ptr<http::QuillmarshHttpClient>& http_client() const noexcept { return http_client_; }

  Async<std::string> create_session(std::optional<std::string> catalog, std::optional<std::string> schema,
                                    std::map<std::string, std::string> session_conf) override;
  // Only a request that cannot be built fails; a delete that failed after
  // the retries is logged and reported as success (the service reclaims an
  // idle session by itself).
  Async<void> delete_session(std::string session_id) override;

  Async<ExecuteResult> execute_statement(std::string session_id, std::string sql, ExecuteParams params) override;
  Async<DirectExecuteOutcome> execute_statement_direct(std::string session_id, std::string sql,
                                                       ExecuteParams params) override;
  Async<ExecuteResponse> submit_statement(std::string session_id, std::string sql, ExecuteParams params) override;
  Async<std::optional<ExecuteResult>> fetch_completed_result(std::string statement_id) override;
  Async<ExecuteResponse> statement_status(std::string statement_id) override;
  Async<ChunkLinkFetchResult> get_result_chunks(std::string statement_id, int64_t chunk_index,
                                                int64_t row_offset) override;
  Async<InlineChunk> get_inline_chunk(std::string statement_id, int64_t chunk_index, int64_t row_offset) override;
  TransportConfig poll_config() const override { return config_; }
  Async<void> cancel_statement(std::string statement_id) override;
  Async<void> close_statement(std::string statement_id) override;

  // ---- catalog commands (catalog_commands.cc) ----
  Async<ExecuteResult> list_catalogs(std::string session_id) override;
  Async<ExecuteResult> list_schemas(std::string session_id, std::optional<std::string> catalog,
                                    std::optional<std::string> schema_pattern) override;
  Async<ExecuteResult> list_tables(std::string session_id, std::optional<std::string> catalog,
                                   std::optional<std::string> schema_pattern, std::optional<std::string> table_pattern,
                                   std::optional<std::vector<std::string>> table_types,
                                   std::shared_ptr<types::zub::InflightSlot> inflight) override;
  Async<ExecuteResult> list_columns(std::string session_id, std::optional<std::string> catalog,
                                    std::optional<std::string> schema_pattern, std::optional<std::string> table_pattern,
                                    std::optional<std::string> column_pattern) override;
  Async<ExecuteResult> list_procedures(std::string session_id, std::optional<std::string> catalog,
                                       std::optional<std::string> schema_pattern,
                                       std::optional<std::string> procedure_pattern) override;
  Async<ExecuteResult> list_functions(std::string session_id, std::optional<std::string> catalog,
                                      std::optional<std::string> schema_pattern,
                                      std::optional<std::string> function_pattern) override;
  Async<ExecuteResult> list_procedure_columns(std::string session_id, std::optional<std::string> catalog,
                                              std::optional<std::string> schema_pattern,
                                              std::optional<std::string> procedure_pattern,
                                              std::optional<std::string> column_pattern) override;
  Async<ExecuteResult> list_primary_keys(std::string session_id, std::string catalog, std::string schema,
                                         std::string table) override;
  Async<ExecuteResult> list_foreign_keys(std::string session_id, std::optional<std::string> parent_catalog,
                                         std::optional<std::string> parent_schema,
                                         std::optional<std::string> parent_table, std::string foreign_catalog,
                                         std::string foreign_schema, std::string foreign_table) override;
  std::vector<std::string> list_table_types() const override;

  // ---- the execution steps, also used by the catalog commands ----

  // Posts, publishes the id, polls to a terminal state, creates the reader;
  // a failure once the id is known closes that statement first.
  Async<ExecuteResult> execute_and_read(std::string session_id, std::string sql, ExecuteParams params,
                                        retry::RequestType request_type);
  // The POST of a statement and its converted answer. An answer that fails
  // to read or convert while naming a statement id closes that statement
  // before the failure is returned.
  Async<ExecuteResponse> call_execute_api(std::string session_id, std::string sql, ExecuteParams params,
                                          retry::RequestType request_type);
  static StatementOutcome terminal_outcome(ExecuteResponse response);
  // Closes a statement a failed run leaves behind; an empty id does nothing,
  // a failure is logged only.
  boost::asio::awaitable<void> close_orphaned_statement(std::string statement_id, std::string phase);
  // One status read with the affected-row count filled in where the service
  // left it out.
  Async<ExecuteResponse> get_statement_status(std::string statement_id);
  static Result<ExecuteResponse> convert_response(types::zub::StatementExecutionResponse response);

 private:
  ZubRestTransport(std::string host, std::string warehouse_id, TransportConfig config,
                   std::shared_ptr<http::QuillmarshHttpClient> http_client);

  std::shared_ptr<transport::ReaderFactory> reader_factory() const;
  // The statement's path: base address + "/statements/" + the encoded id.
  std::string statement_url(const std::string& statement_id) const;
  // One request through the loop; the body text of its 2xx answer.
  Async<std::string> send(http::Method method, std::string url, std::optional<std::string> json_body,
                          retry::RequestType request_type, http::Headers extra_headers = {}) const;
  Async<std::string> read_answer(http::Method method, std::string url, retry::RequestType request_type) const;
  Async<ExecuteResponse> wait_for_completion(ExecuteResponse response);
  // The reader for a terminal response, with the ExecuteResult around it;
  // failures are returned as they are (no close).
  Async<ExecuteResult> read_result(ExecuteResponse response);
  // The affected-row count read from a DML-shaped result (a copy of the
  // response); none whenever anything on the way fails.
  boost::asio::awaitable<std::optional<int64_t>> read_modified_rows(ExecuteResponse response);

  const std::string host_;
  const std::string warehouse_id_;
  const TransportConfig config_;
  const std::shared_ptr<http::QuillmarshHttpClient> http_client_;
  // Taken by the fork handler: a child's statements on an inherited session
  // read it.
  mutable util::at_fork::ObjectLock factory_mu_;
  std::shared_ptr<transport::ReaderFactory> factory_;
};

// The fixed messages callers may compare against.
inline constexpr std::string_view kFactoryMissing = "ZubRestTransport reader_factory not initialized";

}  // namespace quillmarsh::client::zub

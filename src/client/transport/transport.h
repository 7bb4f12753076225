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
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/transport/inline_chunk.h"
#include "client/transport/statement_results.h"
#include "client/transport/transport_config.h"
#include "kernel_error/result.h"
#include "types/zub/execute_params.h"

namespace quillmarsh::client::transport {

using types::zub::ExecuteParams;

// What a direct execute gives: the finished statement, or the first
// response when the statement was not terminal yet.
using DirectExecuteOutcome = std::variant<ExecuteResult, ExecuteResponse>;

template <typename T>
using Async = boost::asio::awaitable<Result<T>>;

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
  virtual Async<InlineChunk> get_inline_chunk(std::string statement_id, int64_t chunk_index,
                                              int64_t row_offset) = 0;

  // How long and how often statements are polled.
  virtual TransportConfig poll_config() const = 0;

  virtual Async<void> cancel_statement(std::string statement_id) = 0;
  virtual Async<void> close_statement(std::string statement_id) = 0;
};

}  // namespace quillmarsh::client::transport

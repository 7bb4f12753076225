// A session transport over the local warehouse service for reader tests,
// until the REST transport is what they use: statements run with plain
// requests in a session of their own, link pages and inline chunks come
// through a real QuillmarshHttpClient (the session's retrying loop, a bearer
// token). Operations the readers never call answer Internal.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "client/http/quillmarsh_http_client.h"
#include "client/transport/transport.h"
#include "support/unsupported_transport.h"

namespace quillmarsh::testing {

class ServiceTransport final : public UnsupportedTransport {
 public:
  // `host`: "http://127.0.0.1:PORT" of a running warehouse service.
  ServiceTransport(std::string host, std::shared_ptr<client::http::QuillmarshHttpClient> client);

  // A client for the service with a bearer token, quick page retries and no
  // download retries (as a session has), and the given whole-request limit.
  static std::shared_ptr<client::http::QuillmarshHttpClient> make_client(
      std::chrono::nanoseconds read_timeout = std::chrono::seconds(30));

  // Runs `sql` (statement members in `extra`, e.g. "row_limit") and returns
  // the service's answer as the reader factory reads it. Aborts the test
  // program when the service refuses the statement.
  client::transport::ExecuteResponse execute(const std::string& sql, const boost::json::object& extra = {});

  // Link-page requests made through this transport.
  int page_calls() const { return page_calls_.load(); }

  std::string debug_string() const override { return "ServiceTransport"; }
  Async<client::transport::ChunkLinkFetchResult> get_result_chunks(std::string statement_id, int64_t chunk_index,
                                                                   int64_t row_offset) override;
  Async<client::transport::InlineChunk> get_inline_chunk(std::string statement_id, int64_t chunk_index,
                                                         int64_t row_offset) override;

 private:
  std::string host_;
  std::shared_ptr<client::http::QuillmarshHttpClient> client_;
  std::string session_id_;
  std::atomic<int> page_calls_{0};
};

}  // namespace quillmarsh::testing

// The HTTP stack client: libcurl driven on the event loop of the coroutine
// awaiting a request (curl_loop.h), so a request and its completion stay on
// that loop's thread. Every copy of the client shares its settings and its
// TLS sessions and DNS answers; each loop keeps the connections it made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/http/http_types.h"
#include "client/http/transport_error.h"
#include "kernel_error/result.h"

namespace quillmarsh::client::http {

class RedirectPolicy {
 public:
  static RedirectPolicy limited(uint32_t max_redirects) { return RedirectPolicy(true, max_redirects); }
  static RedirectPolicy none() { return RedirectPolicy(false, 0); }
  bool follows() const noexcept { return follow_; }
  uint32_t max_redirects() const noexcept { return max_; }

 private:
  RedirectPolicy(bool follow, uint32_t max) : follow_(follow), max_(max) {}
  bool follow_;
  uint32_t max_;
};

// Everything an easy handle is configured from, fixed when the client is
// built. PEM blobs live here for the life of the client.
struct StackSettings {
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds total_timeout{std::chrono::seconds(120)};
  size_t max_idle_connections = 10;
  // The ceiling of an answer's body, for requests that name none.
  uint64_t max_body_bytes = kDefaultMaxResponseBytes;
  std::string user_agent;
  RedirectPolicy redirect = RedirectPolicy::limited(10);

  // System bundle followed by the extra roots; absent: libcurl's default.
  std::optional<std::string> ca_bundle;
  bool verify_peer = true;
  bool verify_host = true;
  // Key and certificate chain in one PEM text.
  std::optional<std::string> client_identity_pem;

  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  // "" with a configured proxy and no bypass list, so the environment's
  // NO_PROXY does not apply; absent without a proxy.
  std::optional<std::string> no_proxy;
};

// A finished attempt: the final response (any status, body read) or the
// transport error that ended it.
using SendResult = std::variant<HttpResponse, TransportError>;

namespace detail {
struct ClientShared;
struct ClientLife;
struct Transfer;
}  // namespace detail

// One attempt, checked and ready for libcurl. Made by
// HttpStackClient::prepare, sent once.
class PreparedRequest {
 public:
  PreparedRequest(PreparedRequest&&) noexcept = default;
  PreparedRequest& operator=(PreparedRequest&&) noexcept = default;
  ~PreparedRequest();

 private:
  friend class HttpStackClient;
  explicit PreparedRequest(std::shared_ptr<detail::Transfer> t) noexcept;
  std::shared_ptr<detail::Transfer> transfer_;
};

class HttpStackClient {
 public:
  // Settings must already be validated. Reads the proxy environment
  // variables when none is configured: they apply from then on.
  explicit HttpStackClient(StackSettings settings);

  // Checks what libcurl would otherwise take as given: an absolute http or
  // https URL and valid header names and values. The error is an
  // InvalidArgument whose message names the fault (never a header value).
  Result<void> check_request(const HttpRequest& request) const;

  // check_request, then the attempt as libcurl will take it: the one check
  // of a request's URL and headers. Also fails (InvalidArgument "builder
  // error: ...") when memory for it runs out.
  Result<PreparedRequest> prepare(HttpRequest request) const;

  // One attempt, run on the awaiting coroutine's loop (an io_context run by
  // one thread at a time). An abandoned call (cancellation through the
  // awaiting coroutine) removes the transfer at once and completes with
  // asio::error::operation_aborted, thrown into the awaiting coroutine as
  // every Asio operation does. A bulk download (HttpRequest::bulk_download)
  // waits its turn among the loop's bulk transfers; to spread downloads over
  // the loops, await them from tasks placed on different loops.
  boost::asio::awaitable<SendResult> send(PreparedRequest request) const;
  // prepare, then send; a request that cannot be prepared ends as a
  // TransportError with none of the retry properties.
  boost::asio::awaitable<SendResult> send(HttpRequest request) const;

  // One attempt for callers outside the request loop: any status is a
  // response; a request that cannot be built is InvalidArgument "builder
  // error: ..."; a transport failure is a NetworkError with its text.
  boost::asio::awaitable<Result<HttpResponse>> send_once(HttpRequest request) const;

  const StackSettings& settings() const noexcept;
  std::string debug_string() const;

 private:
  std::shared_ptr<const detail::ClientShared> shared_;
  // Held by the copies of the client alone: the loops keep its pooled
  // handles while it lives.
  std::shared_ptr<const detail::ClientLife> life_;
};

// libcurl global initialisation, once per process, never undone.
void ensure_curl_initialised();

}  // namespace quillmarsh::client::http

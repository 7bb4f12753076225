// The loopback listener behind the redirect URI "http://localhost:{port}" of
// the browser login. It binds 127.0.0.1 at the first free candidate port,
// answers each connection with one small HTTP/1.1 response and hands the
// first usable redirect (a code with its state, or an error) to the waiting
// flow. Connections are served concurrently, each with a short read
// deadline, so an idle or speculative connection (browsers open some) cannot
// hold off the real redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/result.h"

namespace quillmarsh::auth::oauth {

struct CallbackSuccess {
  std::string code;
  std::string state;
};

struct CallbackFailure {
  std::string error;
  std::optional<std::string> error_description;
};

using CallbackResult = std::variant<CallbackSuccess, CallbackFailure>;

// The authorization code of a redirect, only when its state is the one the
// flow sent. Errors: Internal "OAuth authorization failed: {error}[ -
// {description}]" (context "OAuth authorization") for an error redirect,
// Internal "OAuth state mismatch (CSRF protection). ..." (context "OAuth
// callback validation") for any other state.
Result<std::string> authorization_code(const CallbackResult& redirect, std::string_view expected_state);

class CallbackServer {
 public:
  // How long one connection may take to send its request line.
  static constexpr std::chrono::seconds kReadDeadline{10};

  // Binds the first candidate port that is not in use and starts serving on
  // the current executor. Errors: InvalidArgument for an empty list;
  // Internal (context "OAuth callback server") when a bind fails for another
  // reason than "address in use", or when every port is in use.
  static boost::asio::awaitable<Result<std::unique_ptr<CallbackServer>>> new_first_free(std::vector<uint16_t> ports);

  // Stops listening and drops every open connection (without waiting).
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  uint16_t port() const noexcept { return port_; }

  // The first result, or Internal "OAuth callback timeout after {s} seconds.
  // No response received from browser." (context "OAuth callback server"),
  // "Callback channel closed unexpectedly" (the listener failed),
  // "Callback receiver already consumed" (a second call). The listener stops
  // once a result has arrived.
  boost::asio::awaitable<Result<CallbackResult>> wait_for_code(std::chrono::nanoseconds timeout);

  // "+" is a blank and "%XX" the code point U+00XX; a bad escape: nullopt.
  static std::optional<std::string> url_decode(std::string_view text);
  // Name/value pairs of a query; the last of a repeated name wins; a piece
  // that does not decode is kept as it was.
  static std::map<std::string, std::string> parse_query(std::string_view query);
  // The whole response text for status 200 or 400.
  static std::string format_response(int status, std::string_view body);
  // What one request (the bytes read) yields: a result, or an error after
  // which the connection is closed. The response to write, if any, is put
  // into `response`.
  static Result<CallbackResult> handle_request(std::string_view request, std::optional<std::string>& response);

  static const std::string_view kSuccessPage;
  static const std::string_view kErrorPage;

  struct Shared;

 private:
  CallbackServer(std::shared_ptr<Shared> shared, uint16_t port) : shared_(std::move(shared)), port_(port) {}

  std::shared_ptr<Shared> shared_;
  uint16_t port_;
  bool consumed_ = false;
};

}  // namespace quillmarsh::auth::oauth

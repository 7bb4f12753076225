#include "auth/oauth/callback.h"

#include <limits>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/async_event.h"
#include "util/logging/klog.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const std::string_view CallbackServer::kSuccessPage =
    "<!DOCTYPE html>\n<html>\n<head><title>Authentication Successful</title></head>\n<body>\n"
    "<h1>Authentication Successful</h1>\n<p>You can close this tab and return to your application.</p>\n"
    "</body>\n</html>";
const std::string_view CallbackServer::kErrorPage =
    "<!DOCTYPE html>\n<html>\n<head><title>Authentication Error</title></head>\n<body>\n"
    "<h1>Authentication Error</h1>\n"
    "<p>An error occurred during authentication. You can close this tab and try again.</p>\n</body>\n</html>";

namespace {
// Upper bound on the bytes read from one connection; a longer request line is interpreted as far
// as it was read.
constexpr size_t kMaxRequestBytes = 8192;
// Bounds the sending of the page, so a peer that stops reading cannot keep its connection open
// indefinitely.
constexpr auto kWriteDeadline = std::chrono::seconds(10);
}  // namespace

// Everything the listener's coroutines share. The acceptor and the sockets
// are touched on the strand only; the outcome under its mutex.
struct CallbackServer::Shared {
  // The acceptor is built on the strand, so its completions run there too; strand must therefore
  // stay declared before acceptor.
  explicit Shared(asio::any_io_executor ex) : strand(asio::make_strand(ex)), acceptor(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // Holds the sockets being served so that stop() can close them; each serve_connection removes
  // its own when it finishes normally.
  std::list<std::shared_ptr<tcp::socket>> connections;  // strand only
  bool stopped = false;                                 // strand only

  std::mutex mu;
  // Set at most once. Once it is set, closed stays false, and once closed is set, no result is
  // accepted.
  std::optional<CallbackResult> result;
  bool closed = false;  // the listener ended without a result
  util::AsyncEvent done;

  // Strand only.
  void stop() {
    // Set along with the closes because closing aborts the pending operations: the coroutines
    // resume with an error and check this flag to tell a deliberate stop from a real failure.
    // Calling stop() again does no harm, since everything is already closed and the list is empty.
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& s : connections) s->close(ignored);
    connections.clear();
  }

  // The first result wins; later ones, and those arriving after close_channel(), are dropped.
  void deliver(CallbackResult r) {
    {
      std::lock_guard lock(mu);
      if (result || closed) return;
      result = std::move(r);
    }
    // Signalled only after the result is stored, so a woken waiter finds it under the mutex.
    done.set();
  }

  // Wakes the waiter when the listener dies, so that it need not sit out its timeout. A result
  // that has already arrived is kept.
  void close_channel() {
    {
      std::lock_guard lock(mu);
      if (result) return;
      closed = true;
    }
    done.set();
  }
};

namespace {

using Shared = CallbackServer::Shared;

// Handles one connection from reading to closing. It holds shared and socket by shared_ptr, so
// both outlive the CallbackServer while an operation is pending. After each wait it checks
// stopped, because stop() may have run in the meantime.
asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, std::shared_ptr<tcp::socket> socket) {
  std::string request;
  boost::system::error_code read_error;
  {
    // Read until the first line feed, the end of the stream, 8192 bytes or
    // the deadline, whichever comes first.
    asio::steady_timer deadline(shared->strand, CallbackServer::kReadDeadline);
    // Captures nothing and takes its state as parameters, which live in the coroutine frame;
    // captures would live in the lambda object instead.
    auto read = [](std::shared_ptr<tcp::socket> s, std::string* out) -> asio::awaitable<boost::system::error_code> {
      char buf[kMaxRequestBytes];
      while (out->size() < kMaxRequestBytes && out->find('\n') == std::string::npos) {
        // Asks only for the room left below the limit: with 8000 bytes received, at most 192 more
        // are read.
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf, kMaxRequestBytes - out->size()),
                                                   asio::as_tuple(asio::use_awaitable));
        out->append(buf, n);
        // The end of the stream is not a failure: what has arrived is still interpreted, even
        // without a line feed.
        if (ec == asio::error::eof) break;
        if (ec) co_return ec;
      }
      co_return boost::system::error_code{};
    };
    // The operator cancels the loser and waits for it to finish, so the read no longer uses
    // request once this resumes. Index 0 means the read ended first, index 1 the deadline.
    auto raced = co_await (read(socket, &request) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) {
      read_error = std::get<0>(raced);
    } else {
      read_error = asio::error::timed_out;
    }
  }
  if (shared->stopped) co_return;

  // A placeholder, since Result needs a value; both branches below replace it.
  Result<CallbackResult> outcome = Error::internal();
  std::optional<std::string> response;
  if (read_error) {
    outcome = Error::internal().format("Failed to read callback request: {}", read_error.message());
  } else {
    outcome = CallbackServer::handle_request(request, response);
  }
  // Without a response the connection is simply closed, as after a failed read or a request
  // lacking its code or state.
  if (response) {
    asio::steady_timer deadline(shared->strand, kWriteDeadline);
    auto write = [](std::shared_ptr<tcp::socket> s, std::string text) -> asio::awaitable<boost::system::error_code> {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (!ec && n == 0) ec = asio::error::broken_pipe;
      co_return ec;
    };
    auto raced =
        co_await (write(socket, std::move(*response)) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    const boost::system::error_code ec = raced.index() == 0 ? std::get<0>(raced) : asio::error::timed_out;
    // The result counts only once its page has been written.
    if (ec) outcome = Error::internal().format("Failed to send HTTP response: {}", ec.message());
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  // Removes the list's reference by pointer equality; the local shared_ptr keeps the socket alive
  // until the coroutine returns.
  shared->connections.remove(socket);
  if (shared->stopped) co_return;
  // A failed request costs only its own connection: the listener goes on accepting, and the waiter
  // is not woken.
  if (!outcome) {
    klog::warn(klog::format("Failed to handle callback request: {}", outcome.error().to_string()));
    co_return;
  }
  shared->deliver(std::move(*outcome));
  // The first result ends the listener.
  shared->stop();
}

// Accepts until stopped. A genuine accept error ends the whole listener and is reported to the
// waiter as a closed channel.
asio::awaitable<void> run_server(std::shared_ptr<Shared> shared) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(shared->strand);
    auto [ec] = co_await shared->acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    // Tested before ec, because stop() closes the acceptor and the aborted accept would otherwise
    // be logged as a failure.
    if (shared->stopped) co_return;
    if (ec) {
      klog::error(klog::format("Failed to accept connection: {}", ec.message()));
      shared->close_channel();
      shared->stop();
      co_return;
    }
    shared->connections.push_back(socket);
    // Detached, so the next accept starts without waiting for this connection to be served.
    asio::co_spawn(shared->strand, serve_connection(shared, socket), asio::detached);
  }
}

// Splits on runs of ASCII white space and yields no empty words. The views point into the caller's
// line, which must outlive them.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::optional<std::string> CallbackServer::url_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must be present: for "%4" at index 0 the test is 2 >= 2 and fails the decode,
      // for "%41" it is 2 >= 3 and goes on.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Each escape is one character U+0000..U+00FF, written as UTF-8.
      const auto cp = static_cast<unsigned>(hi * 16 + lo);
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else {
        // Two-byte UTF-8 for U+0080 to U+00FF: "%E9" gives 0xE9, whose top two bits make 0xC3 and
        // whose low six bits make 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> CallbackServer::parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Only the first "=" splits, so "state=x=y" gives the value "x=y". A piece without "=" is a
    // name with an empty value.
    const size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Name and value are decoded independently, so a bad escape in one leaves the other decoded.
    // Splitting comes first, so an escaped "&" or "=" stays part of its text.
    out[url_decode(name).value_or(std::string(name))] = url_decode(value).value_or(std::string(value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// Content-Length is the body's size in bytes. Any status other than 200 gets the reason "Bad
// Request".
std::string CallbackServer::format_response(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, status == 200 ? "OK" : "Bad Request", body.size(), body);
}

// Looks only at the query of the request line's second word; the method, path and headers play no
// part in the outcome. Words and target are views into text, while the parameters are copies.
Result<CallbackResult> CallbackServer::handle_request(std::string_view request, std::optional<std::string>& response) {
  response.reset();
  const std::string text = util::utf8_lossy(request);
  std::string_view line = text;
  if (const size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const auto words = split_words(line);
  if (words.size() < 2) {
    response = format_response(400, kErrorPage);
    return Error::internal().with_message("Invalid HTTP request format");
  }
  const std::string_view target = words[1];
  std::map<std::string, std::string> params;
  if (const size_t q = target.find('?'); q != std::string_view::npos) params = parse_query(target.substr(q + 1));
  // An error parameter takes precedence over a code and is itself a usable result, which ends the
  // wait.
  if (auto it = params.find("error"); it != params.end()) {
    response = format_response(400, kErrorPage);
    CallbackFailure f{it->second, std::nullopt};
    if (auto d = params.find("error_description"); d != params.end()) f.error_description = d->second;
    return CallbackResult(std::move(f));
  }
  auto code = params.find("code");
  // A request such as "GET /favicon.ico HTTP/1.1" ends here: it has no query, so response stays
  // empty and the listener keeps waiting.
  if (code == params.end()) return Error::internal().with_message("Missing 'code' parameter in OAuth callback");
  auto state = params.find("state");
  if (state == params.end()) return Error::internal().with_message("Missing 'state' parameter in OAuth callback");
  response = format_response(200, kSuccessPage);
  return CallbackResult(CallbackSuccess{code->second, state->second});
}

Result<std::string> authorization_code(const CallbackResult& redirect, std::string_view expected_state) {
  if (const auto* failure = std::get_if<CallbackFailure>(&redirect)) {
    Error e = failure->error_description ? Error::internal().format("OAuth authorization failed: {} - {}",
                                                                    failure->error, *failure->error_description)
                                         : Error::internal().format("OAuth authorization failed: {}", failure->error);
    return std::move(e).context("OAuth authorization");
  }
  const auto& success = std::get<CallbackSuccess>(redirect);
  // The comparison is exact and comes before the code is handed out, so a redirect belonging to
  // another flow yields no code.
  if (success.state != expected_state) {
    return Error::internal()
        .format("OAuth state mismatch (CSRF protection). Expected '{}', received '{}'", expected_state, success.state)
        .context("OAuth callback validation");
  }
  return success.code;
}

asio::awaitable<Result<std::unique_ptr<CallbackServer>>> CallbackServer::new_first_free(std::vector<uint16_t> ports) {
  if (ports.empty()) {
    co_return Error::invalid_argument().with_message(
        "CallbackServer::new_first_free requires at least one candidate port");
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (uint16_t port : ports) {
    // Each candidate gets a fresh Shared; that of a refused port is released, acceptor included,
    // when its iteration ends.
    auto shared = std::make_shared<Shared>(ex);
    boost::system::error_code ec;
    // Each later step runs only if the previous one succeeded, so ec keeps the first failure.
    shared->acceptor.open(tcp::v4(), ec);
    // Lets a later flow bind the same port while old connections linger in
    // TIME_WAIT; a port some process listens on is still refused.
    if (!ec) shared->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) shared->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) shared->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Only a busy port leads on to the next candidate; any other error ends the search at once.
    if (ec == asio::error::address_in_use) {
      klog::debug(klog::format("Callback port {} is in use, trying next", port));
      last = ec;
      continue;
    }
    if (ec) {
      co_return Error::internal()
          .format("Failed to bind callback server to 127.0.0.1:{}: {}", port, ec.message())
          .context("OAuth callback server");
    }
    // Asks the socket for its port, because candidate 0 lets the system pick one.
    const tcp::endpoint local = shared->acceptor.local_endpoint(ec);
    if (ec) {
      boost::system::error_code ignored;
      shared->acceptor.close(ignored);
      co_return Error::internal().format("Failed to get local address: {}", ec.message());
    }
    asio::co_spawn(shared->strand, run_server(shared), asio::detached);
    co_return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(shared), local.port()));
  }
  std::string list;
  for (uint16_t p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p);
  co_return Error::internal()
      .format("All candidate callback ports are in use: [{}] (last error: {})", list, last.message())
      .context("OAuth callback server");
}

CallbackServer::~CallbackServer() {
  // Never blocks: the stop runs on the listener's strand.
  std::shared_ptr<Shared> shared = std::move(shared_);
  // The lambda's copy keeps Shared alive until the stop has run. The stop is needed because
  // run_server holds its own reference and would otherwise go on accepting without an owner.
  if (shared) asio::post(shared->strand, [shared] { shared->stop(); });
}

// Works on its own reference to Shared, so the state survives even if the server is destroyed
// during the wait.
asio::awaitable<Result<CallbackResult>> CallbackServer::wait_for_code(std::chrono::nanoseconds timeout) {
  if (consumed_) co_return Error::internal().with_message("Callback receiver already consumed");
  consumed_ = true;
  std::shared_ptr<Shared> shared = shared_;
  // A timeout too large for a deadline means no limit.
  const auto now = std::chrono::steady_clock::now();
  // Compares against the room left on the clock instead of computing now + timeout, which could
  // overflow.
  const bool bounded = timeout < std::chrono::steady_clock::time_point::max() - now;
  bool timed_out = false;
  if (bounded) {
    asio::steady_timer timer(co_await asio::this_coro::executor, now + timeout);
    auto raced = co_await (shared->done.wait() || timer.async_wait(asio::use_awaitable));
    timed_out = raced.index() == 1;
  } else {
    co_await shared->done.wait();
  }
  // Posted whatever the outcome, since this coroutine may run outside the strand that owns the
  // acceptor and sockets.
  asio::post(shared->strand, [shared] { shared->stop(); });
  std::lock_guard lock(shared->mu);
  // Checked before the timeout, so a result that arrives just as the timer fires is still
  // returned.
  if (shared->result) co_return *shared->result;
  if (timed_out) {
    co_return Error::internal()
        .format("OAuth callback timeout after {} seconds. No response received from browser.",
                std::chrono::duration_cast<std::chrono::seconds>(timeout).count())
        .context("OAuth callback server");
  }
  co_return Error::internal().with_message("Callback channel closed unexpectedly");
}

}  // namespace quillmarsh::auth::oauth

/*
 * Turns an HttpRequest into one libcurl attempt and hands the outcome back to the awaiting
 * coroutine. Each send starts from prepare, which checks the URL and headers and builds a
 * Transfer. StartTransfer then moves the coroutine's completion handler into that Transfer and
 * gives it to the CurlLoopService of the coroutine's executor. Nothing here retries: a call yields
 * one response or one failure, and repeating it is up to the caller.
 */
#include "client/http/stack_client.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/http/curl_driver.h"
#include "client/http/curl_loop.h"
#include "client/http/header_rules.h"
#include "util/text.h"
#include "util/time.h"

namespace quillmarsh::client::http {

namespace asio = boost::asio;
using detail::Transfer;

namespace {

// Runs on the awaiting loop's thread, where cancellation is delivered.
struct CancelTransfer {
  // Weak, so a handler left in the cancellation slot does not keep a finished transfer alive;
  // lock() then yields null and the cancellation does nothing.
  std::weak_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type) const {
    auto t = transfer.lock();
    if (t && t->pool != nullptr) t->pool->cancel(t);
  }
};

struct StartTransfer {
  std::shared_ptr<Transfer> transfer;
  std::shared_ptr<const detail::ClientLife> life;

  template <typename Handler>
  void operator()(Handler&& handler) {
    // Read before the handler is moved away below; this executor decides which loop runs the
    // transfer.
    auto ex = asio::get_associated_executor(handler);
    detail::CurlLoopService& loop = detail::CurlLoopService::of(ex);
    // Tracked work keeps the io_context's run() from returning while the transfer is pending and
    // Asio has nothing else to do.
    transfer->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    transfer->handler.emplace(std::forward<Handler>(handler));
    // The type-erased handler puts its own cancellation state into the
    // caller's slot; the transfer listens on the slot that state exposes.
    auto slot = asio::get_associated_cancellation_slot(*transfer->handler);
    if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{transfer});
    // Comes last because it empties transfer, which CancelTransfer above still has to refer to.
    loop.start(std::move(transfer), life);
  }
};

}  // namespace

PreparedRequest::PreparedRequest(std::shared_ptr<detail::Transfer> t) noexcept : transfer_(std::move(t)) {}
PreparedRequest::~PreparedRequest() = default;

HttpStackClient::HttpStackClient(StackSettings settings) {
  ensure_curl_initialised();
  shared_ = std::make_shared<const detail::ClientShared>(std::move(settings));
  life_ = std::make_shared<const detail::ClientLife>();
}

const StackSettings& HttpStackClient::settings() const noexcept { return shared_->settings; }

// Stops at the first fault: the URL, then the headers in order, name before value, so the message
// about a value quotes a name that has already passed.
Result<void> HttpStackClient::check_request(const HttpRequest& request) const {
  KERNEL_TRY(shared_->urls.check(request.url));
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) {
      return Error::invalid_argument().format("builder error: invalid HTTP header name {}", util::quote(name));
    }
    if (!is_valid_header_value(value)) {
      return Error::invalid_argument().format("builder error: invalid HTTP header value for {}", util::quote(name));
    }
  }
  return ok();
}

Result<PreparedRequest> HttpStackClient::prepare(HttpRequest request) const {
  KERNEL_TRY(check_request(request));
  try {
    return PreparedRequest(detail::make_transfer(shared_, std::move(request)));
  } catch (const std::bad_alloc&) {
    // Reported like a malformed request, so execute_impl ends the call instead of retrying; other
    // exceptions pass through.
    return Error::invalid_argument().with_message("builder error: could not set up the transfer");
  }
}

asio::awaitable<SendResult> HttpStackClient::send(HttpRequest request) const {
  Result<PreparedRequest> prepared = prepare(std::move(request));
  if (!prepared) co_return detail::builder_error(std::move(prepared).error().message);
  // The argument is now a PreparedRequest, so this picks the other overload and does not recurse.
  co_return co_await send(std::move(*prepared));
}

asio::awaitable<SendResult> HttpStackClient::send(PreparedRequest request) const {
  // A named initiation: GCC 12 destroys temporaries of a co_await
  // expression twice.
  StartTransfer start{std::move(request.transfer_), life_};
  // The leading error_code never reaches result: use_awaitable throws it as a system_error when it
  // is set, and otherwise returns the SendResult alone.
  SendResult result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, SendResult)>(
          std::move(start), asio::use_awaitable);
  co_return result;
}

asio::awaitable<Result<HttpResponse>> HttpStackClient::send_once(HttpRequest request) const {
  KERNEL_CO_ASSIGN_OR_RETURN(PreparedRequest prepared, prepare(std::move(request)));
  SendResult sent = co_await send(std::move(prepared));
  if (auto* response = std::get_if<HttpResponse>(&sent)) co_return std::move(*response);
  const TransportError& e = std::get<TransportError>(sent);
  // Only the text survives. The partial head and the retry flags are dropped, so a 200 whose body
  // broke off is a NetworkError too.
  co_return Error::network_error().with_message(e.display);
}

// Identity, roots and proxy appear only as present or absent, which keeps PEM text and proxy
// credentials out of logs. A limit of 10 redirects prints as 10, RedirectPolicy::none() as none.
std::string HttpStackClient::debug_string() const {
  const StackSettings& s = shared_->settings;
  return fmt::format(
      "HttpStackClient {{ backend: \"libcurl\", connect_timeout: {}, timeout: {}, max_idle_connections: {}, "
      "max_body_bytes: {}, user_agent: {}, redirects: {}, custom_roots: {}, verify_peer: {}, verify_host: {}, "
      "client_identity: {}, proxy: {} }}",
      util::format_duration(s.connect_timeout), util::format_duration(s.total_timeout), s.max_idle_connections,
      s.max_body_bytes, util::quote(s.user_agent),
      s.redirect.follows() ? std::to_string(s.redirect.max_redirects()) : "none", s.ca_bundle.has_value(),
      s.verify_peer, s.verify_host, s.client_identity_pem.has_value(), s.proxy_url ? "configured" : "environment");
}

}  // namespace quillmarsh::client::http

#include "client/http/stack_client.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "client/http/curl_driver.h"
#include "client/http/header_rules.h"
#include "util/runtime/runtime.h"
#include "util/text.h"
#include "util/time.h"

namespace quillmarsh::client::http {

namespace asio = boost::asio;
using detail::Transfer;

namespace {

// Keeps a Runtime's io_context alive while a completion may still be posted
// to it from the driver thread.
std::shared_ptr<util::runtime::Runtime> runtime_of(const asio::any_io_executor& ex) {
  util::runtime::Runtime* rt = util::runtime::current_runtime();
  if (rt == nullptr) return nullptr;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (&ctx != static_cast<asio::execution_context*>(&rt->context())) return nullptr;
  return rt->weak_from_this().lock();
}

struct CancelTransfer {
  std::weak_ptr<detail::CurlLoop> loop;
  std::weak_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type) const {
    auto t = transfer.lock();
    if (!t) return;
    t->cancel_requested.store(true);
    if (auto l = loop.lock()) l->cancel(std::move(t));
  }
};

struct StartTransfer {
  std::shared_ptr<detail::CurlLoop> loop;
  std::shared_ptr<Transfer> transfer;

  template <typename Handler>
  void operator()(Handler&& handler) {
    auto ex = asio::get_associated_executor(handler);
    transfer->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    transfer->runtime = runtime_of(ex);
    transfer->handler.emplace(std::forward<Handler>(handler));
    // The type-erased handler puts its own cancellation state into the
    // caller's slot; the transfer listens on the slot that state exposes.
    auto slot = asio::get_associated_cancellation_slot(*transfer->handler);
    if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{loop, transfer});
    loop->submit(std::move(transfer));
  }
};

}  // namespace

PreparedRequest::PreparedRequest(std::shared_ptr<detail::Transfer> t) noexcept : transfer_(std::move(t)) {}
PreparedRequest::~PreparedRequest() = default;

HttpStackClient::HttpStackClient(StackSettings settings)
    : settings_(std::make_shared<const StackSettings>(std::move(settings))) {
  ensure_curl_initialised();
  driver_ = std::make_shared<detail::CurlDriver>(settings_->max_idle_connections);
  downloads_ = std::make_shared<detail::DownloadDrivers>(settings_->max_idle_connections);
}

Result<void> HttpStackClient::check_request(const HttpRequest& request) const {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) {
    return Error::invalid_argument().format("builder error: invalid URL: {}", parsed.error().message());
  }
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return Error::invalid_argument().with_message("builder error: URL scheme is not http or https");
  }
  if (parsed->encoded_host().empty()) {
    return Error::invalid_argument().with_message("builder error: URL has no host");
  }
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
  std::shared_ptr<Transfer> transfer = detail::make_transfer(settings_, std::move(request));
  if (!transfer) return Error::invalid_argument().with_message("builder error: could not set up the transfer");
  return PreparedRequest(std::move(transfer));
}

asio::awaitable<SendResult> HttpStackClient::send(HttpRequest request) const {
  Result<PreparedRequest> prepared = prepare(std::move(request));
  if (!prepared) co_return detail::builder_error(std::move(prepared).error().message);
  co_return co_await send(std::move(*prepared));
}

namespace {
// Counts a request against its loop while the awaiting frame lives.
class InFlight {
 public:
  explicit InFlight(detail::CurlLoop& loop) : loop_(loop) { loop_.in_flight.fetch_add(1, std::memory_order_relaxed); }
  ~InFlight() { loop_.in_flight.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  detail::CurlLoop& loop_;
};
}  // namespace

asio::awaitable<SendResult> HttpStackClient::send(PreparedRequest request) const {
  // The frame holds the driver it picked until the transfer is over.
  const std::shared_ptr<detail::CurlDriver> driver = request.transfer_->bulk ? downloads_->pick() : driver_;
  const InFlight counted(*driver->loop());
  // A named initiation: GCC 12 destroys temporaries of a co_await
  // expression twice.
  StartTransfer start{driver->loop(), std::move(request.transfer_)};
  SendResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                    void(boost::system::error_code, SendResult)>(
      std::move(start), asio::use_awaitable);
  co_return result;
}

asio::awaitable<Result<HttpResponse>> HttpStackClient::send_once(HttpRequest request) const {
  KERNEL_CO_ASSIGN_OR_RETURN(PreparedRequest prepared, prepare(std::move(request)));
  SendResult sent = co_await send(std::move(prepared));
  if (auto* response = std::get_if<HttpResponse>(&sent)) co_return std::move(*response);
  const TransportError& e = std::get<TransportError>(sent);
  co_return Error::network_error().with_message(e.display);
}

std::string HttpStackClient::debug_string() const {
  const StackSettings& s = *settings_;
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

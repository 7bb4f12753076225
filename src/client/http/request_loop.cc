// The retrying request loop of QuillmarshHttpClient.
#include <chrono>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/http/http_error.h"
#include "client/http/quillmarsh_http_client.h"
#include "util/logging/klog.h"
#include "util/text.h"

namespace quillmarsh::client::http {

namespace asio = boost::asio;
using retry::RequestType;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kOrgHeader = "x-quillmarsh-org-id";

double seconds_of(nanoseconds d) {
  return static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

// Presigned download URLs carry their credentials in the query string.
std::string loggable_url(const std::string& url, RequestType type) {
  if (type != RequestType::TarnwickDownload) return url;
  return url.substr(0, url.find_first_of("?#"));
}

bool exceeds_budget(nanoseconds elapsed, nanoseconds wait, nanoseconds budget) {
  int64_t total = 0;
  if (__builtin_add_overflow(elapsed.count(), wait.count(), &total)) return true;
  return total > budget.count();
}

// The first Retry-After value when it is readable text.
std::optional<std::string> retry_after_of(const HttpResponse& response) {
  auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

// A GET whose answer broke off after its head is read again under its
// kind's rules, as if it had broken off before: reading twice changes
// nothing at the server. Any other method's answer may report what the
// request did, so it is not sent again.
bool is_retryable_failure(const retry::RetryStrategy& strategy, const TransportError& failure, Method method) {
  if (!failure.partial || method != Method::Get) return strategy.is_retryable_error(failure);
  retry::TransportFailure before_head = failure;
  before_head.request = true;
  return strategy.is_retryable_error(before_head);
}

// What marks an error of the loop as a body past its ceiling: a cause that
// is never printed, so the message stays the transfer's own.
Error body_over_limit_cause(std::string_view display) {
  return Error::make(ErrorCode::ResourceExhausted).with_message(display);
}

}  // namespace

bool is_body_over_limit(const Error& error) noexcept {
  return error.code == ErrorCode::NetworkError && error.cause != nullptr &&
         error.cause->code == ErrorCode::ResourceExhausted;
}

asio::awaitable<Result<HttpResponse>> QuillmarshHttpClient::execute(HttpRequest request,
                                                                    RequestType request_type) const {
  co_return co_await execute_impl(std::move(request), request_type, true);
}

asio::awaitable<Result<HttpResponse>> QuillmarshHttpClient::execute_without_auth(HttpRequest request,
                                                                                 RequestType request_type) const {
  co_return co_await execute_impl(std::move(request), request_type, false);
}

asio::awaitable<Result<HttpResponse>> QuillmarshHttpClient::execute_impl(HttpRequest request, RequestType request_type,
                                                                         bool with_auth) const {
  // The frame keeps the client alive for the whole call.
  const std::shared_ptr<const QuillmarshHttpClient> self = shared_from_this();
  const retry::RetryConfig& cfg = retry_config(retry::category_of(request_type));
  const retry::RetryStrategy strategy = retry::RetryStrategy::for_request(request_type, cfg);
  const uint32_t attempt_limit =
      cfg.max_retries == std::numeric_limits<uint32_t>::max() ? cfg.max_retries : cfg.max_retries + 1;
  const auto start = std::chrono::steady_clock::now();
  const std::string log_url = loggable_url(request.url, request_type);
  const std::string_view method = method_name(request.method);
  uint32_t attempt = 0;

  for (;;) {
    ++attempt;

    // Build this attempt's request from the template.
    HttpRequest req;
    req.method = request.method;
    req.url = request.url;
    for (const auto& [name, value] : config_.custom_headers) {
      const std::string folded = util::ascii_lower(name);
      if (folded == "authorization" || folded == kOrgHeader) {
        klog::warn(
            "ignoring caller-supplied custom header; this name is managed by the kernel and cannot be overridden",
            klog::kv("header", name));
        continue;
      }
      req.headers.emplace_back(name, value);
    }
    req.headers.insert(req.headers.end(), request.headers.begin(), request.headers.end());
    if (with_auth) {
      KERNEL_CO_ASSIGN_OR_RETURN(std::string authorization, co_await auth_header());
      req.headers.emplace_back("Authorization", std::move(authorization));
      KERNEL_CO_ASSIGN_OR_RETURN(auth::HeaderList extra, co_await auth_extra_headers());
      for (auto& h : extra) req.headers.push_back(std::move(h));
    }
    if (config_.org_id) req.headers.emplace_back(std::string(kOrgHeader), *config_.org_id);
    req.body = request.body;
    req.bulk_download = request.bulk_download;
    req.expected_body_size = request.expected_body_size;
    req.max_body_size = request.max_body_size;
    req.idempotent = !strategy.non_idempotent();
    Result<PreparedRequest> prepared = client_.prepare(std::move(req));
    if (!prepared) {
      co_return Error::invalid_argument().format("Failed to build request: {}", prepared.error().message);
    }

    klog::debug(klog::format("{}: {} {} (attempt {}/{})", request_type, method, log_url, attempt, attempt_limit));

    SendResult sent = co_await client_.send(std::move(*prepared));

    // A failed status whose body broke off is still a failed status, with an
    // empty body; a success whose body broke off is a transport failure.
    if (auto* te = std::get_if<TransportError>(&sent);
        te != nullptr && te->partial && (te->partial->status < 200 || te->partial->status > 299)) {
      HttpResponse head = std::move(*te->partial);
      sent = std::move(head);
    }

    const TransportError* failure = std::get_if<TransportError>(&sent);
    const HttpResponse* response = std::get_if<HttpResponse>(&sent);
    if (response != nullptr && response->status >= 200 && response->status <= 299) {
      if (attempt > 1) {
        const nanoseconds elapsed = std::chrono::steady_clock::now() - start;
        klog::debug(klog::format("{}: completed after {} attempts in {:.1f}s \u2014 success", request_type, attempt,
                                 seconds_of(elapsed)));
      }
      co_return std::move(std::get<HttpResponse>(sent));
    }

    // A transport failure or a failed status: one decision for both.
    const nanoseconds elapsed = std::chrono::steady_clock::now() - start;
    const std::optional<std::string> retry_after = response != nullptr ? retry_after_of(*response) : std::nullopt;
    const bool retryable = failure != nullptr ? is_retryable_failure(strategy, *failure, request.method)
                                              : strategy.is_retryable_status(response->status, retry_after.has_value());
    // The error that ends the call; `budget_exceeded` says why it ends.
    const auto ending = [&](bool budget_exceeded) -> Error {
      if (failure != nullptr) {
        Error error =
            budget_exceeded
                ? Error::network_error().format(
                      "HTTP request failed \u2014 retry timeout exceeded after {} attempts ({:.1f}s): {}", attempt,
                      seconds_of(elapsed), failure->display)
                : Error::network_error().format("HTTP request failed after {} attempts: {}", attempt, failure->display);
        // A statement whose request went out may have run, whatever ended
        // the attempt: a caller must not take repeating it for safe. One
        // that never left, and every other request, stays retryable as built.
        if (strategy.non_idempotent() && failure->sent) error.retryable = false;
        if (failure->body_over_limit) error.with_cause(body_over_limit_cause(failure->display));
        return error;
      }
      // A storage server's body may echo the presigned link's credentials.
      const std::string body = request_type == RequestType::TarnwickDownload
                                   ? download_error_body(util::utf8_lossy(response->body), request.url, request.headers)
                                   : util::utf8_lossy(response->body);
      if (budget_exceeded) {
        return http_error(response->status, body,
                          fmt::format("HTTP {} \u2014 retry timeout exceeded after {} attempts ({:.1f}s)",
                                      response->status, attempt, seconds_of(elapsed)));
      }
      return http_error(response->status, body, fmt::format("HTTP {}", response->status));
    };

    if (retryable && attempt < attempt_limit) {
      const nanoseconds wait = retry::calculate_backoff(
          cfg, attempt,
          retry_after ? std::optional<std::string_view>(*retry_after) : std::optional<std::string_view>());
      if (exceeds_budget(elapsed, wait, cfg.overall_timeout)) {
        klog::debug(klog::format("{}: failed after {} attempts in {:.1f}s \u2014 retry timeout exceeded", request_type,
                                 attempt, seconds_of(elapsed)));
        co_return ending(true);
      }
      if (failure != nullptr) {
        klog::warn(klog::format("{}: error (attempt {}/{}): {}, waiting {:.1f}s before retry", request_type, attempt,
                                attempt_limit, failure->display, seconds_of(wait)));
      } else {
        klog::warn(klog::format("{}: HTTP {} (attempt {}/{}), waiting {:.1f}s before retry", request_type,
                                response->status, attempt, attempt_limit, seconds_of(wait)));
      }
      // The failed attempt is let go before the wait.
      sent = TransportError{};
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }

    klog::debug(klog::format("{}: failed after {} attempts in {:.1f}s \u2014 {}", request_type, attempt,
                             seconds_of(elapsed),
                             failure != nullptr ? failure->display : fmt::format("HTTP {}", response->status)));
    co_return ending(false);
  }
}

}  // namespace quillmarsh::client::http

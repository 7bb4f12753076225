#include "client/http/stack_client.h"

#include <openssl/crypto.h>

#include <climits>
#include <mutex>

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
#include "client/retry/retry.h"
#include "util/runtime/runtime.h"
#include "util/text.h"
#include "util/time.h"

namespace quillmarsh::client::http {

namespace asio = boost::asio;
using detail::Transfer;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Driver threads are never stopped at exit; keep OpenSSL from tearing
    // itself down underneath them (no effect if the host set it up first).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

namespace {

constexpr size_t kHeadReserve = 1024;
constexpr size_t kBodyReserve = 1024;

long to_curl_ms(std::chrono::nanoseconds d) {
  // 0 means "no limit" to libcurl; a zero limit here means "at once".
  if (d.count() <= 0) return 1;
  const auto ms = (d.count() + 999'999) / 1'000'000;
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

// ---- libcurl callbacks (driver thread) ----

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  t->response.body.append(data, n);
  return n;
}

// Only classifies the head's lines; they are kept as they came and split
// into name/value pairs by detail::parse_head on the awaiting executor, which
// keeps that work and its allocations off the driver thread.
size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new response head: an interim 1xx, a redirect hop or the final one.
    t->raw_head.clear();
    t->block_status = 0;
    t->block_has_location = false;
    t->head_done = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->block_status = status;
      t->response.status = static_cast<uint16_t>(status);
    }
    return n;
  }
  if (line.empty()) {
    if (t->block_status >= 200) {
      t->head_done = true;
      const bool redirecting = t->block_status >= 300 && t->block_status < 400 && t->block_has_location &&
                               t->settings->redirect.follows();
      if (redirecting) {
        // The next hop starts from scratch: a failure there is classified
        // like a failure of a first request.
        t->request_sent = false;
        t->head_done = false;
      }
    }
    return n;
  }
  const bool folded = line.front() == ' ' || line.front() == '\t';
  if (!folded) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    if (util::iequals_ascii(line.substr(0, colon), "location")) t->block_has_location = true;
  }
  t->raw_head.append(line);
  t->raw_head += '\n';
  return n;
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->request_sent = true;
  t->head_done = false;
  return CURL_PREREQFUNC_OK;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (util::iequals_ascii(k, name)) return true;
  }
  return false;
}

TransportError builder_error(std::string detail) {
  TransportError e;
  e.curl_code = static_cast<int>(CURLE_BAD_FUNCTION_ARGUMENT);
  e.display = std::move(detail);
  return e;
}

}  // namespace

namespace detail {

void apply_settings(CURL* h, const StackSettings& s) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(s.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_curl_ms(s.total_timeout));
  if (s.redirect.follows()) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(s.redirect.max_redirects()));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (s.max_idle_connections == 0) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // TLS, mirrored for an https proxy.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.verify_host ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, s.verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, s.verify_host ? 2L : 0L);
  if (s.ca_bundle) {
    curl_blob blob{const_cast<char*>(s.ca_bundle->data()), s.ca_bundle->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (s.client_identity_pem) {
    curl_blob blob{const_cast<char*>(s.client_identity_pem->data()), s.client_identity_pem->size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // Proxy. Without one libcurl reads the proxy environment variables.
  if (s.proxy_url) {
    curl_easy_setopt(h, CURLOPT_PROXY, s.proxy_url->c_str());
    if (s.proxy_username) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, s.proxy_username->c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, s.proxy_password ? s.proxy_password->c_str() : "");
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  }
  if (s.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, s.no_proxy->c_str());
}

void apply_request(CURL* h, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list);
  if (t.has_body) {
    // The size goes first: without it libcurl would use strlen().
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.request_body.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method == Method::Post ? nullptr : method_name(t.method).data());
  } else {
    // Clears what a previous request with a body left; HTTPGET then turns
    // the handle back to GET (POSTFIELDS alone would mean POST).
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method == Method::Delete ? "DELETE" : nullptr);
  }
}

}  // namespace detail

namespace {

// Prepares one attempt on the caller's thread: the request's parts as
// libcurl takes them. The driver thread puts them on an easy handle when it
// starts the transfer: the handle's sizeable state then stays in that
// thread's caches instead of moving between cores with every request.
std::shared_ptr<Transfer> make_transfer(const std::shared_ptr<const StackSettings>& settings, HttpRequest request) {
  auto t = std::make_shared<Transfer>();
  t->settings = settings;
  // The driver fills these; room made here keeps small responses from
  // allocating there (memory the driver allocates and a worker frees makes
  // the two contend for the allocator's locks).
  t->raw_head.reserve(kHeadReserve);
  t->response.body.reserve(kBodyReserve);
  t->url = std::move(request.url);
  t->method = request.method;

  // Headers in order, duplicates kept. "Name:" would remove a header, so an
  // empty value is sent as "Name;".
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return nullptr;
    t->header_list = next;
  }
  // Never wait for "100 Continue" on large bodies; never add a form type.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  t->has_body = request.body.has_value() || request.method == Method::Post;
  if (t->has_body && !has_header(request.headers, "content-type")) {
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  }
  if (t->header_list == nullptr) return nullptr;
  if (request.body) t->request_body = std::move(*request.body);
  return t;
}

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

HttpStackClient::HttpStackClient(StackSettings settings)
    : settings_(std::make_shared<const StackSettings>(std::move(settings))) {
  ensure_curl_initialised();
  driver_ = std::make_shared<detail::CurlDriver>(settings_->max_idle_connections);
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

asio::awaitable<SendResult> HttpStackClient::send(HttpRequest request) const {
  if (auto checked = check_request(request); !checked) {
    co_return builder_error(std::move(checked).error().message);
  }
  std::shared_ptr<Transfer> transfer = make_transfer(settings_, std::move(request));
  if (!transfer) co_return builder_error("builder error: could not set up the transfer");
  // A named initiation: GCC 12 destroys temporaries of a co_await
  // expression twice.
  StartTransfer start{driver_->loop(), std::move(transfer)};
  SendResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                    void(boost::system::error_code, SendResult)>(
      std::move(start), asio::use_awaitable);
  co_return result;
}

asio::awaitable<Result<HttpResponse>> HttpStackClient::send_once(HttpRequest request) const {
  if (auto checked = check_request(request); !checked) co_return std::move(checked).error();
  SendResult sent = co_await send(std::move(request));
  if (auto* response = std::get_if<HttpResponse>(&sent)) co_return std::move(*response);
  const TransportError& e = std::get<TransportError>(sent);
  co_return Error::network_error().with_message(e.display);
}

std::string HttpStackClient::debug_string() const {
  const StackSettings& s = *settings_;
  return fmt::format(
      "HttpStackClient {{ backend: \"libcurl\", connect_timeout: {}, timeout: {}, max_idle_connections: {}, "
      "user_agent: {}, redirects: {}, custom_roots: {}, verify_peer: {}, verify_host: {}, client_identity: {}, "
      "proxy: {} }}",
      util::format_duration(s.connect_timeout), util::format_duration(s.total_timeout), s.max_idle_connections,
      util::quote(s.user_agent), s.redirect.follows() ? std::to_string(s.redirect.max_redirects()) : "none",
      s.ca_bundle.has_value(), s.verify_peer, s.verify_host, s.client_identity_pem.has_value(),
      s.proxy_url ? "configured" : "environment");
}

}  // namespace quillmarsh::client::http

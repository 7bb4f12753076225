#include "client/http/curl_driver.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <fmt/format.h>

#include "util/logging/klog.h"
#include "util/runtime/runtime.h"
#include "util/text.h"
#include "util/url.h"

namespace quillmarsh::client::http {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Driver threads are never stopped at exit; keep OpenSSL from tearing
    // itself down underneath them (no effect if the host set it up first).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace quillmarsh::client::http

namespace quillmarsh::client::http::detail {

namespace asio = boost::asio;

namespace {

constexpr size_t kHeadReserve = 1024;
constexpr size_t kBodyReserve = 1024;
// A bulk body is reserved from the size the caller expects, up to this much:
// the expectation comes from the server and may be wrong or hostile.
constexpr uint64_t kMaxBulkBodyReserve = uint64_t{64} << 20;
// libcurl's receive buffer for bulk transfers (its largest): fewer, larger
// writes into the body.
constexpr long kBulkReceiveBuffer = 512 * 1024;
constexpr size_t kMaxDownloadThreads = 4;
// Transfers running at once on one download thread.
constexpr size_t kBulkActivePerThread = 4;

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
  const bool into_bulk = t->bulk && t->block_status >= 200 && t->block_status <= 299;
  // An answer without end (or far longer than it should be) is cut off at
  // the ceiling instead of growing until memory or the time limit runs out.
  const size_t held = into_bulk ? t->response.bulk_body.size() : t->response.body.size();
  if (n > t->max_body - held) {
    t->body_refused = true;
    return 0;  // a short count makes libcurl end the transfer
  }
  if (into_bulk) {
    // Out of memory: a short count makes libcurl end the transfer.
    return t->response.bulk_body.append(data, n) ? n : 0;
  }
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
        ++t->redirects_followed;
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
  if (t->request_sent && !t->idempotent) {
    // libcurl sends a request again by itself when the reused connection it
    // went out on died before any answer. The server may have received and
    // acted on the first one, so a request that is not idempotent fails
    // instead and the request loop's rules decide.
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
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

}  // namespace

TransportError builder_error(std::string detail) {
  TransportError e;
  e.curl_code = static_cast<int>(CURLE_BAD_FUNCTION_ARGUMENT);
  e.display = std::move(detail);
  return e;
}

std::shared_ptr<Transfer> make_transfer(std::shared_ptr<const StackSettings> settings, HttpRequest request) {
  auto t = std::make_shared<Transfer>();
  t->settings = std::move(settings);
  // The driver fills these; room made here keeps small responses from
  // allocating there (memory the driver allocates and a worker frees makes
  // the two contend for the allocator's locks).
  t->raw_head.reserve(kHeadReserve);
  t->bulk = request.bulk_download;
  t->response.body.reserve(kBodyReserve);
  if (t->bulk) t->bulk_reserve = static_cast<size_t>(std::min(request.expected_body_size, kMaxBulkBodyReserve));
  t->idempotent = request.idempotent;
  t->max_body = request.max_body_size != 0 ? request.max_body_size : t->settings->max_body_bytes;
  t->url = std::move(request.url);
  t->https_only = util::starts_with_ascii_ci(t->url, "https:");
  t->method = request.method;

  // Headers in order, duplicates kept. "Name:" would remove a header, so an
  // empty value is sent as "Name;".
  // libcurl's list grows at its end and keeps its head; a failed append
  // leaves the list as it was.
  auto append = [&t](const char* line) {
    curl_slist* head = curl_slist_append(t->header_list.get(), line);
    if (head == nullptr) return false;
    if (!t->header_list) t->header_list.reset(head);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append(line.c_str())) return nullptr;
  }
  // Never wait for "100 Continue" on large bodies; never add a form type.
  if (!append("Expect:")) return nullptr;
  t->has_body = request.body.has_value() || request.method == Method::Post;
  if (t->has_body && !has_header(request.headers, "content-type") && !append("Content-Type:")) return nullptr;
  if (request.body) t->request_body = std::move(*request.body);
  return t;
}

void apply_settings(CURL* h, const StackSettings& s) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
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
  // A redirect never downgrades: from https only to https (the body and
  // headers would otherwise go out in clear), from http to either.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, t.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list.get());
  // A body announced longer than the ceiling is refused before it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<uint64_t>(t.max_body, INT64_MAX)));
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

Headers parse_head(std::string_view raw_head) {
  Headers headers;
  while (!raw_head.empty()) {
    const size_t end = raw_head.find('\n');
    std::string_view line = raw_head.substr(0, end);
    raw_head.remove_prefix(end == std::string_view::npos ? raw_head.size() : end + 1);
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      auto& v = headers.back().second;
      v += ' ';
      v += util::trim_ascii(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(util::trim_ascii(line.substr(colon + 1))));
  }
  return headers;
}

namespace {

// The headers of a finished transfer's outcome, on the awaiting executor.
void attach_headers(const Transfer& t, SendResult& result) {
  if (auto* response = std::get_if<HttpResponse>(&result)) {
    response->headers = parse_head(t.raw_head);
  } else if (auto& partial = std::get<TransportError>(result).partial) {
    partial->headers = parse_head(t.raw_head);
  }
}

// At most this many finished easy handles wait for reuse; a burst above it
// frees the surplus.
constexpr size_t kMaxPooledHandles = 64;

// Runs the outcomes of a batch on the awaiting executor. Outcomes found in
// the same round are posted together (one wake-up for the driver to pay),
// yet their continuations may be long: halves of the batch are handed on to
// other workers first, so they still run in parallel. A handler that throws
// does not keep the others from running.
struct RunCompletions {
  asio::any_io_executor ex;
  std::vector<Completion> items;

  RunCompletions(asio::any_io_executor e, std::vector<Completion> i) : ex(std::move(e)), items(std::move(i)) {}
  RunCompletions(RunCompletions&&) = default;
  RunCompletions& operator=(RunCompletions&&) = delete;
  // Destroyed without running when its context shuts down: the handlers go
  // with it, while that context still exists. A transfer may outlive this
  // function (a driver thread still holding it after a cancel), and a
  // handler destroyed then would reach into a context already freed.
  ~RunCompletions() {
    for (Completion& c : items) {
      if (c.transfer) c.transfer->handler.reset();
    }
  }

  void operator()() {
    while (items.size() > 1) {
      const auto half = items.begin() + static_cast<std::ptrdiff_t>(items.size() / 2);
      std::vector<Completion> rest(std::make_move_iterator(half), std::make_move_iterator(items.end()));
      items.erase(half, items.end());
      asio::post(ex, RunCompletions{ex, std::move(rest)});
    }
    std::exception_ptr first;
    for (Completion& c : items) {
      try {
        if (c.with_head) attach_headers(*c.transfer, c.result);
      } catch (...) {
        // Out of memory: the outcome still goes out, without its headers.
        if (!first) first = std::current_exception();
      }
      try {
        std::move(*c.transfer->handler)(c.ec, std::move(c.result));
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }
};

// Posts outcomes that share one executor as a single function: one queue
// operation and at most one worker wake-up for the whole batch.
void post_batch(std::vector<Completion> items) {
  if (items.empty()) return;
  // Every item's executor equals this one and tracks work on the same
  // context, so this one alone keeps that context running.
  asio::any_io_executor ex = std::move(items.front().transfer->work);
  std::shared_ptr<util::runtime::Runtime> runtime = std::move(items.front().transfer->runtime);
  for (Completion& c : items) {
    // Nothing of a transfer is touched after the post: a worker may run and
    // release it at once.
    c.transfer->work = asio::any_io_executor();
    c.transfer->runtime.reset();
  }
  // Queued functions count as work themselves; the one kept for handing
  // halves on need not.
  asio::any_io_executor untracked = asio::prefer(ex, asio::execution::outstanding_work.untracked);
  asio::post(ex, RunCompletions{std::move(untracked), std::move(items)});
  // The posted function now holds the executor's work; the context's owner
  // is released last, after nothing of the batch refers to it.
  ex = asio::any_io_executor();
  runtime.reset();
}

}  // namespace

void complete_transfer(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, SendResult result) {
  if (t->completed.exchange(true)) return;
  if (!t->handler) return;
  std::vector<Completion> one;
  one.push_back(Completion{t, ec, std::move(result), false});
  post_batch(std::move(one));
}

namespace {

// The proxy URLs libcurl may have used: the configured one, else those of
// the environment.
std::vector<std::string> proxies_in_play(const StackSettings& s) {
  std::vector<std::string> out;
  if (s.proxy_url) {
    out.push_back(*s.proxy_url);
    return out;
  }
  for (const char* name : util::kProxyEnvironment) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') out.emplace_back(value);
  }
  return out;
}

TransportError error_from(Transfer& t, CURLcode code) {
  TransportError e;
  e.curl_code = static_cast<int>(code);
  const char* generic = curl_easy_strerror(code);
  e.display = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : std::string(generic);
  if (e.display != generic) e.causes.emplace_back(generic);
  long os_errno = 0;
  if (t.easy && curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    e.causes.emplace_back(std::strerror(static_cast<int>(os_errno)));
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL && t.redirects_followed > 0 && t.https_only) {
    e.causes.insert(e.causes.begin(), std::move(e.display));
    e.display = "redirect from https to http refused";
  }
  if (t.resend_refused) {
    e.display = "connection lost before an answer; the request is not sent again, as the server may have received it";
    e.causes.clear();
    e.request = true;
    return e;
  }
  if (t.body_refused || code == CURLE_FILESIZE_EXCEEDED) {
    e.curl_code = static_cast<int>(CURLE_FILESIZE_EXCEEDED);
    e.display = fmt::format("response body exceeds the limit of {} bytes", t.max_body);
    e.causes.clear();
    return e;
  }
  // libcurl quotes proxy URLs, credentials included, in its texts.
  const std::vector<std::string> proxies = proxies_in_play(*t.settings);
  e.display = util::redact_url_passwords_in_text(e.display, proxies);
  for (std::string& cause : e.causes) cause = util::redact_url_passwords_in_text(cause, proxies);
  switch (code) {
    // Refused before anything was sent, or by the redirect policy.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_TOO_MANY_REDIRECTS:
      return e;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      e.dns = true;
      e.connect = true;
      return e;
    default:
      break;
  }
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
  if (!t.request_sent) {
    // Connect, TLS handshake and certificate checks, proxy tunnel (a refused
    // CONNECT ends here too: the request itself never went out).
    e.connect = true;
    e.timeout = timed_out;
  } else if (!t.head_done) {
    e.request = true;
    e.timeout = timed_out;
  } else {
    // The final response head arrived; the body failed.
    HttpResponse head;
    head.status = t.response.status;
    e.partial = std::move(head);  // headers attached on the awaiting executor
  }
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------

CurlLoop::CurlLoop(size_t max_idle_connections, bool bulk)
    : multi_(curl_multi_init()),
      max_idle_(max_idle_connections),
      bulk_(bulk),
      max_active_(bulk ? kBulkActivePerThread : 0) {
  update_connection_cap();
}

EasyHandle CurlLoop::acquire_easy(const StackSettings& settings) {
  if (!pool_.empty()) {
    EasyHandle easy = std::move(pool_.back());
    pool_.pop_back();
    return easy;
  }
  EasyHandle easy(curl_easy_init());
  if (easy) {
    apply_settings(easy.get(), settings);
    if (bulk_) curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, kBulkReceiveBuffer);
  }
  return easy;
}

void CurlLoop::submit(std::shared_ptr<Transfer> t) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!stop_) {
      wake = idle_;
      idle_ = false;
      submitted_.push_back(std::move(t));
      t = nullptr;
    }
  }
  if (t) {
    // Stopped: never queued.
    complete_transfer(t, asio::error::operation_aborted, TransportError{});
    return;
  }
  if (wake) curl_multi_wakeup(multi_.get());
}

void CurlLoop::cancel(std::shared_ptr<Transfer> t) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    cancelled_.push_back(std::move(t));
    wake = idle_;
    idle_ = false;
  }
  if (wake) curl_multi_wakeup(multi_.get());
}

void CurlLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (multi_) curl_multi_wakeup(multi_.get());
}

// libcurl counts busy connections against CURLMOPT_MAXCONNECTS too; raising
// the cap by the transfers in flight makes it a cap on idle connections, so
// concurrency above the cap does not close connections after every use.
void CurlLoop::update_connection_cap() {
  if (!multi_ || max_idle_ == 0) return;
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle_ + active_.size()));
}

// The handle leaves the multi at once (which is what ends an abandoned
// transfer) and goes back to the pool. The header list and buffers stay with
// the transfer and are freed on the thread that drops it last, away from the
// driver. libcurl's own per-transfer memory stays in the handle and is freed
// or reused here when it next runs: memory allocated on one thread and freed
// on another makes the threads contend for the allocator's locks.
void CurlLoop::release_easy(Transfer& t) {
  if (!t.easy) return;
  EasyHandle easy = std::move(t.easy);
  curl_multi_remove_handle(multi_.get(), easy.get());
  if (pool_.size() < kMaxPooledHandles) {
    // Nothing of the finished transfer may be reachable from a pooled handle.
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    pool_.push_back(std::move(easy));
  }
}

void CurlLoop::complete(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, SendResult result,
                        bool with_head) {
  if (t->completed.exchange(true)) return;
  if (!t->handler) return;
  done_.push_back(Completion{t, ec, std::move(result), with_head});
}

void CurlLoop::flush() {
  if (!done_.empty()) {
    // One batch per awaiting executor, in completion order within each.
    std::vector<Completion> batch;
    while (!done_.empty()) {
      const asio::any_io_executor& ex = done_.front().transfer->work;
      std::vector<Completion> rest;
      for (Completion& c : done_) {
        if (c.transfer->work == ex) {
          batch.push_back(std::move(c));
        } else {
          rest.push_back(std::move(c));
        }
      }
      post_batch(std::move(batch));
      batch.clear();
      done_.swap(rest);
    }
  }
}

void CurlLoop::start(const std::shared_ptr<Transfer>& t) {
  if (t->cancel_requested.load()) {
    complete(t, asio::error::operation_aborted, TransportError{});
    return;
  }
  // A bulk body's room is made when the transfer runs, not while it waits
  // for its turn. Recycled pages are already backed; fresh ones are faulted
  // in as the body arrives.
  if (t->bulk_reserve > 0) t->response.bulk_body.reserve(t->bulk_reserve, false);
  t->easy = acquire_easy(*t->settings);
  if (!t->easy) {
    complete(t, {}, builder_error("builder error: could not set up the transfer"));
    return;
  }
  apply_request(t->easy.get(), *t);
  const CURLMcode rc = curl_multi_add_handle(multi_.get(), t->easy.get());
  if (rc != CURLM_OK) {
    TransportError e;
    e.curl_code = static_cast<int>(CURLE_FAILED_INIT);
    e.display = curl_multi_strerror(rc);
    release_easy(*t);
    complete(t, {}, std::move(e));
    return;
  }
  active_.emplace(t->easy.get(), t);
  update_connection_cap();
}

void CurlLoop::start_waiting() {
  while (!waiting_.empty() && active_.size() < max_active_) {
    std::shared_ptr<Transfer> t = std::move(waiting_.front());
    waiting_.pop_front();
    start(t);
  }
}

void CurlLoop::abort(const std::shared_ptr<Transfer>& t) {
  if (!t->easy) {
    // Not running: perhaps still waiting for its turn.
    auto w = std::find(waiting_.begin(), waiting_.end(), t);
    if (w == waiting_.end()) return;  // finished, or refused by start()
    waiting_.erase(w);
    complete(t, asio::error::operation_aborted, TransportError{});
    return;
  }
  auto it = active_.find(t->easy.get());
  if (it == active_.end()) return;
  active_.erase(it);
  release_easy(*t);
  update_connection_cap();
  complete(t, asio::error::operation_aborted, TransportError{});
}

void CurlLoop::finish(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::shared_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  SendResult result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<uint16_t>(status);
    result = std::move(t->response);
  } else {
    result = error_from(*t, code);
  }
  release_easy(*t);
  update_connection_cap();
  complete(t, {}, std::move(result), true);
}

void CurlLoop::run() {
  pthread_setname_np(pthread_self(), bulk_ ? "qmk-http-dl" : "qmk-http");
  util::runtime::mark_library_thread();
  std::vector<std::shared_ptr<Transfer>> incoming;
  std::vector<std::shared_ptr<Transfer>> cancels;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      incoming.swap(submitted_);
      cancels.swap(cancelled_);
      stopping = stop_;
      idle_ = false;
    }
    if (stopping) {
      for (auto& t : incoming) complete(t, asio::error::operation_aborted, TransportError{});
      for (auto& [easy, t] : active_) {
        release_easy(*t);
        complete(t, asio::error::operation_aborted, TransportError{});
      }
      active_.clear();
      for (auto& t : waiting_) complete(t, asio::error::operation_aborted, TransportError{});
      waiting_.clear();
      flush();
      break;
    }
    for (auto& t : incoming) {
      if (max_active_ != 0 && (active_.size() >= max_active_ || !waiting_.empty())) {
        waiting_.push_back(std::move(t));
      } else {
        start(t);
      }
    }
    for (auto& t : cancels) abort(t);
    incoming.clear();
    cancels.clear();
    if (max_active_ != 0) start_waiting();

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    if (max_active_ != 0 && !waiting_.empty() && active_.size() < max_active_) {
      start_waiting();
      curl_multi_perform(multi_.get(), &running);
    }
    // Outcomes leave before the wait, as soon as the round has found them.
    flush();

    {
      std::lock_guard lock(mu_);
      // Work that arrived during the round is taken at once.
      if (!submitted_.empty() || !cancelled_.empty() || stop_) continue;
      idle_ = true;
    }
    // Returns early on curl_multi_wakeup and when libcurl's own timers are due.
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }
}

CurlDriver::CurlDriver(size_t max_idle_connections, bool bulk)
    : loop_(std::make_shared<CurlLoop>(max_idle_connections, bulk)) {
  thread_ = std::thread([loop = loop_] {
    try {
      loop->run();
    } catch (...) {
      klog::error("HTTP driver thread failed");
    }
  });
}

CurlDriver::~CurlDriver() {
  loop_->stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread holds the loop and ends on its own
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

size_t DownloadDrivers::thread_count() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores / 2, 1, kMaxDownloadThreads);
}

std::shared_ptr<CurlDriver> DownloadDrivers::pick() {
  std::call_once(started_, [this] {
    const size_t n = thread_count();
    for (size_t i = 0; i < n; ++i) drivers_.push_back(std::make_shared<CurlDriver>(max_idle_, true));
  });
  const std::shared_ptr<CurlDriver>* best = &drivers_.front();
  size_t least = (*best)->loop()->in_flight.load(std::memory_order_relaxed);
  for (const auto& d : drivers_) {
    const size_t n = d->loop()->in_flight.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      best = &d;
    }
  }
  return *best;
}

}  // namespace quillmarsh::client::http::detail

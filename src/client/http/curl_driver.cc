#include "client/http/curl_driver.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "client/http/idle_check.h"
#include "util/text.h"
#include "util/url.h"

namespace quillmarsh::client::http {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loop threads of process-wide runtimes are never stopped at exit; keep
    // OpenSSL from tearing itself down underneath them (no effect if the
    // host set it up first).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    detail::prepare_idle_check();
  });
}

}  // namespace quillmarsh::client::http

namespace quillmarsh::client::http::detail {

namespace {

constexpr size_t kHeadReserve = 1024;
constexpr size_t kBodyReserve = 1024;
// A bulk body is reserved from the size the caller expects, up to this much:
// the expectation comes from the server and may be wrong or hostile.
constexpr uint64_t kMaxBulkBodyReserve = uint64_t{64} << 20;

long to_curl_ms(std::chrono::nanoseconds d) {
  // 0 means "no limit" to libcurl; a zero limit here means "at once".
  if (d.count() <= 0) return 1;
  const auto ms = (d.count() + 999'999) / 1'000'000;
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

// An answer's body (not a bulk one). A string that grows holds its old and
// its new copy while it copies, so a body near the ceiling could cost twice
// the ceiling. The body therefore gets its room at once from a declared
// length; without one it grows as one string up to kBodyPiece and in pieces
// of that size after it, joined once complete (join_body).
bool append_body(Transfer& t, const char* data, size_t n) {
  std::string& body = t.response.body;
  if (!t.body_started) {
    t.body_started = true;
    curl_off_t declared = -1;
    // A longer declared length was refused before the body (MAXFILESIZE).
    if (t.easy && curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > 0 && static_cast<uint64_t>(declared) <= t.max_body) {
      body.reserve(static_cast<size_t>(declared));
    }
  }
  if (t.body_pieces.empty() && (n <= body.capacity() - body.size() || body.size() + n <= kBodyPiece)) {
    body.append(data, n);
  } else {
    if (t.body_pieces.empty() || n > t.body_pieces.back().capacity() - t.body_pieces.back().size()) {
      if (!t.body_pieces.emplace_back().reserve(std::max(kBodyPiece, n), false)) return false;
    }
    if (!t.body_pieces.back().append(data, n)) return false;
  }
  t.body_bytes += n;
  return true;
}

// ---- libcurl callbacks (the loop's thread) ----

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  const bool into_bulk = t->bulk && t->block_status >= 200 && t->block_status <= 299;
  // An answer without end (or far longer than it should be) is cut off at
  // the ceiling instead of growing until memory or the time limit runs out.
  const size_t held = into_bulk ? t->response.bulk_body.size() : t->body_bytes;
  if (n > t->max_body - held) {
    t->body_refused = true;
    return 0;  // a short count makes libcurl end the transfer
  }
  // Out of memory: a short count makes libcurl end the transfer.
  if (into_bulk) return t->response.bulk_body.append(data, n) ? n : 0;
  try {
    return append_body(*t, data, n) ? n : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Only classifies the head's lines; they are kept as they came and split
// into name/value pairs by detail::parse_head once the transfer is over, and
// only for the final response.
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
      const bool redirecting =
          t->block_status >= 300 && t->block_status < 400 && t->block_has_location && t->settings->redirect.follows();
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

// The transfer goes on (a socket opened, a request about to go out): after
// a connection was shut down, an error text libcurl already holds is that
// of the shut connection (Transfer::shut_since_step).
void note_step(Transfer& t) noexcept {
  if (!t.shut_since_step) return;
  t.shut_since_step = false;
  if (t.error_buffer[0] != '\0') t.error_text_stale = true;
}

int on_prereq(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  note_step(*t);
  if (t->request_sent && !t->idempotent) {
    // libcurl sends a request again by itself when the reused connection it
    // went out on died before any answer. The server may have received and
    // acted on the first one, so a request that is not idempotent fails
    // instead and the request loop's rules decide.
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // A second request on one hop: libcurl went on after a failed connection.
  if (t->request_sent || t->closed_connections_passed > 0) t->handle_spent = true;
  using Verdict = KnownConnections::Verdict;
  const Verdict verdict =
      t->connections != nullptr ? t->connections->admit(*t, peer_ip, local_ip, peer_port, local_port) : Verdict::Write;
  if (verdict == Verdict::ShutDown) {
    // The connection failed the idle check (idle_check.h): its socket is
    // shut down, the write fails before anything leaves, and libcurl goes on
    // with a new connection (where this callback runs again). The request
    // counts as not sent.
    ++t->closed_connections_passed;
    t->shut_since_step = true;
    return CURL_PREREQFUNC_OK;
  }
  if (verdict == Verdict::Unknown) {
    // Neither checked nor shut down: the request never leaves, and libcurl
    // closes the connection with the transfer.
    t->unchecked_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->request_sent = true;
  t->head_done = false;
  return CURL_PREREQFUNC_OK;
}

// Every socket libcurl opens for a transfer: the one of a new connection is
// learnt when it carries its first request.
int on_socket_opened(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) note_step(*t);
  // A socket that cannot be noted is not used (out of memory): its
  // connection could not be checked before a reuse.
  if (purpose == CURLSOCKTYPE_IPCXN && t->connections != nullptr && !t->connections->opened(*t, fd)) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// libcurl lets this close every socket of a connection it made.
int on_socket_close(void* user, curl_socket_t fd) {
  if (user != nullptr) static_cast<KnownConnections*>(user)->forget(fd);
  return ::close(fd);
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (util::iequals_ascii(k, name)) return true;
  }
  return false;
}

}  // namespace

HeaderLines::HeaderLines(const Headers& headers, bool no_content_type) {
  constexpr std::string_view kNoExpect = "Expect:";
  constexpr std::string_view kNoContentType = "Content-Type:";
  size_t size = kNoExpect.size() + 1 + kNoContentType.size() + 1;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 3;
  text_.reserve(size);  // never moves: the nodes point into it
  nodes_.reserve(headers.size() + 2);
  const auto add = [this](auto&&... parts) {
    curl_slist& node = nodes_.emplace_back();
    node.data = text_.data() + text_.size();
    (text_.append(parts), ...);
    text_.push_back('\0');
  };
  for (const auto& [name, value] : headers) {
    if (value.empty()) {
      add(name, std::string_view(";"));
    } else {
      add(name, std::string_view(": "), value);
    }
  }
  add(kNoExpect);
  if (no_content_type) add(kNoContentType);
  for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].next = &nodes_[i + 1];
  nodes_.back().next = nullptr;
}

TransportError builder_error(std::string detail) {
  TransportError e;
  e.curl_code = static_cast<int>(CURLE_BAD_FUNCTION_ARGUMENT);
  e.display = std::move(detail);
  return e;
}

std::shared_ptr<Transfer> make_transfer(std::shared_ptr<const ClientShared> client, HttpRequest request) {
  auto t = std::make_shared<Transfer>();
  t->settings = &client->settings;
  t->client = std::move(client);
  // Room for the head and the body of a small response.
  t->raw_head.reserve(kHeadReserve);
  t->bulk = request.bulk_download;
  t->response.body.reserve(kBodyReserve);
  if (t->bulk) t->bulk_reserve = static_cast<size_t>(std::min(request.expected_body_size, kMaxBulkBodyReserve));
  t->idempotent = request.idempotent;
  t->max_body = request.max_body_size != 0 ? request.max_body_size : t->settings->max_body_bytes;
  t->url = std::move(request.url);
  t->https_only = util::starts_with_ascii_ci(t->url, "https:");
  t->method = request.method;

  // Never wait for "100 Continue" on large bodies; never add a form type.
  t->has_body = request.body.has_value() || request.method == Method::Post;
  t->header_list.emplace(request.headers, t->has_body && !has_header(request.headers, "content-type"));
  if (request.body) t->request_body = std::move(*request.body);
  return t;
}

void apply_settings(CURL* h, const ClientShared& c) {
  const StackSettings& s = c.settings;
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
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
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
    curl_blob blob{const_cast<char*>(s.client_identity_pem->data()), s.client_identity_pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // Proxy: the configured one, else the environment's as read when the
  // client was built. Both set explicitly ("" for none), so libcurl reads no
  // environment variable per request.
  if (s.proxy_url) {
    curl_easy_setopt(h, CURLOPT_PROXY, s.proxy_url->c_str());
    if (s.proxy_username) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, s.proxy_username->c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, s.proxy_password ? s.proxy_password->c_str() : "");
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (s.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, s.no_proxy->c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROXY, c.environment.no_proxy.value_or("").c_str());
    if (c.environment.http == c.environment.https) {
      curl_easy_setopt(h, CURLOPT_PROXY, c.environment.http.value_or("").c_str());
    }
  }
  if (c.share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, c.share);
  // Whether a connection is multiplexed is read from its TLS's ALPN; where
  // that TLS is not read here, every connection is HTTP/1 (idle_check.h).
  if (!reads_curl_tls()) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The idle check finds an https proxy's TLS by the contexts libcurl makes;
  // where it cannot read that TLS, a connection through the proxy is never
  // reused (idle_check.h).
  if (tunnels_through_https_proxy(c)) {
    if (reads_proxy_tls()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    } else {
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
  }
}

void apply_request(CURL* h, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  const EnvironmentProxies& env = t.client->environment;
  if (!t.settings->proxy_url && env.http != env.https) {
    // The environment names a proxy per scheme. A redirect from http may
    // lead to https: only libcurl, which reads the environment per hop,
    // picks the right one then.
    const bool per_hop = !t.https_only && t.settings->redirect.follows();
    const std::optional<std::string>& proxy = t.https_only ? env.https : env.http;
    curl_easy_setopt(h, CURLOPT_PROXY, per_hop ? nullptr : proxy.value_or("").c_str());
  }
  // A redirect never downgrades: from https only to https (the body and
  // headers would otherwise go out in clear), from http to either.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, t.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  // Every connection made for the transfer keeps this for its close.
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, t.connections);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list ? t.header_list->list() : nullptr);
  // A body announced longer than the ceiling is refused before it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<uint64_t>(t.max_body, INT64_MAX)));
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

TransportError error_from(Transfer& t, CURLcode code) {
  TransportError e;
  e.curl_code = static_cast<int>(code);
  // libcurl got as far as the request on this hop (connection, TLS and proxy
  // tunnel up), or an earlier hop's request was answered with a redirect:
  // the server may have it, whatever the code says.
  e.sent = t.request_sent || t.redirects_followed > 0;
  const char* generic = curl_easy_strerror(code);
  // libcurl's text (it keeps the first) and error number may be those of a
  // write refused on a connection the pool shut down, not of what ended the
  // transfer: the text was there when the transfer went on past that
  // connection, or the transfer ended before it went on at all. The
  // transfer is then described by its code.
  const bool stale = t.error_text_stale || t.shut_since_step;
  e.display = t.error_buffer[0] != '\0' && !stale ? std::string(t.error_buffer) : std::string(generic);
  if (e.display != generic) e.causes.emplace_back(generic);
  long os_errno = 0;
  if (t.easy && curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0 &&
      !(stale && os_errno == EPIPE)) {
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
    e.resend_refused = true;
    return e;
  }
  if (t.unchecked_refused) {
    e.display = "a kept-alive connection could not be checked before its reuse; the request was not sent";
    e.causes.clear();
    e.connect = true;
    return e;
  }
  if (t.body_refused || code == CURLE_FILESIZE_EXCEEDED) {
    e.curl_code = static_cast<int>(CURLE_FILESIZE_EXCEEDED);
    e.display = fmt::format("response body exceeds the limit of {} bytes", t.max_body);
    e.causes.clear();
    e.body_over_limit = true;
    return e;
  }
  // libcurl quotes proxy URLs, credentials included, in its texts.
  const std::vector<std::string>& proxies = t.client->proxies;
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
    case CURLE_TOO_MANY_REDIRECTS: return e;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      e.dns = true;
      e.connect = true;
      return e;
    default: break;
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
    e.partial = std::move(head);  // headers attached when the outcome goes out
  }
  return e;
}

bool join_body(Transfer& t) noexcept {
  if (t.body_pieces.empty()) return true;
  try {
    std::string joined;
    joined.reserve(t.body_bytes);  // untouched until written
    joined.append(t.response.body);
    std::string().swap(t.response.body);
    for (util::PageBuffer& piece : t.body_pieces) {
      joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      piece = util::PageBuffer();
    }
    t.body_pieces.clear();
    t.response.body = std::move(joined);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void attach_headers(const Transfer& t, SendResult& result) {
  if (auto* response = std::get_if<HttpResponse>(&result)) {
    response->headers = parse_head(t.raw_head);
  } else if (auto& partial = std::get<TransportError>(result).partial) {
    partial->headers = parse_head(t.raw_head);
  }
}

// ---- what the copies of a client share ----

namespace {

// A variable as libcurl reads it: an empty one counts as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The first of two variables that is set.
std::optional<std::string> env(const char* first, const char* second) {
  if (auto v = env(first)) return v;
  return env(second);
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ClientShared*>(user)->share_locks[static_cast<size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ClientShared*>(user)->share_locks[static_cast<size_t>(data)].unlock();
}

}  // namespace

EnvironmentProxies EnvironmentProxies::read() {
  EnvironmentProxies p;
  const std::optional<std::string> all = env("all_proxy", "ALL_PROXY");
  // Upper-case HTTP_PROXY can be set from outside in CGI-like hosts, so
  // libcurl never reads it.
  p.http = env("http_proxy");
  if (!p.http) p.http = all;
  p.https = env("https_proxy", "HTTPS_PROXY");
  if (!p.https) p.https = all;
  p.no_proxy = env("no_proxy", "NO_PROXY");
  return p;
}

ClientShared::ClientShared(StackSettings s) : settings(std::move(s)) {
  if (settings.proxy_url) {
    proxies.push_back(*settings.proxy_url);
  } else {
    environment = EnvironmentProxies::read();
    for (const auto* value : {&environment.http, &environment.https}) {
      if (*value) proxies.push_back(**value);
    }
  }
  share = curl_share_init();
  if (share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

ClientShared::~ClientShared() {
  if (share != nullptr) curl_share_cleanup(share);
}

bool ClientShared::same_connections(const ClientShared& other) const {
  const StackSettings& a = settings;
  const StackSettings& b = other.settings;
  return a.verify_peer == b.verify_peer && a.verify_host == b.verify_host && a.ca_bundle == b.ca_bundle &&
         a.client_identity_pem == b.client_identity_pem && a.proxy_url == b.proxy_url &&
         a.proxy_username == b.proxy_username && a.proxy_password == b.proxy_password && a.no_proxy == b.no_proxy &&
         environment.http == other.environment.http && environment.https == other.environment.https &&
         environment.no_proxy == other.environment.no_proxy;
}

}  // namespace quillmarsh::client::http::detail

#include "client/http/idle_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "client/http/curl_driver.h"
#include "util/text.h"

namespace quillmarsh::client::http::detail {

namespace {

// Set once libcurl is set up, when its TLS library is the OpenSSL this
// library links.
std::atomic<bool> g_curl_tls_is_ours{false};
// The slot of a TLS context libcurl made for one connection that holds the
// connection's TLS (libcurl makes a context per connection), -1 for none.
std::atomic<int> g_context_tls_slot{-1};

// ---- the look at an idle socket ----

// What an idle connection's socket shows.
enum class IdleSocket {
  Quiet,     // nothing
  Readable,  // something to read
  Ended,     // the end of the stream (a FIN), a reset or an error
};

IdleSocket idle_socket(curl_socket_t fd) noexcept {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || (p.revents & POLLNVAL) != 0) return IdleSocket::Quiet;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return IdleSocket::Ended;
  return (p.revents & POLLIN) != 0 ? IdleSocket::Readable : IdleSocket::Quiet;
}

// Ends a connection that failed the check, for libcurl to find it closed:
// what is left to read (a close_notify, a reset, a stray answer) goes, then
// both directions are shut. A write on it then fails at once, and libcurl's
// check of it reads its end.
void shut_unusable(curl_socket_t fd) noexcept {
  char sink[512];
  for (int i = 0; i < 8; ++i) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
    // Data, or a reset (read as an error once, then as the end).
  }
  ::shutdown(fd, SHUT_RDWR);
}

// Tells a TLS layer of an idle connection shut down here that its
// connection is done with both ways: libcurl, closing the connection, then
// writes no close_notify into the shut socket. That write would fail, and
// libcurl 7.88 closes a dead connection with the handle of whichever
// transfer found it so, and keeps the failure's text ("Send failure: Broken
// pipe") as that transfer's, in place of the words of whatever ends it.
void mark_shut(SSL* tls) noexcept {
  if (tls != nullptr) SSL_set_shutdown(tls, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

// ---- the read of TLS 1.3 records ----

// A TLS record's header: content type, legacy version, length.
constexpr size_t kRecordHeader = 5;
// Every TLS 1.3 record after the handshake is protected: its header says
// application data, version 1.2.
constexpr unsigned char kProtectedRecord[3] = {23, 3, 3};
// The longest TLS 1.3 record: 2^14 bytes of plaintext and 256 of expansion.
constexpr size_t kMaxRecordBody = 16384 + 256;
// Peeked at once: two records of the longest kind.
constexpr size_t kRecordPeek = 2 * (kRecordHeader + kMaxRecordBody);
// Rounds of records taken from an idle connection before it counts as
// unusable: a live one gets a ticket or a key update now and then, not a
// stream of records.
constexpr int kMaxRecordRounds = 4;
// Reads through the TLS per round: OpenSSL may stop after each handshake
// message when it is not set to go on by itself.
constexpr int kMaxPeeks = 64;

// What the TLS read during the check, as its message callback saw it.
struct ReadSeen {
  // Anything that is not a session ticket or a key update. OpenSSL takes
  // some messages in its stride that a server sends only to a connection it
  // has not done with: a CertificateRequest (which it answers, without a
  // certificate, when the client offers post-handshake authentication, as
  // libcurl does) and a warning-level user_canceled alert (which TLS 1.3
  // says a close_notify follows). Each of those, like every other handshake
  // message and alert, means the connection is not reused.
  bool other_message = false;
  // A handshake record was read and no message has been completed since:
  // its message's rest is still to come. The callback sees complete
  // messages only, and OpenSSL keeps the first bytes of one to itself
  // until the rest has arrived (under 4 bytes, without even going back
  // into its handshake state). OpenSSL 3.0 tells the callback of each
  // record; 3.5 tells one set after the handshake of none, and the byte
  // count below stands alone there.
  bool message_open = false;
  // The complete handshake messages OpenSSL took from the records, in
  // bytes, to set against the records' plaintext (records_plaintext()).
  size_t message_bytes = 0;
};

// The plaintext the complete TLS 1.3 records `data` (`n` bytes) may hold:
// each record's protected body less the AEAD tag (`tag_bytes`) and the
// inner content type. The records of the check can hold only handshake
// messages (any application data or alert ends it), so more plaintext than
// the complete messages OpenSSL took from them means part of a message
// still waits for its rest, also where a record completed one message and
// holds the first bytes of the next, which OpenSSL keeps without a word. A
// server that pads its records looks the same: the safe side. Counted from
// the records themselves: a message callback is not told of records by
// every OpenSSL release.
size_t records_plaintext(const unsigned char* data, size_t n, size_t tag_bytes) noexcept {
  size_t plaintext = 0;
  for (size_t at = 0; at + kRecordHeader <= n;) {
    const size_t body = (size_t{data[at + 3]} << 8) | data[at + 4];
    // A shorter body does not decrypt, which the read reports.
    if (body > tag_bytes) plaintext += body - tag_bytes - 1;
    at += kRecordHeader + body;
  }
  return plaintext;
}

void on_read_message(int write_p, int /*version*/, int content_type, const void* buf, size_t len, SSL* /*ssl*/,
                     void* arg) {
  // What the client writes is not read.
  if (write_p != 0) return;
  auto& seen = *static_cast<ReadSeen*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  // Told of each record's header as it is read, then of its inner content
  // type as it is decrypted, before the messages in it (where OpenSSL tells
  // of records at all).
  if (content_type == SSL3_RT_HEADER) return;
  if (content_type == SSL3_RT_INNER_CONTENT_TYPE) {
    if (len == 1 && bytes[0] == SSL3_RT_HANDSHAKE) seen.message_open = true;
    return;
  }
  if (content_type == SSL3_RT_HANDSHAKE) {
    seen.message_open = false;
    seen.message_bytes += len;  // the whole message, its 4-byte head included
  }
  const bool harmless = content_type == SSL3_RT_HANDSHAKE && len > 0 &&
                        (bytes[0] == SSL3_MT_NEWSESSION_TICKET || bytes[0] == SSL3_MT_KEY_UPDATE);
  if (!harmless) seen.other_message = true;
}

// Hands `n` bytes of complete records to the connection's TLS as if it read
// them from its socket, and reports whether they hold anything but session
// tickets and key updates: a close_notify, another alert, another handshake
// message, data that does not decrypt, application data (an answer nobody
// asked for), or the first part of a message whose rest has not arrived
// (a ticket and a CertificateRequest look alike until whole, and the TLS
// would wait for the rest before it let a request out, then answer it
// first). Tickets and key updates leave it live; what the TLS
// writes in reply goes on the socket first, and when it cannot the
// connection counts as unusable. Anything it wrote in reply to something
// else (a Certificate and Finished for a CertificateRequest) never leaves.
// The TLS's own input and output stay as libcurl set them (memory ones
// stand in meanwhile: libcurl's read from the socket through its connection
// filters, which cannot run outside a transfer's call), and OpenSSL's error
// queue is left empty for libcurl.
bool records_unusable(curl_socket_t fd, SSL* ssl, const unsigned char* data, size_t n) noexcept {
  BIO* const own_in = SSL_get_rbio(ssl);
  BIO* const own_out = SSL_get_wbio(ssl);
  BIO* const in = BIO_new_mem_buf(data, static_cast<int>(n));
  BIO* const out = BIO_new(BIO_s_mem());
  if (own_in == nullptr || own_out == nullptr || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return true;
  }
  // An empty input asks for more rather than ending the stream.
  BIO_set_mem_eof_return(in, -1);
  // The SSL holds a reference of its input and of its output (one object
  // twice, as libcurl sets them); each swap lets one go.
  BIO_up_ref(own_in);
  BIO_up_ref(own_out);
  SSL_set0_rbio(ssl, in);
  SSL_set0_wbio(ssl, out);
  ReadSeen seen;
  // TLS_AES_128_CCM_8_SHA256 is the one TLS 1.3 suite with a shorter tag.
  size_t tag_bytes = 16;
  if (const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
      suite != nullptr && (SSL_CIPHER_get_id(suite) & 0xFFFF) == 0x1305) {
    tag_bytes = 8;
  }
  SSL_set_msg_callback(ssl, &on_read_message);
  SSL_set_msg_callback_arg(ssl, &seen);
  ERR_clear_error();
  int error = SSL_ERROR_NONE;
  for (int peek = 0; peek < kMaxPeeks; ++peek) {
    unsigned char byte = 0;
    const int rc = SSL_peek(ssl, &byte, 1);
    error = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    if (seen.other_message || error != SSL_ERROR_WANT_READ || BIO_ctrl_pending(in) == 0) break;
  }
  // OpenSSL cannot tell the callback an SSL had, so none is put back: that
  // is libcurl's, which sets one (on its contexts, for SSL_new to copy) only
  // for CURLOPT_VERBOSE with a CURLOPT_DEBUGFUNCTION, and this library sets
  // neither.
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_msg_callback_arg(ssl, nullptr);
  // Only tickets and key updates: OpenSSL took every record, saw nothing
  // else, wants more and is not in the middle of a message (once it has a
  // message's 4-byte head it is back in its handshake state until the
  // message is whole).
  bool unusable = seen.other_message || seen.message_open ||
                  records_plaintext(data, n, tag_bytes) != seen.message_bytes || SSL_in_init(ssl) != 0 ||
                  error != SSL_ERROR_WANT_READ || BIO_ctrl_pending(in) != 0;
  if (!unusable) {
    char* reply = nullptr;
    const long reply_size = BIO_get_mem_data(out, &reply);
    if (reply_size > 0) {
      ssize_t sent = 0;
      do {
        sent = ::send(fd, reply, static_cast<size_t>(reply_size), MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
      // Part of a record on the wire would end the connection anyway.
      unusable = sent != reply_size;
    }
  }
  SSL_set0_rbio(ssl, own_in);   // frees `in`
  SSL_set0_wbio(ssl, own_out);  // frees `out`
  ERR_clear_error();
  return unusable;
}

// Whether an idle TLS 1.3 connection that has something to read and no end
// of stream holds anything but session tickets and key updates. The complete
// records at the head of its socket are taken off it and read through its
// TLS. Whatever cannot be read that way counts against it: bytes that cannot
// start a protected record, a record still arriving (a ticket cannot be told
// from an answer until it is whole; a live server's ticket arrives in one
// piece), more than a live connection gets between two requests.
bool tls_records_unusable(curl_socket_t fd, SSL* ssl, std::vector<unsigned char>& buffer) noexcept {
  try {
    if (buffer.size() < kRecordPeek) buffer.resize(kRecordPeek);
  } catch (const std::bad_alloc&) {
    return true;  // cannot look: a new connection is the safe side
  }
  for (int round = 0; round < kMaxRecordRounds; ++round) {
    ssize_t peeked = 0;
    do {
      peeked = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    if (peeked == 0) return true;  // the end of the stream arrived meanwhile
    if (peeked < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    const size_t available = static_cast<size_t>(peeked);
    // The peek filled the buffer: a record cut at its end may be whole on
    // the socket, and is judged in the next round.
    const bool more_behind = available == buffer.size();
    size_t whole = 0;
    while (whole < available) {
      const unsigned char* header = buffer.data() + whole;
      const size_t left = available - whole;
      // What has arrived of the header must be a protected record's.
      if (std::memcmp(header, kProtectedRecord, std::min(left, sizeof kProtectedRecord)) != 0) return true;
      if (left < kRecordHeader) {
        if (!more_behind) return true;  // a record still arriving
        break;
      }
      const size_t length = (size_t{header[3]} << 8) | header[4];
      if (length > kMaxRecordBody) return true;
      if (left - kRecordHeader < length) {
        if (!more_behind) return true;  // a record still arriving
        break;
      }
      whole += kRecordHeader + length;
    }
    if (whole == 0) return true;
    ssize_t taken = 0;
    do {
      taken = ::recv(fd, buffer.data(), whole, MSG_DONTWAIT);
    } while (taken < 0 && errno == EINTR);
    if (taken != static_cast<ssize_t>(whole)) return true;
    if (records_unusable(fd, ssl, buffer.data(), whole)) return true;
    if (!more_behind) return false;  // all there was: tickets and key updates
  }
  return true;
}

// ---- knowing a connection ----

bool same_ip(const std::string& known, const char* reported) noexcept {
  return reported != nullptr && known == reported;
}

// The address text libcurl gives a socket's end (inet_ntop's).
std::string address_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

long port_of(const sockaddr_storage& a) noexcept {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Which of the sockets a transfer opened is the connection named by the
// prerequest callback's addresses. Another thread may have been given the
// number of one libcurl closed meanwhile: only the full match counts.
curl_socket_t socket_named(const std::vector<curl_socket_t>& opened, const char* peer_ip, const char* local_ip,
                           long peer_port, long local_port) {
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(*it, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(*it, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (port_of(local) == local_port && port_of(peer) == peer_port && same_ip(address_text(local), local_ip) &&
        same_ip(address_text(peer), peer_ip)) {
      return *it;
    }
  }
  return CURL_SOCKET_BAD;
}

}  // namespace

bool tunnels_through_https_proxy(const ClientShared& c) noexcept {
  const std::optional<std::string>& proxy = c.settings.proxy_url ? c.settings.proxy_url : c.environment.https;
  return proxy && util::starts_with_ascii_ci(*proxy, "https://");
}

bool same_tls_library(std::string_view curl_ssl_version, std::string_view openssl_version) noexcept {
  // A multi-backend build names all its backends in a fixed order, those
  // not in use in parentheses: the one in use is the one name outside them.
  std::string_view in_use;
  size_t names = 0;
  for (size_t at = 0; at < curl_ssl_version.size();) {
    if (curl_ssl_version[at] == ' ') {
      ++at;
    } else if (curl_ssl_version[at] == '(') {
      const size_t close = curl_ssl_version.find(')', at);
      if (close == std::string_view::npos) return false;
      at = close + 1;
    } else {
      const size_t end = std::min(curl_ssl_version.find_first_of(" (", at), curl_ssl_version.size());
      in_use = curl_ssl_version.substr(at, end - at);
      ++names;
      at = end;
    }
  }
  // None outside parentheses: none selected. More is no string libcurl
  // makes.
  if (names != 1) return false;
  constexpr std::string_view kPackage = "OpenSSL/";
  return !openssl_version.empty() && in_use.size() == kPackage.size() + openssl_version.size() &&
         in_use.substr(0, kPackage.size()) == kPackage && in_use.substr(kPackage.size()) == openssl_version;
}

void prepare_idle_check() noexcept {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  const char* ours = OpenSSL_version(OPENSSL_VERSION_STRING);
  const bool same =
      curl != nullptr && curl->ssl_version != nullptr && ours != nullptr && same_tls_library(curl->ssl_version, ours);
  if (same) g_context_tls_slot.store(SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr));
  g_curl_tls_is_ours.store(same);
}

bool reads_curl_tls() noexcept { return g_curl_tls_is_ours.load(); }

bool reads_proxy_tls() noexcept { return g_curl_tls_is_ours.load() && g_context_tls_slot.load() >= 0; }

namespace {

// Keeps the TLS a context's connection made in the context's slot. Called
// as the handshake starts (and again for TLS 1.3's post-handshake
// messages), always with the same TLS.
void on_tls_info(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL_CTX_set_ex_data(SSL_get_SSL_CTX(ssl), g_context_tls_slot.load(), const_cast<SSL*>(ssl));
}

}  // namespace

CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* /*unused*/) {
  Transfer* t = nullptr;
  if (!reads_proxy_tls() || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t) != CURLE_OK || t == nullptr) {
    return CURLE_OK;
  }
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  try {
    t->tls_contexts.push_back(context);
    SSL_CTX_set_info_callback(context, &on_tls_info);
  } catch (const std::bad_alloc&) {
    // Not known: a connection through a proxy is then not reused.
  }
  return CURLE_OK;
}

bool KnownConnections::opened(Transfer& t, curl_socket_t fd) noexcept {
  try {
    unlearnt_.push_back(fd);
    t.opened_sockets.push_back(fd);
    return true;
  } catch (const std::bad_alloc&) {
    // Closed by libcurl through forget().
    return false;
  }
}

KnownConnections::Verdict KnownConnections::admit(Transfer& t, const char* peer_ip, const char* local_ip,
                                                  long peer_port, long local_port) noexcept {
  release(t);
  Connection* c = find(peer_ip, local_ip, peer_port, local_port);
  // Its first request, on a connection libcurl made for it: nothing can
  // wait on it yet but what TLS sends after its handshake.
  bool first = false;
  if (c == nullptr) {
    // One of the sockets `t` opened, else one another transfer opened (a
    // connection handed on before its first request, or not learnt then).
    curl_socket_t fd = CURL_SOCKET_BAD;
    try {
      fd = socket_named(t.opened_sockets, peer_ip, local_ip, peer_port, local_port);
      first = fd != CURL_SOCKET_BAD;
      if (!first) fd = socket_named(unlearnt_, peer_ip, local_ip, peer_port, local_port);
    } catch (const std::bad_alloc&) {
      // Not found, as below.
    }
    // `t` made a new connection for this request: this one, though not
    // found.
    if (fd == CURL_SOCKET_BAD) first = !t.opened_sockets.empty();
    if (fd != CURL_SOCKET_BAD) c = learn(fd, t, peer_ip, local_ip, peer_port, local_port);
    t.opened_sockets.clear();
    t.tls_contexts.clear();
    if (c == nullptr) {
      // Not known here (its socket not found, or out of memory): its first
      // request goes, and a later one is never written unchecked. One whose
      // socket is known is shut down, the safe side; a socket stays among
      // the unlearnt for a later try.
      if (first) return Verdict::Write;
      if (fd == CURL_SOCKET_BAD) return Verdict::Unknown;
      shut_unusable(fd);
      return Verdict::ShutDown;
    }
  }
  t.opened_sockets.clear();
  t.tls_contexts.clear();
  if (c->closed) return Verdict::ShutDown;
  // libcurl hands a multiplexed connection to several transfers at once, an
  // idle one may have frames to read: left to libcurl. An HTTP/1 one it
  // hands on only once the transfer before has ended, whatever the books
  // say of that one.
  if (c->kind == Kind::Multiplexed) return Verdict::Write;
  if (first || !unusable(*c)) {
    c->holder = next_use_++;
    t.held_use = c->holder;
    return Verdict::Write;
  }
  c->closed = true;
  shut_unusable(c->fd);
  // An idle connection rarely goes alone: the server closes those idle
  // past its limit, or all of them.
  shut_unusable_idle(c);
  return Verdict::ShutDown;
}

KnownConnections::Connection* KnownConnections::learn(curl_socket_t fd, Transfer& t, const char* peer_ip,
                                                      const char* local_ip, long peer_port, long local_port) noexcept {
  try {
    // The number of a socket closed without a word (none here should be).
    drop_connection(fd);
    Connection learnt;
    learnt.fd = fd;
    learnt.local_ip = local_ip;
    learnt.peer_ip = peer_ip;
    learnt.local_port = local_port;
    learnt.peer_port = peer_port;
    classify(learnt, t);
    connections_.push_back(std::move(learnt));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::erase(unlearnt_, fd);
  return &connections_.back();
}

void KnownConnections::release(Transfer& t) noexcept {
  if (t.held_use == 0) return;
  for (Connection& c : connections_) {
    if (c.holder != t.held_use) continue;
    c.holder = 0;
    break;
  }
  t.held_use = 0;
}

size_t KnownConnections::tidy_idle() noexcept { return shut_unusable_idle(nullptr); }

void KnownConnections::forget(curl_socket_t fd) noexcept {
  std::erase(unlearnt_, fd);
  drop_connection(fd);
}

void KnownConnections::drop_connection(curl_socket_t fd) noexcept {
  for (size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i].fd != fd) continue;
    if (i + 1 != connections_.size()) connections_[i] = std::move(connections_.back());
    connections_.pop_back();
    return;
  }
}

KnownConnections::Connection* KnownConnections::find(const char* peer_ip, const char* local_ip, long peer_port,
                                                     long local_port) noexcept {
  for (Connection& c : connections_) {
    if (c.local_port == local_port && c.peer_port == peer_port && same_ip(c.local_ip, local_ip) &&
        same_ip(c.peer_ip, peer_ip)) {
      return &c;
    }
  }
  return nullptr;
}

void KnownConnections::classify(Connection& c, const Transfer& t) noexcept {
  curl_tlssessioninfo* info = nullptr;
  if (!t.easy || curl_easy_getinfo(t.easy.get(), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend == CURLSSLBACKEND_NONE || info->internals == nullptr) {
    c.kind = Kind::Plain;  // plain TCP: HTTP/1 (libcurl speaks HTTP/2 over TLS only)
    return;
  }
  // libcurl names the TLS nearest the request: the origin's, or for an
  // http origin through an https proxy the proxy's.
  const bool ours = info->backend == CURLSSLBACKEND_OPENSSL && g_curl_tls_is_ours.load();
  auto* ssl = ours ? static_cast<SSL*>(info->internals) : nullptr;
  long tunnel = 0;
  const bool through_https_proxy = tunnels_through_https_proxy(*t.client) &&
                                   curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK &&
                                   tunnel / 100 == 2;
  bool multiplexed = false;
  if (ssl != nullptr) {
    const unsigned char* alpn = nullptr;
    unsigned int alpn_size = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
    multiplexed = alpn_size == 2 && std::memcmp(alpn, "h2", 2) == 0;
  }
  if (!through_https_proxy) {
    // Before TLS 1.3 nothing follows the handshake unasked but a close or
    // a rare request to renegotiate.
    c.tls = ssl;
    c.kind = multiplexed                                            ? Kind::Multiplexed
             : ssl != nullptr && SSL_version(ssl) >= TLS1_3_VERSION ? Kind::TlsRecords
                                                                    : Kind::Plain;
    return;
  }
  // The transfer made a tunnel (one of an earlier hop of the same transfer
  // counts too: the safe side), and the origin's TLS goes inside the
  // proxy's, whose context libcurl made just before the origin's.
  SSL* proxy = nullptr;
  const int slot = g_context_tls_slot.load();
  if (ssl != nullptr && slot >= 0) {
    // The latest of the transfer's contexts: those of a connection it gave
    // up on are gone, and their addresses may have been given to new ones.
    const SSL_CTX* origin = SSL_get_SSL_CTX(ssl);
    for (size_t i = t.tls_contexts.size(); i-- > 1;) {
      if (t.tls_contexts[i] == origin) {
        proxy = static_cast<SSL*>(SSL_CTX_get_ex_data(t.tls_contexts[i - 1], slot));
        break;
      }
    }
  }
  if (proxy == nullptr || proxy == ssl) {
    c.kind = multiplexed ? Kind::Multiplexed : Kind::Blind;
    return;
  }
  c.tls = proxy;
  c.inner_tls = ssl;
  c.kind = multiplexed ? Kind::Multiplexed : SSL_version(proxy) >= TLS1_3_VERSION ? Kind::TlsRecords : Kind::Plain;
}

namespace {

// Whether `ssl`'s last call ended waiting to read the rest of a handshake
// message (after the handshake, one the server sent unasked).
bool amid_message(const SSL* ssl) noexcept { return SSL_in_init(ssl) != 0 && SSL_want_read(ssl) != 0; }

}  // namespace

bool KnownConnections::write_waits_for_read(curl_socket_t fd) const noexcept {
  for (const Connection& c : connections_) {
    if (c.fd != fd) continue;
    if (c.closed || c.tls == nullptr) return false;
    if (amid_message(c.tls)) return true;
    // The origin's TLS reads through the proxy's: that one wants the socket
    // only when it holds nothing and its own last read wanted more.
    return c.inner_tls != nullptr && amid_message(c.inner_tls) && SSL_want_read(c.tls) != 0 &&
           SSL_has_pending(c.tls) == 0;
  }
  return false;
}

bool KnownConnections::unusable(const Connection& c) noexcept {
  if (c.kind == Kind::Blind) return true;
  // Bytes a TLS layer took off the socket and nobody read: an answer's
  // data left over, or what came with it.
  if ((c.tls != nullptr && SSL_has_pending(c.tls) != 0) ||
      (c.inner_tls != nullptr && SSL_has_pending(c.inner_tls) != 0)) {
    return true;
  }
  switch (idle_socket(c.fd)) {
    case IdleSocket::Quiet: return false;
    case IdleSocket::Ended: return true;
    case IdleSocket::Readable: break;
  }
  switch (c.kind) {
    case Kind::TlsRecords: return tls_records_unusable(c.fd, c.tls, records_);
    case Kind::Multiplexed: return false;
    case Kind::Plain:
    case Kind::Blind: break;
  }
  return true;
}

size_t KnownConnections::shut_unusable_idle(const Connection* except) noexcept {
  size_t shut = 0;
  for (Connection& c : connections_) {
    if (&c == except || c.closed || c.holder != 0 || c.kind == Kind::Multiplexed || !unusable(c)) continue;
    c.closed = true;
    shut_unusable(c.fd);
    mark_shut(c.tls);
    mark_shut(c.inner_tls);
    ++shut;
  }
  return shut;
}

}  // namespace quillmarsh::client::http::detail

#include "support/tls_front.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "util/text.h"

namespace quillmarsh::testing {

namespace {

constexpr size_t kNone = std::string::npos;

// The value of header `name` (lower case) in a message head, if there.
std::optional<std::string> header(const std::string& head, const std::string& name) {
  const std::string lowered = util::ascii_lower(head);
  const size_t at = lowered.find("\r\n" + name + ":");
  if (at == kNone) return std::nullopt;
  size_t from = at + 3 + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The length of the HTTP/1.1 message at the start of `b` once all of it is
// there, else kNone. A response without a length ends with its connection
// (`ended`).
size_t message_length(const std::string& b, bool response, bool ended) {
  const size_t head_end = b.find("\r\n\r\n");
  if (head_end == kNone) return kNone;
  const size_t body = head_end + 4;
  const std::string head = b.substr(0, body);
  if (auto coding = header(head, "transfer-encoding"); coding && util::ascii_lower(*coding).find("chunked") != kNone) {
    size_t at = body;
    for (;;) {
      const size_t line_end = b.find("\r\n", at);
      if (line_end == kNone) return kNone;
      const size_t size = std::strtoul(b.c_str() + at, nullptr, 16);
      at = line_end + 2;
      if (size == 0) {
        // Trailer lines up to an empty one.
        for (;;) {
          const size_t end = b.find("\r\n", at);
          if (end == kNone) return kNone;
          if (end == at) return at + 2;
          at = end + 2;
        }
      }
      if (b.size() < at + size + 2) return kNone;
      at += size + 2;
    }
  }
  if (auto length = header(head, "content-length")) {
    const size_t n = std::strtoul(length->c_str(), nullptr, 10);
    return b.size() >= body + n ? body + n : kNone;
  }
  if (!response) return body;
  const int status = std::atoi(head.c_str() + head.find(' ') + 1);
  if (status < 200 || status == 204 || status == 304) return body;
  return ended ? b.size() : kNone;
}

// Reads what the TLS connection has into `into`; false at its end or on an
// error. Post-handshake records of the client's (a key update) are taken in
// passing.
bool read_some(SSL* ssl, std::string& into) {
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return false;
  }
}

bool write_all(SSL* ssl, const char* data, size_t n) {
  while (n > 0) {
    const int w = SSL_write(ssl, data, static_cast<int>(n));
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connect_to(const std::string& ip, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the TLS of `ssl` writes while `write` runs (nothing when it fails):
// its records, to go on the socket as they are or in pieces.
template <typename Write>
std::string written_by(SSL* ssl, Write write) {
  BIO* const socket = SSL_get_wbio(ssl);
  BIO* const memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) fail_loudly("TLS front: out of memory");
  BIO_up_ref(socket);
  SSL_set0_wbio(ssl, memory);
  std::string records;
  if (write()) {
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(memory, &bytes);
    records.assign(bytes, static_cast<size_t>(n));
  }
  SSL_set0_wbio(ssl, socket);  // frees `memory`
  return records;
}

std::string records_of(SSL* ssl, const std::string& data) {
  return written_by(ssl, [&] { return write_all(ssl, data.data(), data.size()); });
}

// Whether `request` is an execute: a POST to a path ending in "/statements".
bool is_execute(const std::string& request) {
  const std::string line = request.substr(0, request.find("\r\n"));
  return line.rfind("POST ", 0) == 0 && line.find("/statements ") != kNone;
}

// Whether a client may not send another request after `after`: anything but
// a session ticket or a key update.
bool leaves_unusable(TlsFront::AfterAnswer after) {
  using After = TlsFront::AfterAnswer;
  return after != After::Nothing && after != After::SessionTicket && after != After::KeyUpdate &&
         after != After::KeyUpdateRequested;
}

// ---- records of the front's own ----
//
// OpenSSL sends no alert of the caller's choosing, nor cuts a handshake
// message into records of the caller's choosing, so the front writes such
// records itself: a user_canceled alert, or the pieces of a message OpenSSL
// made, each with its inner content type, protected like the server's next
// record would be. That takes the server's first application traffic secret
// (from the key log), one pinned cipher suite (TLS_AES_128_GCM_SHA256) and
// the number of records the server wrote under that secret (no tickets are
// sent with the handshake, so all written since). OpenSSL does not know of
// the records: one it writes after them repeats a sequence number and does
// not decrypt, unless it is made to write as many (into memory, never sent).

struct RecordKeys {
  std::vector<unsigned char> server_secret;
  uint64_t records = 0;      // written since the handshake
  bool counting = false;     // the handshake is done
  std::string last_message;  // the last handshake message written
};

void on_key_log(const SSL* ssl, const char* line) {
  // "SERVER_TRAFFIC_SECRET_0 <client random> <secret>", in hex.
  constexpr std::string_view kLabel = "SERVER_TRAFFIC_SECRET_0 ";
  auto* keys = static_cast<RecordKeys*>(SSL_get_app_data(ssl));
  const std::string_view text(line);
  if (keys == nullptr || text.substr(0, kLabel.size()) != kLabel) return;
  const std::string hex(text.substr(text.rfind(' ') + 1));
  long n = 0;
  unsigned char* secret = OPENSSL_hexstr2buf(hex.c_str(), &n);
  keys->server_secret.assign(secret, secret + (secret != nullptr ? n : 0));
  OPENSSL_free(secret);
}

void watch_written_records(int write_p, int /*version*/, int content_type, const void* buf, size_t len, SSL* /*ssl*/,
                           void* arg) {
  auto* keys = static_cast<RecordKeys*>(arg);
  if (write_p != 1 || !keys->counting) return;
  if (content_type == SSL3_RT_HEADER) ++keys->records;
  if (content_type == SSL3_RT_HANDSHAKE) keys->last_message.assign(static_cast<const char*>(buf), len);
}

// HKDF-Expand-Label(secret, label, "", n) with SHA-256.
bool expand_label(const std::vector<unsigned char>& secret, const char* label, unsigned char* out, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  static const char kPrefix[] = "tls13 ";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char*>(kPrefix), sizeof kPrefix - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label), std::strlen(label)),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out, n, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// The protected record number `seq` under the server's first application
// traffic secret that carries `content` of `type`, or nothing when it cannot
// be made.
std::string protected_record(const RecordKeys& keys, uint64_t seq, unsigned char type, std::string_view content) {
  unsigned char key[16], iv[12];
  if (keys.server_secret.size() != 32 || !expand_label(keys.server_secret, "key", key, sizeof key) ||
      !expand_label(keys.server_secret, "iv", iv, sizeof iv)) {
    return {};
  }
  // The nonce: the IV with the sequence number XORed into its last bytes.
  for (int i = 0; i < 8; ++i) iv[sizeof iv - 1 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
  std::string inner(content);
  inner += static_cast<char>(type);
  const size_t body = inner.size() + 16;
  std::string record(5 + body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(record.data());
  out[0] = 23;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<unsigned char>(body >> 8);
  out[4] = static_cast<unsigned char>(body);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
                  EVP_EncryptUpdate(ctx, nullptr, &n, out, 5) == 1 &&  // the header is the AEAD's data
                  EVP_EncryptUpdate(ctx, out + 5, &n, reinterpret_cast<const unsigned char*>(inner.data()),
                                    static_cast<int>(inner.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out + 5 + inner.size(), &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 5 + inner.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? record : std::string();
}

// The alert {warning, user_canceled}, as the server's next record.
std::string user_canceled_record(const RecordKeys& keys) {
  static constexpr char kAlert[] = {1, 90};
  return protected_record(keys, keys.records, SSL3_RT_ALERT, std::string_view(kAlert, sizeof kAlert));
}

}  // namespace

struct TlsFront::Connection {
  int fd = -1;
  int upstream = -1;  // while a request is passed on, or the tunnel's far end
  bool open = true;
  bool unusable = false;  // a message made it so
  std::string history;    // its requests' first lines and messages
  SSL* ssl = nullptr;
  std::thread thread;
  RecordKeys keys;  // for records of the front's own
  // The rest of a message cut in two records, sent after the next request
  // or at `held_until`.
  std::string held_back;
  std::optional<std::chrono::steady_clock::time_point> held_until;
  // A tunnel's: wakes it for a message asked for (message_idle_tunnels()).
  int wake = -1;
  bool message_due = false;
  bool relayed_since_message = false;
};

TlsFront::TlsFront(uint16_t upstream_port, const TlsMaterial& tls, AfterAnswer after)
    : TlsFront(tls, after, Split{}, upstream_port, false) {}

TlsFront::TlsFront(uint16_t upstream_port, const TlsMaterial& tls, AfterAnswer after, Split split)
    : TlsFront(tls, after, split, upstream_port, false) {}

std::unique_ptr<TlsFront> TlsFront::proxy(const TlsMaterial& tls, AfterAnswer after) {
  return std::unique_ptr<TlsFront>(new TlsFront(tls, after, Split{}, 0, true));
}

TlsFront::TlsFront(const TlsMaterial& tls, AfterAnswer after, Split split, uint16_t upstream_port, bool proxy)
    : after_(after), split_(split), upstream_port_(upstream_port), proxy_(proxy) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx_, tls.good_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, tls.good_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail_loudly("TLS front: could not set up TLS");
  }
  // Records that carry no data (the client's key update) end a read, so
  // that a tunnel's other direction is not held up by it.
  SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);
  if (after == AfterAnswer::UserCanceled || split.first_bytes > 0) {
    if (SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256") != 1 || SSL_CTX_set_num_tickets(ctx_, 0) != 1) {
      fail_loudly("TLS front: could not set up TLS");
    }
    SSL_CTX_set_keylog_callback(ctx_, &on_key_log);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail_loudly("TLS front: could not listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  if (split.rest_after) releaser_ = std::thread([this] { release_loop(); });
}

TlsFront::~TlsFront() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  held_back_cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
  acceptor_.join();
  if (releaser_.joinable()) releaser_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) {
      if (c->open) ::shutdown(c->fd, SHUT_RDWR);
      if (c->upstream >= 0) ::shutdown(c->upstream, SHUT_RDWR);
    }
  }
  for (auto& c : connections_) c->thread.join();
  SSL_CTX_free(ctx_);
}

std::string TlsFront::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

TlsFront::Counts TlsFront::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::string TlsFront::connections_text() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (size_t i = 0; i < connections_.size(); ++i) {
    text += "connection " + std::to_string(i + 1) + ":\n" + connections_[i]->history;
  }
  return text;
}

bool TlsFront::settled() const {
  std::lock_guard lock(mu_);
  if (busy_ > 0 || counts_.answers != messages_) return false;
  for (const auto& c : connections_) {
    int unacknowledged = 0;
    if (c->open && ::ioctl(c->fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) return false;
    // A tunnel's far end sent what is still to be relayed.
    int unread = 0;
    if (proxy_ && c->upstream >= 0 && ::ioctl(c->upstream, SIOCINQ, &unread) == 0 && unread > 0) return false;
  }
  return true;
}

size_t TlsFront::message_idle_tunnels() {
  std::unique_lock lock(mu_);
  due_bytes_ = 0;
  for (auto& c : connections_) {
    if (c->wake < 0 || !c->relayed_since_message || c->message_due) continue;
    c->message_due = true;
    ++due_;
    const uint64_t one = 1;
    (void)!::write(c->wake, &one, sizeof one);
  }
  due_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return due_ == 0; });
  return due_bytes_;
}

void TlsFront::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++counts_.accepted;
    // A message right after an answer goes at once, as a server's would.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection& added = *c;
    connections_.push_back(std::move(c));
    added.thread = std::thread([this, &added] { serve(added); });
  }
}

void TlsFront::serve(Connection& c) {
  // A client gone mid-write fails the write instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  c.ssl = SSL_new(ctx_);
  if (c.ssl != nullptr && (after_ == AfterAnswer::UserCanceled || split_.first_bytes > 0)) {
    SSL_set_app_data(c.ssl, &c.keys);
    SSL_set_msg_callback(c.ssl, &watch_written_records);
    SSL_set_msg_callback_arg(c.ssl, &c.keys);
  }
  if (c.ssl != nullptr && SSL_set_fd(c.ssl, c.fd) == 1 && SSL_accept(c.ssl) == 1) {
    c.keys.counting = true;
    serve_requests(c);
  }
  SSL_free(c.ssl);
  ERR_clear_error();
  std::lock_guard lock(mu_);
  c.open = false;
  ::close(c.fd);
}

void TlsFront::serve_requests(Connection& c) {
  std::string in;
  for (;;) {
    size_t n = kNone;
    bool message_sent = false;  // Split::before_body: for this request
    while ((n = message_length(in, false, false)) == kNone) {
      if (split_.before_body && !message_sent && in.find("\r\n\r\n") != kNone) {
        // Its head is in, its body on the way.
        message_sent = true;
        release_held_back();
        const Message m = send_message(c);
        std::lock_guard lock(mu_);
        note_message(c, m);
        if (!m.sent) return;
      }
      if (!read_some(c.ssl, in)) return;
    }
    const std::string request = in.substr(0, n);
    in.erase(0, n);
    {
      std::lock_guard lock(mu_);
      if (c.unusable) ++counts_.requests_on_unusable;
      c.history += "  " + request.substr(0, request.find("\r\n")) + "\n";
    }
    release_held_back();
    if (proxy_) {
      // "CONNECT 127.0.0.1:PORT HTTP/1.1"
      if (request.rfind("CONNECT ", 0) != 0) return;
      const size_t target_end = request.find(' ', 8);
      serve_tunnel(c, request.substr(8, target_end - 8));
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++busy_;
    }
    const int up = connect_to("127.0.0.1", upstream_port_);
    {
      std::lock_guard lock(mu_);
      c.upstream = up;
    }
    std::string answer;
    size_t length = kNone;
    bool ended = false;
    if (up >= 0 && send_all(up, request.data(), request.size())) {
      while ((length = message_length(answer, true, ended)) == kNone && !ended) {
        char buf[16384];
        const ssize_t got = ::recv(up, buf, sizeof buf, 0);
        if (got > 0) {
          answer.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ended = true;
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      c.upstream = -1;
      if (up >= 0) ::close(up);
      if (length != kNone) {
        ++counts_.answers;
        if (is_execute(request)) last_execute_answer_ = answer.substr(0, length);
      }
    }
    // Corked, the answer waits in the socket for the message after it.
    const int cork = split_.with_answer ? 1 : 0;
    if (cork != 0) ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    const bool answered = after_answer(c, length != kNone && write_all(c.ssl, answer.data(), length));
    if (cork != 0) {
      const int uncork = 0;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
    }
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    if (!answered) return;
    if (after_ == AfterAnswer::CloseNotify) {
      // TCP stays open until the client closes it (or writes into it).
      char buf[256];
      ssize_t got = 0;
      do {
        got = ::recv(c.fd, buf, sizeof buf, 0);
      } while (got < 0 && errno == EINTR);
      if (got > 0) {
        std::lock_guard lock(mu_);
        ++counts_.requests_on_unusable;
      }
      return;
    }
  }
}

void TlsFront::serve_tunnel(Connection& c, const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == kNone) return;
  const int up = connect_to(target.substr(0, colon), static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(mu_);
    c.upstream = up;
    c.wake = wake;
  }
  static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (up >= 0 && wake >= 0 && write_all(c.ssl, kEstablished, sizeof kEstablished - 1)) {
    for (;;) {
      pollfd fds[3] = {{c.fd, POLLIN, 0}, {up, POLLIN, 0}, {wake, POLLIN, 0}};
      if (SSL_pending(c.ssl) == 0 && ::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (SSL_pending(c.ssl) > 0 || fds[0].revents != 0) {
        char buf[16384];
        const int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n > 0) {
          {
            std::lock_guard lock(mu_);
            if (c.unusable) {
              ++counts_.requests_on_unusable;
              c.history += "  (data of the client's)\n";
            }
          }
          if (!send_all(up, buf, static_cast<size_t>(n))) break;
        } else if (SSL_get_error(c.ssl, n) != SSL_ERROR_WANT_READ) {
          break;
        }
      }
      if (fds[1].revents != 0) {
        {
          std::lock_guard lock(mu_);
          ++busy_;
        }
        char buf[16384];
        ssize_t n = 0;
        do {
          n = ::recv(up, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        {
          std::lock_guard lock(mu_);
          if (n > 0) ++counts_.answers;
        }
        const bool relayed = n > 0 && after_answer(c, write_all(c.ssl, buf, static_cast<size_t>(n)));
        {
          std::lock_guard lock(mu_);
          --busy_;
        }
        if (!relayed) break;
      }
      if (fds[2].revents != 0) {
        uint64_t asked = 0;
        (void)!::read(wake, &asked, sizeof asked);
        bool due = false;
        {
          std::lock_guard lock(mu_);
          due = c.message_due;
        }
        if (due) {
          const Message m = send_message(c);
          std::lock_guard lock(mu_);
          c.message_due = false;
          c.relayed_since_message = false;
          --due_;
          due_bytes_ += m.raw;
          counts_.last_raw_message = m.raw;
          due_cv_.notify_all();
          note_message(c, m);
          if (!m.sent) break;
        }
      }
    }
    // The far end closed (or the client did): so does the tunnel.
    SSL_shutdown(c.ssl);
  }
  std::lock_guard lock(mu_);
  if (c.message_due) {
    c.message_due = false;
    --due_;
    due_cv_.notify_all();
  }
  c.wake = -1;
  if (wake >= 0) ::close(wake);
  c.upstream = -1;
  if (up >= 0) ::close(up);
}

bool TlsFront::after_answer(Connection& c, bool answered) {
  // A proxy's message that leaves the connection unusable waits until the
  // client has no request out (message_idle_tunnels()): the piece may be the
  // far end's handshake, and the client's first request is still to come.
  const bool waits = proxy_ && leaves_unusable(after_);
  const Message m = answered && !waits && !split_.before_body ? send_message(c) : Message{answered, false, 0};
  std::lock_guard lock(mu_);
  ++messages_;
  if (answered) counts_.last_raw_message = m.raw;
  if (answered && waits) c.relayed_since_message = true;
  note_message(c, m);
  return m.sent;
}

template <typename Make>
bool TlsFront::send_cut(Connection& c, Make make, size_t& raw) {
  // OpenSSL writes the message whole, in its record number `seq`, into
  // memory; that record never leaves. So does a ticket ahead of it.
  const uint64_t seq = c.keys.records;
  std::string ticket;
  if (split_.ticket_first) {
    c.keys.last_message.clear();
    const bool made =
        !written_by(c.ssl, [&] { return SSL_new_session_ticket(c.ssl) == 1 && SSL_do_handshake(c.ssl) == 1; }).empty();
    ticket = c.keys.last_message;
    if (!made || ticket.empty()) return false;
  }
  const uint64_t first_seq = c.keys.records;
  c.keys.last_message.clear();
  const std::string whole = written_by(c.ssl, make);
  const std::string message = c.keys.last_message;
  if (whole.empty() || c.keys.records != first_seq + 1 || message.size() < 2) return false;
  const size_t cut =
      split_.first_bytes == Split::kHalf ? message.size() / 2 : std::min(split_.first_bytes, message.size() - 1);
  const std::string first =
      protected_record(c.keys, seq, SSL3_RT_HANDSHAKE, ticket + std::string(std::string_view(message).substr(0, cut)));
  std::string rest = protected_record(c.keys, seq + 1, SSL3_RT_HANDSHAKE, std::string_view(message).substr(cut));
  // OpenSSL counts a record for each it wrote; one more of its own, never
  // sent either, keeps its numbers in step with the client's count where it
  // wrote one fewer than went out.
  const std::string filler =
      split_.ticket_first ? std::string("-") : written_by(c.ssl, [&] { return SSL_write(c.ssl, "-", 1) == 1; });
  if (first.empty() || rest.empty() || filler.empty()) return false;
  raw = first.size();
  if (!send_all(c.fd, first.data(), first.size())) return false;
  // Held back once the first has gone: a request on another connection
  // meanwhile must not send the rest ahead of it.
  {
    std::lock_guard lock(mu_);
    c.held_back = std::move(rest);
    if (split_.rest_after) c.held_until = std::chrono::steady_clock::now() + *split_.rest_after;
  }
  held_back_cv_.notify_all();
  return true;
}

TlsFront::Message TlsFront::send_message(Connection& c) {
  Message m{true, false, 0};
  switch (after_) {
    case AfterAnswer::Nothing: break;
    case AfterAnswer::SessionTicket: {
      const auto ticket = [&] { return SSL_new_session_ticket(c.ssl) == 1 && SSL_do_handshake(c.ssl) == 1; };
      m.sent = split_.first_bytes > 0 ? send_cut(c, ticket, m.raw) : ticket();
      break;
    }
    case AfterAnswer::KeyUpdate:
      m.sent = SSL_key_update(c.ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(c.ssl) == 1;
      break;
    case AfterAnswer::KeyUpdateRequested:
      m.sent = SSL_key_update(c.ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(c.ssl) == 1;
      break;
    case AfterAnswer::CloseNotify:
      m.sent = SSL_shutdown(c.ssl) >= 0;
      m.spoils = true;
      break;
    case AfterAnswer::ExecuteAnswerAgain:
    case AfterAnswer::ExecuteAnswerAgainSplit: {
      std::string stray;
      {
        std::lock_guard lock(mu_);
        stray = last_execute_answer_;
      }
      if (stray.empty()) break;  // no execute answered yet: nothing to send again
      std::string records = records_of(c.ssl, stray);
      if (after_ == AfterAnswer::ExecuteAnswerAgainSplit) {
        std::lock_guard lock(mu_);
        c.held_back = records.substr(records.size() / 2);
        records.resize(records.size() / 2);
      }
      m.sent = !records.empty() && send_all(c.fd, records.data(), records.size());
      m.spoils = true;
      m.raw = records.size();
      break;
    }
    case AfterAnswer::NotARecord:
      m.sent = send_all(c.fd, "HTT", 3);
      m.spoils = true;
      m.raw = 3;
      break;
    case AfterAnswer::CertificateRequest:
    case AfterAnswer::CertificateRequired: {
      // The request goes out on the handshake call; the client's answer is
      // read with its next request.
      SSL_set_verify(
          c.ssl, SSL_VERIFY_PEER | (after_ == AfterAnswer::CertificateRequired ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
          nullptr);
      const auto request = [&] { return SSL_verify_client_post_handshake(c.ssl) == 1 && SSL_do_handshake(c.ssl) == 1; };
      m.spoils = true;
      if (split_.first_bytes > 0) {
        m.sent = send_cut(c, request, m.raw);
        break;
      }
      const std::string records = written_by(c.ssl, request);
      m.sent = !records.empty() && send_all(c.fd, records.data(), records.size());
      m.raw = records.size();
      break;
    }
    case AfterAnswer::UserCanceled: {
      const std::string record = user_canceled_record(c.keys);
      m.sent = !record.empty() && send_all(c.fd, record.data(), record.size());
      m.spoils = true;
      m.raw = record.size();
      break;
    }
  }
  return m;
}

void TlsFront::note_message(Connection& c, const Message& m) {
  if (!m.spoils) return;
  c.history += m.sent ? "  (message)\n" : "  (message not sent)\n";
  if (!c.unusable) {
    c.unusable = true;
    ++counts_.unusable_connections;
  }
}

void TlsFront::release_held_back() {
  std::lock_guard lock(mu_);
  for (auto& c : connections_) {
    if (c->held_back.empty()) continue;
    // A connection the client gave up on may be shut or gone: the rest only
    // matters on one it still reads.
    if (c->open) ::send(c->fd, c->held_back.data(), c->held_back.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    c->held_back.clear();
    c->held_until.reset();
  }
}

void TlsFront::release_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::optional<std::chrono::steady_clock::time_point> next;
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : connections_) {
      if (c->held_back.empty() || !c->held_until) continue;
      if (*c->held_until <= now) {
        if (c->open) ::send(c->fd, c->held_back.data(), c->held_back.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        c->held_back.clear();
        c->held_until.reset();
      } else if (!next || *c->held_until < *next) {
        next = c->held_until;
      }
    }
    if (next) {
      held_back_cv_.wait_until(lock, *next);
    } else {
      held_back_cv_.wait(lock);
    }
  }
}

}  // namespace quillmarsh::testing

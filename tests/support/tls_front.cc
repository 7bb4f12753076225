#include "support/tls_front.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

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

// `data` as the TLS of `ssl` writes it: its records, to go on the socket as
// they are or in pieces.
std::string records_of(SSL* ssl, const std::string& data) {
  BIO* const socket = SSL_get_wbio(ssl);
  BIO* const memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) fail_loudly("TLS front: out of memory");
  BIO_up_ref(socket);
  SSL_set0_wbio(ssl, memory);
  std::string records;
  if (write_all(ssl, data.data(), data.size())) {
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(memory, &bytes);
    records.assign(bytes, static_cast<size_t>(n));
  }
  SSL_set0_wbio(ssl, socket);  // frees `memory`
  return records;
}

// Whether `request` is an execute: a POST to a path ending in "/statements".
bool is_execute(const std::string& request) {
  const std::string line = request.substr(0, request.find("\r\n"));
  return line.rfind("POST ", 0) == 0 && line.find("/statements ") != kNone;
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
};

TlsFront::TlsFront(uint16_t upstream_port, const TlsMaterial& tls, AfterAnswer after)
    : TlsFront(tls, after, upstream_port, false) {}

std::unique_ptr<TlsFront> TlsFront::proxy(const TlsMaterial& tls, AfterAnswer after) {
  return std::unique_ptr<TlsFront>(new TlsFront(tls, after, 0, true));
}

TlsFront::TlsFront(const TlsMaterial& tls, AfterAnswer after, uint16_t upstream_port, bool proxy)
    : after_(after), upstream_port_(upstream_port), proxy_(proxy) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx_, tls.good_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, tls.good_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail_loudly("TLS front: could not set up TLS");
  }
  // Records that carry no data (the client's key update) end a read, so
  // that a tunnel's other direction is not held up by it.
  SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);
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
}

TlsFront::~TlsFront() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
  acceptor_.join();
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
  if (c.ssl != nullptr && SSL_set_fd(c.ssl, c.fd) == 1 && SSL_accept(c.ssl) == 1) serve_requests(c);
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
    while ((n = message_length(in, false, false)) == kNone) {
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
    const bool answered = after_answer(c, length != kNone && write_all(c.ssl, answer.data(), length));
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
  {
    std::lock_guard lock(mu_);
    c.upstream = up;
  }
  static constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (up >= 0 && write_all(c.ssl, kEstablished, sizeof kEstablished - 1)) {
    for (;;) {
      pollfd fds[2] = {{c.fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (SSL_pending(c.ssl) == 0 && ::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (SSL_pending(c.ssl) > 0 || fds[0].revents != 0) {
        char buf[16384];
        const int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n > 0) {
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
    }
    // The far end closed (or the client did): so does the tunnel.
    SSL_shutdown(c.ssl);
  }
  std::lock_guard lock(mu_);
  c.upstream = -1;
  if (up >= 0) ::close(up);
}

bool TlsFront::after_answer(Connection& c, bool answered) {
  bool sent = answered;
  // What it sends leaves the connection unusable (TCP stays open).
  bool spoils = false;
  size_t raw = 0;
  switch (answered ? after_ : AfterAnswer::Nothing) {
    case AfterAnswer::Nothing: break;
    case AfterAnswer::SessionTicket: sent = SSL_new_session_ticket(c.ssl) == 1 && SSL_do_handshake(c.ssl) == 1; break;
    case AfterAnswer::KeyUpdate:
      sent = SSL_key_update(c.ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(c.ssl) == 1;
      break;
    case AfterAnswer::KeyUpdateRequested:
      sent = SSL_key_update(c.ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(c.ssl) == 1;
      break;
    case AfterAnswer::CloseNotify:
      sent = SSL_shutdown(c.ssl) >= 0;
      spoils = true;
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
        held_back_on_ = &c;
        held_back_ = records.substr(records.size() / 2);
        records.resize(records.size() / 2);
      }
      sent = !records.empty() && send_all(c.fd, records.data(), records.size());
      spoils = true;
      raw = records.size();
      break;
    }
    case AfterAnswer::NotARecord:
      sent = send_all(c.fd, "HTT", 3);
      spoils = true;
      raw = 3;
      break;
  }
  std::lock_guard lock(mu_);
  ++messages_;
  if (answered) counts_.last_raw_message = raw;
  if (spoils) c.history += sent ? "  (message)\n" : "  (message not sent)\n";
  if (spoils && !c.unusable) {
    c.unusable = true;
    ++counts_.unusable_connections;
  }
  return sent;
}

void TlsFront::release_held_back() {
  std::lock_guard lock(mu_);
  if (held_back_on_ == nullptr) return;
  // A connection the client gave up on may be shut or gone: the rest only
  // matters on one it still reads.
  if (held_back_on_->open) ::send(held_back_on_->fd, held_back_.data(), held_back_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  held_back_on_ = nullptr;
  held_back_.clear();
}

}  // namespace quillmarsh::testing

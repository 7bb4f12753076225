// The check of an idle kept-alive connection before libcurl hands it another
// request: the connections of a multi handle that have carried a request,
// the look at an idle one's socket, and the read of its waiting TLS records.
//
// The rule: correctness comes before reuse. An HTTP/1.1 server sends nothing
// unasked between two answers, so whatever waits on an idle connection is
// its close, or an answer nobody asked for, which would be read as the next
// request's answer. Only what is proven harmless leaves the connection in
// use: on TLS 1.3, whose servers send session tickets and key updates
// whenever they like, complete records that the connection's own TLS reads
// as nothing but those. Everything else means the connection is not reused:
// the end of the stream or a reset; bytes a TLS layer has taken off the
// socket and not handed on; on plain TCP and TLS before 1.3 anything to
// read; on TLS 1.3 a close_notify or any other alert (user_canceled
// included), any other handshake message (a CertificateRequest included:
// it is never answered), application data, records that do not decrypt, a
// record still arriving (a ticket and an answer look alike until whole), a
// handshake message still arriving in a later record (a ticket and a
// CertificateRequest look alike until whole) and bytes that cannot start a
// record.
// Through an https:// proxy the socket carries the proxy's records: they are
// read through the proxy's TLS the same way, and any application data in
// them is the origin's, so not harmless. Where a TLS cannot be read here (a
// libcurl whose TLS library is not the OpenSSL this library links, whose
// objects would be read as ours), anything to read counts; through an
// https:// proxy whose TLS is not known here the connection is not reused
// at all, since the proxy's TLS may hold bytes already taken off the socket.
// HTTP/2 connections are left to libcurl: frames arrive on an idle one in
// their normal course.
//
// Whether a connection is in use is libcurl's to say, not a count of this
// library's own: libcurl can finish one transfer and hand its HTTP/1
// connection to a waiting one inside a single call, before the pool has let
// the first go. So every HTTP/1 reuse is checked, whatever the books say of
// the transfer before (libcurl never hands a busy HTTP/1 connection on);
// only a multiplexed connection passes as in use, and whether it is one is
// read from its TLS's ALPN when libcurl makes it. Plain TCP is always
// HTTP/1 here (libcurl speaks HTTP/2 over TLS only), and a libcurl whose TLS
// is not read here is held to HTTP/1.1: its ALPN cannot be read, and an
// HTTP/2 connection taken for HTTP/1 would be shut down under a live stream.
// A connection of which no socket is known cannot be checked, and carries
// no second request.
//
// libcurl's own check of a pooled connection is no part of the rule, and
// differs from release to release. 7.88 counts a close_notify, and for a
// while a reset, as a live connection, and never sees bytes a TLS layer
// holds: it would write the request into it and, when the write or the
// answer failed, send the request again on a new connection, which a
// request that is not idempotent must refuse; or take the stray answer for
// the request's. 8.14 (Curl_conn_seems_dead: the socket's is_alive reports
// input pending) counts anything waiting on an idle HTTP/1 connection as its
// end, a ticket too, and closes such a connection itself, answering a
// close_notify with its own. So the idle connections are checked twice:
// when a transfer is added, before libcurl's next call looks among them
// (tidy_idle(): tickets and key updates are read off the socket, a
// connection that fails is shut down, and both releases find the same ones
// live), and in the prerequest callback, which has the last word (admit()),
// also for a connection libcurl hands on inside the call that ended the
// transfer before it. The read never rests on what OpenSSL tells its
// message callback of records, which differs between 3.0 and 3.5: the
// records' plaintext is counted from the records themselves.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

namespace quillmarsh::client::http::detail {

struct ClientShared;
struct Transfer;

// The connections of one multi handle that have carried a request, named by
// the addresses libcurl hands the prerequest callback, with their sockets. A
// connection about to carry another request is checked first (the rule
// above): one that fails is never handed it. Loop thread only.
class KnownConnections {
 public:
  KnownConnections() = default;
  KnownConnections(const KnownConnections&) = delete;
  KnownConnections& operator=(const KnownConnections&) = delete;

  enum class Verdict {
    Write,  // the request goes out on it
    // It failed the check and is shut down: libcurl's write fails before a
    // byte leaves, and libcurl goes on with a new connection.
    ShutDown,
    // No socket of it is known, so it can be neither checked nor shut
    // down: the request must not go out (libcurl closes an HTTP/1
    // connection whose transfer a callback ended).
    Unknown,
  };
  // What becomes of the request of `t` on the connection libcurl chose for
  // it. One that carries its first request (its socket is one `t` opened
  // for it) is learnt and passes; any other is checked unless it is
  // multiplexed. One that fails the check is shut down, and every other
  // idle one that fails it with it, so that libcurl's own check passes over
  // them. `t` lets go of the connection it held before.
  Verdict admit(Transfer& t, const char* peer_ip, const char* local_ip, long peer_port, long local_port) noexcept;
  // `t` is done with the connection it held. A connection libcurl has
  // handed on since keeps its new holder.
  void release(Transfer& t) noexcept;
  // Checks every idle connection before libcurl looks among them for one to
  // reuse: a ticket or a key update waiting on one is read off its socket,
  // and one that fails the check is shut down, its TLS layers told so
  // (libcurl's close of it then writes nothing into it). libcurl 8.14 takes
  // anything waiting on an idle HTTP/1 connection for its end, a ticket
  // too, and closes a connection it finds so itself, answering a
  // close_notify with its own; 7.88 passes over all of it. Either then
  // finds the same connections live, and the prerequest check has the last
  // word. Returns how many were shut down.
  size_t tidy_idle() noexcept;
  // libcurl opened `fd` for `t`. False when it cannot be noted (out of
  // memory): the connection could never be checked, and is not made.
  bool opened(Transfer& t, curl_socket_t fd) noexcept;
  // libcurl closes `fd`.
  void forget(curl_socket_t fd) noexcept;
  // Whether a write on the connection of `fd` cannot go on before its socket
  // has something to read: its TLS (or the origin's inside an https://
  // proxy's) has part of a handshake message the server sent after the
  // handshake (a ticket, a key update, a CertificateRequest) and waits for
  // the rest, and OpenSSL finishes a message it has begun before it writes.
  // libcurl then still asks to be told when the socket takes data, which
  // it always does: the loop would run libcurl over and over until the rest
  // arrives. Loop thread only.
  bool write_waits_for_read(curl_socket_t fd) const noexcept;

 private:
  // What an idle connection carries, which decides what may be left on it.
  // Known when the connection is learnt, and for good.
  enum class Kind : uint8_t {
    // HTTP/1 over plain TCP, over TLS before 1.3, or over a TLS not read
    // here: nothing to read.
    Plain,
    // HTTP/1 over TLS 1.3 whose records the socket carries (directly, or
    // through an http:// proxy's tunnel), or over TLS inside a TLS 1.3
    // https:// proxy's: complete records that read as tickets and key
    // updates only, through the TLS of the socket's records.
    TlsRecords,
    // TLS inside an https:// proxy's TLS that is not known here: never
    // reused.
    Blind,
    // HTTP/2 (ALPN "h2"): left to libcurl (an idle one may have frames to
    // read, a busy one may be handed another stream).
    Multiplexed,
  };

  struct Connection {
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::string local_ip, peer_ip;
    long local_port = 0, peer_port = 0;
    // The latest use of an HTTP/1 connection that has not ended (a number
    // of next_use_), 0 for none: it is not idle. A use libcurl ended and
    // handed the connection on from is replaced by the next.
    uint64_t holder = 0;
    Kind kind = Kind::Plain;
    // The TLS whose records the socket carries (an https:// proxy's around
    // the origin's, else the origin's), and the origin's inside a proxy's,
    // when this library can read them: neither may hold bytes, and
    // TlsRecords reads the records through `tls`; whether a write waits for
    // something to read is asked of them (write_waits_for_read(), HTTP/2
    // connections too). libcurl frees them only when it closes the
    // connection, right before the socket (forget()).
    ssl_st* tls = nullptr;
    ssl_st* inner_tls = nullptr;
    bool closed = false;  // failed the check and shut down
  };

  Connection* find(const char* peer_ip, const char* local_ip, long peer_port, long local_port) noexcept;
  void drop_connection(curl_socket_t fd) noexcept;
  // Learns the connection of socket `fd` that `t` is on; null when out of
  // memory.
  Connection* learn(curl_socket_t fd, Transfer& t, const char* peer_ip, const char* local_ip, long peer_port,
                    long local_port) noexcept;
  // Sets what `c`, which `t` is on, carries. Through an https:// proxy the
  // proxy's TLS is found among the contexts `t` made for it: a connection
  // `t` did not make counts as one whose proxy's TLS is not known.
  static void classify(Connection& c, const Transfer& t) noexcept;
  // Whether the idle connection `c` may not carry another request.
  bool unusable(const Connection& c) noexcept;
  // Shuts down every idle connection but `except` that fails the check;
  // returns how many.
  size_t shut_unusable_idle(const Connection* except) noexcept;

  std::vector<Connection> connections_;
  // Sockets libcurl opened for connections not learnt yet, whichever
  // transfer opened them.
  std::vector<curl_socket_t> unlearnt_;
  uint64_t next_use_ = 1;
  // Records peeked from a TLS 1.3 connection's socket.
  std::vector<unsigned char> records_;
};

// Whether libcurl reaches an https origin through an https:// proxy for
// this client (the configured proxy, else the environment's for https),
// when it uses one for the origin at all.
bool tunnels_through_https_proxy(const ClientShared& c) noexcept;

// Whether the TLS library libcurl uses, as curl_version_info names it
// (`curl_ssl_version`: "OpenSSL/3.0.19"; a multi-backend build names all its
// backends in a fixed order and puts those not in use in parentheses,
// "(GnuTLS/3.7.9) OpenSSL/3.0.19", so the one in use is the name outside
// them, and with none there is none in use), is the OpenSSL this library
// links, whose version is `openssl_version`
// (OpenSSL_version(OPENSSL_VERSION_STRING): "3.0.19"). LibreSSL, BoringSSL,
// quictls and another OpenSSL release report the same backend to libcurl's
// callers, with their own structures.
bool same_tls_library(std::string_view curl_ssl_version, std::string_view openssl_version) noexcept;

// Compares libcurl's TLS library with this library's OpenSSL, and makes
// what finds an https:// proxy's TLS; once, when libcurl is set up. Until
// then, and when they differ, no TLS is read here.
void prepare_idle_check() noexcept;

// Whether the idle check reads the TLS of libcurl's connections (libcurl's
// TLS library is the OpenSSL this library links).
bool reads_curl_tls() noexcept;

// Whether the idle check reads the TLS of connections through an https://
// proxy: when it does, libcurl hands each TLS context it makes for a
// transfer to on_tls_context (CURLOPT_SSL_CTX_FUNCTION, the transfer as the
// easy handle's CURLOPT_PRIVATE), and the check finds the proxy's TLS by it.
bool reads_proxy_tls() noexcept;
CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* unused);

}  // namespace quillmarsh::client::http::detail

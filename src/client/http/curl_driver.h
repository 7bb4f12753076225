// The HTTP client's libcurl code outside the event loop: owners of
// libcurl's handles, what every copy of a client shares (settings, the share
// handle through which its loops share TLS sessions and DNS answers, the
// proxies of the environment read once), the preparation of one attempt
// (URL, header list, body) and the easy-handle options and callbacks. The
// transfers themselves run on the multi handle of the awaiting coroutine's
// loop (curl_loop.h).
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "client/http/stack_client.h"
#include "client/http/url_check.h"
#include "util/at_fork.h"

struct ssl_st;  // OpenSSL's SSL

namespace quillmarsh::client::http::detail {

// ---- owners of libcurl's handles ----

struct EasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// A request's header lines as libcurl reads them: one text holding every
// line, each ending in a NUL, and list nodes pointing into it. Two
// allocations, where curl_slist_append makes two per line.
class HeaderLines {
 public:
  // `headers` in order, duplicates kept ("Name:" would remove a header, so
  // an empty value goes as "Name;"), then the lines that keep libcurl from
  // adding its own ("Expect:", and "Content-Type:" when `no_content_type`).
  HeaderLines(const Headers& headers, bool no_content_type);
  HeaderLines(HeaderLines&&) = delete;  // the nodes point into the text
  HeaderLines& operator=(HeaderLines&&) = delete;

  curl_slist* list() noexcept { return nodes_.empty() ? nullptr : nodes_.data(); }

 private:
  std::string text_;
  std::vector<curl_slist> nodes_;
};

// The proxies libcurl would read from the environment for a client without a
// configured proxy, read once when the client is built and handed to libcurl
// with every request (libcurl would otherwise read them at every request).
struct EnvironmentProxies {
  std::optional<std::string> http;      // http_proxy (never HTTP_PROXY), else all_proxy, ALL_PROXY
  std::optional<std::string> https;     // https_proxy, HTTPS_PROXY, else all_proxy, ALL_PROXY
  std::optional<std::string> no_proxy;  // no_proxy, else NO_PROXY
  static EnvironmentProxies read();
};

// What every copy of an HTTP stack client shares, and every transfer and
// pooled easy handle of it holds.
struct ClientShared {
  explicit ClientShared(StackSettings s);
  ~ClientShared();
  ClientShared(const ClientShared&) = delete;
  ClientShared& operator=(const ClientShared&) = delete;

  StackSettings settings;
  EnvironmentProxies environment;  // empty with a configured proxy
  // Every proxy URL libcurl may use for this client, to be masked in its
  // error texts.
  std::vector<std::string> proxies;
  // TLS sessions and DNS answers, shared by the client's transfers on every
  // loop (connections are not: each loop keeps its own). Null when libcurl
  // could not make one; the loops then keep their own.
  CURLSH* share = nullptr;
  // Taken by the fork handler: a child's request on an inherited session
  // shares them with the parent's loops, which hold them briefly.
  std::array<util::at_fork::ObjectLock, CURL_LOCK_DATA_LAST> share_locks;
  UrlCheck urls;

  // True when connections made for one client may serve the other: the same
  // trust, identity and proxy with the same credentials. libcurl itself does
  // not compare proxy credentials before reusing a tunnel.
  bool same_connections(const ClientShared& other) const;
};

class Pool;
struct Transfer;

// The connections of one multi handle that have carried a request, named by
// the addresses libcurl hands the prerequest callback, with their sockets.
// A connection about to carry another request is checked first: one the
// server has closed or begun to close is never handed it. Closed means
// evidence of a close: the end of the stream, a reset, or a close_notify
// (any alert, any data that does not decrypt) read through TLS; a TLS record
// alone (a session ticket, a key update) is not one. An HTTP/1 server sends
// nothing else unasked, so on plain TCP and TLS 1.2 anything to read counts;
// through an https proxy, whose TLS the socket carries, only the end of the
// stream or a reset does. HTTP/2 connections are left to libcurl. libcurl's
// own check counts a close_notify, and for a while a reset, as a live
// connection: it would write the request into it and, when the write or the
// answer failed, send the request again on a new connection, which a
// request that is not idempotent must refuse. Loop thread only.
class KnownConnections {
 public:
  KnownConnections() = default;
  KnownConnections(const KnownConnections&) = delete;
  KnownConnections& operator=(const KnownConnections&) = delete;

  // Whether the request of `t` may be written on the connection libcurl
  // chose for it. A connection carrying its first request is learnt (its
  // socket is one `t` opened) and passes. One the server closed is shut
  // down, so that libcurl's write fails before a byte leaves and libcurl
  // goes on with a new connection; every other idle one found closed is
  // shut down with it, so that libcurl's own check passes over it. `t` lets
  // go of the connection it held before.
  bool admit(Transfer& t, const char* peer_ip, const char* local_ip, long peer_port, long local_port) noexcept;
  // `t` is done with the connection it held.
  void release(Transfer& t) noexcept;
  // libcurl closes `fd`.
  void forget(curl_socket_t fd) noexcept;

 private:
  // What an idle connection's socket carries, which decides what counts as
  // its close.
  enum class Kind : uint8_t {
    // HTTP/1 over plain TCP or TLS before 1.3: anything to read.
    Plain,
    // HTTP/1 over TLS 1.3 whose records the socket carries (directly, or
    // through an http:// proxy's tunnel): the end of the stream, a reset,
    // or records that read as a close through the connection's TLS.
    TlsRecords,
    // TLS inside an https:// proxy's TLS: the socket's records are the
    // proxy's, so only the end of the stream or a reset.
    Opaque,
    // HTTP/2: left to libcurl (an idle one may have frames to read).
    Multiplexed,
  };

  struct Connection {
    uint64_t id = 0;
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::string local_ip, peer_ip;
    long local_port = 0, peer_port = 0;
    unsigned users = 0;  // transfers whose request is on it now
    Kind kind = Kind::Plain;
    // TlsRecords: the connection's TLS. libcurl frees it only when it
    // closes the connection, right before the socket (forget()).
    ssl_st* tls = nullptr;
    bool closed = false;  // found closed and shut down
  };

  Connection* find(const char* peer_ip, const char* local_ip, long peer_port, long local_port) noexcept;
  // Sets what `c`, just made by `t`, carries.
  static void classify(Connection& c, const Transfer& t) noexcept;
  // Whether the server closed the idle connection `c`, or is closing it.
  bool closed_by_peer(const Connection& c) noexcept;
  // Shuts down every idle connection but `except` that the server closed.
  void shut_closed_idle(const Connection* except) noexcept;

  std::vector<Connection> connections_;
  uint64_t next_id_ = 1;
  // Records peeked from a TLS 1.3 connection's socket.
  std::vector<unsigned char> records_;
};

// One request in flight: its easy handle, the buffers libcurl reads from and
// writes into, and the awaiting coroutine's completion handler. Touched on
// the thread of the loop that runs it only.
struct Transfer {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, SendResult)>;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The request, prepared by the awaiting coroutine; put on an easy handle
  // when the transfer starts.
  std::string url;
  bool https_only = false;  // an https URL: redirects stay on https
  Method method = Method::Get;
  bool has_body = false;
  std::optional<HeaderLines> header_list;
  std::string request_body;  // libcurl reads it in place (POSTFIELDS)
  bool bulk = false;         // a large download: large receive buffer, a few at a time per loop
  size_t bulk_reserve = 0;   // room made for its body when it starts
  bool idempotent = true;    // false: never sent twice in one hop
  uint64_t max_body = 0;     // a longer body ends the transfer

  EasyHandle easy;  // while the transfer runs
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<const ClientShared> client;  // keeps the blobs the handle points to
  const StackSettings* settings = nullptr;     // the client's

  // Response as it arrives: status and body here, the header lines of the
  // current head in `raw_head` ("name: value" or a folded continuation, each
  // ending in '\n'). The head restarts at every status line so only the
  // final response's remains.
  HttpResponse response;
  // A body without a declared length that grows past kBodyPiece continues
  // in pieces after `response.body`, put together by join_body.
  std::vector<util::PageBuffer> body_pieces;
  size_t body_bytes = 0;      // in `response.body` and the pieces
  bool body_started = false;  // its first bytes arrived (room made then)
  std::string raw_head;
  int block_status = 0;
  bool block_has_location = false;
  // Per hop: the request went out (connection, TLS, proxy tunnel all up)
  // and the final response head arrived.
  bool request_sent = false;
  bool head_done = false;
  int redirects_followed = 0;
  // The connections of the pool that runs the transfer, the one its request
  // is on (an id of theirs, 0 for none) and whether an answer came on it.
  KnownConnections* connections = nullptr;
  uint64_t held_connection = 0;
  bool held_answered = false;
  // The sockets libcurl opened for it since its request last went out: a
  // new connection's is among them.
  std::vector<curl_socket_t> opened_sockets;
  // Connections the server had closed, passed over before the request was
  // written on them.
  int closed_connections_passed = 0;
  // libcurl may have counted a reconnection against the easy handle (it
  // went on with a new connection after one failed). It keeps that count
  // across the handle's transfers and gives up at the sixth, so the handle
  // is not used again.
  bool handle_spent = false;
  // Why the transfer was ended from a callback: a second send of a request
  // that is not idempotent, or a body past `max_body`.
  bool resend_refused = false;
  bool body_refused = false;

  // Constructed in place: Asio 1.81's any_completion_handler move assignment
  // recurses forever, so it is never assigned.
  std::optional<Handler> handler;
  boost::asio::any_io_executor work;  // the awaiting executor, its work tracked
  Pool* pool = nullptr;               // running or waiting there
  bool completed = false;
};

// The request's parts as libcurl takes them, put on an easy handle when the
// transfer starts. Throws std::bad_alloc when memory runs out. The request
// must have passed HttpStackClient::check_request.
std::shared_ptr<Transfer> make_transfer(std::shared_ptr<const ClientShared> client, HttpRequest request);

// A request that could not be built: none of the retry properties.
TransportError builder_error(std::string detail);

// The options that follow from the client alone. They are set once per easy
// handle: a pooled handle only ever serves the client it was made for, and
// keeps them between requests.
void apply_settings(CURL* h, const ClientShared& c);
// Everything that belongs to one request. Every per-request option is set on
// every use, so nothing of a previous request on a pooled handle carries
// over.
void apply_request(CURL* h, Transfer& t);

// The transport error of a transfer libcurl ended with `code`, classified by
// the phase it reached.
TransportError error_from(Transfer& t, CURLcode code);

// Beyond this much, a body whose length was not declared is received in
// pieces of this size.
inline constexpr size_t kBodyPiece = size_t{1} << 20;

// Puts a body that arrived in pieces into `response.body`, letting each
// piece go once copied. False when the memory cannot be had.
bool join_body(Transfer& t) noexcept;

// Puts the final response's headers on a finished transfer's outcome.
void attach_headers(const Transfer& t, SendResult& result);

// Splits `raw_head` into header pairs (obsolete line folding joins a
// continuation to the previous value with one space).
Headers parse_head(std::string_view raw_head);

}  // namespace quillmarsh::client::http::detail

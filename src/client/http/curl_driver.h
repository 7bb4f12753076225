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

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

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

class KnownConnections;
class Pool;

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
  // The connections of the pool that runs the transfer, and its use of the
  // HTTP/1 connection its request is on (a number of theirs, 0 for none).
  KnownConnections* connections = nullptr;
  uint64_t held_use = 0;
  // The sockets libcurl opened for it since its request last went out: a
  // new connection's is among them. Through an https proxy, the TLS contexts
  // libcurl made for it meanwhile too, in the order made (the proxy's
  // before the origin's).
  std::vector<curl_socket_t> opened_sockets;
  std::vector<ssl_ctx_st*> tls_contexts;
  // Ended before its request was written: libcurl chose a kept-alive
  // connection of which no socket is known, which could not be checked.
  bool unchecked_refused = false;
  // Connections that failed the idle check (the server had closed them, or
  // left something on them), passed over before the request was written on
  // them.
  int closed_connections_passed = 0;
  // libcurl keeps the first error text of a transfer, and a write into a
  // connection the pool shut down fails with one about that connection: the
  // request written into one passed over, or a close_notify written as a
  // libcurl drops one with this transfer's handle (which those shut as the
  // transfer was added may be, KnownConnections::tidy_idle). So each time
  // the transfer goes on after such a shut (a socket opened, a request about
  // to go out), a text already there is that of the shut connection
  // (`error_text_stale`); one that comes later is that of what ended the
  // transfer. `shut_since_step`: a shut not followed by such a step yet.
  bool shut_since_step = false;
  bool error_text_stale = false;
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

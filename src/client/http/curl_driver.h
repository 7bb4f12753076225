// All of the HTTP client's libcurl code: owners of libcurl's handles, the
// preparation of one attempt (URL, header list, body), the easy-handle
// options and callbacks, and the thread behind an HTTP stack client. That
// thread owns one libcurl multi handle and a pool of easy handles, and is the
// only thread that touches them. Other threads prepare requests and talk to
// it through a locked submit/cancel queue and curl_multi_wakeup; outcomes go
// back to the awaiting executors in one post per round and executor.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "client/http/stack_client.h"

namespace quillmarsh::util::runtime {
class Runtime;
}

namespace quillmarsh::client::http::detail {

// ---- owners of libcurl's handles ----

struct EasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderLines = std::unique_ptr<curl_slist, SlistCleanup>;

// One request in flight: its easy handle, the buffers libcurl reads from and
// writes into, and the awaiting coroutine's completion handler.
struct Transfer {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, SendResult)>;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The request, prepared on the caller's thread; the driver puts it on an
  // easy handle when it starts the transfer.
  std::string url;
  bool https_only = false;  // an https URL: redirects stay on https
  Method method = Method::Get;
  bool has_body = false;
  HeaderLines header_list;
  std::string request_body;  // libcurl reads it in place (POSTFIELDS)
  bool bulk = false;         // a large download, for the download threads
  size_t bulk_reserve = 0;   // room made for its body when it starts
  bool idempotent = true;    // false: never sent twice in one hop
  uint64_t max_body = 0;     // a longer body ends the transfer

  EasyHandle easy;  // while the driver runs the transfer
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<const StackSettings> settings;  // blobs are handed over uncopied

  // Response as it arrives: status and body here, the header lines of the
  // current head in `raw_head` ("name: value" or a folded continuation, each
  // ending in '\n'). The head restarts at every status line so only the
  // final response's remains.
  HttpResponse response;
  std::string raw_head;
  int block_status = 0;
  bool block_has_location = false;
  // Per hop: the request went out (connection, TLS, proxy tunnel all up)
  // and the final response head arrived.
  bool request_sent = false;
  bool head_done = false;
  int redirects_followed = 0;
  // Why the transfer was ended from a callback: a second send of a request
  // that is not idempotent, or a body past `max_body`.
  bool resend_refused = false;
  bool body_refused = false;

  // Constructed in place: Asio 1.81's any_completion_handler move assignment
  // recurses forever, so it is never assigned.
  std::optional<Handler> handler;
  boost::asio::any_io_executor work;                 // outstanding work on the awaiting executor
  std::shared_ptr<util::runtime::Runtime> runtime;   // keeps that executor's context alive
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> completed{false};
};

// The request's parts as libcurl takes them, made on the caller's thread:
// the driver thread puts them on an easy handle when it starts the transfer,
// so the handle's sizeable state stays in that thread's caches. Headers keep
// their order and duplicates; "Expect:" and (for a body without one) an empty
// Content-Type suppress what libcurl would add. Null when memory runs out.
// The request must have passed HttpStackClient::check_request.
std::shared_ptr<Transfer> make_transfer(std::shared_ptr<const StackSettings> settings, HttpRequest request);

// A request that could not be built: none of the retry properties.
TransportError builder_error(std::string detail);

// The options that follow from the client's settings alone. They are set
// once per easy handle: a pooled handle only ever serves the client whose
// driver owns the pool, and keeps them between requests.
void apply_settings(CURL* h, const StackSettings& s);
// Everything that belongs to one request. Every per-request option is set on
// every use, so nothing of a previous request on a pooled handle carries
// over.
void apply_request(CURL* h, Transfer& t);

// Splits `raw_head` into header pairs (obsolete line folding joins a
// continuation to the previous value with one space).
Headers parse_head(std::string_view raw_head);

// An outcome on its way to the awaiting coroutine.
struct Completion {
  std::shared_ptr<Transfer> transfer;
  boost::system::error_code ec;
  SendResult result;
  bool with_head = false;  // a finished transfer: headers still to be attached
};

// Hands the outcome to the awaiting coroutine's executor, exactly once.
void complete_transfer(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, SendResult result);

class CurlLoop : public std::enable_shared_from_this<CurlLoop> {
 public:
  // A bulk loop serves large downloads: its handles receive through large
  // buffers.
  CurlLoop(size_t max_idle_connections, bool bulk);
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Thread-safe. After stop() a submitted transfer completes as aborted.
  void submit(std::shared_ptr<Transfer> t);
  void cancel(std::shared_ptr<Transfer> t);
  void stop();

  void run();  // the driver thread's body

  // Requests handed to this loop and not yet finished, counted by the
  // senders; the least busy of several download loops gets the next one.
  std::atomic<size_t> in_flight{0};

 private:
  void start(const std::shared_ptr<Transfer>& t);
  // Starts waiting transfers while there is room.
  void start_waiting();
  void abort(const std::shared_ptr<Transfer>& t);
  void finish(CURL* easy, CURLcode code);
  EasyHandle acquire_easy(const StackSettings& settings);
  void release_easy(Transfer& t);
  void update_connection_cap();
  // Queues the outcome; flush() posts everything queued in this round.
  void complete(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, SendResult result,
                bool with_head = false);
  void flush();

  MultiHandle multi_;
  // Finished easy handles, reused with the options of this loop's client:
  // libcurl does not allocate, set up and free its sizeable per-handle state
  // for every request. Declared after the multi handle, so they are cleaned
  // up before it.
  std::vector<EasyHandle> pool_;
  size_t max_idle_;
  bool bulk_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> submitted_;
  std::vector<std::shared_ptr<Transfer>> cancelled_;
  bool stop_ = false;
  // The driver is about to wait, or waits, in curl_multi_poll: the next
  // submission or cancellation must wake it. While it works through a round
  // it picks up new entries by itself, so they need no wake-up.
  bool idle_ = false;

  // Driver thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // A bulk loop runs a few transfers at a time and keeps the others waiting,
  // in the order they came: a transfer shares the connection's bandwidth
  // with every other one running, so a few at a time finish the first ones
  // first (what an in-order reader waits for), and their time limits start
  // only when they run.
  size_t max_active_ = 0;  // 0: no limit
  std::deque<std::shared_ptr<Transfer>> waiting_;
  std::vector<Completion> done_;
};

class CurlDriver {
 public:
  explicit CurlDriver(size_t max_idle_connections, bool bulk = false);
  // Stops the loop (transfers still in flight complete as aborted) and joins
  // the thread, or detaches it when released on that thread itself.
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  const std::shared_ptr<CurlLoop>& loop() const noexcept { return loop_; }

 private:
  std::shared_ptr<CurlLoop> loop_;
  std::thread thread_;
};

// The download threads of one HTTP stack client: a few drivers, each with
// its own multi handle and connection cache, started on first use. One
// thread receiving tops out near the machine's single-thread copy rate, so
// large downloads are spread over several.
class DownloadDrivers {
 public:
  explicit DownloadDrivers(size_t max_idle_connections) : max_idle_(max_idle_connections) {}

  // The driver with the fewest requests in flight.
  std::shared_ptr<CurlDriver> pick();

  // At most this many threads, and no more than half the cores.
  static size_t thread_count();

 private:
  size_t max_idle_;
  mutable std::once_flag started_;
  std::vector<std::shared_ptr<CurlDriver>> drivers_;
};

}  // namespace quillmarsh::client::http::detail

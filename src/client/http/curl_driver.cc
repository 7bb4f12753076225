#include "client/http/curl_driver.h"

#include <pthread.h>

#include <cstring>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "util/logging/klog.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::client::http::detail {

namespace asio = boost::asio;

Transfer::~Transfer() {
  // The driver always takes the handle back; this is a safety net.
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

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
      v += trim_ows(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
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

TransportError error_from(Transfer& t, CURLcode code) {
  TransportError e;
  e.curl_code = static_cast<int>(code);
  const char* generic = curl_easy_strerror(code);
  e.display = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : std::string(generic);
  if (e.display != generic) e.causes.emplace_back(generic);
  long os_errno = 0;
  if (t.easy != nullptr && curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    e.causes.emplace_back(std::strerror(static_cast<int>(os_errno)));
  }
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

CurlLoop::CurlLoop(size_t max_idle_connections) : multi_(curl_multi_init()), max_idle_(max_idle_connections) {
  update_connection_cap();
}

CurlLoop::~CurlLoop() {
  for (CURL* easy : pool_) curl_easy_cleanup(easy);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

CURL* CurlLoop::acquire_easy(const StackSettings& settings) {
  if (!pool_.empty()) {
    CURL* easy = pool_.back();
    pool_.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (easy != nullptr) apply_settings(easy, settings);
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
  if (wake) curl_multi_wakeup(multi_);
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
  if (wake) curl_multi_wakeup(multi_);
}

void CurlLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

// libcurl counts busy connections against CURLMOPT_MAXCONNECTS too; raising
// the cap by the transfers in flight makes it a cap on idle connections, so
// concurrency above the cap does not close connections after every use.
void CurlLoop::update_connection_cap() {
  if (multi_ == nullptr || max_idle_ == 0) return;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle_ + active_.size()));
}

// The handle leaves the multi at once (which is what ends an abandoned
// transfer) and goes back to the pool. The header list and buffers stay with
// the transfer and are freed on the thread that drops it last, away from the
// driver. libcurl's own per-transfer memory stays in the handle and is freed
// or reused here when it next runs: memory allocated on one thread and freed
// on another makes the threads contend for the allocator's locks.
void CurlLoop::release_easy(Transfer& t) {
  if (t.easy == nullptr) return;
  curl_multi_remove_handle(multi_, t.easy);
  if (pool_.size() < kMaxPooledHandles) {
    // Nothing of the finished transfer may be reachable from a pooled handle.
    curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    pool_.push_back(t.easy);
  } else {
    curl_easy_cleanup(t.easy);
  }
  t.easy = nullptr;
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
  t->easy = acquire_easy(*t->settings);
  if (t->easy == nullptr) {
    TransportError e;
    e.curl_code = static_cast<int>(CURLE_BAD_FUNCTION_ARGUMENT);
    e.display = "builder error: could not set up the transfer";
    complete(t, {}, std::move(e));
    return;
  }
  apply_request(t->easy, *t);
  const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  if (rc != CURLM_OK) {
    TransportError e;
    e.curl_code = static_cast<int>(CURLE_FAILED_INIT);
    e.display = curl_multi_strerror(rc);
    release_easy(*t);
    complete(t, {}, std::move(e));
    return;
  }
  active_.emplace(t->easy, t);
  update_connection_cap();
}

void CurlLoop::abort(const std::shared_ptr<Transfer>& t) {
  if (t->easy == nullptr) return;  // finished, or refused by start()
  auto it = active_.find(t->easy);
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
  pthread_setname_np(pthread_self(), "qmk-http");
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
      flush();
      break;
    }
    for (auto& t : incoming) start(t);
    for (auto& t : cancels) abort(t);
    incoming.clear();
    cancels.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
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
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

CurlDriver::CurlDriver(size_t max_idle_connections)
    : loop_(std::make_shared<CurlLoop>(max_idle_connections)) {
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

}  // namespace quillmarsh::client::http::detail

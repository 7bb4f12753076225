#include "client/http/curl_driver.h"

#include <pthread.h>

#include <cstring>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "util/klog.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::client::http::detail {

namespace asio = boost::asio;

Transfer::~Transfer() {
  // Only transfers that never reached the driver still own their handle.
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

void complete_transfer(Transfer& t, boost::system::error_code ec, SendResult result) {
  if (t.completed.exchange(true)) return;
  if (!t.handler) return;
  // Held by pointer: Asio 1.81's any_completion_handler has no guard against
  // being "wrapped" by copy, so the posted function must never copy it.
  auto handler = std::make_shared<Transfer::Handler>(std::move(*t.handler));
  t.handler.reset();
  // `work` is the awaiting coroutine's executor (with outstanding work).
  asio::post(t.work, [handler, ec, r = std::move(result)]() mutable { std::move(*handler)(ec, std::move(r)); });
  // The posted completion now holds the executor's work; the context's owner
  // is released last, after nothing of this transfer refers to it.
  t.work = asio::any_io_executor();
  t.runtime.reset();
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
    head.headers = std::move(t.response.headers);
    e.partial = std::move(head);
  }
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------

CurlLoop::CurlLoop(size_t max_idle_connections) : multi_(curl_multi_init()), max_idle_(max_idle_connections) {
  update_connection_cap();
}

CurlLoop::~CurlLoop() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlLoop::submit(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    if (!stop_) {
      // One wake-up per batch: a non-empty queue already has one pending.
      const bool wake = submitted_.empty();
      submitted_.push_back(std::move(t));
      if (wake) curl_multi_wakeup(multi_);
      return;
    }
  }
  complete_transfer(*t, asio::error::operation_aborted, TransportError{});
}

void CurlLoop::cancel(std::shared_ptr<Transfer> t) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  cancelled_.push_back(std::move(t));
  curl_multi_wakeup(multi_);
}

void CurlLoop::stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

// libcurl counts busy connections against CURLMOPT_MAXCONNECTS too; raising
// the cap by the transfers in flight makes it a cap on idle connections, so
// concurrency above the cap does not close connections after every use.
void CurlLoop::update_connection_cap() {
  if (multi_ == nullptr || max_idle_ == 0) return;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle_ + active_.size()));
}

void CurlLoop::release_easy(Transfer& t) {
  if (t.easy != nullptr) {
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
  }
  if (t.header_list != nullptr) {
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }
}

void CurlLoop::start(const std::shared_ptr<Transfer>& t) {
  if (t->cancel_requested.load()) {
    release_easy(*t);
    complete_transfer(*t, asio::error::operation_aborted, TransportError{});
    return;
  }
  const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  if (rc != CURLM_OK) {
    TransportError e;
    e.curl_code = static_cast<int>(CURLE_FAILED_INIT);
    e.display = curl_multi_strerror(rc);
    release_easy(*t);
    complete_transfer(*t, {}, std::move(e));
    return;
  }
  active_.emplace(t->easy, t);
  update_connection_cap();
}

void CurlLoop::abort(const std::shared_ptr<Transfer>& t) {
  auto it = active_.find(t->easy);
  if (t->easy == nullptr || it == active_.end()) return;  // finished, or picked up by start()
  active_.erase(it);
  release_easy(*t);
  update_connection_cap();
  complete_transfer(*t, asio::error::operation_aborted, TransportError{});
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
  complete_transfer(*t, {}, std::move(result));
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
    }
    if (stopping) {
      for (auto& t : incoming) {
        release_easy(*t);
        complete_transfer(*t, asio::error::operation_aborted, TransportError{});
      }
      for (auto& [easy, t] : active_) {
        release_easy(*t);
        complete_transfer(*t, asio::error::operation_aborted, TransportError{});
      }
      active_.clear();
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

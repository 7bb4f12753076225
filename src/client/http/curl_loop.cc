#include "client/http/curl_loop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "util/logging/klog.h"
#include "util/runtime/loop_check.h"

namespace quillmarsh::client::http::detail {

namespace {

// libcurl's receive buffer for bulk transfers (its largest): fewer, larger
// writes into the body.
constexpr long kBulkReceiveBuffer = 512 * 1024;
// At most this many finished easy handles wait for reuse per client and
// loop; a burst above it frees the surplus. Bulk handles hold a large
// buffer, so fewer of them.
constexpr size_t kMaxPooledHandles = 64;
constexpr size_t kMaxPooledBulkHandles = 2 * kBulkActivePerLoop;
// Timeout actions libcurl may ask for at once in a row before the loop lets
// its other work run (it asks, for example, after reading a long burst of
// one response, to be fair to the others).
constexpr int kMaxImmediateRounds = 8;

std::atomic<long> g_host_connection_cap{0};

}  // namespace

void set_host_connection_cap_for_tests(long cap) noexcept { g_host_connection_cap.store(cap); }

void ClientLife::used_on(std::shared_ptr<LoopLink> loop) const {
  std::lock_guard lock(mu_);
  loops_.push_back(std::move(loop));
}

void post_sweep(const std::shared_ptr<LoopLink>& link) noexcept {
  if (link->origin.inherited()) return;
  std::lock_guard lock(link->mu);
  if (link->ioc == nullptr) return;
  try {
    asio::post(*link->ioc, [link] {
      CurlLoopService* service = nullptr;
      {
        std::lock_guard held(link->mu);
        service = link->service;
      }
      if (service != nullptr) service->sweep();
    });
  } catch (...) {
    // Out of memory: the loop keeps the handles until it goes.
  }
}

ClientLife::~ClientLife() {
  for (const auto& link : loops_) post_sweep(link);
}

namespace {
// A number of the loop's own for `socket`: libcurl closes some sockets
// before it tells the loop to stop watching them (one of a connection still
// being made, cut short with its transfer), and by then the number may name
// another loop's new socket. The reactor watches this one instead, which
// only the loop closes; it keeps the connection open for no longer than
// libcurl takes to report the removal.
int own_number(curl_socket_t socket) {
  const int copy = ::dup(socket);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return copy;
}
}  // namespace

WatchedSocket::WatchedSocket(asio::io_context& ioc, curl_socket_t socket, Pool& owner)
    : fd(socket), descriptor(ioc, own_number(socket)), pool(&owner) {}

Pool::Pool(CurlLoopService& service, asio::io_context& ioc, std::shared_ptr<const ClientShared> representative)
    : service_(service),
      representative_(std::move(representative)),
      multi_(curl_multi_init()),
      self_(std::make_shared<Pool*>(this)),
      timer_(ioc) {
  if (!multi_) throw std::bad_alloc();
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Pool::on_socket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Pool::on_timer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  if (const long cap = g_host_connection_cap.load(); cap > 0) {
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, cap);
  }
}

Pool::~Pool() {
  *self_ = nullptr;
  service_.forget_sockets_of(*this);
  // The multi closes its cached connections as it goes; nothing is watched
  // any more.
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
  multi_.reset();
}

void Pool::abandon_all() {
  // Taken out first: destroying a coroutine may release what refers to
  // these lists.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
  running.swap(active_);
  std::deque<std::shared_ptr<Transfer>> waiting;
  waiting.swap(waiting_bulk_);
  std::vector<Done> outcomes;
  outcomes.swap(done_);
  active_bulk_ = 0;
  for (auto& entry : running) {
    release_easy(*entry.second);
    entry.second->completed = true;
    entry.second->handler.reset();
  }
  for (auto& t : waiting) {
    t->completed = true;
    t->handler.reset();
  }
  for (auto& d : outcomes) d.transfer->handler.reset();
}

void Pool::add_idle_cap(size_t n) {
  idle_cap_ += n;
  update_connection_cap();
}

void Pool::remove_idle_cap(size_t n) {
  idle_cap_ -= std::min(n, idle_cap_);
  update_connection_cap();
}

// libcurl counts busy connections against CURLMOPT_MAXCONNECTS too; raising
// the cap by the transfers in flight makes it a cap on idle connections, so
// concurrency above the cap does not close connections after every use.
void Pool::update_connection_cap() {
  const long cap = idle_cap_ == 0 ? 0 : static_cast<long>(idle_cap_ + active_.size());
  if (cap == applied_cap_) return;
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, cap);
  applied_cap_ = cap;
}

// ---- sockets and the timer ----

int Pool::on_socket(CURL*, curl_socket_t fd, int what, void* user, void* socketp) {
  auto* pool = static_cast<Pool*>(user);
  try {
    pool->watch(fd, what, static_cast<WatchedSocket*>(socketp));
  } catch (const std::exception& e) {
    // Out of memory or descriptors: the transfer runs into its time limit.
    klog::error("HTTP client cannot watch a socket", klog::kv("error", std::string_view(e.what())));
  }
  return 0;
}

void Pool::watch(curl_socket_t fd, int what, WatchedSocket* known) {
  if (what == CURL_POLL_REMOVE) {
    if (known != nullptr) service_.forget_socket(*known);
    return;
  }
  std::shared_ptr<WatchedSocket> s = known != nullptr ? service_.watched(fd, *known) : nullptr;
  if (!s) {
    s = service_.watch_socket(*this, fd);
    curl_multi_assign(multi_.get(), fd, s.get());
  }
  s->want_read = (what & CURL_POLL_IN) != 0;
  s->want_write = (what & CURL_POLL_OUT) != 0;
  if ((s->reading && !s->want_read) || (s->writing && !s->want_write)) {
    // A wait libcurl no longer asks for: cancelled, the wanted ones are
    // armed again as the cancelled waits come back.
    s->descriptor.cancel();
    return;
  }
  arm(s);
}

void Pool::arm(const std::shared_ptr<WatchedSocket>& s) {
  // The reactor checks readiness when a wait is armed: a socket that is
  // ready already completes at once, nothing is missed between libcurl
  // giving up on it and the wait.
  if (s->want_read && !s->reading) {
    s->reading = true;
    s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             [this, s](boost::system::error_code ec) { on_ready(s, CURL_CSELECT_IN, ec); });
  }
  if (s->want_write && !s->writing) {
    s->writing = true;
    // A TLS amid a message the server sent writes nothing before the rest
    // has arrived, and the socket takes data all along: libcurl, told so,
    // would try again and again until then. The write waits for something
    // to read instead, and libcurl is told the socket takes data then.
    s->write_on_read = connections_.write_waits_for_read(s->fd);
    if (s->write_on_read) {
      try {
        writes_on_read_.push_back(s);
      } catch (const std::bad_alloc&) {
        s->write_on_read = false;  // not rechecked: waits for room as before
      }
    }
    s->descriptor.async_wait(
        s->write_on_read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [this, s](boost::system::error_code ec) { on_ready(s, CURL_CSELECT_OUT, ec); });
  }
}

void Pool::recheck_write_waits() {
  // libcurl's last call may have read the rest (a read of its own, or in a
  // timeout action) with the wait still armed, and nothing more may come
  // to read: the write waits for room again.
  std::erase_if(writes_on_read_, [this](const std::weak_ptr<WatchedSocket>& w) {
    const std::shared_ptr<WatchedSocket> s = w.lock();
    if (!s || s->gone || !s->writing || !s->write_on_read) return true;
    if (connections_.write_waits_for_read(s->fd)) return false;
    // Both waits come back as cancelled and are armed again as wanted.
    s->write_on_read = false;
    s->descriptor.cancel();
    return true;
  });
}

void Pool::on_ready(const std::shared_ptr<WatchedSocket>& s, int direction, boost::system::error_code ec) {
  if (direction == CURL_CSELECT_IN) {
    s->reading = false;
  } else {
    s->writing = false;
    s->write_on_read = false;
  }
  if (s->gone) return;
  const bool wanted = direction == CURL_CSELECT_IN ? s->want_read : s->want_write;
  if (ec == asio::error::operation_aborted || !wanted) {
    arm(s);
    return;
  }
  int running = 0;
  curl_multi_socket_action(multi_.get(), s->fd, ec ? CURL_CSELECT_ERR : direction, &running);
  if (!s->gone) arm(s);
  settle();
  deliver(true);
}

int Pool::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* pool = static_cast<Pool*>(user);
  try {
    if (timeout_ms < 0) {
      pool->deadline_.reset();
      if (pool->timer_armed_) {
        // Nothing left to time: an armed wait would keep the loop from
        // counting as idle.
        pool->timer_armed_ = false;
        ++pool->timer_generation_;
        pool->timer_.cancel();
      }
    } else if (timeout_ms == 0) {
      // Run by settle() as soon as the libcurl call in progress returns.
      pool->run_now_ = true;
    } else {
      const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      pool->deadline_ = when;
      // A later deadline waits for the armed one, which then re-arms.
      if (!pool->timer_armed_ || pool->timer_.expiry() > when) pool->arm_timer(when);
    }
  } catch (const std::exception& e) {
    klog::error("HTTP client cannot set its timer", klog::kv("error", std::string_view(e.what())));
  }
  return 0;
}

void Pool::arm_timer(std::chrono::steady_clock::time_point when) {
  timer_.expires_at(when);  // a wait in progress completes as aborted
  const uint64_t generation = ++timer_generation_;
  timer_armed_ = true;
  timer_.async_wait([self = self_, generation](boost::system::error_code ec) {
    if (Pool* pool = *self) pool->on_timeout(generation, ec);
  });
}

void Pool::on_timeout(uint64_t generation, boost::system::error_code ec) {
  if (generation != timer_generation_) return;  // replaced or cancelled
  timer_armed_ = false;
  if (ec) return;
  const auto now = std::chrono::steady_clock::now();
  if (deadline_ && *deadline_ > now) {
    arm_timer(*deadline_);
    return;
  }
  if (!deadline_ && !run_now_) return;
  deadline_.reset();
  run_now_ = true;
  settle();
  deliver(true);
}

// ---- transfers ----

void Pool::settle() {
  for (int rounds = 0;;) {
    while (run_now_ && rounds < kMaxImmediateRounds) {
      run_now_ = false;
      ++rounds;
      int running = 0;
      curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    read_finished();
    while (!waiting_bulk_.empty() && active_bulk_ < kBulkActivePerLoop) {
      std::shared_ptr<Transfer> next = std::move(waiting_bulk_.front());
      waiting_bulk_.pop_front();
      add(next);
    }
    if (!run_now_) break;
    if (rounds >= kMaxImmediateRounds) {
      // The rest after the loop's other work.
      arm_timer(std::chrono::steady_clock::now());
      break;
    }
  }
  if (!writes_on_read_.empty()) recheck_write_waits();
}

void Pool::read_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Read before the handle leaves the multi, which frees the message.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    if (t->bulk) --active_bulk_;
    SendResult result;
    // libcurl may have counted a reconnection whose connection then failed.
    if (code != CURLE_OK) t->handle_spent = true;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<uint16_t>(status);
      if (join_body(*t)) {
        result = std::move(t->response);
      } else {
        result = error_from(*t, CURLE_OUT_OF_MEMORY);
      }
    } else {
      result = error_from(*t, code);
    }
    release_easy(*t);
    update_connection_cap();
    finish(t, {}, std::move(result), true);
  }
}

void Pool::start(const std::shared_ptr<Transfer>& t) {
  t->pool = this;
  if (t->bulk && (active_bulk_ >= kBulkActivePerLoop || !waiting_bulk_.empty())) {
    waiting_bulk_.push_back(t);
    return;
  }
  add(t);
  // libcurl asks for a run at once when a handle is added: the request goes
  // out now, without another trip through the loop.
  settle();
  deliver(false);
}

void Pool::add(const std::shared_ptr<Transfer>& t) {
  if (t->bulk) {
    ++active_bulk_;
    // A bulk body's room is made when the transfer runs, not while it waits
    // for its turn. Recycled pages are already backed; fresh ones are
    // faulted in as the body arrives.
    if (t->bulk_reserve > 0) t->response.bulk_body.reserve(t->bulk_reserve, false);
  }
  t->connections = &connections_;
  t->easy = service_.acquire_easy(*t);
  if (!t->easy) {
    if (t->bulk) --active_bulk_;
    finish(t, {}, builder_error("builder error: could not set up the transfer"));
    return;
  }
  apply_request(t->easy.get(), *t);
  // libcurl looks for a connection to reuse at its next call.
  t->shut_since_step = connections_.tidy_idle() > 0;
  const CURLMcode rc = curl_multi_add_handle(multi_.get(), t->easy.get());
  if (rc != CURLM_OK) {
    if (t->bulk) --active_bulk_;
    TransportError e;
    e.curl_code = static_cast<int>(CURLE_FAILED_INIT);
    e.display = curl_multi_strerror(rc);
    service_.release_easy(*t, std::move(t->easy));
    finish(t, {}, std::move(e));
    return;
  }
  active_.emplace(t->easy.get(), t);
  update_connection_cap();
}

void Pool::cancel(const std::shared_ptr<Transfer>& t) {
  QMK_ASSERT_ON_LOOP(service_.context());
  if (t->completed) return;
  if (!t->easy) {
    auto w = std::find(waiting_bulk_.begin(), waiting_bulk_.end(), t);
    if (w == waiting_bulk_.end()) return;
    waiting_bulk_.erase(w);
  } else {
    active_.erase(t->easy.get());
    if (t->bulk) --active_bulk_;
    t->handle_spent = true;  // cut short after whatever libcurl counted
    release_easy(*t);
    update_connection_cap();
  }
  finish(t, asio::error::operation_aborted, TransportError{});
  // The place it held may start a waiting transfer.
  settle();
  deliver(false);
}

// The handle leaves the multi at once (which is what ends an abandoned
// transfer) and goes back to the client's pool on this loop. The header
// list and buffers stay with the transfer.
void Pool::release_easy(Transfer& t) {
  if (!t.easy) return;
  connections_.release(t);
  EasyHandle easy = std::move(t.easy);
  curl_multi_remove_handle(multi_.get(), easy.get());
  service_.release_easy(t, std::move(easy));
}

void Pool::finish(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, SendResult result, bool with_head) {
  if (t->completed) return;
  t->completed = true;
  service_.ended(*t);
  done_.push_back(Done{t, ec, std::move(result), with_head});
}

void Pool::deliver(bool inline_ok) {
  QMK_ASSERT_ON_LOOP(service_.context());
  if (done_.empty()) return;
  std::vector<Done> batch;
  batch.swap(done_);

  // Handlers may start or cancel transfers of this pool: nothing of the
  // pool is touched after the first one ran.
  std::exception_ptr first;
  for (Done& d : batch) {
    Transfer& t = *d.transfer;
    try {
      if (d.with_head) attach_headers(t, d.result);
    } catch (...) {
      // Out of memory: the outcome still goes out, without its headers.
      if (!first) first = std::current_exception();
    }
    if (!t.handler) continue;
    asio::any_io_executor work = std::move(t.work);
    auto run = [handler = Transfer::Handler(std::move(*t.handler)), ec = d.ec, result = std::move(d.result)]() mutable {
      std::move(handler)(ec, std::move(result));
    };
    t.handler.reset();
    try {
      if (inline_ok) {
        asio::dispatch(work, std::move(run));
      } else {
        asio::post(work, std::move(run));
      }
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// ---- the service ----

CurlLoopService::CurlLoopService(asio::io_context& ioc)
    : asio::execution_context::service(ioc), ioc_(ioc), link_(std::make_shared<LoopLink>()) {
  link_->service = this;
  link_->ioc = &ioc;
}

CurlLoopService::~CurlLoopService() { shutdown(); }

CurlLoopService& CurlLoopService::of(const asio::any_io_executor& ex) {
  // Every executor the library awaits requests on belongs to an io_context
  // (a runtime's loop, the telemetry loop, a test's own).
  return asio::use_service<CurlLoopService>(static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)));
}

void CurlLoopService::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    std::lock_guard lock(link_->mu);
    link_->service = nullptr;
    link_->ioc = nullptr;
  }
  for (auto& pool : pools_) pool->abandon_all();
  pools_.clear();
  clients_.clear();
}

void CurlLoopService::start(std::shared_ptr<Transfer> t, const std::shared_ptr<const ClientLife>& life) {
  QMK_ASSERT_ON_LOOP(ioc_);
  LoopClient& client = client_of(*t, life);
  ++client.active;
  client.pool->start(t);
}

CurlLoopService::LoopClient& CurlLoopService::client_of(const Transfer& t,
                                                        const std::shared_ptr<const ClientLife>& life) {
  auto it = clients_.find(t.client.get());
  if (it != clients_.end()) return it->second;
  Pool* pool = nullptr;
  for (auto& p : pools_) {
    if (p->representative().same_connections(*t.client)) {
      pool = p.get();
      break;
    }
  }
  if (pool == nullptr) {
    pools_.push_back(std::make_unique<Pool>(*this, ioc_, t.client));
    pool = pools_.back().get();
  }
  LoopClient client;
  client.life = life;
  client.shared = t.client;
  client.pool = pool;
  pool->add_idle_cap(t.settings->max_idle_connections);
  if (life) life->used_on(link_);
  return clients_.emplace(t.client.get(), std::move(client)).first->second;
}

void CurlLoopService::sweep() {
  QMK_ASSERT_ON_LOOP(ioc_);
  if (shut_down_) return;
  for (auto it = clients_.begin(); it != clients_.end();) {
    LoopClient& c = it->second;
    if (c.active == 0 && c.life.expired()) {
      c.pool->remove_idle_cap(c.shared->settings.max_idle_connections);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  // A pool nobody uses any more closes its connections.
  std::erase_if(pools_, [this](const std::unique_ptr<Pool>& p) {
    if (!p->idle()) return false;
    for (const auto& [key, c] : clients_) {
      if (c.pool == p.get()) return false;
    }
    return true;
  });
}

EasyHandle CurlLoopService::acquire_easy(Transfer& t) {
  auto it = clients_.find(t.client.get());
  if (it != clients_.end()) {
    std::vector<EasyHandle>& idle = t.bulk ? it->second.idle_bulk : it->second.idle;
    if (!idle.empty()) {
      EasyHandle easy = std::move(idle.back());
      idle.pop_back();
      return easy;
    }
  }
  EasyHandle easy(curl_easy_init());
  if (easy) {
    apply_settings(easy.get(), *t.client);
    if (t.bulk) curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, kBulkReceiveBuffer);
  }
  return easy;
}

void CurlLoopService::release_easy(Transfer& t, EasyHandle easy) {
  auto it = clients_.find(t.client.get());
  if (shut_down_ || t.handle_spent || it == clients_.end() || it->second.life.expired()) return;
  std::vector<EasyHandle>& idle = t.bulk ? it->second.idle_bulk : it->second.idle;
  if (idle.size() >= (t.bulk ? kMaxPooledBulkHandles : kMaxPooledHandles)) return;
  // Nothing of the finished transfer may be reachable from a pooled handle.
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  idle.push_back(std::move(easy));
}

std::shared_ptr<WatchedSocket> CurlLoopService::watched(curl_socket_t fd, const WatchedSocket& which) const {
  auto it = sockets_.find(fd);
  return it != sockets_.end() && it->second.get() == &which ? it->second : nullptr;
}

std::shared_ptr<WatchedSocket> CurlLoopService::watch_socket(Pool& pool, curl_socket_t fd) {
  if (auto it = sockets_.find(fd); it != sockets_.end()) forget_socket(*it->second);
  auto s = std::make_shared<WatchedSocket>(ioc_, fd, pool);
  sockets_.emplace(fd, s);
  return s;
}

void CurlLoopService::forget_socket(WatchedSocket& socket) {
  if (socket.gone) return;
  // Waits still armed complete as aborted and find it gone.
  socket.gone = true;
  boost::system::error_code ignored;
  socket.descriptor.close(ignored);
  auto it = sockets_.find(socket.fd);
  if (it != sockets_.end() && it->second.get() == &socket) sockets_.erase(it);
}

void CurlLoopService::forget_sockets_of(const Pool& pool) {
  std::vector<std::shared_ptr<WatchedSocket>> mine;
  for (const auto& [fd, s] : sockets_) {
    if (s->pool == &pool) mine.push_back(s);
  }
  for (const auto& s : mine) forget_socket(*s);
}

void CurlLoopService::ended(const Transfer& t) {
  auto it = clients_.find(t.client.get());
  if (it == clients_.end() || it->second.active == 0) return;
  if (--it->second.active > 0 || !it->second.life.expired()) return;
  // The last transfer of a client that is gone: swept after the pool that
  // ran it has returned.
  post_sweep(link_);
}

}  // namespace quillmarsh::client::http::detail

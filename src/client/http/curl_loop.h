// libcurl on an event loop: an Asio service per io_context that drives
// libcurl multi handles through libcurl's socket interface, so a request runs
// on the loop of the coroutine awaiting it and completes there without
// changing threads. Everything here runs on that loop's one thread (the
// io_context must be run by one thread at a time).
//
// A loop keeps one multi handle (one connection cache) per group of clients
// whose connections may serve each other (ClientShared::same_connections),
// and per client a few finished easy handles for reuse. Clients share TLS
// sessions and DNS answers across loops through their share handle;
// connections never cross loops.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/http/curl_driver.h"
#include "client/http/idle_check.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::client::http::detail {

namespace asio = boost::asio;

// Bulk transfers running at once on one multi; the others wait, in the order
// they came. A transfer shares the bandwidth with every other one running,
// so a few at a time finish the first ones first (what an in-order reader
// waits for), and their time limits start only when they run.
inline constexpr size_t kBulkActivePerLoop = 4;

class CurlLoopService;
class Pool;

// A socket libcurl waits on, as the loop's reactor watches it: through a
// duplicate that the loop owns and closes when libcurl lets go of the
// socket. libcurl closes the socket itself.
struct WatchedSocket {
  WatchedSocket(asio::io_context& ioc, curl_socket_t socket, Pool& owner);
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  Pool* pool;
  bool want_read = false;
  bool want_write = false;
  bool reading = false;  // a wait for reading is armed
  bool writing = false;
  // The armed wait for writing waits for something to read: the
  // connection's TLS cannot write before it has read the rest of a message
  // (KnownConnections::write_waits_for_read).
  bool write_on_read = false;
  bool gone = false;  // let go, or the pool went
};

// A loop as the clients that used it see it: null once the loop is gone.
struct LoopLink {
  std::mutex mu;
  CurlLoopService* service = nullptr;
  asio::io_context* ioc = nullptr;
  // A loop of the parent's, in a forked child: never touched there.
  util::runtime::Origin origin;
};

// Tests only: the connections each pool made from now on may have open to
// one host at once (CURLMOPT_MAX_HOST_CONNECTIONS; 0, the default, for no
// cap). A transfer past the cap waits inside libcurl until a connection to
// its host comes free, and libcurl hands it that connection in the call in
// which the transfer before finished.
void set_host_connection_cap_for_tests(long cap) noexcept;

// Asks the loop to drop what it keeps for clients that are gone (later, on
// its own thread); nothing when the loop is gone, or is a forked parent's.
void post_sweep(const std::shared_ptr<LoopLink>& link) noexcept;

// The token of a live client: the loops keep a client's pooled handles while
// some copy of the client holds it. When the last copy goes, each loop it
// used drops them, and closes the connections nobody else may use.
struct ClientLife {
  ClientLife() = default;
  ~ClientLife();
  ClientLife(const ClientLife&) = delete;
  ClientLife& operator=(const ClientLife&) = delete;

  // A loop that started a transfer of this client.
  void used_on(std::shared_ptr<LoopLink> loop) const;

 private:
  // Taken by the fork handler: a child's transfers of an inherited client
  // add the child's loops.
  mutable util::at_fork::ObjectLock mu_;
  mutable std::vector<std::shared_ptr<LoopLink>> loops_;
};

// One multi handle on one loop, and the transfers it runs.
class Pool {
 public:
  Pool(CurlLoopService& service, asio::io_context& ioc, std::shared_ptr<const ClientShared> representative);
  // No transfer may be running or waiting (the service drops a pool whose
  // clients are gone; at shutdown it ends the transfers first).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const ClientShared& representative() const noexcept { return *representative_; }

  void start(const std::shared_ptr<Transfer>& t);
  // Removes the transfer at once (or takes it out of the queue) and
  // completes it with operation_aborted. Finished ones are left alone.
  void cancel(const std::shared_ptr<Transfer>& t);
  // The loop is going: ends every transfer, running and waiting, without
  // running its handler (a coroutine of the loop goes with its loop).
  void abandon_all();
  bool idle() const noexcept { return active_.empty() && waiting_bulk_.empty(); }

  // Idle connections the clients of this pool may keep, together.
  void add_idle_cap(size_t n);
  void remove_idle_cap(size_t n);

 private:
  friend class CurlLoopService;
  struct Done {
    std::shared_ptr<Transfer> transfer;
    boost::system::error_code ec;
    SendResult result;
    bool with_head = false;  // a finished transfer: headers still to be attached
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);

  void watch(curl_socket_t fd, int what, WatchedSocket* known);
  void arm(const std::shared_ptr<WatchedSocket>& s);
  void on_ready(const std::shared_ptr<WatchedSocket>& s, int direction, boost::system::error_code ec);
  void arm_timer(std::chrono::steady_clock::time_point when);
  void on_timeout(uint64_t generation, boost::system::error_code ec);

  // Runs what libcurl asked to run at once, reads every finished transfer
  // (after every socket action and timeout: a transfer finished in passing
  // must not wait for another event), starts waiting bulk transfers where
  // there is room, and lets a write that waited for something to read wait
  // for room again once its TLS no longer needs to read.
  void settle();
  void recheck_write_waits();
  void read_finished();
  void add(const std::shared_ptr<Transfer>& t);
  void release_easy(Transfer& t);
  void update_connection_cap();
  void finish(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, SendResult result,
              bool with_head = false);
  // Hands the outcomes out: inline when called from a loop event, posted
  // from inside a start or cancel (a handler never runs inside the
  // initiation of an operation, or inside another one's cancellation).
  void deliver(bool inline_ok);

  CurlLoopService& service_;
  std::shared_ptr<const ClientShared> representative_;
  // Before the multi: the multi's connections tell it of their close until
  // the multi is gone.
  KnownConnections connections_;
  MultiHandle multi_;
  // Cleared when the pool goes: a timer wait still queued then must not
  // reach it.
  std::shared_ptr<Pool*> self_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's next timeout
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;  // of the wait in progress
  bool run_now_ = false;           // libcurl asked for a timeout action at once
  long applied_cap_ = -1;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  size_t active_bulk_ = 0;
  std::deque<std::shared_ptr<Transfer>> waiting_bulk_;
  size_t idle_cap_ = 0;
  std::vector<Done> done_;
  // Sockets whose wait for writing waits for something to read.
  std::vector<std::weak_ptr<WatchedSocket>> writes_on_read_;
};

class CurlLoopService final : public asio::execution_context::service {
 public:
  using key_type = CurlLoopService;
  static inline asio::execution_context::id id;

  explicit CurlLoopService(asio::io_context& ioc);
  ~CurlLoopService() override;

  // The service of the loop `ex` runs on (made on first use). `ex` must be
  // an executor of an io_context, or a strand over one.
  static CurlLoopService& of(const asio::any_io_executor& ex);
  // The loop this service serves.
  asio::io_context& context() const noexcept { return ioc_; }

  // Starts a prepared transfer whose handler and executor are set. Loop
  // thread only; `life` is the client's token.
  void start(std::shared_ptr<Transfer> t, const std::shared_ptr<const ClientLife>& life);

  // A pooled easy handle of `t`'s client, or a new one set up for it.
  EasyHandle acquire_easy(Transfer& t);
  // Back to the pool of `t`'s client, or freed.
  void release_easy(Transfer& t, EasyHandle easy);
  // A started transfer is over (finished, failed or cancelled).
  void ended(const Transfer& t);

  // The socket `fd` of `pool`, watched from now on. Whatever the loop still
  // watched under that number was closed without a word (the number is
  // free again only after a close), and goes first: one entry per number.
  std::shared_ptr<WatchedSocket> watch_socket(Pool& pool, curl_socket_t fd);
  // The socket watched as `which` under `fd`, if it still is.
  std::shared_ptr<WatchedSocket> watched(curl_socket_t fd, const WatchedSocket& which) const;
  // Stops watching `socket` (libcurl let go of it, and may close it next).
  void forget_socket(WatchedSocket& socket);
  // Stops watching every socket of `pool`.
  void forget_sockets_of(const Pool& pool);

 private:
  struct LoopClient {
    std::weak_ptr<const ClientLife> life;
    std::shared_ptr<const ClientShared> shared;
    Pool* pool = nullptr;
    size_t active = 0;  // transfers started and not finished
    // Declared after `shared`: handles point into its settings and share.
    std::vector<EasyHandle> idle;
    std::vector<EasyHandle> idle_bulk;
  };

  friend void post_sweep(const std::shared_ptr<LoopLink>& link) noexcept;
  void shutdown() override;
  LoopClient& client_of(const Transfer& t, const std::shared_ptr<const ClientLife>& life);
  // Drops the pooled handles of clients that are gone, and the pools
  // nobody uses any more.
  void sweep();

  asio::io_context& ioc_;
  std::shared_ptr<LoopLink> link_;
  // Every socket the loop's reactor watches, by number, whatever its pool.
  std::unordered_map<curl_socket_t, std::shared_ptr<WatchedSocket>> sockets_;
  std::unordered_map<const ClientShared*, LoopClient> clients_;
  std::vector<std::unique_ptr<Pool>> pools_;
  bool shut_down_ = false;
};

}  // namespace quillmarsh::client::http::detail

// A stop switch for a group of background tasks: a flag the tasks check
// themselves, and terminal cancellation of every task spawned through it,
// delivered into the operation each one is waiting on. Cancelling returns at
// once; it never waits for the tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace quillmarsh::util::runtime {

class CancellationToken : public std::enable_shared_from_this<CancellationToken> {
 public:
  static std::shared_ptr<CancellationToken> create();

  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  bool is_cancelled() const noexcept { return cancelled_.load(); }

  // Sets the flag and cancels every task still running. Idempotent.
  void cancel() noexcept;

  // Spawns `task` detached on a strand of its own over `ex`. Its steps and
  // the cancellation run on that strand (Asio's cancellation signals are not
  // thread-safe); tasks on different strands still run in parallel. The
  // task may start inline, before this returns. Tasks check the flag when
  // they start: a cancel racing with the spawn may reach them only so. An
  // exception escaping the task is logged with `what`. Once the token is
  // cancelled nothing is started and this returns false.
  bool spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string what);

  // Tasks spawned and not yet finished.
  size_t active() const;

 private:
  CancellationToken() = default;
  void finished(uint64_t id) noexcept;

  struct Task {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };

  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, Task> tasks_;
};

}  // namespace quillmarsh::util::runtime

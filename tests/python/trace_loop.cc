// Threads of a host (started here, not by the library) that log through
// the library's front-end API, for the Python tests of the log bridge and
// its benchmark: threads that log one record after another without the
// interpreter lock, threads that log a given number of records and end, a
// thread that logs once and is joined later; and records logged on the
// calling thread, whatever it is (a library thread, from a handler there).
// The tests build it against the installed library and load it with ctypes.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillmarsh_sql_kernel_api.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_records{0};
std::vector<std::thread> g_threads;

}  // namespace

// Starts `threads` threads, each logging records at `level` (0 trace, 1
// debug, ... 4 error, as api::LogLevel) under the library's target until
// stop_trace_loop().
extern "C" void start_log_loop(int threads, int level) {
  g_stop.store(false);
  for (int i = 0; i < threads; ++i) {
    g_threads.emplace_back([level] {
      namespace api = quillmarsh::api;
      const std::string target = api::kLogTarget;
      const std::string text = "trace loop";
      while (!g_stop.load(std::memory_order_relaxed)) {
        api::emit_log(static_cast<api::LogLevel>(level), target, text);
        g_records.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
}

// start_log_loop() at trace level.
extern "C" void start_trace_loop(int threads) { start_log_loop(threads, 0); }

// Stops and joins the threads; returns how many records they logged.
extern "C" uint64_t stop_trace_loop() {
  g_stop.store(true);
  for (std::thread& t : g_threads) t.join();
  g_threads.clear();
  return g_records.load();
}

// Logs `records` records at `level` on a thread of its own, started for
// them and joined (it has ended when this returns); returns the
// nanoseconds that thread spent logging them.
extern "C" uint64_t log_from_new_thread(int level, uint64_t records) {
  uint64_t spent = 0;
  std::thread([&] {
    namespace api = quillmarsh::api;
    const std::string target = api::kLogTarget;
    const std::string text = "new thread";
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < records; ++i) api::emit_log(static_cast<api::LogLevel>(level), target, text);
    spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  }).join();
  return spent;
}

// Logs `records` records at `level` on the calling thread; returns the
// nanoseconds they took.
extern "C" uint64_t log_on_this_thread(int level, uint64_t records) {
  namespace api = quillmarsh::api;
  const std::string target = api::kLogTarget;
  const std::string text = "this thread";
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < records; ++i) api::emit_log(static_cast<api::LogLevel>(level), target, text);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

namespace {

// The thread of start_thread_logging_once().
pthread_t g_once;
std::mutex g_once_mu;
std::condition_variable g_once_cv;
bool g_once_logged = false;

void* log_once(void* level) {
  namespace api = quillmarsh::api;
  api::emit_log(static_cast<api::LogLevel>(reinterpret_cast<intptr_t>(level)), api::kLogTarget, "logged once");
  {
    std::lock_guard lock(g_once_mu);
    g_once_logged = true;
  }
  g_once_cv.notify_all();
  return nullptr;
}

}  // namespace

// Starts a thread that logs one record at `level` and ends; 0 when none
// could be started.
extern "C" int start_thread_logging_once(int level) {
  g_once_logged = false;
  return pthread_create(&g_once, nullptr, log_once, reinterpret_cast<void*>(static_cast<intptr_t>(level))) == 0;
}

// 1 once that thread's record has passed (its call to the library has
// returned), 0 when it had not after `timeout_ms`. The record takes the
// interpreter lock: call it with the lock released.
extern "C" int wait_until_logged_once(int timeout_ms) {
  std::unique_lock lock(g_once_mu);
  return g_once_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_once_logged; });
}

// Joins that thread: 1 once it has ended, 0 when it was still running
// after `timeout_ms` (it is then left as it is).
extern "C" int join_thread_logging_once(int timeout_ms) {
  timespec at{};
  clock_gettime(CLOCK_REALTIME, &at);
  const int64_t ns = at.tv_nsec + static_cast<int64_t>(timeout_ms) * 1000000;
  at.tv_sec += static_cast<time_t>(ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  return pthread_timedjoin_np(g_once, nullptr, &at) == 0;
}

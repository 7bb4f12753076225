// Threads that log through the library's front-end API one record after
// another, for the Python tests of the log bridge: threads that log without
// the interpreter lock, as the library's workers do, only far more often,
// and threads that log a given number of records and end.
// The tests build it against the installed library and load it with ctypes.
#include <atomic>
#include <chrono>
#include <cstdint>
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

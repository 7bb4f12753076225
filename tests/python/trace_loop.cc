// Threads that log through the library's front-end API one record after
// another, for the Python tests of the log bridge: threads that log without
// the interpreter lock, as the library's workers do, only far more often.
// The tests build it against the installed library and load it with ctypes.
#include <atomic>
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

// Starts `threads` threads, each logging trace records under the library's
// target until stop_trace_loop().
extern "C" void start_trace_loop(int threads) {
  g_stop.store(false);
  for (int i = 0; i < threads; ++i) {
    g_threads.emplace_back([] {
      namespace api = quillmarsh::api;
      const std::string target = api::kLogTarget;
      const std::string text = "trace loop";
      while (!g_stop.load(std::memory_order_relaxed)) {
        api::emit_log(api::LogLevel::Trace, target, text);
        g_records.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
}

// Stops and joins the threads; returns how many records they logged.
extern "C" uint64_t stop_trace_loop() {
  g_stop.store(true);
  for (std::thread& t : g_threads) t.join();
  g_threads.clear();
  return g_records.load();
}

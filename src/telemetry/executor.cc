#include "telemetry/executor.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "util/at_fork.h"

namespace quillmarsh::telemetry {
namespace {

// Set once and never emptied or destroyed: a destroyed io_context must never
// receive a posted flush. Like every runtime it stops when the process
// exits. Constant-initialised, and its lock made when the library is
// loaded, so that a fork can never find the executor half built.
constinit std::atomic<std::shared_ptr<util::runtime::Runtime>*> g_runtime{nullptr};
util::at_fork::ProcessLock g_build_mu{util::at_fork::Place::TelemetryExecutor};

}  // namespace

util::runtime::Runtime& telemetry_runtime() {
  if (auto* held = g_runtime.load(std::memory_order_acquire)) return **held;
  std::lock_guard lock(g_build_mu);
  if (auto* held = g_runtime.load(std::memory_order_acquire)) return **held;
  auto* held = new std::shared_ptr<util::runtime::Runtime>(util::runtime::Runtime::create("qmk-telemetry", 1));
  g_runtime.store(held, std::memory_order_release);
  return **held;
}

}  // namespace quillmarsh::telemetry

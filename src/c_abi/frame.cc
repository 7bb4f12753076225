#include "c_abi/frame.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "api/process.h"
#include "util/logging/klog.h"

namespace quillmarsh::c_abi {
namespace {

using util::runtime::Runtime;

// Set once, never emptied; the runtime it points to is deliberately leaked
// so that no worker ever touches a destroyed object while the process exits.
std::atomic<Runtime*> g_runtime{nullptr};
std::shared_ptr<Runtime>* g_holder = nullptr;
std::mutex g_build_mu;
std::function<std::shared_ptr<Runtime>()>* g_builder_for_tests = nullptr;

// A child forked from a host keeps the pointer but not the threads; it
// builds a runtime of its own instead of waiting on one that cannot run.
void forget_runtime_in_child() { g_runtime.store(nullptr); }

std::shared_ptr<Runtime> build_runtime() {
  if (g_builder_for_tests != nullptr && *g_builder_for_tests) return (*g_builder_for_tests)();
  api::detail::prepare_process();
  return Runtime::create("kernel-c-abi");
}

}  // namespace

Result<Runtime*> process_runtime() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  // One builder at a time, so racing first calls end up with one runtime
  // and nobody builds one only to throw it away.
  std::lock_guard lock(g_build_mu);
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  std::shared_ptr<Runtime> built;
  try {
    built = build_runtime();
  } catch (const std::system_error& e) {
    return Error::internal().format("failed to build the C-ABI {} runtime: {}", kRuntimeName, e.what());
  }
  if (!built) {
    return Error::internal().format("failed to build the C-ABI {} runtime: no runtime was made", kRuntimeName);
  }
  static std::once_flag atfork_once;
  std::call_once(atfork_once, [] { pthread_atfork(nullptr, nullptr, forget_runtime_in_child); });
  // Leaked on purpose (kept reachable, so leak checkers see no loss): the
  // holder keeps shared_from_this() working for the sessions that capture
  // the runtime, and is never released.
  g_holder = new std::shared_ptr<Runtime>(std::move(built));
  g_runtime.store(g_holder->get(), std::memory_order_release);
  return g_holder->get();
}

std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<non-string panic payload>";
  }
}

int32_t handle_panic(std::exception_ptr fault) noexcept {
  std::string text;
  try {
    text = fault_text(fault);
  } catch (...) {
    text = "<non-string panic payload>";
  }
  try {
    klog::error("panic caught at the kernel C ABI boundary", klog::kv("detail", text));
  } catch (...) {
  }
  // Stored last: a log callback may call exports that empty the record.
  try {
    return store_and_code(Error::internal().with_message("panic in kernel C ABI: " + text));
  } catch (...) {
    return store_and_code(Error::internal());
  }
}

namespace detail {

int32_t enter_blocking_frame(Runtime** rt) noexcept {
  clear_last_error();
  try {
    if (util::runtime::on_library_thread()) {
      return store_and_code(Error::internal().format(
          "kernel C ABI called from within a {} runtime thread; entry points must be invoked from a native "
          "(non-async-runtime) thread",
          kRuntimeName));
    }
    Result<Runtime*> built = process_runtime();
    if (!built) return store_and_code(built.error());
    *rt = *built;
    return 0;
  } catch (...) {
    return handle_panic(std::current_exception());
  }
}

int32_t task_dropped() noexcept {
  return store_and_code(
      Error::internal().with_message("kernel C ABI runtime task was dropped before completion"));
}

void set_runtime_builder_for_tests(std::function<std::shared_ptr<Runtime>()> builder) {
  std::lock_guard lock(g_build_mu);
  delete g_builder_for_tests;
  g_builder_for_tests = builder ? new std::function<std::shared_ptr<Runtime>()>(std::move(builder)) : nullptr;
}

}  // namespace detail
}  // namespace quillmarsh::c_abi

#include "c_abi/frame.h"

#include <atomic>
#include <mutex>

#include "api/core_error.h"
#include "util/at_fork.h"
#include "util/logging/klog.h"

namespace quillmarsh::c_abi {
namespace {

// Set once and never emptied or destroyed (heap-allocated and kept
// reachable, so leak checkers see no loss): every C session holds a share
// of it, and none is ever the last.
std::atomic<const api::Runtime*> g_runtime{nullptr};
// Taken by the fork handler before any other lock of the library: a
// runtime is built under it. Nothing under it logs (a host's log callback
// may fork).
util::at_fork::ProcessLock g_build_mu{util::at_fork::Place::RuntimeBuild};
std::function<api::Result<api::Runtime>()>* g_builder_for_tests = nullptr;

api::Result<api::Runtime> build_runtime() {
  if (g_builder_for_tests != nullptr && *g_builder_for_tests) return (*g_builder_for_tests)();
  return api::Runtime::create("kernel-c-abi");
}

// The front-end API's "failed to build asio runtime: {reason}", in the C
// interface's words.
Error build_failure(const api::Error& error) {
  constexpr std::string_view kApiPrefix = "failed to build asio runtime: ";
  std::string_view reason = error.message;
  if (reason.substr(0, kApiPrefix.size()) == kApiPrefix) reason.remove_prefix(kApiPrefix.size());
  return Error::internal().format("failed to build the C-ABI {} runtime: {}", kRuntimeName, reason);
}

}  // namespace

Result<api::Runtime> process_runtime() {
  if (const api::Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  // One builder at a time, so racing first calls end up with one runtime
  // and nobody builds one only to throw it away.
  std::lock_guard lock(g_build_mu);
  if (const api::Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  api::Result<api::Runtime> built = build_runtime();
  if (!built) {
    // A fault while building goes on as one; a refusal in the C words.
    if (built.error().fault) std::rethrow_exception(built.error().fault);
    return build_failure(built.error());
  }
  const auto* kept = new api::Runtime(std::move(built).value());
  g_runtime.store(kept, std::memory_order_release);
  return *kept;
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

int32_t store_api_error(const api::Error& error) noexcept {
  if (error.fault) return handle_panic(error.fault);
  return store_and_code(error);
}

Error as_c_error(const api::Error& error) {
  if (error.fault) std::rethrow_exception(error.fault);
  return api::to_core_error(error);
}

Result<void> as_c_result(const api::Result<void>& outcome) {
  if (!outcome) return as_c_error(outcome.error());
  return ok();
}

int32_t refuse_on_library_thread() noexcept {
  if (!api::on_library_thread()) return 0;
  try {
    return store_and_code(Error::internal().format(
        "kernel C ABI called from within a {} runtime thread; entry points must be invoked from a native "
        "(non-async-runtime) thread",
        kRuntimeName));
  } catch (...) {
    return store_and_code(Error::internal());
  }
}

namespace detail {

void set_runtime_builder_for_tests(std::function<api::Result<api::Runtime>()> builder) {
  std::lock_guard lock(g_build_mu);
  delete g_builder_for_tests;
  g_builder_for_tests = builder ? new std::function<api::Result<api::Runtime>()>(std::move(builder)) : nullptr;
}

}  // namespace detail
}  // namespace quillmarsh::c_abi

// The two call frames of the C exports and the process runtime they share.
//
// block_on_ffi runs one export's asynchronous operation as a task on the
// process runtime while the host's thread sleeps; catch_ffi runs an export's
// body on the host's thread. Both contain faults: an exception that reaches
// them is logged and reported as Internal ("panic in kernel C ABI: ..."),
// never propagated into the host. Exports outside both frames use
// guard_export, the same containment without emptying the last error.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "c_abi/error.h"
#include "kernel_error/result.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::c_abi {

namespace asio = boost::asio;

// The async runtime's name where messages name it.
inline constexpr std::string_view kRuntimeName = "asio";

// The process runtime: built on first use (workers named "kernel-c-abi"),
// never shut down or destroyed. A failed build is not remembered.
Result<util::runtime::Runtime*> process_runtime();

// Logs the fault (ERROR "panic caught at the kernel C ABI boundary", field
// detail) and stores Internal "panic in kernel C ABI: {text}". Returns 10.
int32_t handle_panic(std::exception_ptr fault) noexcept;
// The fault's text: what() of a std::exception, else "<non-string panic payload>".
std::string fault_text(std::exception_ptr fault);

namespace detail {
// Steps 1-3 of the blocking frame: empties the last error, refuses a call
// made on a library thread, obtains the runtime. 0 and *rt set, or the
// result code after storing the error.
int32_t enter_blocking_frame(util::runtime::Runtime** rt) noexcept;
int32_t task_dropped() noexcept;

// Test seam: replaces how the process runtime is built (null restores it).
void set_runtime_builder_for_tests(std::function<std::shared_ptr<util::runtime::Runtime>()> builder);
}  // namespace detail

namespace detail {
// Steps 4-7 of the blocking frame: one task on `rt`, its one outcome, the
// calling thread waiting for it.
template <typename T>
int32_t run_on(util::runtime::Runtime* rt, asio::awaitable<Result<T>> op, T* out) {
  struct Outcome {
    std::exception_ptr fault;
    Result<T> result;
  };
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  // The handler owns the only promise: a task destroyed before it ends
  // breaks the promise, which the waiting thread sees.
  asio::co_spawn(rt->home_executor(), std::move(op), [promise](std::exception_ptr fault, Result<T> result) mutable {
    promise->set_value(Outcome{fault, std::move(result)});
  });
  Outcome outcome;
  try {
    outcome = future.get();
  } catch (const std::future_error&) {
    return task_dropped();
  }
  if (outcome.fault) return handle_panic(outcome.fault);
  if (!outcome.result.has_value()) return store_and_code(outcome.result.error());
  if constexpr (!std::is_void_v<T>) *out = std::move(outcome.result).value();
  return 0;
}
}  // namespace detail

// Runs `op` (which owns its inputs) on the process runtime and waits for it.
// 0 with the value moved to *out, or the failure's result code with the
// error stored. A refused call destroys `op` unrun.
template <typename T>
int32_t block_on_ffi(asio::awaitable<Result<T>> op, T* out) {
  util::runtime::Runtime* rt = nullptr;
  if (const int32_t rc = detail::enter_blocking_frame(&rt); rc != 0) return rc;
  return detail::run_on(rt, std::move(op), out);
}

// The same, with the operation made by `make` only once the frame has
// accepted the call, so a refused call reads none of the export's
// arguments. `make` returns the operation, or an Error that becomes the
// call's outcome.
template <typename T, typename Make>
int32_t block_on_ffi_made(Make&& make, T* out) {
  util::runtime::Runtime* rt = nullptr;
  if (const int32_t rc = detail::enter_blocking_frame(&rt); rc != 0) return rc;
  Result<asio::awaitable<Result<T>>> op = make();
  if (!op.has_value()) return store_and_code(op.error());
  return detail::run_on(rt, std::move(op).value(), out);
}

inline int32_t block_on_ffi(asio::awaitable<Result<void>> op) { return block_on_ffi<void>(std::move(op), nullptr); }

// Runs `body` (which stores its own failures and returns a result code) on
// the calling thread after emptying the last error; a fault gives 10.
template <typename Body>
int32_t catch_ffi(Body&& body) {
  clear_last_error();
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;  // a host's pthread_cancel / pthread_exit must unwind
  } catch (...) {
    return handle_panic(std::current_exception());
  }
}

// Fault containment for the exports outside both frames: `body`'s value, or
// `fail` after a fault (reported as Internal like the frames do).
template <typename R, typename Body>
R guard_export(R fail, Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    handle_panic(std::current_exception());
    return fail;
  }
}

}  // namespace quillmarsh::c_abi

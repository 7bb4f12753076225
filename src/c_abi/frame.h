// The call frames of the C exports and the process runtime their sessions
// run on.
//
// Every blocking export goes through the front-end API
// (quillmarsh_sql_kernel_api.h), whose calls run their work on a runtime
// while the caller waits. The frame adds what is the C interface's own: the
// refusal of a blocking call made on a thread of the library, the
// conversion of the API's outcome into a result code and the thread's last
// error, and fault containment: an exception that reaches a frame, or one
// the API reports as a fault, is logged and reported as Internal ("panic in
// kernel C ABI: ..."), never propagated into the host. Exports outside the
// frames use guard_export, the same containment without emptying the last
// error.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "c_abi/error.h"
#include "kernel_error/result.h"
#include "quillmarsh_sql_kernel_api.h"

namespace quillmarsh::c_abi {

// The async runtime's name where messages name it.
inline constexpr std::string_view kRuntimeName = "asio";

// The process runtime: an api::Runtime built on first use (loops named
// "kernel-c-abi"), never shut down or destroyed. A failed build is not
// remembered.
Result<api::Runtime> process_runtime();

// Logs the fault (ERROR "panic caught at the kernel C ABI boundary", field
// detail) and stores Internal "panic in kernel C ABI: {text}". Returns 10.
int32_t handle_panic(std::exception_ptr fault) noexcept;
// The fault's text: what() of a std::exception, else "<non-string panic payload>".
std::string fault_text(std::exception_ptr fault);

// Stores an error of the front-end API and returns its result code; an
// error that stands for a fault is handled as a panic.
int32_t store_api_error(const api::Error& error) noexcept;

// An error of the front-end API as this interface's own record, for the
// parts that report through Result (setters, argument readers). An error
// that stands for a fault is thrown again, for the frame to contain.
Error as_c_error(const api::Error& error);
Result<void> as_c_result(const api::Result<void>& outcome);

// The first step of every blocking export: refuses (Internal, stored) a
// call made on a thread of the library, where waiting could wait for that
// very thread. 0 when the call may block.
int32_t refuse_on_library_thread() noexcept;

namespace detail {
// Test seam: replaces how the process runtime is built (null restores it).
void set_runtime_builder_for_tests(std::function<api::Result<api::Runtime>()> builder);
}  // namespace detail

// A blocking export's call of the front-end API: refused on a library
// thread without running `call`; otherwise 0 with the value moved to *out,
// or the failure's result code with the error stored.
template <typename T, typename Call>
int32_t blocking_call(Call&& call, T* out) {
  if (const int32_t rc = refuse_on_library_thread(); rc != 0) return rc;
  auto outcome = std::forward<Call>(call)();
  if (!outcome) return store_api_error(outcome.error());
  *out = std::move(outcome).value();
  return 0;
}

template <typename Call>
int32_t blocking_call(Call&& call) {
  if (const int32_t rc = refuse_on_library_thread(); rc != 0) return rc;
  const api::Result<void> outcome = std::forward<Call>(call)();
  if (!outcome) return store_api_error(outcome.error());
  return 0;
}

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

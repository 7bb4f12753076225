/*
 * Keeps one error record per thread and exposes it to C. The store functions turn either kind of
 * error into a complete record first and then move it into the thread's slot.
 * kernel_get_last_error lends pointers into that slot instead of copying, so they hold only until
 * the same thread clears or replaces its record, or ends.
 */
#include "c_abi/error.h"

#include <cstddef>
#include <optional>
#include <string>

#include "quillmarsh_sql_kernel.h"
#include "util/text.h"

namespace quillmarsh::c_abi {
namespace {

// The calling thread's record. Its strings are handed out by pointer, so it
// lives in place (thread_local, never moved) until the thread ends.
struct LastError {
  // Empty means that no error is recorded; the other fields count only while this is set.
  std::optional<ErrorCode> code;
  std::string message;
  std::optional<std::string> sql_state;
  int32_t vendor_code = 0;
  uint16_t http_status = 0;
  bool retryable = false;
  std::optional<std::string> query_id;
  // Set when the texts could not be copied (no memory): the record then
  // carries the code and a fixed message.
  bool texts_lost = false;
};

thread_local LastError tl_last_error;

constexpr const char* kTextsLost = "the error's texts could not be recorded (out of memory)";

// The kind of either error record.
ErrorCode kind_of(const Error& error) { return error.code; }
ErrorCode kind_of(const api::Error& error) {
  // The API numbers its codes one higher than ErrorCode: 1 becomes the value 0, and
  // kErrorCodeCount becomes kErrorCodeCount - 1. The range is tested first, so a value outside it
  // becomes Internal and is never cast.
  const int32_t code = static_cast<int32_t>(error.code);
  if (code < 1 || code > kernel_error::kErrorCodeCount) return ErrorCode::Internal;
  return static_cast<ErrorCode>(code - 1);
}

template <typename E>
LastError c_facing_copy(const E& error) {
  LastError next;
  next.code = kind_of(error);
  std::string text = error.message;
  // The record has no field for error_code, so it joins the message: "denied" with the code "X1"
  // gives "denied; error_code=X1", and an empty message gives just "error_code=X1".
  if (error.error_code) {
    if (!text.empty()) text += "; ";
    text += "error_code=";
    text += *error.error_code;
  }
  next.message = util::to_cstring_lossy(text);
  if (error.sql_state) next.sql_state = util::to_cstring_lossy(*error.sql_state);
  // Absent numbers become 0, which a host cannot tell from a reported 0.
  next.vendor_code = error.vendor_code.value_or(0);
  next.http_status = error.http_status.value_or(0);
  next.retryable = error.retryable;
  if (error.query_id) next.query_id = util::to_cstring_lossy(*error.query_id);
  return next;
}

template <typename E>
void store_copy(const E& error) noexcept {
  try {
    // The new strings exist before the old ones go.
    LastError next = c_facing_copy(error);
    tl_last_error = std::move(next);
  } catch (...) {
    // Copies only plain values, so it needs no memory for texts; the vendor code and HTTP status
    // stay 0.
    tl_last_error = LastError{};
    tl_last_error.code = kind_of(error);
    tl_last_error.retryable = error.retryable;
    tl_last_error.texts_lost = true;
  }
}

}  // namespace

void clear_last_error() noexcept { tl_last_error = LastError{}; }

void set_last_error(const Error& error) noexcept { store_copy(error); }
void set_last_error(const api::Error& error) noexcept { store_copy(error); }

int32_t store_and_code(const Error& error) noexcept {
  set_last_error(error);
  return kernel_error::result_code(error.code);
}

int32_t store_and_code(const api::Error& error) noexcept {
  set_last_error(error);
  return kernel_error::result_code(kind_of(error));
}

int32_t store_invalid_arg(std::string_view message) noexcept {
  try {
    return store_and_code(Error::invalid_argument().with_message(message));
  } catch (...) {
    // An exception leaving this noexcept function would end the process, so the error is stored
    // without its message and the result code stays the same.
    return store_and_code(Error::invalid_argument());
  }
}

bool has_last_error() noexcept { return tl_last_error.code.has_value(); }

}  // namespace quillmarsh::c_abi

// The host reads its struct with the platform's C layout; pin it.
static_assert(sizeof(KernelLastError) == 40);
static_assert(offsetof(KernelLastError, code) == 0);
static_assert(offsetof(KernelLastError, message) == 8);
static_assert(offsetof(KernelLastError, sql_state) == 16);
static_assert(offsetof(KernelLastError, vendor_code) == 24);
static_assert(offsetof(KernelLastError, http_status) == 28);
static_assert(offsetof(KernelLastError, retryable) == 30);
static_assert(offsetof(KernelLastError, query_id) == 32);
static_assert(sizeof(bool) == 1);

extern "C" bool kernel_get_last_error(KernelLastError* out) {
  using quillmarsh::c_abi::kTextsLost;
  using quillmarsh::c_abi::tl_last_error;
  if (out == nullptr) return false;
  const auto& rec = tl_last_error;
  // *out is left untouched here, so a host must test the return value before reading it.
  if (!rec.code) return false;
  out->code = quillmarsh::kernel_error::result_code(*rec.code);
  out->message = rec.texts_lost ? kTextsLost : rec.message.c_str();
  // Null means absent, as distinct from a text that is present and empty.
  out->sql_state = rec.sql_state ? rec.sql_state->c_str() : nullptr;
  out->vendor_code = rec.vendor_code;
  out->http_status = rec.http_status;
  out->retryable = rec.retryable;
  out->query_id = rec.query_id ? rec.query_id->c_str() : nullptr;
  return true;
}

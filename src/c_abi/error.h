// The per-thread last error of the C interface: the record every failing
// export fills for its calling thread, and the operations with which the
// exports empty and fill it. The C interface's own checks report with the
// library's error record; what the front-end API answers comes as its
// api::Error.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernel_error/error.h"
#include "quillmarsh_sql_kernel_api.h"

namespace quillmarsh::c_abi {

using kernel_error::Error;
using kernel_error::ErrorCode;

// Empties the calling thread's record.
void clear_last_error() noexcept;
// Replaces the calling thread's record with the C-facing copy of `error`
// (one of the C interface's own checks, or one of the front-end API).
void set_last_error(const Error& error) noexcept;
void set_last_error(const api::Error& error) noexcept;
// Stores `error` and returns its result code.
int32_t store_and_code(const Error& error) noexcept;
// The same for an answer of the front-end API; an error that stands for a
// fault goes through store_api_error (frame.h) instead.
int32_t store_and_code(const api::Error& error) noexcept;
// Stores InvalidArgument with `message` (nothing else set) and returns 1.
int32_t store_invalid_arg(std::string_view message) noexcept;
// True when the calling thread's record holds an error.
bool has_last_error() noexcept;

}  // namespace quillmarsh::c_abi

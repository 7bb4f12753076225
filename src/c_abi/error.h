// The per-thread last error of the C interface: the record every failing
// export fills for its calling thread, and the operations with which the
// exports empty and fill it.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernel_error/error.h"

namespace quillmarsh::c_abi {

using kernel_error::Error;
using kernel_error::ErrorCode;

// Empties the calling thread's record.
void clear_last_error() noexcept;
// Replaces the calling thread's record with the C-facing copy of `error`.
void set_last_error(const Error& error) noexcept;
// Stores `error` and returns its result code.
int32_t store_and_code(const Error& error) noexcept;
// Stores InvalidArgument with `message` (nothing else set) and returns 1.
int32_t store_invalid_arg(std::string_view message) noexcept;
// True when the calling thread's record holds an error.
bool has_last_error() noexcept;

}  // namespace quillmarsh::c_abi

// The library's error record of a front-end API error, for front ends that
// report errors in the library's own terms (the C interface).
#pragma once

#include "kernel_error/error.h"
#include "quillmarsh_sql_kernel_api.h"

namespace quillmarsh::api {

// Every field the API's record carries; a code outside the known ones is
// Internal. The fault, if any, is not carried.
kernel_error::Error to_core_error(const Error& error);

}  // namespace quillmarsh::api

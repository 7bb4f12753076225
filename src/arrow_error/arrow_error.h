// The one mapping from an Arrow library failure to the library's Error. On
// its own, above kernel_error, so that only the modules that work with Arrow
// link it.
#pragma once

#include <cstdint>

#include "kernel_error/error.h"

namespace arrow {
class Status;
}

namespace quillmarsh::arrow_error {

// Where an Arrow status came from; Arrow's own codes do not say whether a
// failure was in IPC decoding, a cast, a compute kernel and so on.
enum class Site : uint8_t { Ipc, Cast, Compute, Schema, CData, Other };

// The message is the Arrow text with a prefix by kind, or by site for
// Invalid; never retryable.
kernel_error::Error from_status(const arrow::Status& status, Site site = Site::Other);

}  // namespace quillmarsh::arrow_error

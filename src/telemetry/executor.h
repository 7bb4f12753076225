// The process-wide telemetry executor: one small runtime with one thread on
// which every telemetry client runs its timer and its count-triggered
// flushes, and on which dropped leases finish their release. Sessions and
// their runtimes come and go; telemetry clients shared between them must not
// depend on the runtime of whichever session happened to create them.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "util/runtime/runtime.h"

namespace quillmarsh::telemetry {

// Built by the first caller and never destroyed; what guards the building
// is made when the library is loaded. Its thread counts as inside a runtime.
util::runtime::Runtime& telemetry_runtime();
inline boost::asio::any_io_executor telemetry_executor() { return telemetry_runtime().executor(); }

}  // namespace quillmarsh::telemetry

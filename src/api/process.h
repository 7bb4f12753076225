// Process-wide preparation shared by the front ends.
#pragma once

namespace quillmarsh::api::detail {

// Makes the process-wide objects that the runtimes' threads and a host's
// exit handlers use (Arrow's default memory pool and the library's own,
// CPU memory manager and device, the data types and the compute registry
// the readers use, libcurl and OpenSSL, telemetry's registries). Runs when
// the library is loaded, before any runtime exists: the exit stop that the
// first runtime registers therefore runs before any of these is destroyed,
// and no fork can find one half made by another thread. Once per process;
// cheap afterwards.
void prepare_process() noexcept;

}  // namespace quillmarsh::api::detail

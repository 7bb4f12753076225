// Process-wide preparation shared by the front ends.
#pragma once

namespace quillmarsh::api::detail {

// Makes the process-wide objects that the runtimes' threads use (Arrow's
// default memory pool, CPU memory manager and device, the data types and the
// compute registry the readers use, libcurl and OpenSSL), then registers the
// runtimes' exit stop after them, so that at exit the threads are stopped
// before any of these is destroyed. Once per process; cheap afterwards.
void prepare_process() noexcept;

}  // namespace quillmarsh::api::detail

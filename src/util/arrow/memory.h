// Where the library's own Arrow allocations come from.
//
// Every Arrow buffer the library makes (decoded result data, post-processed
// and converted columns, metadata batches, merged chunks, compute results)
// comes from pool(): large blocks on pages of their own, small ones from the
// system allocator, whose locks fork() takes (the C library locks its malloc
// arenas around every fork, the library's fork handler its page reserve). A
// host may fork while the library's threads decode results, and its child
// may allocate at once. Arrow's default pool is never passed on nor left as
// a default: in the pyarrow wheel it is mimalloc, whose locks fork() does
// not take, so a child forked while another thread was inside it can wait
// for one of them for ever. That pool stays the host's own.
//
// Arrow's C bridge is the exception it cannot be told about: see
// util/arrow/c_export.h.
#pragma once

namespace arrow {
class MemoryPool;
}

namespace quillmarsh::util::arrow_memory {

// The library's Arrow pool; process-wide, never destroyed, ready when the
// library is loaded. Its figures count the library's blocks only.
arrow::MemoryPool* pool() noexcept;

}  // namespace quillmarsh::util::arrow_memory

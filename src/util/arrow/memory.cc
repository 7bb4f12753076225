#include "util/arrow/memory.h"

#include <arrow/memory_pool.h>

namespace quillmarsh::util::arrow_memory {

arrow::MemoryPool* pool() noexcept { return arrow::system_memory_pool(); }

}  // namespace quillmarsh::util::arrow_memory

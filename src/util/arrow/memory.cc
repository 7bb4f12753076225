#include "util/arrow/memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arrow/memory_pool.h>
#include <arrow/status.h>

#include "util/page_buffer.h"

namespace quillmarsh::util::arrow_memory {

namespace {

// Large blocks (the message bodies whose slices become a batch's columns,
// text columns made from a whole chunk) get pages of their own
// (util/page_buffer.h), so that memory the consumer has let go returns to
// the system: malloc-style pools keep freed blocks for reuse without limit,
// and a stream of hundreds of chunks through a few chunks' worth of memory
// would leave the process holding several times what the reader ever holds.
// A large block that grows is remapped, never copied. Small blocks come from
// the C library's malloc, directly: Arrow's system pool is Arrow's default
// pool, the host's, when ARROW_DEFAULT_MEMORY_POOL=system, and the figures of
// each would then count the other's blocks.
class LibraryPool final : public arrow::MemoryPool {
 public:
  static constexpr int64_t kLarge = int64_t{256} << 10;

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (size < 0) return arrow::Status::Invalid("negative allocation size ", size);
    if (size < kLarge) {
      ARROW_RETURN_NOT_OK(allocate_small(size, alignment, out));
    } else {
      uint8_t* p = pages::acquire(rounded(size), false);
      if (p == nullptr) return arrow::Status::OutOfMemory("could not map ", size, " bytes");
      *out = p;
    }
    did_allocate(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    if (new_size < 0) return arrow::Status::Invalid("negative allocation size ", new_size);
    if (old_size >= kLarge && new_size >= kLarge) {
      uint8_t* p = pages::resize(*ptr, rounded(old_size), rounded(new_size));
      if (p == nullptr) return arrow::Status::OutOfMemory("could not map ", new_size, " bytes");
      *ptr = p;
    } else {
      // Between the two kinds, or within the small one: a new block, the
      // contents copied.
      uint8_t* moved = nullptr;
      if (new_size < kLarge) {
        ARROW_RETURN_NOT_OK(allocate_small(new_size, alignment, &moved));
      } else {
        moved = pages::acquire(rounded(new_size), false);
        if (moved == nullptr) return arrow::Status::OutOfMemory("could not map ", new_size, " bytes");
      }
      if (moved != zero_size_area() && *ptr != zero_size_area()) {
        std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
      }
      release(*ptr, old_size);
      *ptr = moved;
    }
    if (new_size > old_size) {
      did_allocate(new_size - old_size);
    } else {
      bytes_.fetch_sub(old_size - new_size, std::memory_order_relaxed);
    }
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t /*alignment*/) override {
    release(buffer, size);
    bytes_.fetch_sub(size, std::memory_order_relaxed);
  }

  int64_t bytes_allocated() const override { return bytes_.load(std::memory_order_relaxed); }
  int64_t max_memory() const override { return max_bytes_.load(std::memory_order_relaxed); }
  int64_t total_bytes_allocated() const override { return total_bytes_.load(std::memory_order_relaxed); }
  int64_t num_allocations() const override { return allocations_.load(std::memory_order_relaxed); }
  std::string backend_name() const override { return "pages+malloc"; }

 private:
  // What a block of no bytes points to, as in Arrow's own pools: never
  // freed.
  static uint8_t* zero_size_area() {
    alignas(arrow::kDefaultBufferAlignment) static constinit uint8_t area[1] = {};
    return area;
  }

  static arrow::Status allocate_small(int64_t size, int64_t alignment, uint8_t** out) {
    if (size == 0) {
      *out = zero_size_area();
      return arrow::Status::OK();
    }
    void* p = nullptr;
    const auto align = std::max<size_t>(static_cast<size_t>(alignment), sizeof(void*));
    if (posix_memalign(&p, align, static_cast<size_t>(size)) != 0) {
      return arrow::Status::OutOfMemory("malloc of size ", size, " failed");
    }
    *out = static_cast<uint8_t*>(p);
    return arrow::Status::OK();
  }

  static void release(uint8_t* buffer, int64_t size) {
    if (size >= kLarge) {
      pages::release(buffer, rounded(size));
    } else if (buffer != zero_size_area()) {
      std::free(buffer);
    }
  }

  static size_t rounded(int64_t size) { return pages::round_up(static_cast<size_t>(size)); }

  void did_allocate(int64_t size) {
    allocations_.fetch_add(1, std::memory_order_relaxed);
    total_bytes_.fetch_add(size, std::memory_order_relaxed);
    const int64_t now = bytes_.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t peak = max_bytes_.load(std::memory_order_relaxed);
    while (now > peak && !max_bytes_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }

  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> max_bytes_{0};
  std::atomic<int64_t> total_bytes_{0};
  std::atomic<int64_t> allocations_{0};
};

// Made when the library is loaded, never by a first call: a fork while
// another thread was making it would leave the child waiting for it for
// ever.
[[maybe_unused]] const bool g_pool_made_at_load = (pool(), true);

}  // namespace

arrow::MemoryPool* pool() noexcept {
  // Never destroyed: batches may outlive every static.
  static LibraryPool* const library_pool = new LibraryPool();
  return library_pool;
}

}  // namespace quillmarsh::util::arrow_memory

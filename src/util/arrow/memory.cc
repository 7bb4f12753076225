#include "util/arrow/memory.h"

#include <algorithm>
#include <atomic>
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
// the system allocator.
class LibraryPool final : public arrow::MemoryPool {
 public:
  static constexpr int64_t kLarge = int64_t{256} << 10;

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (size < kLarge) return small()->Allocate(size, alignment, out);
    uint8_t* p = pages::acquire(rounded(size), false);
    if (p == nullptr) return arrow::Status::OutOfMemory("could not map ", size, " bytes");
    *out = p;
    count(size);
    large_allocations_.fetch_add(1);
    large_total_.fetch_add(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    if (old_size < kLarge && new_size < kLarge) return small()->Reallocate(old_size, new_size, alignment, ptr);
    if (old_size >= kLarge && new_size >= kLarge) {
      uint8_t* p = pages::resize(*ptr, rounded(old_size), rounded(new_size));
      if (p == nullptr) return arrow::Status::OutOfMemory("could not map ", new_size, " bytes");
      *ptr = p;
      count(new_size - old_size);
      if (new_size > old_size) large_total_.fetch_add(new_size - old_size);
      return arrow::Status::OK();
    }
    uint8_t* moved = nullptr;
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &moved));
    std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = moved;
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    if (size < kLarge) return small()->Free(buffer, size, alignment);
    pages::release(buffer, rounded(size));
    count(-size);
  }

  int64_t bytes_allocated() const override { return large_bytes_.load() + small()->bytes_allocated(); }
  int64_t max_memory() const override { return max_large_bytes_.load() + small()->max_memory(); }
  int64_t total_bytes_allocated() const override { return large_total_.load() + small()->total_bytes_allocated(); }
  int64_t num_allocations() const override { return large_allocations_.load() + small()->num_allocations(); }
  std::string backend_name() const override { return "pages+" + small()->backend_name(); }

 private:
  arrow::MemoryPool* small() const { return small_; }
  static size_t rounded(int64_t size) { return pages::round_up(static_cast<size_t>(size)); }
  void count(int64_t delta) {
    const int64_t now = large_bytes_.fetch_add(delta) + delta;
    int64_t peak = max_large_bytes_.load();
    while (now > peak && !max_large_bytes_.compare_exchange_weak(peak, now)) {
    }
  }

  // Looked up as this pool is made (at load): Arrow makes it on first use,
  // and a fork while another thread was making it would leave the child
  // waiting for it for ever.
  arrow::MemoryPool* const small_ = arrow::system_memory_pool();
  std::atomic<int64_t> large_bytes_{0};
  std::atomic<int64_t> max_large_bytes_{0};
  std::atomic<int64_t> large_total_{0};
  std::atomic<int64_t> large_allocations_{0};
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

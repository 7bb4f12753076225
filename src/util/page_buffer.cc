#include "util/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "util/at_fork.h"

namespace quillmarsh::util {

namespace pages {
namespace {

// Freed mappings kept for reuse, at most this much.
constexpr size_t kReserveBudget = size_t{32} << 20;

struct Reserve {
  // Taken by the fork handler: a child's downloads take mappings too.
  at_fork::ProcessLock mu{at_fork::Place::Pages};
  std::multimap<size_t, uint8_t*> blocks;  // by size
  size_t held = 0;
};

Reserve& reserve() {
  static Reserve* r = new Reserve();  // never destroyed: mappings may be freed at exit
  return *r;
}

void touch_range(uint8_t* p, size_t n) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (n > 0) madvise(p, n, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

size_t page_size() noexcept {
  static const auto size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

namespace {
// Made when the library is loaded, never by a first download: a fork while
// a loop made them would leave the child waiting for them for ever.
[[maybe_unused]] const bool g_made_at_load = (reserve(), page_size(), true);
}  // namespace

size_t round_up(size_t bytes) noexcept {
  const size_t p = page_size();
  return (bytes + p - 1) / p * p;
}

uint8_t* acquire(size_t bytes, bool touch) noexcept {
  bytes = round_up(bytes);
  uint8_t* p = nullptr;
  size_t have = 0;
  {
    Reserve& r = reserve();
    std::lock_guard lock(r.mu);
    if (!r.blocks.empty()) {
      // The smallest block that fits, else the largest one (to be grown).
      auto it = r.blocks.lower_bound(bytes);
      if (it == r.blocks.end()) it = std::prev(it);
      have = it->first;
      p = it->second;
      r.held -= have;
      r.blocks.erase(it);
    }
  }
  if (p == nullptr) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    p = static_cast<uint8_t*>(m);
    if (touch) touch_range(p, bytes);
    return p;
  }
  if (have > bytes) {
    munmap(p + bytes, have - bytes);  // the excess goes back
  } else if (have < bytes) {
    uint8_t* grown = resize(p, have, bytes);
    if (grown == nullptr) {
      munmap(p, have);
      return nullptr;
    }
    p = grown;
    if (touch) touch_range(p + have, bytes - have);
  }
  return p;
}

uint8_t* resize(uint8_t* p, size_t old_bytes, size_t new_bytes) noexcept {
  void* m = mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (m == MAP_FAILED) return nullptr;
  return static_cast<uint8_t*>(m);
}

void release(uint8_t* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  {
    Reserve& r = reserve();
    std::lock_guard lock(r.mu);
    if (r.held + bytes <= kReserveBudget) {
      try {
        r.blocks.emplace(bytes, p);
        r.held += bytes;
        return;
      } catch (...) {
        // No room for the note: unmapped below.
      }
    }
  }
  munmap(p, bytes);
}

size_t reserve_bytes() noexcept {
  Reserve& r = reserve();
  std::lock_guard lock(r.mu);
  return r.held;
}

}  // namespace pages

PageBuffer::~PageBuffer() { pages::release(data_, capacity_); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    PageBuffer dropped(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PageBuffer::PageBuffer(const PageBuffer& other) {
  if (other.size_ > 0 && reserve(other.size_)) {
    std::memcpy(data_, other.data_, other.size_);
    size_ = other.size_;
  }
}

PageBuffer& PageBuffer::operator=(const PageBuffer& other) {
  if (this != &other) *this = PageBuffer(other);
  return *this;
}

bool PageBuffer::grow_to(size_t capacity, bool touch) {
  const size_t bytes = pages::round_up(capacity);
  uint8_t* p = data_ == nullptr ? pages::acquire(bytes, touch) : pages::resize(data_, capacity_, bytes);
  if (p == nullptr) return false;
  data_ = p;
  capacity_ = bytes;
  return true;
}

bool PageBuffer::reserve(size_t capacity, bool touch) {
  if (capacity <= capacity_) return true;
  return grow_to(capacity, touch);
}

bool PageBuffer::append(const void* bytes, size_t n) {
  if (n == 0) return true;
  if (n > capacity_ - size_) {
    // Doubling keeps a body of unknown size from remapping per write.
    size_t want = size_ + n;
    if (want < capacity_ * 2) want = capacity_ * 2;
    if (!grow_to(want, false)) return false;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

void PageBuffer::clear() noexcept { size_ = 0; }

}  // namespace quillmarsh::util

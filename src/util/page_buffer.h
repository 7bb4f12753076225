// Memory in pages of its own (anonymous mappings) for large blocks that come
// and go by the hundred, such as downloaded result chunks and their decoded
// columns: a growable byte buffer, and the mapping functions under it.
//
// Freed mappings go back to the system, except for a small recycled reserve
// (a few tens of MiB) that later requests reuse, so that a stream of large
// blocks neither piles up in malloc's arenas (which keep freed blocks of
// this size for reuse, without limit) nor pays the kernel for zeroing fresh
// pages at every block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmarsh::util {

namespace pages {
// The page size of the system.
size_t page_size() noexcept;
// Rounds up to whole pages.
size_t round_up(size_t bytes) noexcept;
// A mapping of `bytes` (whole pages), or null when memory cannot be had.
// With `touch`, pages not yet backed are faulted in now, on this thread.
uint8_t* acquire(size_t bytes, bool touch) noexcept;
// Resizes a mapping from acquire (whole pages); may move it. Null when
// memory cannot be had; the old mapping then stays.
uint8_t* resize(uint8_t* p, size_t old_bytes, size_t new_bytes) noexcept;
// Gives a mapping back (to the recycled reserve or the system).
void release(uint8_t* p, size_t bytes) noexcept;
// Bytes held in the recycled reserve now.
size_t reserve_bytes() noexcept;
}  // namespace pages

class PageBuffer {
 public:
  PageBuffer() noexcept = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  // Copies the bytes (rarely wanted; the buffer is meant to be moved).
  PageBuffer(const PageBuffer& other);
  PageBuffer& operator=(const PageBuffer& other);

  // Room for at least `capacity` bytes. With `touch` its pages are backed
  // now (on the calling thread) so that filling it later does not fault
  // them in. False when the memory cannot be had; the buffer is then
  // unchanged.
  bool reserve(size_t capacity, bool touch = true);
  // Appends, growing as needed; false (and nothing appended) when the
  // memory cannot be had.
  bool append(const void* bytes, size_t n);
  void clear() noexcept;

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  bool grow_to(size_t capacity, bool touch);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace quillmarsh::util

// Bytes that held key material: overwritten with zeros before the memory is
// given back. The size is fixed at construction so that no reallocation
// leaves an uncleared copy behind (std::string's small-buffer and growth do).
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace quillmarsh::util {

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(size_t size) : data_(size ? new char[size]() : nullptr), capacity_(size), size_(size) {}
  explicit SecureBuffer(std::string_view bytes) : SecureBuffer(bytes.size()) {
    for (size_t i = 0; i < size_; ++i) data_[i] = bytes[i];
  }
  SecureBuffer(SecureBuffer&& o) noexcept : data_(std::move(o.data_)), capacity_(o.capacity_), size_(o.size_) {
    o.capacity_ = o.size_ = 0;
  }
  SecureBuffer& operator=(SecureBuffer&& o) noexcept {
    if (this != &o) {
      clear();
      data_ = std::move(o.data_);
      capacity_ = o.capacity_;
      size_ = o.size_;
      o.capacity_ = o.size_ = 0;
    }
    return *this;
  }
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer() { clear(); }

  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }
  // Shortens the visible part; the bytes beyond are zeroed at once and the
  // memory stays owned until the buffer is released.
  void shrink(size_t size) noexcept {
    if (size < size_) {
      explicit_bzero(data_.get() + size, size_ - size);
      size_ = size;
    }
  }
  std::string_view view() const noexcept { return {data_.get(), size_}; }

  void clear() noexcept {
    if (data_) explicit_bzero(data_.get(), capacity_);
    data_.reset();
    capacity_ = size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace quillmarsh::util

// The check of a request's URL before libcurl sees it: an absolute http or
// https URL with a host, valid by RFC 3986 as Boost.URL reads it. A client
// sends most of its requests to one or two origins (scheme and authority),
// so each new origin is parsed once and remembered; for a known one only the
// rest of the URL (path, query, fragment) is scanned, with the same verdict.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_error/result.h"
#include "util/at_fork.h"

namespace quillmarsh::client::http {

class UrlCheck {
 public:
  UrlCheck() = default;
  UrlCheck(const UrlCheck&) = delete;
  UrlCheck& operator=(const UrlCheck&) = delete;

  // InvalidArgument "builder error: ..." naming the fault. Thread-safe.
  Result<void> check(std::string_view url) const;

  // Origins remembered so far (tests).
  size_t known_origins() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  bool known(std::string_view origin) const noexcept;
  void remember(std::string_view origin) const;

  // Readers never lock: slots are filled once, in order, and never change.
  static constexpr size_t kMaxOrigins = 8;
  mutable std::array<std::atomic<const std::string*>, kMaxOrigins> origins_{};
  mutable std::atomic<size_t> count_{0};
  // Taken by the fork handler (a child's requests check their URLs too).
  mutable util::at_fork::ObjectLock mu_;
  mutable std::vector<std::unique_ptr<const std::string>> owned_;
};

}  // namespace quillmarsh::client::http

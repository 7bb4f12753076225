// The one interface through which the HTTP client obtains credentials. A
// provider is shared by reference counting and called concurrently from any
// thread; the header operations are awaitable so that a provider that must
// reach the network never blocks a runtime worker.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel_error/result.h"

namespace quillmarsh::auth {

// Ordered header name/value pairs; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // Diagnostic description; secrets print as "[REDACTED]".
  virtual std::string debug_string() const = 0;

  // The complete value of the Authorization header, asked anew per attempt.
  virtual boost::asio::awaitable<Result<std::string>> get_auth_header() = 0;

  // Further headers sent after Authorization, in order. None by default.
  virtual boost::asio::awaitable<Result<HeaderList>> extra_headers() { co_return HeaderList{}; }
};

}  // namespace quillmarsh::auth

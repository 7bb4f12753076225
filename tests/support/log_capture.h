// Records every event of the library's logging facade while alive, whatever
// the installed filters say (one capture at a time per process).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/logging/klog.h"

namespace quillmarsh::testing {

struct CapturedEvent {
  klog::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string span_name;

  const std::string* field(std::string_view name) const;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message contains the given text.
  std::vector<CapturedEvent> matching(std::string_view text) const;
  void clear();
};

}  // namespace quillmarsh::testing

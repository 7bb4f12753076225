// The text sink of the library's log subscriber: one line per event,
// written to a log file (appended) or to stderr (coloured unless NO_COLOR).
#pragma once

#include <string>
#include <string_view>

#include "util/logging/klog.h"

namespace quillmarsh::util::logging {

// Formats outside the lock and writes each line with one write(2), so lines
// from concurrent events never interleave and appends land whole. One line:
//   2024-05-01T12:34:56.123456Z  WARN kernel.session{session_id=abc}: creating session host="h" n=3
// Text field values are quoted and escaped, so a value cannot break the line
// or pass for another field.
class TextSink final : public Sink {
 public:
  // Writes to `fd`, which stays open for the life of the sink.
  TextSink(int fd, bool colour) noexcept : fd_(fd), colour_(colour) {}

  void on_event(const Record& record) noexcept override;

 private:
  const int fd_;
  const bool colour_;
};

// Writes all bytes unless the descriptor fails; a line that cannot be
// written is dropped.
void write_all(int fd, const char* data, size_t size) noexcept;

// True when NO_COLOR is set to a non-empty value.
bool no_color() noexcept;

// A path ending in "/" or naming an existing directory gets
// "quillmarsh-sql-kernel.log" inside it; any other path is the file itself.
std::string resolve_log_file(std::string_view path);

}  // namespace quillmarsh::util::logging

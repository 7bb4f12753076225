#include "util/logging/text_sink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/at_fork.h"
#include "util/text.h"
#include "util/time.h"

namespace quillmarsh::util::logging {
namespace {

constexpr std::string_view kLogFileName = "quillmarsh-sql-kernel.log";

// One line's write at a time, for every text sink of the process (a process
// installs one). A write may block for as long as nobody reads the pipe
// behind stderr, so the fork handler leaves the lock alone: a child makes it
// anew, and its first line never waits for a write of the parent's.
at_fork::OutputLock g_write_mu;

}  // namespace

void write_all(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool no_color() noexcept {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

namespace {

namespace ansi {
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}
}  // namespace ansi

using Buffer = fmt::memory_buffer;

void put(Buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void put_styled(Buffer& out, bool colour, std::string_view style, std::string_view s) {
  if (colour) put(out, style);
  put(out, s);
  if (colour) put(out, ansi::kReset);
}

void put_timestamp(Buffer& out) { put(out, format_rfc3339_micros(std::chrono::system_clock::now())); }

// Outermost first: "outer{a=1}:inner{b=2}".
void put_spans(Buffer& out, const SpanContext& span, bool colour) {
  if (span.parent != nullptr) {
    put_spans(out, *span.parent, colour);
    put(out, ":");
  }
  put_styled(out, colour, ansi::kBold, span.name);
  if (span.fields.empty()) return;
  put(out, "{");
  bool first = true;
  for (const auto& [name, value] : span.fields) {
    if (!first) put(out, " ");
    first = false;
    put(out, name);
    put(out, "=");
    put(out, value);
  }
  put(out, "}");
}

// One event as one line:
//   2024-05-01T12:34:56.123456Z  WARN kernel.session{session_id=abc}: creating session host="h" n=3
// Text field values are quoted and escaped, so a value cannot break the line
// or pass for another field.
void format_line(Buffer& out, const Record& r, bool colour) {
  if (colour) put(out, ansi::kDim);
  put_timestamp(out);
  if (colour) put(out, ansi::kReset);
  put(out, " ");
  const std::string_view name = level_name(r.level);
  if (name.size() < 5) put(out, std::string_view("     ").substr(name.size()));
  put_styled(out, colour, ansi::level_colour(r.level), name);
  put(out, " ");
  if (r.span != nullptr) {
    put_spans(out, *r.span, colour);
    put(out, ": ");
  }
  put(out, r.message);
  bool first = r.message.empty();
  for (const Field& f : r.fields) {
    if (!first) put(out, " ");
    first = false;
    put_styled(out, colour, ansi::kItalic, f.name);
    put_styled(out, colour, ansi::kDim, "=");
    if (f.is_text) {
      put(out, util::quote(f.value));
    } else {
      put(out, f.value);
    }
  }
  put(out, "\n");
}

}  // namespace

void TextSink::on_event(const Record& record) noexcept {
  try {
    Buffer line;
    format_line(line, record, colour_);
    std::lock_guard lock(g_write_mu);
    write_all(fd_, line.data(), line.size());
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller is not.
  }
}

std::string resolve_log_file(std::string_view path) {
  std::string out(path);
  if (!path.empty() && path.back() == '/') return out.append(kLogFileName);
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::path(out), ec)) {
    out += '/';
    return out.append(kLogFileName);
  }
  return out;
}

}  // namespace quillmarsh::util::logging

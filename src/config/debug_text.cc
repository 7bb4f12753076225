/*
 * Renders configuration values as short diagnostic strings, from which the records' debug_string
 * methods build their output. The optional forms share one pattern: a set value is wrapped in
 * Some(...), an unset one prints None, so a set but empty string stays distinguishable as
 * Some("").
 */
#include "config/debug_text.h"

#include <fmt/format.h>

#include "util/text.h"
#include "util/time.h"

namespace quillmarsh::config::debug_text {

std::string text(std::string_view s) { return util::quote(s); }

std::string optional_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", text(*s)) : std::string("None");
}

// The argument is deliberately unused, so not even the secret's length shows in the output.
std::string secret(const std::string& /*s*/) { return text(kRedacted); }

std::string optional_secret(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", secret(*s)) : std::string("None");
}

std::string text_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += text(list[i]);
  }
  out += "]";
  return out;
}

std::string optional_text_list(const std::optional<std::vector<std::string>>& list) {
  return list ? fmt::format("Some({})", text_list(*list)) : std::string("None");
}

std::string optional_duration(const std::optional<std::chrono::nanoseconds>& d) {
  return d ? fmt::format("Some({})", util::format_duration(*d)) : std::string("None");
}

// A set but empty vector prints Some(<0 bytes>), not None.
std::string optional_byte_count(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? fmt::format("Some(<{} bytes>)", bytes->size()) : std::string("None");
}

// Unlike optional_byte_count, this hides the size too.
std::string optional_redacted_bytes(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? std::string("Some(<redacted>)") : std::string("None");
}

std::string boolean(bool b) { return b ? "true" : "false"; }

}  // namespace quillmarsh::config::debug_text

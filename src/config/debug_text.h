// Pieces of the diagnostic text forms of the configuration records. The forms
// read "Record { field: value, ... }"; optional values print as Some(...) or
// None, texts quoted, secrets masked so that a logged record never leaks one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::config::debug_text {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// "..." with quotes, backslashes and control characters escaped.
std::string text(std::string_view s);
// Some("...") or None.
std::string optional_text(const std::optional<std::string>& s);
// "[REDACTED]" whatever the secret holds.
std::string secret(const std::string& s);
// Some("[REDACTED]") or None.
std::string optional_secret(const std::optional<std::string>& s);
// ["a", "b"].
std::string text_list(const std::vector<std::string>& list);
std::string optional_text_list(const std::optional<std::vector<std::string>>& list);
// Some(<duration>) or None, the duration as util::format_duration prints it.
std::string optional_duration(const std::optional<std::chrono::nanoseconds>& d);
// Some(<N bytes>) or None: certificates are shown by their size only.
std::string optional_byte_count(const std::optional<std::vector<uint8_t>>& bytes);
// Some(<redacted>) or None: private keys.
std::string optional_redacted_bytes(const std::optional<std::vector<uint8_t>>& bytes);
std::string boolean(bool b);

}  // namespace quillmarsh::config::debug_text

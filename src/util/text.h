// Text helpers shared by every layer, one of each: trimming (Unicode or
// ASCII white space), ASCII case folding, quoting for messages, strict
// integer parsing, UTF-8 checks and lossy UTF-8, C strings for foreign
// callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::util {

// True for the code points Unicode calls White_Space: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp) noexcept;

// Removes Unicode white space at both ends. Invalid UTF-8 at an end is kept.
std::string_view trim_unicode(std::string_view s) noexcept;
// Removes Unicode white space at the start only.
std::string_view trim_unicode_start(std::string_view s) noexcept;

// Removes ASCII white space (blank, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view s) noexcept;

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) noexcept;

// An escaped string literal: "..." with \" \\ \t \r \n, and other control
// characters (U+0000..U+001F, U+007F..U+009F) as \u{hex}.
std::string quote(std::string_view s);

// One or more ASCII digits (after one optional leading "+" when allow_plus)
// that fit in 64 bits and nothing else.
std::optional<uint64_t> parse_u64(std::string_view s, bool allow_plus) noexcept;
// Optional "+" or "-", then one or more digits only, within int64.
std::optional<int64_t> parse_i64(std::string_view s) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view s);

// Cuts at the last UTF-8 character boundary at or before max_bytes.
std::string_view truncate_utf8(std::string_view s, size_t max_bytes) noexcept;

// A copy of the text for a C caller: each NUL byte becomes "?" so that the
// whole text survives as one NUL-terminated string (use `.c_str()`). Texts
// without a NUL, the common case, are copied once and otherwise unchanged.
std::string to_cstring_lossy(std::string_view text);

// The debug form of an optional integer in messages: "Some(12)" or "None".
std::string optional_int_text(const std::optional<int64_t>& v);

}  // namespace quillmarsh::util

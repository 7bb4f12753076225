/*
 * Trims, folds, escapes, validates and parses text held as bytes. The UTF-8 functions share one
 * strict decoder, decode_at, which reports length 0 for bytes that form no valid character, and
 * each caller decides what that means: trimming stops, validation fails, quoting keeps the byte
 * and the lossy copy replaces it. Case folding touches only A to Z and ignores the locale.
 * Functions that return a string_view hand back part of the caller's text, which must therefore
 * outlive the result. The integer parsers answer malformed and overflowing input alike with an
 * empty optional.
 */
#include "util/text.h"

#include <algorithm>
#include <charconv>

namespace quillmarsh::util {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length or 0 if invalid.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  // Smallest code point that needs a sequence of this length; used below to refuse overlong forms.
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else
    return 0;
  // Must come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. For example C1 81
  // decodes to 0x41, the letter A, but is below the two-byte minimum 0x80, so it counts as
  // invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t space_before(std::string_view s, size_t end) noexcept {
  // Walks back over continuation bytes to the lead byte, at most four bytes in all. For U+3000 (E3
  // 80 80) lengths 1 and 2 hit continuation bytes, and length 3 finds the lead.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if (len == 1 && b < 0x80) return is_unicode_space(b) ? 1 : 0;
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    char32_t cp;
    // The decoded length must reach exactly to end. In C2 A0 80 the lead starts a valid two-byte
    // space, but a stray byte follows it, so nothing is trimmed.
    if (decode_at(s, end - len, cp) == len && is_unicode_space(cp)) return len;
    return 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_start(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t n = decode_at(s, i, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_unicode(std::string_view s) noexcept {
  // With the start trimmed first, text made up wholly of white space is already empty here and the
  // backward loop doesn't run.
  s = trim_unicode_start(s);
  size_t end = s.size();
  while (end > 0) {
    const size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim_ascii(std::string_view s) noexcept {
  constexpr auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds both sides byte by byte without allocating; bytes outside A to Z, including those of
    // UTF-8 sequences, must match exactly.
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode_at(s, i, cp);
    if (n == 0) {  // invalid byte: keep it as is
      out.push_back(s[i]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(cp), 16);
          (void)ec;
          out += "\\u{";
          out.append(buf, p);
          out += "}";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view s, bool allow_plus) noexcept {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // from_chars would stop quietly at the first non-digit. Checking first means that only overflow
  // can fail below, as with 18446744073709551616.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64(std::string_view s) noexcept {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so INT64_MIN is accepted.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive one. A magnitude of 2^63 doesn't
    // fit in int64_t, so it is mapped straight to INT64_MIN instead of being cast and negated.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

bool is_valid_utf8(std::string_view s) noexcept {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t n = decode_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t n = decode_at(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a broken sequence survives: E2
      // 82 41 gives two replacement characters and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view truncate_utf8(std::string_view s, size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. With bytes 61 C3 A9 and a limit of 2, cut moves from 2 to 1 and leaves "a".
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string to_cstring_lossy(std::string_view text) {
  std::string out(text);
  // U+0000 is the byte 0 and no other UTF-8 sequence contains that byte, so
  // replacing bytes in place is replacing characters.
  std::replace(out.begin(), out.end(), '\0', '?');
  return out;
}

std::string optional_int_text(const std::optional<int64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace quillmarsh::util

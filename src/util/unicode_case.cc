#include "util/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace quillmarsh::util {
namespace {

bool is_ascii(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::u32string lower_code_points(std::string_view utf8) {
  std::u32string out;
  // ASCII text, the common case for catalog names, maps within ASCII.
  if (is_ascii(utf8)) {
    out.reserve(utf8.size());
    for (const char c : utf8) out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return out;
  }
  icu::UnicodeString u = from_utf8(utf8);
  // Capital sigma is the one character whose full lower-case mapping depends
  // on its neighbours (word-final it becomes U+03C2). Mapping each character
  // on its own keeps a pattern and a name comparable piece by piece: "ΑΣ%"
  // must match "ΑΣΒ" although the pattern's sigma ends a word.
  u.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x03A3)), icu::UnicodeString(static_cast<UChar>(0x03C3)));
  u.toLower(icu::Locale::getRoot());
  out.reserve(static_cast<size_t>(u.length()));
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
  return out;
}

std::string upper_utf8(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString u = from_utf8(utf8);
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quillmarsh::util

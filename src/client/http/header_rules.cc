/*
 * Decides byte by byte whether a header name or value is acceptable, stopping at the first byte
 * that is not; no state is kept.
 */
#include "client/http/header_rules.h"

namespace quillmarsh::client::http {

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~': continue;
      default: return false;
    }
  }
  return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (char ch : value) {
    // Where char is signed, 0xC3 would be negative without this cast and fail the >= 0x20 test. An
    // empty value passes.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

}  // namespace quillmarsh::client::http

/*
 * Percent-encodes text byte by byte and joins the encoded names and values into one form body.
 */
#include "util/form_encoding.h"

namespace quillmarsh::util {

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned keeps bytes from 0x80 up usable as table indexes: 0xE9 gives 14 and 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_body(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair leaves "=" behind, so only the first pair finds out empty.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace quillmarsh::util

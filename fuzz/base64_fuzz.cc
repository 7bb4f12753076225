// Strict Base64, the form of inline result attachments. Property: strict
// Base64 is canonical, so whatever decodes encodes back to the same text.
#include <string>

#include "fuzz_support.h"
#include "util/base64.h"

using namespace quillmarsh;

namespace {

// Rebuilds the canonical padded text without calling the decoder's own utilities, so the check
// below has a separate reference; no bytes give an empty text.
std::string encode(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i keeps the bound right below three bytes, where size() - 3 would wrap round; zero
  // to two bytes remain afterwards.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // The unused low bits are zero: 0x4D gives "TQ==", so "TR==", which differs only in those bits,
  // can't match.
  if (bytes.size() - i == 1) {
    const uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto decoded = util::decode_base64_strict(text);
  if (!decoded) {
    QMK_FUZZ_CHECK(decoded.error().code == ErrorCode::InvalidArgument);
    return 0;
  }
  // A decoder that skipped whitespace, tolerated missing padding or ignored stray low bits would
  // fail here.
  QMK_FUZZ_CHECK(encode(*decoded) == text, "decoded %zu bytes from a text that is not their encoding", decoded->size());
  return 0;
}

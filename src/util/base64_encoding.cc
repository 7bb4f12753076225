/*
 * Writes bytes as Base64 text in two alphabets and reads the URL-safe one back. Both public
 * encoders go through one routine that takes the alphabet and whether to pad; the decoder checks
 * length, symbols and unused bits in that order before it produces any byte.
 */
#include "util/base64_encoding.h"

#include <array>

namespace quillmarsh::util {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table(std::string_view alphabet) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, 256> kUrlSafeTable = make_table(kUrlSafe);

// The alphabet must hold 64 characters, as it is indexed with six-bit values. The reserved size is
// that of the padded form, so it also covers the shorter unpadded one.
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte spans two symbols, the second filled up with four zero bits: 0xFF gives 63 and 48,
    // so "_w" in the URL-safe alphabet.
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string encode_base64url(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::vector<uint8_t>> decode_base64url_strict(std::string_view text) {
  const size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  for (char c : text) {
    if (kUrlSafeTable[static_cast<uint8_t>(c)] == kInvalid) return std::nullopt;
  }
  if (rest != 0) {
    const uint8_t last = kUrlSafeTable[static_cast<uint8_t>(text.back())];
    // "_x" ends in 49, whose low four bits are 1, and is refused; "_w" ends in 48 and passes.
    if ((last & (rest == 2 ? 0x0F : 0x03)) != 0) return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | kUrlSafeTable[static_cast<uint8_t>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits just written, so acc never holds more than 12 bits, however long the text.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace quillmarsh::util

/*
 * Translates between bytes and Base64 text, with lookup tables built at compile time for the
 * decoding side. Both decoders validate the whole text before they produce a byte, so their output
 * loops need no error path; the padded one says what failed, the URL-safe one only that something
 * did. The encoders turn three-byte groups into four symbols and treat the one or two bytes left
 * over apart.
 */
#include "util/base64.h"

#include <array>
#include <optional>
#include <string>

namespace quillmarsh::util {
namespace {

// Cannot clash with a symbol's value, which is 0 to 63.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text) {
  // Symbols end where the padding starts; after it only "=" may follow.
  size_t symbols = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte == '=') {
      // The text's size stands for "no padding seen yet"; a real index is always smaller, so only
      // the first "=" is recorded.
      if (symbols == text.size()) symbols = i;
      continue;
    }
    // In "QQ=A" the "A" is a valid symbol but follows the padding, so the error names the "=" at
    // offset 2.
    if (kTable[byte] == kInvalid || symbols != text.size()) {
      // Past the padding, report the "=" that came too early.
      const size_t at = symbols != text.size() ? symbols : i;
      return Error::invalid_argument().format("Invalid symbol {}, offset {}.", static_cast<uint8_t>(text[at]), at);
    }
  }
  const size_t rest = symbols % 4;
  if (rest == 1) return Error::invalid_argument().format("Invalid input length: {}", symbols);
  const size_t padding = text.size() - symbols;
  // "QQ==" has two symbols and needs two "=", "QUI=" has three and needs one. A full last group
  // takes none, so "====" alone fails too.
  const size_t needed = rest == 0 ? 0 : 4 - rest;
  if (padding != needed) return Error::invalid_argument().with_message("Invalid padding");
  if (rest != 0) {
    // 2 symbols carry 8 bits (4 unused), 3 symbols carry 16 (2 unused).
    const size_t last = symbols - 1;
    const uint8_t value = kTable[static_cast<uint8_t>(text[last])];
    const uint8_t unused_mask = rest == 2 ? 0x0F : 0x03;
    // "QR==" would yield the same byte as "QQ==": R is 17, and 17 & 0x0F leaves 1. Refusing it
    // gives each byte sequence a single accepted text.
    if ((value & unused_mask) != 0) {
      return Error::invalid_argument().format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(text[last]),
                                              last);
    }
  }

  std::vector<uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // For "QUI=" the values 16, 20 and 8 come in: after the second, 12 bits hold 1044, and 1044 >>
    // 4 writes 65; the 4 bits left join the third symbol to write 66.
    acc = (acc << 6) | kTable[static_cast<uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t start = out.size();
  // Sized exactly, rounding up to whole groups (4 bytes give 8 characters). This may move the
  // buffer, so dst is taken afterwards and bytes must not view out itself.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* dst = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // Absent bytes count as zero, which keeps the unused bits of the last symbol zero as
    // decode_base64_strict demands.
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    *dst++ = kAlphabet[(v >> 18) & 63];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

namespace {

constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> make_alphabet_table(std::string_view alphabet) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, 256> kUrlSafeTable = make_alphabet_table(kUrlSafe);

std::string encode_unpadded(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts to uint8_t a byte from 0x80 up could be sign-extended and spoil the bits
    // of its neighbours.
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  append_base64(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return out;
}

std::string encode_base64url(std::string_view bytes) { return encode_unpadded(bytes, kUrlSafe); }

std::optional<std::vector<uint8_t>> decode_base64url_strict(std::string_view text) {
  // With no padding to count, the length alone tells how many bytes the last group holds: 2
  // symbols give one, 3 symbols give two.
  const size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  for (char c : text) {
    if (kUrlSafeTable[static_cast<uint8_t>(c)] == kInvalid) return std::nullopt;
  }
  if (rest != 0) {
    const uint8_t last = kUrlSafeTable[static_cast<uint8_t>(text.back())];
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
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace quillmarsh::util

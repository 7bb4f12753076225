#include "util/base64.h"

#include <array>

namespace quillmarsh::util {
namespace {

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
      if (symbols == text.size()) symbols = i;
      continue;
    }
    if (kTable[byte] == kInvalid || symbols != text.size()) {
      // Past the padding, report the "=" that came too early.
      const size_t at = symbols != text.size() ? symbols : i;
      return Error::invalid_argument().format("Invalid symbol {}, offset {}.", static_cast<uint8_t>(text[at]), at);
    }
  }
  const size_t rest = symbols % 4;
  if (rest == 1) return Error::invalid_argument().format("Invalid input length: {}", symbols);
  const size_t padding = text.size() - symbols;
  const size_t needed = rest == 0 ? 0 : 4 - rest;
  if (padding != needed) return Error::invalid_argument().with_message("Invalid padding");
  if (rest != 0) {
    // 2 symbols carry 8 bits (4 unused), 3 symbols carry 16 (2 unused).
    const size_t last = symbols - 1;
    const uint8_t value = kTable[static_cast<uint8_t>(text[last])];
    const uint8_t unused_mask = rest == 2 ? 0x0F : 0x03;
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

}  // namespace quillmarsh::util

/*
 * Checks strict Base64 decoding against a table of accepted and refused texts, then checks
 * decoding and encoding against each other. The decoder is also given text built by an encoder
 * written out in the test, so a mistake shared by the library's two directions cannot hide there.
 * The encoder is compared with known vectors before its output is fed back to the decoder.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

namespace quillmarsh::util {
namespace {

TEST(DecodeBase64StrictTest, Table) {
  // An empty failure marks a row as valid, so the row with three empty strings expects a
  // successful decode to zero bytes.
  struct Case {
    std::string in;
    std::string out;      // decoded bytes when the text is valid
    std::string failure;  // message otherwise
  };
  // The last-symbol rows come down to leftover bits: in YQ== the Q is 16, binary 010000, whose low
  // four bits are unused and zero, while R is 17 and leaves 0001. In YWK= the K is 10, binary
  // 001010, and its two unused bits are 10.
  const Case cases[] = {
      {"", "", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"YWJjZA==", "abcd", ""},
      {"AAECAwQFBgcICQ==", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10), ""},
      {"+/8=", "\xFB\xFF", ""},
      // Missing or surplus padding.
      {"YWJ", "", "Invalid padding"},
      {"YQ", "", "Invalid padding"},
      {"YQ=", "", "Invalid padding"},
      {"YWJj=", "", "Invalid padding"},
      {"YWI==", "", "Invalid padding"},
      {"YWJjZA=", "", "Invalid padding"},
      // A lone symbol in the last group.
      {"Y", "", "Invalid input length: 1"},
      {"YWJjZ", "", "Invalid input length: 5"},
      {"Y===", "", "Invalid input length: 1"},
      // Bytes outside the alphabet (URL-safe symbols and white space too).
      {"YW-j", "", "Invalid symbol 45, offset 2."},
      {"YW_j", "", "Invalid symbol 95, offset 2."},
      {"YW j", "", "Invalid symbol 32, offset 2."},
      {"YWJj\r\n", "", "Invalid symbol 13, offset 4."},
      {"\xFFWJj", "", "Invalid symbol 255, offset 0."},
      {std::string("YW\0j", 4), "", "Invalid symbol 0, offset 2."},
      // "=" before the final padding.
      {"=YWJ", "", "Invalid symbol 61, offset 0."},
      {"YQ==YQ==", "", "Invalid symbol 61, offset 2."},
      {"YQ=a", "", "Invalid symbol 61, offset 2."},
      // Unused bits of the last symbol must be zero.
      {"YR==", "", "Invalid last symbol 82, offset 1."},
      {"YWK=", "", "Invalid last symbol 75, offset 2."},
      {"YWJjZB==", "", "Invalid last symbol 66, offset 5."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.in);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.failure) << c.in;
    }
  }
}

TEST(DecodeBase64StrictTest, EveryByteValueRoundTrips) {
  // Encoded by a reference encoder: bytes 0..255 in order.
  std::string encoded;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> raw(256);
  for (int i = 0; i < 256; ++i) raw[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  // 256 is 85 groups of three plus one byte, so the last pass packs 255 alone and yields "/w==".
  // Absent bytes count as zero, which leaves the unused bits clear as the strict decoder demands.
  for (size_t i = 0; i < raw.size(); i += 3) {
    const uint32_t n = (uint32_t{raw[i]} << 16) | (i + 1 < raw.size() ? uint32_t{raw[i + 1]} << 8 : 0) |
                       (i + 2 < raw.size() ? raw[i + 2] : 0);
    encoded += alphabet[(n >> 18) & 63];
    encoded += alphabet[(n >> 12) & 63];
    encoded += i + 1 < raw.size() ? alphabet[(n >> 6) & 63] : '=';
    encoded += i + 2 < raw.size() ? alphabet[n & 63] : '=';
  }
  auto r = decode_base64_strict(encoded);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, raw);
}

TEST(AppendBase64Test, Rfc4648VectorsAndRoundTrips) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [raw, text] : vectors) {
    // The text already in out must survive, and its seven characters must not shift the grouping
    // of the new symbols.
    std::string out = "prefix:";
    append_base64(out, std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    EXPECT_EQ(out, "prefix:" + std::string(text));
  }
  std::vector<uint8_t> bytes;
  // Lengths 0 to 299 cover all three remainders modulo 3. The push comes last, so the first pass
  // handles empty input.
  for (int i = 0; i < 300; ++i) {
    std::string out;
    append_base64(out, bytes);
    auto back = decode_base64_strict(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<uint8_t>(i * 37 + 11));
  }
}

}  // namespace
}  // namespace quillmarsh::util

/*
 * Checks that to_cstring_lossy turns each NUL byte into "?" and leaves plain and multi-byte text
 * unchanged, so a C reader gets the full length.
 */
#include "c_abi/error.h"

#include <cstring>

#include <gtest/gtest.h>

namespace quillmarsh::c_abi {
namespace {

TEST(ToCStringLossyTest, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
  // The s suffix keeps the bytes after a NUL, where a plain literal would end.
  const Case cases[] = {
      {"", ""},
      {"a\0b"s, "a?b"},
      {"\0mid\0"s, "?mid?"},
      {"\0\0"s, "??"},
      {"plain text", "plain text"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string s = to_cstring_lossy(c.in);
    EXPECT_EQ(s, c.out);
    // The C view sees the whole text.
    EXPECT_EQ(std::strlen(s.c_str()), c.out.size());
  }
}

}  // namespace
}  // namespace quillmarsh::c_abi

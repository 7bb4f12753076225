#include "util/text.h"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillmarsh::util {
namespace {

TEST(ToCStringLossyTest, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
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

// One table over the Unicode handling: white space at either end (and only
// the White_Space code points), invalid UTF-8 kept where trimming meets it,
// validity, lossy repair, quoting and cutting at character boundaries.
TEST(TextUnicodeTest, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string trimmed;  // trim_unicode
    bool valid;           // is_valid_utf8
    std::string lossy;    // utf8_lossy
  };
  const Case cases[] = {
      {"", "", true, ""},
      {"  a b\t\n", "a b", true, "  a b\t\n"},
      // U+00A0 (NBSP), U+2003 (em space), U+3000 (ideographic), U+0085 (NEL).
      {"\xC2\xA0x\xE2\x80\x83", "x", true, "\xC2\xA0x\xE2\x80\x83"},
      {"\xE3\x80\x80\xC2\x85y\xE3\x80\x80", "y", true, "\xE3\x80\x80\xC2\x85y\xE3\x80\x80"},
      // U+200B (zero width space) and U+FEFF (BOM) are no White_Space.
      {"\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF", true, "\xE2\x80\x8Bz\xEF\xBB\xBF"},
      // Invalid bytes at an end stop the trimming there.
      {" \xFF a \xC3 ", "\xFF a \xC3", false, " \xEF\xBF\xBD a \xEF\xBF\xBD "},
      // Overlong form of "/", a surrogate, a code point beyond U+10FFFF.
      {"\xC0\xAF", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A character cut off at the end.
      {"ab\xE2\x82", "ab\xE2\x82", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.trimmed) << quote(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << quote(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << quote(c.in);
  }
  EXPECT_EQ(trim_unicode_start("\xC2\xA0 x "), "x ");
  EXPECT_EQ(trim_ascii("\t\v\f x y\r\n"), "x y");
  EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");  // ASCII only
}

TEST(TextUnicodeTest, QuoteAndTruncate) {
  struct QuoteCase {
    std::string in;
    std::string out;
  };
  const QuoteCase quotes[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\x01\x7F", 2), "\"\\u{1}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},  // a C1 control
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\xFF", "\"\xFF\""},  // invalid bytes pass unchanged
  };
  for (const auto& q : quotes) EXPECT_EQ(quote(q.in), q.out);

  struct CutCase {
    std::string in;
    size_t max;
    std::string out;
  };
  const CutCase cuts[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xE2\x82\xAC", 3, "a"},  // never half a character
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 0, ""},
  };
  for (const auto& c : cuts) EXPECT_EQ(truncate_utf8(c.in, c.max), c.out) << quote(c.in) << " " << c.max;
}

TEST(TextTest, AsciiCaseAndIntegers) {
  EXPECT_EQ(ascii_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));
  EXPECT_TRUE(starts_with_ascii_ci("HTTP://x", "http://"));

  EXPECT_EQ(parse_u64("+7", true), 7u);
  EXPECT_EQ(parse_u64("+7", false), std::nullopt);
  EXPECT_EQ(parse_u64("18446744073709551615", false), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616", false), std::nullopt);
  EXPECT_EQ(parse_u64(" 7", false), std::nullopt);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_i64("-"), std::nullopt);
}

}  // namespace
}  // namespace quillmarsh::util

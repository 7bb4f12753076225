/*
 * Checks the rules for metadata call arguments: exact identifiers, LIKE patterns, and the pair of
 * an exact catalog with a pattern. The first two tests walk tables of texts, expecting either the
 * unchanged text back or an InvalidArgument error with an exact message. The last test covers how
 * the two rules combine, including which argument is checked first.
 */
#include "metadata_v0/arguments.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmarsh::metadata_v0 {
namespace {

// The text is a std::string so that it can hold NUL bytes; rows with one pass an explicit length,
// as a plain literal would stop at the NUL.
struct Case {
  std::string text;
  std::string error;  // empty: accepted
};

// Some rows break two rules and so fix the order of the checks: 300 blanks are reported as
// whitespace, not as too long, and a NUL is reported before a backtick. The limit counts bytes, so
// 255 passes and 256 fails.
TEST(Identifier, Rules) {
  const std::vector<Case> cases = {
      {"main", ""},
      {std::string(255, 'a'), ""},
      {"caf\xC3\xA9 d'x %_*.|\\", ""},
      {"", "identifier must not be empty"},
      {"   ", "identifier must not be all whitespace"},
      {"\xC2\xA0\xE3\x80\x80\t", "identifier must not be all whitespace"},
      {std::string(256, 'a'), "identifier exceeds 255-byte limit (256 bytes)"},
      {std::string(300, ' '), "identifier must not be all whitespace"},
      {std::string("a\0`b", 4), "identifier must not contain a NUL byte"},
      {"a`b", "identifier must not contain a backtick character"},
      {"\xFF", "identifier must be valid UTF-8"},
      {"ab\xC3", "identifier must be valid UTF-8"},
      {"\xED\xA0\x80", "identifier must be valid UTF-8"},  // a UTF-16 surrogate
  };
  for (const auto& c : cases) {
    // PrintToString escapes NUL and other unprintable bytes, which keeps the failing row readable
    // in the trace.
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto r = Identifier::create(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->text(), c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
      EXPECT_FALSE(r.error().retryable);
      EXPECT_FALSE(r.error().sql_state.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The outer result is a success and the inner optional is empty: an absent argument is valid,
  // while an empty string is an error.
  EXPECT_FALSE(Identifier::from_opt(std::nullopt)->has_value());
  EXPECT_EQ(Identifier::from_opt(std::string("x"))->value().text(), "x");
  EXPECT_EQ(Identifier::from_opt(std::string("")).error().message, "identifier must not be empty");
}

// Unlike an identifier, a pattern may be empty and may contain backticks. Blanks alone are still
// refused, again before the length is looked at.
TEST(LikePattern, Rules) {
  const std::vector<Case> cases = {
      {"", ""},
      {"%", ""},
      {"a`b'c\"", ""},
      {"\\_x%", ""},
      {std::string(255, '%'), ""},
      {"  ", "LIKE pattern must not be all whitespace (pass None for \"match all\")"},
      {std::string(400, ' '), "LIKE pattern must not be all whitespace (pass None for \"match all\")"},
      {std::string(256, '%'), "LIKE pattern exceeds 255-byte limit (256 bytes)"},
      {std::string("a\0", 2), "LIKE pattern must not contain a NUL byte"},
      {"%\xFE", "LIKE pattern must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto r = LikePattern::create(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->text(), c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ExactCatalogAndPattern, EmptyCatalogMeansNoRows) {
  // The blank pattern would fail by itself, but an empty catalog settles the call first. The
  // result has no catalog and a present, empty pattern, which tells it apart from two absent
  // arguments, where both parts are unset.
  auto empty = exact_catalog_and_pattern(std::string(""), std::string("   "));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->first.has_value());
  ASSERT_TRUE(empty->second.has_value());
  EXPECT_TRUE(empty->second->empty());

  // Both arguments are bad here, and the catalog's error is the one reported.
  auto tick = exact_catalog_and_pattern(std::string("a`b"), std::string("   "));
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error().message, "identifier must not contain a backtick character");

  auto bad_pattern = exact_catalog_and_pattern(std::string("main"), std::string("   "));
  ASSERT_FALSE(bad_pattern);
  EXPECT_EQ(bad_pattern.error().message, "LIKE pattern must not be all whitespace (pass None for \"match all\")");

  auto both = exact_catalog_and_pattern(std::string("main"), std::string("s%"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first->text(), "main");
  EXPECT_EQ(both->second->text(), "s%");
  auto none = exact_catalog_and_pattern(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first || none->second);
}

}  // namespace
}  // namespace quillmarsh::metadata_v0

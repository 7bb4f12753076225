/*
 * Pins LikeMatcher down in three ways: a table of chosen pattern and name pairs, 200000 random
 * short pairs compared with a plain recursive matcher, and a long pattern that such a matcher
 * could not finish. The table carries the Unicode and broken-byte cases, since the recursive
 * matcher folds ASCII letters only. A match has to cover the whole name, not a part of it.
 */
#include "metadata/sql/like_matcher.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmarsh::metadata::sql {
namespace {

TEST(LikeMatcher, Cases) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // "*" is an ordinary character here. "_" takes one character, not one byte: the pair C3 A9
  // counts as one, and so does a stray FF.
  const std::vector<Case> cases = {
      {"Main%", "main_db", true},
      {"Main%", "MAIN", true},
      {"Main%", "mai", false},
      {"a_c", "abc", true},
      {"a_c", "ac", false},
      {"a\\_c", "a_c", true},
      {"a\\_c", "abc", false},
      {"%", "", true},
      {"%", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"*", "*", true},
      {"*", "a", false},
      {"ma_n", "main", true},
      {"ma_n", "MAIN", true},
      {"ma_n", "maiin", false},
      {"%a%b", "xxaxxb", true},
      {"%a%b", "xxbxxa", false},
      {"a%", "a", true},
      {"%%a%%", "bab", true},
      {"ab\\", "ab\\", true},
      {"ab\\", "ab", false},
      {"\\%", "%", true},
      {"\\%", "x", false},
      {"\\\\", "\\", true},
      {"_", "\xC3\xA9", true},
      {"\xC3\x89T\xC3\xA9", "\xC3\xA9t\xC3\x89", true},
      {"_", "\xFF", true},
      {"%b",
       "\xFF"
       "b",
       true},
      {"x_z%", "x\xE2\x82\xACzq", true},
      // Full mapping: U+0130 lower-cases to "i" + U+0307, two characters.
      {"\xC4\xB0", "i\xCC\x87", true},
      {"_", "\xC4\xB0", false},
      {"__", "\xC4\xB0", true},
      // Capital sigma lower-cases the same wherever it stands.
      {"\xCE\x91\xCE\xA3%", "\xCE\x91\xCE\xA3\xCE\x92", true},
      {"\xCE\xB1\\\xCE\xA3", "\xCE\x91\xCE\xA3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LikeMatcher(c.pattern).matches(c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

// The matcher as the backtracking definition reads: "%" tries every suffix.
// ASCII only, case-insensitive.
bool reference(std::string_view p, std::string_view s) {
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  if (p.empty()) return s.empty();
  if (p[0] == '\\') {
    // A trailing backslash has nothing to escape, so it stands for itself and uses one pattern
    // character instead of two: "ab\" matches "ab\" but not "ab".
    const char lit = p.size() > 1 ? p[1] : '\\';
    const size_t used = p.size() > 1 ? 2 : 1;
    return !s.empty() && lower(s[0]) == lower(lit) && reference(p.substr(used), s.substr(1));
  }
  if (p[0] == '_') return !s.empty() && reference(p.substr(1), s.substr(1));
  if (p[0] == '%') {
    if (p.size() == 1) return true;
    // With <=, an empty name still gets one try: "%%" against "" calls reference("%", "") and
    // succeeds.
    for (size_t k = 0; k <= s.size(); ++k) {
      if (reference(p.substr(1), s.substr(k))) return true;
    }
    return false;
  }
  return !s.empty() && lower(s[0]) == lower(p[0]) && reference(p.substr(1), s.substr(1));
}

TEST(LikeMatcher, AgreesWithBacktrackingDefinition) {
  std::mt19937 rng(7);
  // Few characters and short strings, at most 6 for the pattern and 7 for the name, make case
  // pairs and escapes meet often and keep the recursion cheap.
  const std::string pattern_chars = "aAb%_\\";
  const std::string name_chars = "aAb%_\\";
  for (int i = 0; i < 200000; ++i) {
    std::string p, s;
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) p += pattern_chars[rng() % pattern_chars.size()];
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) s += name_chars[rng() % name_chars.size()];
    ASSERT_EQ(LikeMatcher(p).matches(s), reference(p, s)) << "pattern " << p << " name " << s;
  }
}

TEST(LikeMatcher, HostilePatternStaysFast) {
  // With backtracking over every "%" this takes astronomically long; the
  // matcher finishes it in pattern x name steps at most.
  std::string pattern;
  while (pattern.size() + 2 < 255) pattern += "%a";
  // The loop stops at 254 characters, 127 times "%a", and the "b" makes 255. The name holds no
  // "b", so every placing of the "a"s has to fail.
  pattern += "b";
  const std::string name(255, 'a');
  const LikeMatcher m(pattern);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(m.matches(name));
}

}  // namespace
}  // namespace quillmarsh::metadata::sql

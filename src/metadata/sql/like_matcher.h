// Client-side matching of names against a JDBC LIKE pattern ("%" any run,
// "_" one character, backslash escape), without regard to case. Used to pick
// catalogs for a table listing whose catalog argument is a pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::metadata::sql {

class LikeMatcher {
 public:
  // Compiles the pattern; both it and later names are lower-cased with the
  // full Unicode mapping and compared as code points. A backslash that ends
  // the pattern is a literal backslash.
  explicit LikeMatcher(std::string_view pattern);

  // Whether the whole name matches. Runs in at most pattern x name steps: a
  // failed match after a "%" resumes from the last "%" only, which gives the
  // same answers as trying every split because each other token matches
  // exactly one character. Invalid UTF-8 in the name reads as U+FFFD.
  bool matches(std::string_view name) const;

 private:
  static constexpr char32_t kAnyOne = 0x110000;  // beyond every code point
  static constexpr char32_t kAnyRun = 0x110001;
  std::vector<char32_t> tokens_;  // literals, kAnyOne, kAnyRun (runs of "%" collapsed)
};

}  // namespace quillmarsh::metadata::sql

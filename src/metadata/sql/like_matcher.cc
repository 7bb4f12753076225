#include "metadata/sql/like_matcher.h"

#include "util/unicode_case.h"

namespace quillmarsh::metadata::sql {

LikeMatcher::LikeMatcher(std::string_view pattern) {
  const std::u32string lowered = util::lower_code_points(pattern);
  tokens_.reserve(lowered.size());
  for (size_t i = 0; i < lowered.size(); ++i) {
    const char32_t c = lowered[i];
    if (c == U'\\') {
      // The next character literally; a backslash at the end is itself.
      tokens_.push_back(i + 1 < lowered.size() ? lowered[++i] : U'\\');
    } else if (c == U'_') {
      tokens_.push_back(kAnyOne);
    } else if (c == U'%') {
      if (tokens_.empty() || tokens_.back() != kAnyRun) tokens_.push_back(kAnyRun);
    } else {
      tokens_.push_back(c);
    }
  }
}

bool LikeMatcher::matches(std::string_view name) const {
  const std::u32string s = util::lower_code_points(name);
  const size_t np = tokens_.size();
  size_t p = 0;
  size_t n = 0;
  size_t star = np;   // token index of the last "%" seen, np when none
  size_t resume = 0;  // where the text after that "%" restarts next time
  while (n < s.size()) {
    if (p < np && tokens_[p] == kAnyRun) {
      star = p++;
      resume = n;
    } else if (p < np && (tokens_[p] == kAnyOne || tokens_[p] == s[n])) {
      ++p;
      ++n;
    } else if (star != np) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < np && tokens_[p] == kAnyRun) ++p;
  return p == np;
}

}  // namespace quillmarsh::metadata::sql

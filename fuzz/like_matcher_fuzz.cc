// The client-side LIKE matcher against the backtracking definition ("%"
// tries every remaining suffix) on small inputs: pattern and name are the
// bytes before and after the first NUL, both lower-cased the matcher's way
// before the reference walks them.
#include <string>

#include "fuzz_support.h"
#include "metadata/sql/like_matcher.h"
#include "util/unicode_case.h"

using namespace quillmarsh;

namespace {

bool reference(std::u32string_view p, std::u32string_view s) {
  if (p.empty()) return s.empty();
  if (p[0] == U'\\') {
    const char32_t lit = p.size() > 1 ? p[1] : U'\\';
    const size_t used = p.size() > 1 ? 2 : 1;
    return !s.empty() && s[0] == lit && reference(p.substr(used), s.substr(1));
  }
  if (p[0] == U'_') return !s.empty() && reference(p.substr(1), s.substr(1));
  if (p[0] == U'%') {
    if (p.size() == 1) return true;
    for (size_t k = 0; k <= s.size(); ++k) {
      if (reference(p.substr(1), s.substr(k))) return true;
    }
    return false;
  }
  return !s.empty() && s[0] == p[0] && reference(p.substr(1), s.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [pattern, name] = fuzz::split_at_nul(fuzz::as_text(data, size));
  const std::u32string p = util::lower_code_points(pattern);
  const std::u32string s = util::lower_code_points(name);
  // The reference backtracks: keep it small.
  size_t runs = 0;
  for (const char32_t c : p) runs += c == U'%' ? 1 : 0;
  if (p.size() > 24 || s.size() > 24 || runs > 6) return 0;
  const bool got = metadata::sql::LikeMatcher(pattern).matches(name);
  QMK_FUZZ_CHECK(got == reference(p, s), "pattern %.*s name %.*s: matcher says %d", static_cast<int>(pattern.size()),
                 pattern.data(), static_cast<int>(name.size()), name.data(), got ? 1 : 0);
  return 0;
}

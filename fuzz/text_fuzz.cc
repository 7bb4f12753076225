// The text helpers every layer uses on outside text. Properties: lossy UTF-8
// is valid UTF-8 and changes only invalid text; trimming and cutting return
// parts of the input (a cut never splits a character); quoting leaves no
// raw line break or quote inside the quotes.
#include "fuzz_support.h"
#include "util/text.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = util::is_valid_utf8(text);

  const std::string lossy = util::utf8_lossy(text);
  QMK_FUZZ_CHECK(util::is_valid_utf8(lossy));
  QMK_FUZZ_CHECK((lossy == text) == valid);

  const std::string_view trimmed = util::trim_unicode(text);
  QMK_FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  QMK_FUZZ_CHECK(util::trim_unicode(trimmed) == trimmed);
  QMK_FUZZ_CHECK(util::trim_ascii(util::trim_ascii(text)) == util::trim_ascii(text));

  for (const size_t max : {size_t{0}, size_t{1}, size / 2, size}) {
    const std::string_view cut = util::truncate_utf8(text, max);
    QMK_FUZZ_CHECK(cut.size() <= max && text.starts_with(cut));
    if (valid) QMK_FUZZ_CHECK(util::is_valid_utf8(cut));
  }

  const std::string quoted = util::quote(text);
  QMK_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  QMK_FUZZ_CHECK(inner.find('\n') == std::string_view::npos && inner.find('\r') == std::string_view::npos);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      ++i;  // an escape
    } else {
      QMK_FUZZ_CHECK(inner[i] != '"', "unescaped quote in %s", quoted.c_str());
    }
  }
  const std::string c = util::to_cstring_lossy(text);
  QMK_FUZZ_CHECK(c.size() == text.size() && c.find('\0') == std::string::npos);
  return 0;
}

// Full Unicode case mapping (ICU, root locale) of UTF-8 text: one character
// may map to several ("ß" upper-cases to "SS"). Invalid UTF-8 sequences read
// as U+FFFD; nothing here fails or throws.
#pragma once

#include <string>
#include <string_view>

namespace quillmarsh::util {

// The lower-cased text as code points, each character mapped on its own
// (capital sigma always gives U+03C3, never the word-final form).
std::u32string lower_code_points(std::string_view utf8);

// The upper-cased text as UTF-8.
std::string upper_utf8(std::string_view utf8);

}  // namespace quillmarsh::util

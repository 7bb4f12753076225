#include "c_abi/error.h"

#include <algorithm>

namespace quillmarsh::c_abi {

std::string to_cstring_lossy(std::string_view text) {
  std::string out(text);
  // U+0000 is the byte 0 and no other UTF-8 sequence contains that byte, so
  // replacing bytes in place is replacing characters.
  std::replace(out.begin(), out.end(), '\0', '?');
  return out;
}

}  // namespace quillmarsh::c_abi

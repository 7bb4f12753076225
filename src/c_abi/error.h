// Text that crosses the C interface.
#pragma once

#include <string>
#include <string_view>

namespace quillmarsh::c_abi {

// A copy of the text for a C caller: each NUL byte becomes "?" so that the
// whole text survives as one NUL-terminated string (use `.c_str()`). Texts
// without a NUL, the common case, are copied once and otherwise unchanged.
std::string to_cstring_lossy(std::string_view text);

}  // namespace quillmarsh::c_abi

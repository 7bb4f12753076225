// Reading C text arguments: NUL-terminated UTF-8, required or optional, with
// the messages every export uses ("{name} must not be null", "{name} is not
// valid UTF-8").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel_error/result.h"

namespace quillmarsh::c_abi {

// An owned copy; NULL or invalid UTF-8 fail with InvalidArgument.
Result<std::string> required_str(const char* text, std::string_view name);
// NULL is absent; "" is present and empty; invalid UTF-8 fails.
Result<std::optional<std::string>> optional_str(const char* text, std::string_view name);
// The same without copying: views into the caller's text.
Result<std::optional<std::string_view>> optional_view(const char* text, std::string_view name);
Result<std::string_view> required_view(const char* text, std::string_view name);

}  // namespace quillmarsh::c_abi

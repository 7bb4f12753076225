/*
 * Turns C string arguments into views or owned strings. The null and UTF-8 tests live in
 * required_view and the other readers reach it, so a bad argument gets the same error from each;
 * the owning readers copy only once it has passed.
 */
#include "c_abi/c_strings.h"

#include "util/text.h"

namespace quillmarsh::c_abi {

Result<std::string_view> required_view(const char* text, std::string_view name) {
  if (text == nullptr) return Error::invalid_argument().format("{} must not be null", name);
  // The length is found by scanning for the NUL, and the view lasts no longer than the caller's
  // buffer.
  const std::string_view view(text);
  if (!util::is_valid_utf8(view)) return Error::invalid_argument().format("{} is not valid UTF-8", name);
  return view;
}

Result<std::optional<std::string_view>> optional_view(const char* text, std::string_view name) {
  if (text == nullptr) return std::optional<std::string_view>();
  KERNEL_ASSIGN_OR_RETURN(std::string_view view, required_view(text, name));
  return std::optional<std::string_view>(view);
}

Result<std::string> required_str(const char* text, std::string_view name) {
  KERNEL_ASSIGN_OR_RETURN(std::string_view view, required_view(text, name));
  return std::string(view);
}

Result<std::optional<std::string>> optional_str(const char* text, std::string_view name) {
  KERNEL_ASSIGN_OR_RETURN(std::optional<std::string_view> view, optional_view(text, name));
  // Tests presence, not emptiness: "" goes on and becomes a present, empty string.
  if (!view) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*view));
}

}  // namespace quillmarsh::c_abi

// Strict Base64 (RFC 4648 standard alphabet): "=" padding completes the last
// group, unused bits of the last symbol are zero, no white space, no URL-safe
// alphabet. Inline result attachments arrive in this form.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kernel_error/result.h"

namespace quillmarsh::util {

// Fails (InvalidArgument) with one of:
//   "Invalid symbol {byte}, offset {n}."       a byte outside the alphabet, or
//                                              "=" before the final padding
//   "Invalid input length: {n}"                a lone symbol in the last group
//                                              (n counts the symbols)
//   "Invalid padding"                          missing or surplus "="
//   "Invalid last symbol {byte}, offset {n}."  non-zero unused bits
Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace quillmarsh::util

// Base64 of RFC 4648: the strict decoder of the standard alphabet ("="
// padding completes the last group, unused bits of the last symbol are zero,
// no white space; inline result attachments and token cache files arrive in
// this form), the encoders of the standard padded and URL-safe unpadded
// forms, and the strict decoder of the URL-safe unpadded form (JWT segments).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// RFC 4648 section 4, "=" padding.
std::string encode_base64(std::string_view bytes);
// RFC 4648 section 5, no padding (JWS segments, PKCE values).
std::string encode_base64url(std::string_view bytes);

// URL-safe alphabet, no padding: any "=" or byte outside the alphabet, a
// lone symbol in the last group or non-zero unused bits give nullopt.
std::optional<std::vector<uint8_t>> decode_base64url_strict(std::string_view text);
// Appends the standard padded form of `bytes` to `out`.
void append_base64(std::string& out, std::span<const uint8_t> bytes);

}  // namespace quillmarsh::util

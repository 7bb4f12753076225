// Base64 encoders (standard alphabet with padding, URL-safe alphabet without)
// and the strict decoder of the URL-safe unpadded form. The strict decoder of
// the padded standard form lives beside the wire types that first needed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::util {

// RFC 4648 section 4, "=" padding.
std::string encode_base64(std::string_view bytes);
// RFC 4648 section 5, no padding (JWS segments, PKCE values).
std::string encode_base64url(std::string_view bytes);

// URL-safe alphabet, no padding: any "=" or byte outside the alphabet, a
// lone symbol in the last group or non-zero unused bits give nullopt.
std::optional<std::vector<uint8_t>> decode_base64url_strict(std::string_view text);

}  // namespace quillmarsh::util

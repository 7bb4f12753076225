// Unverified reading of a JWT's issuer and the host comparison that tells
// tokens of the workspace itself from those of a foreign identity provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::auth::oauth {

// The payload's "iss" when the second dot-separated segment is strict
// unpadded base64url of one JSON object whose "iss" is a non-empty string;
// nullopt otherwise (no signature or expiry check).
std::optional<std::string> jwt_issuer(std::string_view token);

// The lower-cased host of a URL ("https://" put in front when the text has
// no "://"); nullopt when it does not parse or has no host.
std::optional<std::string> host_of(std::string_view text);

}  // namespace quillmarsh::auth::oauth

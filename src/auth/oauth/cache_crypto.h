// The token cache's file format: Base64 of salt (16) || IV (16) || AES-256-CBC
// ciphertext (PKCS#7), the key from PBKDF2-HMAC-SHA256 of the passphrase
// (65,536 iterations). Without a MAC and with a default passphrase derived
// from the user name this obfuscates more than it protects; the 0700/0600
// modes of the directory and file do the protecting.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/secure_buffer.h"

namespace quillmarsh::auth::oauth {

inline constexpr int kCacheKdfIterations = 65536;
// The program label in front of the default passphrase (36 characters).
inline constexpr std::string_view kCachePassphraseLabel = "quillmarsh-sql-kernel/token-cache/v1";
inline constexpr char kCachePassphraseSeparator = '\x1f';

// 32 bytes of PBKDF2-HMAC-SHA256 of the passphrase's bytes with the salt.
util::SecureBuffer derive_key(std::string_view passphrase, const std::array<uint8_t, 16>& salt);

// One line of standard Base64, fresh salt and IV every call.
std::string encrypt(std::string_view plaintext, std::string_view passphrase);

// The plaintext, or nullopt for anything that does not decode, decrypt or
// unpad (ASCII white space anywhere in the text is ignored).
std::optional<util::SecureBuffer> decrypt(std::string_view file_text, std::string_view passphrase);

// Label, separator, then the first of USER, USERNAME, LOGNAME that is set and
// valid UTF-8 (an empty one counts), or nothing.
std::string derived_passphrase();

}  // namespace quillmarsh::auth::oauth

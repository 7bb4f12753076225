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
#include <vector>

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

// The steps of the two above around the key derivation, which costs far more
// than the rest (the fuzz target derives each salt's key once).
struct CacheFileParts {
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 16> iv{};
  std::vector<uint8_t> ciphertext;  // whole blocks, at least one
};
// The file's text decoded and cut into its parts; nullopt when it is not
// Base64 or not salt, IV and whole blocks.
std::optional<CacheFileParts> split_cache_file(std::string_view file_text);
std::optional<util::SecureBuffer> decrypt_parts(const CacheFileParts& parts, const util::SecureBuffer& key);
std::string encrypt_with_key(std::string_view plaintext, const util::SecureBuffer& key,
                             const std::array<uint8_t, 16>& salt, const std::array<uint8_t, 16>& iv);

// Label, separator, then the first of USER, USERNAME, LOGNAME that is set and
// valid UTF-8 (an empty one counts), or nothing.
std::string derived_passphrase();

}  // namespace quillmarsh::auth::oauth

// The encrypted token cache file as the browser login reads it: Base64 of
// salt, IV and AES-256-CBC ciphertext, decrypted, then the token's JSON.
// The first byte picks what the rest is:
//   even: a cache file's text (seeds are files the library wrote with the
//         passphrase below), read as the cache reads it;
//   odd:  the plaintext of a file, encrypted by the library and read back.
// Properties: encryption round-trips the plaintext exactly; a token read is
// written again by the library and read back unchanged; whatever fails ends
// in "no token" or the reading error, whose text holds neither the
// passphrase nor a token the file held (the seeds' tokens are marked).
// The key derivation (65,536 rounds of PBKDF2) is done once per salt, or
// the run would spend all its time there; the steps after it are the
// library's own.
#include <map>
#include <string>

#include "auth/oauth/cache_crypto.h"
#include "auth/oauth/token.h"
#include "fuzz_support.h"

using namespace quillmarsh;
using namespace quillmarsh::auth::oauth;

namespace {

constexpr std::string_view kPassphrase = "fuzz-cache-passphrase-5b1d";
constexpr std::string_view kSecretMark = "SECRET";
constexpr std::array<uint8_t, 16> kSalt = {0x51, 0x2a, 0x07, 0xc3, 0x9e, 0x10, 0x44, 0xfd,
                                           0x3b, 0x68, 0xa1, 0x5c, 0x02, 0xe9, 0x77, 0x86};
constexpr std::array<uint8_t, 16> kIv = {0xd4, 0x19, 0x6e, 0x30, 0xb7, 0x8a, 0x25, 0xf1,
                                         0x4c, 0x93, 0x0d, 0x5e, 0xc8, 0x61, 0xaa, 0x3f};

const util::SecureBuffer& key_for(const std::array<uint8_t, 16>& salt) {
  static std::map<std::array<uint8_t, 16>, util::SecureBuffer> keys;
  if (auto it = keys.find(salt); it != keys.end()) return it->second;
  if (keys.size() >= 256) keys.clear();
  return keys.emplace(salt, derive_key(kPassphrase, salt)).first->second;
}

// What `load` does after reading the file, the key aside.
std::optional<util::SecureBuffer> decrypt_text(std::string_view file_text) {
  const auto parts = split_cache_file(file_text);
  if (!parts) return std::nullopt;
  return decrypt_parts(*parts, key_for(parts->salt));
}

void check_token_text(std::string_view plain) {
  const auto token = OAuthToken::from_json(plain);
  if (!token) {
    // The seeds' tokens carry a marker no message of the reader has; a
    // check for any text of the input would find the message's own words
    // once the fuzzer has learnt them from the check itself.
    const std::string& message = token.error().message;
    QMK_FUZZ_CHECK(message.find(kPassphrase) == std::string::npos);
    QMK_FUZZ_CHECK(message.find(kSecretMark) == std::string::npos, "%s", message.c_str());
    return;
  }
  // Written again as `save` writes it (fresh salt and IV there; fixed here).
  const std::string again = encrypt_with_key(token->to_json(), key_for(kSalt), kSalt, kIv);
  const auto plain_again = decrypt_text(again);
  QMK_FUZZ_CHECK(plain_again.has_value());
  const auto back = OAuthToken::from_json(plain_again->view());
  QMK_FUZZ_CHECK(back.has_value(), "%s", back.error().message.c_str());
  QMK_FUZZ_CHECK(*back == *token, "%s", token->to_json().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const auto plain = decrypt_text(rest);
    if (plain) check_token_text(plain->view());
    return 0;
  }
  const std::string file = encrypt_with_key(rest, key_for(kSalt), kSalt, kIv);
  const auto plain = decrypt_text(file);
  QMK_FUZZ_CHECK(plain.has_value() && plain->view() == rest, "encryption did not round-trip");
  check_token_text(plain->view());
  return 0;
}

/*
 * Encrypts and decrypts the text of a token cache file, which is base64 over a 16-byte salt, a
 * 16-byte IV and AES-256-CBC ciphertext. Encrypt draws the salt and IV and derives the key from
 * passphrase and salt; decrypt splits the file first, because it needs the stored salt to derive
 * the same key. Malformed text and failed decryption both come back as none.
 */
#include "auth/oauth/cache_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "util/base64.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// Gives the 32 bytes that AES-256 takes as its key. Encrypt and decrypt share it, so a change to
// the hash or the iteration count makes existing files undecryptable.
util::SecureBuffer derive_key(std::string_view passphrase, const std::array<uint8_t, 16>& salt) {
  util::SecureBuffer key(32);
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(), static_cast<int>(salt.size()),
                    kCacheKdfIterations, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

std::string encrypt(std::string_view plaintext, std::string_view passphrase) {
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 16> iv{};
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  RAND_bytes(iv.data(), static_cast<int>(iv.size()));
  return encrypt_with_key(plaintext, derive_key(passphrase, salt), salt, iv);
}

std::string encrypt_with_key(std::string_view plaintext, const util::SecureBuffer& key,
                             const std::array<uint8_t, 16>& salt, const std::array<uint8_t, 16>& iv) {
  std::string blob;
  blob.reserve(32 + plaintext.size() + 16);
  blob.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  blob.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  // Padding adds 1 to 16 bytes, so one spare block is enough. For 20 bytes of plaintext the buffer
  // is 68; the update writes 16 and the final call 16, and the blob shrinks to 64.
  blob.resize(32 + plaintext.size() + 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n1 = 0;
  int n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(blob.data() + 32);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     iv.data());
  EVP_EncryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2);
  blob.resize(32 + static_cast<size_t>(n1 + n2));
  // The context holds the expanded key; freeing it cleanses it.
  return util::encode_base64(blob);
}

std::optional<CacheFileParts> split_cache_file(std::string_view file_text) {
  std::string compact;
  compact.reserve(file_text.size());
  for (char c : file_text) {
    // Whitespace is dropped wherever it stands, so wrapped lines or a final newline do not upset
    // the strict decoder.
    if (!is_ascii_space(c)) compact += c;
  }
  auto bytes = util::decode_base64_strict(compact);
  // The least is 48 bytes: salt, IV and the one padding block an empty plaintext yields. The
  // length test comes first so that the subtraction cannot wrap. 64 bytes pass; 70 leave 38, which
  // is not a multiple of 16.
  if (!bytes || bytes->size() < 48 || (bytes->size() - 32) % 16 != 0) return std::nullopt;
  CacheFileParts parts;
  std::copy(bytes->begin(), bytes->begin() + 16, parts.salt.begin());
  std::copy(bytes->begin() + 16, bytes->begin() + 32, parts.iv.begin());
  parts.ciphertext.assign(bytes->begin() + 32, bytes->end());
  return parts;
}

std::optional<util::SecureBuffer> decrypt_parts(const CacheFileParts& parts, const util::SecureBuffer& key) {
  const size_t cipher_len = parts.ciphertext.size();
  // One block more than the ciphertext, the room OpenSSL asks for in a decrypt update.
  util::SecureBuffer plain(cipher_len + 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n1 = 0;
  int n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // OpenSSL's padding check is PKCS#7's: 1..16, all padding bytes equal.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         parts.iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n1, parts.ciphertext.data(), static_cast<int>(cipher_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    return std::nullopt;
  }
  // Cuts off padding and spare room: for 32 bytes of ciphertext over 20 of plaintext, the update
  // gives 16, the final call 4.
  plain.shrink(static_cast<size_t>(n1 + n2));
  return plain;
}

std::optional<util::SecureBuffer> decrypt(std::string_view file_text, std::string_view passphrase) {
  auto parts = split_cache_file(file_text);
  if (!parts) return std::nullopt;
  return decrypt_parts(*parts, derive_key(passphrase, parts->salt));
}

std::string derived_passphrase() {
  std::string user;
  // The first variable that is set and valid UTF-8 wins, even when empty; with none, the user part
  // stays empty. The result has to be the same in later runs, or files saved earlier no longer
  // decrypt.
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && util::is_valid_utf8(value)) {
      user = value;
      break;
    }
  }
  std::string out(kCachePassphraseLabel);
  out += kCachePassphraseSeparator;
  out += user;
  return out;
}

}  // namespace quillmarsh::auth::oauth

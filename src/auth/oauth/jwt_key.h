// The private key of JWT client authentication (RFC 7523 section 2.2): loaded
// once from a PEM file (plain, or encrypted PKCS#8 with PBES2), and the signer
// of the client assertions sent with each token request. All cryptography is
// OpenSSL's; key text read from disk is zeroed before it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel_error/result.h"

namespace quillmarsh::auth::oauth {

enum class JwtAlgorithm : uint8_t { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384 };

std::string_view jwt_algorithm_name(JwtAlgorithm a) noexcept;

// The claim set of one client assertion, written in this member order.
struct AssertionClaims {
  std::string iss;
  std::string sub;
  std::string aud;
  std::string jti;
  int64_t iat = 0;
  int64_t exp = 0;
};

class JwtSigningKey {
 public:
  // The algorithm (RS256 when absent; exact names only, ES512 refused) is
  // checked before the file is read. With a passphrase the file must be an
  // "ENCRYPTED PRIVATE KEY" using PBES2 (PBKDF2 or scrypt) with AES-CBC;
  // older schemes are refused even though OpenSSL could decrypt them.
  // Every failure is InvalidArgument with the messages of the key loader.
  static Result<std::shared_ptr<const JwtSigningKey>> load(const std::string& path,
                                                           const std::optional<std::string>& passphrase,
                                                           const std::optional<std::string>& algorithm);

  // The compact JWS of header {"typ":"JWT","alg":...,"kid":...} and the
  // claims. Failures: InvalidArgument "Error signing the JWT: ...".
  Result<std::string> sign(std::string_view kid, const AssertionClaims& claims) const;

  JwtAlgorithm algorithm() const noexcept { return algorithm_; }

  struct KeyDeleter {
    void operator()(void* key) const noexcept;
  };

  JwtSigningKey(std::unique_ptr<void, KeyDeleter> key, JwtAlgorithm algorithm)
      : key_(std::move(key)), algorithm_(algorithm) {}

 private:
  std::unique_ptr<void, KeyDeleter> key_;  // EVP_PKEY
  JwtAlgorithm algorithm_;
};

// iss = sub = client id, aud = token endpoint as given, a fresh random jti
// (32 lower-case hex digits), iat = now in whole seconds, exp = iat + 300.
Result<std::string> build_client_assertion(const JwtSigningKey& key, std::string_view client_id, std::string_view kid,
                                           std::string_view token_endpoint);

}  // namespace quillmarsh::auth::oauth

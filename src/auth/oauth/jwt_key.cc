/*
 * Turns a PEM private key file into an OpenSSL key and signs compact JWTs with it.
 * JwtSigningKey::load settles the algorithm, reads the file, decrypts it if a passphrase is given,
 * and then parses it as a key of the algorithm's family. build_client_assertion fills in the
 * claims and hands them to sign, which serializes, signs and encodes them. The OpenSSL helpers
 * share the thread's error queue: it is cleared before an operation and drained into the message
 * when one fails, so that an error text does not carry leftovers of earlier calls.
 */
#include "auth/oauth/jwt_key.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "util/base64.h"
#include "util/secure_buffer.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace {

// Indexed by the numeric value of JwtAlgorithm, in both directions: jwt_algorithm_name casts the
// enum to an index and load casts the index back. The order must therefore match the enum; "PS256"
// sits at index 3, which is JwtAlgorithm::PS256.
constexpr std::array<std::string_view, 8> kAlgorithmNames = {"RS256", "RS384", "RS512", "PS256",
                                                             "PS384", "PS512", "ES256", "ES384"};

bool is_ec(JwtAlgorithm a) { return a == JwtAlgorithm::ES256 || a == JwtAlgorithm::ES384; }

// OpenSSL's queued errors as one text (and the queue emptied).
std::string openssl_errors(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the loop
  // joins the errors in the order they were raised.
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// One PEM document as OpenSSL's decoder reads it; the body is cleansed.
struct PemDocument {
  std::string label;
  std::string header;
  // Allocated by OpenSSL in read_pem and owned by this struct; null until a document has been
  // read.
  unsigned char* data = nullptr;
  long length = 0;

  PemDocument() = default;
  // A copy would free the same buffer twice, which is why read_pem fills a caller's object instead
  // of returning one.
  PemDocument(const PemDocument&) = delete;
  PemDocument& operator=(const PemDocument&) = delete;
  ~PemDocument() {
    if (data != nullptr) {
      // The body may be an unencrypted private key, so it is overwritten before the memory goes
      // back to the allocator.
      OPENSSL_cleanse(data, static_cast<size_t>(length));
      OPENSSL_free(data);
    }
  }
};

// Reads the first PEM block of the text. On success the label and header are copied into strings
// and OpenSSL's buffers for them freed here, while the decoded body stays allocated and passes to
// doc.
Result<void> read_pem(std::string_view text, PemDocument& doc) {
  ERR_clear_error();
  // The BIO reads straight from the caller's memory without copying it, so text has to stay alive
  // until this function returns.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &doc.data, &doc.length) != 1) {
    return Error::invalid_argument().with_message(openssl_errors("no PEM document found"));
  }
  doc.label = name;
  doc.header = header;
  OPENSSL_free(name);
  OPENSSL_free(header);
  return ok();
}

// Reads the whole file into a buffer sized from fstat. Restricting it to regular files gives a
// meaningful size up front and keeps the read from blocking on a pipe or terminal.
Result<util::SecureBuffer> read_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::invalid_argument().format("{} (os error {})", std::strerror(errno), errno);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return Error::invalid_argument().with_message(err ? std::strerror(err) : "not a regular file");
  }
  util::SecureBuffer buf(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error::invalid_argument().format("{} (os error {})", std::strerror(err), err);
    }
    // The file became shorter after fstat; the loop ends here and shrink below cuts the buffer to
    // the bytes really read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.shrink(got);
  if (!util::is_valid_utf8(buf.view())) {
    return Error::invalid_argument().with_message("stream did not contain valid UTF-8");
  }
  return buf;
}

// Only PBES2 with PBKDF2 or scrypt and an AES-CBC cipher: OpenSSL would also
// decrypt the weak PKCS#5 v1.5 / PKCS#12 schemes (DES, RC2, 3DES).
Result<void> check_pbes2(const X509_SIG* sig) {
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  const int scheme = OBJ_obj2nid(oid);
  if (scheme != NID_pbes2) {
    return Error::invalid_argument().format("encryption scheme {} is not PBES2", OBJ_nid2sn(scheme));
  }
  // The parameter pointer is an ASN1_STRING just when its type is SEQUENCE, so this test has to
  // come before the cast below.
  if (ptype != V_ASN1_SEQUENCE) return Error::invalid_argument().with_message("malformed PBES2 parameters");
  PBE2PARAM* params =
      static_cast<PBE2PARAM*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(pval), ASN1_ITEM_rptr(PBE2PARAM)));
  if (params == nullptr) return Error::invalid_argument().with_message("malformed PBES2 parameters");
  const ASN1_OBJECT* kdf_oid = nullptr;
  const ASN1_OBJECT* cipher_oid = nullptr;
  X509_ALGOR_get0(&kdf_oid, nullptr, nullptr, params->keyfunc);
  X509_ALGOR_get0(&cipher_oid, nullptr, nullptr, params->encryption);
  // The two OIDs point into params, so they are turned into plain NIDs before params is freed.
  const int kdf = OBJ_obj2nid(kdf_oid);
  const int cipher = OBJ_obj2nid(cipher_oid);
  PBE2PARAM_free(params);
  if (kdf != NID_id_pbkdf2 && kdf != NID_id_scrypt) {
    return Error::invalid_argument().format("key derivation {} is not PBKDF2 or scrypt", OBJ_nid2sn(kdf));
  }
  if (cipher != NID_aes_128_cbc && cipher != NID_aes_192_cbc && cipher != NID_aes_256_cbc) {
    return Error::invalid_argument().format("cipher {} is not AES-CBC", OBJ_nid2sn(cipher));
  }
  return ok();
}

constexpr std::string_view kDecryptFailed =
    "Cannot decrypt private JWT key (wrong passphrase, or an unsupported encryption scheme \u2014 only modern PBES2 "
    "with PBKDF2/scrypt + AES is supported): ";

// The decrypted PKCS#8 key as a "PRIVATE KEY" PEM text.
Result<util::SecureBuffer> decrypt_pkcs8(std::string_view file_text, const std::string& passphrase) {
  PemDocument doc;
  if (auto r = read_pem(file_text, doc); !r) {
    return Error::invalid_argument().format("Cannot decrypt private JWT key {}", r.error().message);
  }
  constexpr std::string_view kExpected = "ENCRYPTED PRIVATE KEY";
  if (doc.label != kExpected) {
    return Error::invalid_argument().format(
        "Cannot decrypt private JWT key: a passphrase was supplied but the key PEM is labelled '{}', not '{}'; only "
        "encrypted PKCS#8 keys use a passphrase",
        doc.label, kExpected);
  }
  // d2i functions advance the pointer they are given. A separate copy keeps doc.data at the start
  // of the allocation, where the destructor needs it for cleansing and freeing.
  const unsigned char* p = doc.data;
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, doc.length);
  if (sig == nullptr) {
    return Error::invalid_argument().format("Cannot decrypt private JWT key {}",
                                            openssl_errors("invalid EncryptedPrivateKeyInfo"));
  }
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig_owner(sig, &X509_SIG_free);
  if (auto r = check_pbes2(sig); !r) {
    return Error::invalid_argument().format("{}{}", kDecryptFailed, r.error().message);
  }
  // Drops whatever parsing and the scheme check queued, so the message below describes the
  // decryption alone.
  ERR_clear_error();
  PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, passphrase.data(), static_cast<int>(passphrase.size()));
  if (info == nullptr) {
    return Error::invalid_argument().format("{}{}", kDecryptFailed, openssl_errors("decryption failed"));
  }
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info_owner(info, &PKCS8_PRIV_KEY_INFO_free);
  // The decrypted key is encoded into a secure-memory BIO, which OpenSSL wipes on release, rather
  // than an ordinary one.
  BioPtr out(BIO_new(BIO_s_secmem()));
  if (!out || PEM_write_bio_PKCS8_PRIV_KEY_INFO(out.get(), info) != 1) {
    return Error::invalid_argument().format("Cannot decrypt private JWT key {}", openssl_errors("PEM encoding failed"));
  }
  char* pem = nullptr;
  // No copy is made here: pem points into the BIO's own memory and is valid only while out lives.
  const long len = BIO_get_mem_data(out.get(), &pem);
  util::SecureBuffer text(std::string_view(pem, static_cast<size_t>(len)));
  return text;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key of the algorithm's family from "RSA PRIVATE KEY" (RSA only) or
// "PRIVATE KEY"; never OpenSSL's own PEM key reader, which would prompt on a
// terminal for an encrypted key.
Result<PkeyPtr> load_family_key(std::string_view key_text, JwtAlgorithm algorithm) {
  const bool ec = is_ec(algorithm);
  const std::string_view what = ec ? "an EC key (for an ES* algorithm)" : "an RSA key (for an RS*/PS* algorithm)";
  auto fail = [&](std::string detail) {
    return Error::invalid_argument().format(
        "Failed to parse private key: expected {}; check that the key type matches the configured algorithm: {}", what,
        detail);
  };
  PemDocument doc;
  if (auto r = read_pem(key_text, doc); !r) return fail(r.error().message);
  // Traditional PEM marks encryption in a header line such as "Proc-Type: 4,ENCRYPTED" while the
  // label stays "RSA PRIVATE KEY". The body is then ciphertext, and parsing it as DER would end in
  // a misleading error.
  if (doc.header.find("ENCRYPTED") != std::string::npos) return fail("the PEM document is encrypted");
  ERR_clear_error();
  const unsigned char* p = doc.data;
  EVP_PKEY* key = nullptr;
  if (doc.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, doc.length);
    if (info == nullptr) return fail(openssl_errors("invalid PKCS#8 PrivateKeyInfo"));
    // The new key does not depend on info, which is freed at once whether or not the conversion
    // worked.
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else if (doc.label == "RSA PRIVATE KEY" && !ec) {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, doc.length);
  } else {
    // Reached by "EC PRIVATE KEY" even for ES256, by "RSA PRIVATE KEY" with an ES* algorithm, and
    // by "ENCRYPTED PRIVATE KEY" when no passphrase was supplied.
    return fail(fmt::format("the PEM document is labelled '{}'", doc.label));
  }
  if (key == nullptr) return fail(openssl_errors("invalid key"));
  PkeyPtr owned(key, &EVP_PKEY_free);
  // The label "PRIVATE KEY" does not tell the family, so a PKCS#8 file with an EC key and RS256
  // gets this far and is refused here. The curve of an EC key is checked later, in sign.
  const int type = EVP_PKEY_get_base_id(key);
  if (ec ? type != EVP_PKEY_EC : type != EVP_PKEY_RSA) {
    return fail(fmt::format("the key is of type {}", OBJ_nid2sn(type)));
  }
  return owned;
}

// The digest follows the number in the name, whatever the family. The return after the switch
// covers a value outside the enumerators.
const EVP_MD* digest_of(JwtAlgorithm a) {
  switch (a) {
    case JwtAlgorithm::RS256:
    case JwtAlgorithm::PS256:
    case JwtAlgorithm::ES256: return EVP_sha256();
    case JwtAlgorithm::RS384:
    case JwtAlgorithm::PS384:
    case JwtAlgorithm::ES384: return EVP_sha384();
    case JwtAlgorithm::RS512:
    case JwtAlgorithm::PS512: return EVP_sha512();
  }
  return EVP_sha256();
}

}  // namespace

std::string_view jwt_algorithm_name(JwtAlgorithm a) noexcept { return kAlgorithmNames[static_cast<size_t>(a)]; }

// The key is held as void* so that the header needs no OpenSSL includes; this deleter is where the
// real type comes back.
void JwtSigningKey::KeyDeleter::operator()(void* key) const noexcept { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

Result<std::shared_ptr<const JwtSigningKey>> JwtSigningKey::load(const std::string& path,
                                                                 const std::optional<std::string>& passphrase,
                                                                 const std::optional<std::string>& algorithm) {
  JwtAlgorithm alg = JwtAlgorithm::RS256;
  if (algorithm) {
    size_t i = 0;
    while (i < kAlgorithmNames.size() && kAlgorithmNames[i] != *algorithm) ++i;
    if (i == kAlgorithmNames.size()) {
      return Error::invalid_argument().format(
          "unsupported JWT algorithm '{}'. Supported: RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384 (ES512 "
          "is not supported)",
          *algorithm);
    }
    // The loop stopped at the matching name, so i is also the enum value: "ES256" is found at 6,
    // which is JwtAlgorithm::ES256.
    alg = static_cast<JwtAlgorithm>(i);
  }
  auto file = read_key_file(path);
  if (!file) return Error::invalid_argument().format("Failed to parse private key: {}", file.error().message);
  // Declared outside the branch because key_text may view it until load_family_key has finished.
  util::SecureBuffer decrypted;
  std::string_view key_text = file->view();
  if (passphrase) {
    auto plain = decrypt_pkcs8(key_text, *passphrase);
    if (!plain) return std::move(plain).error();
    decrypted = std::move(*plain);
    key_text = decrypted.view();
  }
  auto key = load_family_key(key_text, alg);
  if (!key) return std::move(key).error();
  // release gives up the typed owner and the void owner takes over at once, so the EVP_PKEY has
  // one owner throughout and is freed once.
  return std::make_shared<const JwtSigningKey>(std::unique_ptr<void, KeyDeleter>(key->release()), alg);
}

// Builds "header.payload", signs exactly those bytes and appends the signature as a third segment.
// The key is used through a context created per call, so nothing in the object changes.
Result<std::string> JwtSigningKey::sign(std::string_view kid, const AssertionClaims& claims) const {
  auto fail = [](std::string detail) { return Error::invalid_argument().format("Error signing the JWT: {}", detail); };
  // Boost.JSON objects keep insertion order, so the assignments below fix the member order of the
  // serialized text.
  boost::json::object header;
  header["typ"] = "JWT";
  header["alg"] = jwt_algorithm_name(algorithm_);
  header["kid"] = kid;
  boost::json::object body;
  body["iss"] = claims.iss;
  body["sub"] = claims.sub;
  body["aud"] = claims.aud;
  body["jti"] = claims.jti;
  body["iat"] = claims.iat;
  body["exp"] = claims.exp;
  const std::string input = util::encode_base64url(boost::json::serialize(header)) + "." +
                            util::encode_base64url(boost::json::serialize(body));

  auto* key = static_cast<EVP_PKEY*>(key_.get());
  size_t coordinate = 0;
  if (is_ec(algorithm_)) {
    // The signer would sign with any curve; the algorithm fixes one.
    const int wanted = algorithm_ == JwtAlgorithm::ES256 ? NID_X9_62_prime256v1 : NID_secp384r1;
    char group[64] = {};
    size_t group_len = 0;
    // OpenSSL reports the curve by name, for example "prime256v1", which OBJ_sn2nid maps to the
    // NID compared here. A failed query leaves group empty and is reported as "(unknown)".
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
        OBJ_sn2nid(group) != wanted) {
      return fail(fmt::format("the EC key's curve {} does not match {}", group[0] ? group : "(unknown)",
                              jwt_algorithm_name(algorithm_)));
    }
    // Bytes per coordinate: 256 / 8 = 32 and 384 / 8 = 48. It stays 0 for RSA, and the signature
    // conversion below uses that to tell the families apart.
    coordinate = algorithm_ == JwtAlgorithm::ES256 ? 32 : 48;
  }

  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Set by EVP_DigestSignInit and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, digest_of(algorithm_), nullptr, key) != 1) {
    return fail(openssl_errors("signer set-up failed"));
  }
  const bool pss =
      algorithm_ == JwtAlgorithm::PS256 || algorithm_ == JwtAlgorithm::PS384 || algorithm_ == JwtAlgorithm::PS512;
  // PKCS#1 v1.5 padding is the default for RSA keys, so PS* has to switch to PSS. JWS also fixes
  // the salt length to the digest length, which is 32 bytes for PS256.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return fail(openssl_errors("PSS set-up failed"));
  }
  size_t sig_len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With a null buffer the call just reports the largest possible signature size, which is used to
  // allocate sig.
  if (EVP_DigestSign(ctx.get(), nullptr, &sig_len, in, input.size()) != 1) {
    return fail(openssl_errors("signing failed"));
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len, in, input.size()) != 1) {
    return fail(openssl_errors("signing failed"));
  }
  // A DER-encoded ECDSA signature varies in length and is often shorter than the maximum, so the
  // unused tail is cut off.
  sig.resize(sig_len);

  if (coordinate != 0) {
    // JWS wants r || s, each padded to the curve size, not DER.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* der = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (der == nullptr) return fail(openssl_errors("malformed ECDSA signature"));
    // 64 bytes for ES256 and 96 for ES384, with r in the first half and s in the second.
    std::string raw(2 * coordinate, '\0');
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to der, so both are written out before it is freed.
    ECDSA_SIG_get0(der, &r, &s);
    const bool fits =
        BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(coordinate)) > 0 &&
        BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data() + coordinate), static_cast<int>(coordinate)) > 0;
    ECDSA_SIG_free(der);
    if (!fits) return fail("ECDSA signature does not fit the curve size");
    sig = std::move(raw);
  }
  return input + "." + util::encode_base64url(sig);
}

Result<std::string> build_client_assertion(const JwtSigningKey& key, std::string_view client_id, std::string_view kid,
                                           std::string_view token_endpoint) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    return Error::invalid_argument().format("Error signing the JWT: {}", openssl_errors("no random bytes"));
  }
  AssertionClaims claims;
  claims.iss = std::string(client_id);
  claims.sub = std::string(client_id);
  claims.aud = std::string(token_endpoint);
  // The zero-padded format gives two digits per byte, so 0x0a becomes "0a" and 16 bytes make 32
  // digits.
  for (unsigned char b : random) claims.jti += fmt::format("{:02x}", b);
  claims.iat = now;
  // The assertion is valid for five minutes: an iat of 1000 gives an exp of 1300.
  claims.exp = now + 300;
  return key.sign(kid, claims);
}

}  // namespace quillmarsh::auth::oauth

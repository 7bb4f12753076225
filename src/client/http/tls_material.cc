/*
 * Parses PEM text with OpenSSL to tell whether a bundle or client identity is usable, and asks
 * libcurl for its default CA file and TLS library. The two PEM checks read the caller's text
 * through in-memory BIOs, own every OpenSSL object through a unique_ptr, and leave the thread's
 * error queue empty on return.
 */
#include "client/http/tls_material.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace quillmarsh::client::http::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes without copying them, so the text must outlive it. Callers
// check the size against INT32_MAX first, because a negative length would make OpenSSL look for a
// terminating NUL.
BioPtr memory_bio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Never prompt on a terminal for the passphrase of an encrypted key.
int no_password(char*, int, int, void*) { return -1; }

// The error queue is per thread; stale entries would confuse later reports.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

}  // namespace

PemStatus count_certificates(std::string_view pem, size_t* count) {
  ErrorQueueGuard guard;
  ERR_clear_error();
  *count = 0;
  // From here on each Malformed return leaves in *count the certificates parsed so far: if the
  // third of three is bad, it is 2.
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return PemStatus::Malformed;
  BioPtr bio = memory_bio(pem);
  if (!bio) return PemStatus::Malformed;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
      const unsigned long err = ERR_peek_last_error();
      // Running out of blocks is the normal end of the bundle.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return PemStatus::Malformed;
    }
    // OpenSSL allocated all three buffers; owning them at once frees them on the continue and on
    // each return below.
    std::unique_ptr<char, OpensslFree> n(name);
    std::unique_ptr<char, OpensslFree> h(header);
    std::unique_ptr<unsigned char, OpensslFree> d(data);
    const std::string_view label(name);
    if (label != "CERTIFICATE" && label != "X509 CERTIFICATE" && label != "TRUSTED CERTIFICATE") continue;
    // The d2i call advances the pointer it is given, so it gets a copy and data keeps the address
    // to free.
    const unsigned char* p = data;
    std::unique_ptr<X509, X509Free> cert(label == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len)
                                                                        : d2i_X509(nullptr, &p, len));
    if (!cert) return PemStatus::Malformed;
    ++*count;
  }
  return *count == 0 ? PemStatus::NoCertificates : PemStatus::Ok;
}

bool is_valid_client_identity(std::string_view pem) {
  ErrorQueueGuard guard;
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return false;
  // Each PEM read advances its BIO, so key and certificate get one each and may stand in either
  // order in the text.
  BioPtr key_bio = memory_bio(pem);
  BioPtr cert_bio = memory_bio(pem);
  if (!key_bio || !cert_bio) return false;
  // An encrypted key fails here, since no_password supplies no passphrase.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, &no_password, nullptr));
  if (!key) return false;
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, &no_password, nullptr));
  if (!leaf) return false;
  // Compares the key with the first certificate only; the rest of the chain and the validity dates
  // are not examined.
  return X509_check_private_key(leaf.get(), key.get()) == 1;
}

std::string system_ca_bundle() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* path = (info != nullptr && info->cainfo != nullptr) ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream in(path, std::ios::binary);
  // An unreadable file and an empty one give the same result, an empty string.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tls_backend_name() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return (info != nullptr && info->ssl_version != nullptr) ? std::string(info->ssl_version) : std::string("none");
}

}  // namespace quillmarsh::client::http::tls

// Peers of the OAuth tests (no GoogleTest here; set-up failures abort loudly): the warehouse service with its Authlib
// authorization server, keys made with the openssl CLI, a session HTTP
// client, and a runner for coroutines.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "client/http/quillmarsh_http_client.h"
#include "kernel_error/result.h"
#include "support/peers.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::testing {

// The service's OAuth control API.
class OAuthService {
 public:
  OAuthService();
  const WarehouseService& service() const { return svc_; }
  std::string url(const std::string& path) const { return svc_.url(path); }
  std::string host() const { return svc_.url(""); }

  void reset() const;
  void clients(const std::string& json) const;
  void issuers(const std::string& json) const;
  void config(const std::string& json) const;
  void faults(const std::string& json) const;
  void revoke(const std::string& refresh_token) const;
  boost::json::object log() const;
  int64_t count(const std::string& name) const;
  // The recorded requests whose path is `path`.
  boost::json::array requests(const std::string& path) const;

 private:
  void post(const std::string& path, const std::string& body) const;
  WarehouseService svc_;
};

// Keys made with the openssl CLI, once per test program.
struct TestKeys {
  TestKeys();
  TempDir dir;
  std::filesystem::path rsa;          // PKCS#8 "PRIVATE KEY"
  std::filesystem::path rsa_pkcs1;    // "RSA PRIVATE KEY"
  std::filesystem::path p256;         // PKCS#8
  std::filesystem::path p256_sec1;    // "EC PRIVATE KEY"
  std::filesystem::path p384;         // PKCS#8
  std::filesystem::path rsa_pbes2;    // encrypted, PBES2 PBKDF2 + AES-256-CBC, passphrase "pass phrase"
  std::filesystem::path p256_scrypt;  // encrypted, PBES2 scrypt + AES-256-CBC, passphrase "pass phrase"
  std::filesystem::path rsa_pbes1;    // encrypted, PBES1 SHA1 + 3DES, passphrase "pass phrase"
  std::string public_pem(const std::filesystem::path& key) const;
};
const TestKeys& keys();

std::string read_text(const std::filesystem::path& p);
// JSON string literal of a text.
std::string js(const std::string& text);

// A client with quick retries for the Auth category.
std::shared_ptr<client::http::QuillmarshHttpClient> make_client(uint32_t auth_retries = 2);

template <typename T>
Result<T> run(util::runtime::Runtime& rt, boost::asio::awaitable<Result<T>> op) {
  return util::runtime::block_on_in_runtime(rt, std::move(op));
}

}  // namespace quillmarsh::testing

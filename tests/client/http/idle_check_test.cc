#include "client/http/idle_check.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "client/http/stack_client.h"

namespace quillmarsh::client::http::detail {
namespace {

// The idle check reads libcurl's TLS objects as OpenSSL's only when the TLS
// library libcurl uses is the very one this library links: another TLS
// library reports the same backend to libcurl's callers. The strings are
// libcurl's: a multi-backend build names every backend it has in a fixed
// order and puts those not in use in parentheses.
TEST(IdleCheckTest, LibcurlsTlsIsReadOnlyWhenItIsThisLibrarysOpenSsl) {
  struct Case {
    const char* curl;
    const char* openssl;
    bool same;
  };
  const Case cases[] = {
      {"OpenSSL/3.0.19", "3.0.19", true},
      {"(GnuTLS/3.7.9) OpenSSL/3.0.19", "3.0.19", true},
      {"OpenSSL/3.0.19 (BearSSL)", "3.0.19", true},
      {"(wolfSSL/5.5.4) (GnuTLS/3.7.9) OpenSSL/3.0.19 (BearSSL)", "3.0.19", true},
      {"GnuTLS/3.7.9 (OpenSSL/3.0.19)", "3.0.19", false},
      {"(OpenSSL/3.0.19) BearSSL", "3.0.19", false},
      {"(GnuTLS/3.7.9) (OpenSSL/3.0.19)", "3.0.19", false},  // none in use
      {"(GnuTLS/3.7.9) OpenSSL/3.0.18", "3.0.19", false},
      {"OpenSSL/3.0.18", "3.0.19", false},
      {"OpenSSL/3.0.1", "3.0.19", false},
      {"OpenSSL/3.0.19", "3.0.1", false},
      {"OpenSSL/3.2.1", "3.0.19", false},
      {"OpenSSL/1.1.1w", "3.0.19", false},
      {"LibreSSL/3.8.2", "3.0.19", false},
      {"BoringSSL", "3.0.19", false},
      {"quictls/3.1.4", "3.0.19", false},
      {"quictls/3.0.13", "3.0.13", false},
      // Nothing to compare.
      {"OpenSSL/", "", false},
      {"", "3.0.19", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_tls_library(c.curl, c.openssl), c.same) << c.curl << " against " << c.openssl;
  }
  // This machine's libcurl links the OpenSSL this library does.
  ensure_curl_initialised();
  EXPECT_TRUE(reads_proxy_tls()) << curl_version_info(CURLVERSION_NOW)->ssl_version << " against "
                                 << OpenSSL_version(OPENSSL_VERSION_STRING);
}

}  // namespace
}  // namespace quillmarsh::client::http::detail

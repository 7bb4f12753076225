#include "client/http/idle_check.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "client/http/stack_client.h"

namespace quillmarsh::client::http::detail {
namespace {

// The idle check reads libcurl's TLS objects as OpenSSL's only when
// libcurl's TLS library is the very one this library links: another TLS
// library reports the same backend to libcurl's callers.
TEST(IdleCheckTest, LibcurlsTlsIsReadOnlyWhenItIsThisLibrarysOpenSsl) {
  struct Case {
    const char* curl;
    const char* openssl;
    bool same;
  };
  const Case cases[] = {
      {"OpenSSL/3.0.19", "3.0.19", true},
      {"OpenSSL/3.0.19 (GnuTLS/3.7.9)", "3.0.19", true},  // the one in use comes first
      {"(OpenSSL/3.0.19) GnuTLS/3.7.9", "3.0.19", false},
      {"OpenSSL/3.0.18", "3.0.19", false},
      {"OpenSSL/3.0.1", "3.0.19", false},
      {"OpenSSL/3.0.19", "3.0.1", false},
      {"OpenSSL/1.1.1w", "3.0.19", false},
      {"LibreSSL/3.8.2", "3.0.19", false},
      {"BoringSSL", "3.0.19", false},
      {"quictls/3.0.19", "3.0.19", false},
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

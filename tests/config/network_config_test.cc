#include <gtest/gtest.h>

#include "config/proxy_config.h"
#include "config/tls_config.h"

namespace quillmarsh::config {
namespace {

TEST(NetworkConfigTest, DiagnosticFormsHideSecrets) {
  ProxyConfig proxy{"http://u:urlpw@proxy.test:3128", "bob", "fieldpw", "a.test,b.test"};
  EXPECT_EQ(proxy.debug_string(),
            R"(ProxyConfig { url: Some("http://u:[REDACTED]@proxy.test:3128"), username: Some("bob"), )"
            R"(password: Some("[REDACTED]"), bypass_hosts: Some("a.test,b.test") })");
  EXPECT_EQ(ProxyConfig{}.debug_string(),
            "ProxyConfig { url: None, username: None, password: None, bypass_hosts: None }");

  TlsConfig tls;
  tls.custom_ca_cert = std::vector<uint8_t>(1234, 'c');
  tls.client_key_pem = std::vector<uint8_t>{'K', 'E', 'Y'};
  tls.skip_hostname_verification = true;
  EXPECT_EQ(tls.debug_string(),
            "TlsConfig { custom_ca_cert: Some(<1234 bytes>), client_cert_pem: None, client_key_pem: "
            "Some(<redacted>), allow_self_signed: false, skip_hostname_verification: true }");
}

}  // namespace
}  // namespace quillmarsh::config

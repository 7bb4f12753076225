#include <gtest/gtest.h>

#include "config/proxy_config.h"
#include "config/tls_config.h"

namespace quillmarsh::config {
namespace {

TEST(RedactUrlPasswordTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "http://proxy.test:3128"},
      {"http://user@proxy.test:3128", "http://user@proxy.test:3128"},
      {"http://user:pw@proxy.test:3128", "http://user:[REDACTED]@proxy.test:3128"},
      {"https://user:p:w@proxy.test/x?y=1", "https://user:[REDACTED]@proxy.test/x?y=1"},
      // An unescaped "@" in the password does not leave part of it visible.
      {"http://user:p@ss@proxy.test", "http://user:[REDACTED]@proxy.test"},
      {"http://user:@proxy.test", "http://user:[REDACTED]@proxy.test"},
      // "@" after the authority is no user information.
      {"http://proxy.test/a:b@c", "http://proxy.test/a:b@c"},
      {"user:pw@proxy.test", "user:[REDACTED]@proxy.test"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_password(c.in), c.out) << c.in;
}

TEST(NetworkConfigTest, DiagnosticFormsHideSecrets) {
  ProxyConfig proxy{"http://u:urlpw@proxy.test:3128", "bob", "fieldpw", "a.test,b.test"};
  EXPECT_EQ(proxy.debug_string(),
            R"(ProxyConfig { url: Some("http://u:[REDACTED]@proxy.test:3128"), username: Some("bob"), )"
            R"(password: Some("[REDACTED]"), bypass_hosts: Some("a.test,b.test") })");
  EXPECT_EQ(ProxyConfig{}.debug_string(), "ProxyConfig { url: None, username: None, password: None, bypass_hosts: None }");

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

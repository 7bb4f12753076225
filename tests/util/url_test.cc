#include "util/url.h"

#include <gtest/gtest.h>

namespace quillmarsh::util {
namespace {

// The masked form hides what libcurl's own parser takes as the password.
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
      {"HTTP://user:pw@proxy.test", "HTTP://user:[REDACTED]@proxy.test"},
      // An unescaped "@" in the password does not leave part of it visible.
      {"http://user:p@ss@proxy.test", "http://user:[REDACTED]@proxy.test"},
      {"http://user:@proxy.test", "http://user:[REDACTED]@proxy.test"},
      {"http://:pw@proxy.test", "http://:[REDACTED]@proxy.test"},
      // "@" after the authority is no user information.
      {"http://proxy.test/a:b@c", "http://proxy.test/a:b@c"},
      {"http://a:b@h?x=c:d@e", "http://a:[REDACTED]@h?x=c:d@e"},
      // No scheme: libcurl takes it as http.
      {"user:pw@proxy.test", "user:[REDACTED]@proxy.test"},
      // Forms libcurl reads that a search for "://" misses.
      {"http:///u:pw@h", "http:///u:[REDACTED]@h"},
      {"http:/u:pw@h", "http:/u:[REDACTED]@h"},
      {"http:u:pw@h", "http:[REDACTED]@h"},  // user "http", password "u:pw"
      // Refused by libcurl (the authority ends at "/", "#" or the bad port):
      // everything up to the last "@" goes.
      {"http://alice:pa/ss-PW@proxy.corp:3128", "http://alice:[REDACTED]@proxy.corp:3128"},
      {"http://alice:pa#ss-PW@proxy.corp:3128", "http://alice:[REDACTED]@proxy.corp:3128"},
      {"http://alice:s3cr3t-PW@127.0.0.1:99999", "http://alice:[REDACTED]@127.0.0.1:99999"},
      {"socks5://alice:s3cr3t-PW@proxy.corp:1080", "socks5://alice:[REDACTED]@proxy.corp:1080"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_password(c.in), c.out) << c.in;
}

TEST(ProxyUrlTest, LibcurlsReading) {
  const auto plain = parse_proxy_url("HTTP://alice:pw@proxy.test:3128");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->scheme, "http");
  EXPECT_TRUE(plain->has_user);
  EXPECT_EQ(plain->password, "pw");
  EXPECT_FALSE(plain->host_empty);
  EXPECT_EQ(parse_proxy_url("proxy.test:3128")->scheme, "http");
  EXPECT_FALSE(parse_proxy_url("proxy.test:3128")->password.has_value());
  for (const char* refused : {"http://h:99999", "http://a b@h", " http://h", "http:////h", "http://alice:pa/ss@h"}) {
    EXPECT_FALSE(parse_proxy_url(refused).has_value()) << refused;
  }
  EXPECT_FALSE(parse_proxy_url(std::string_view("http://h\0:1", 11)).has_value());

  EXPECT_EQ(without_user_info("http://u:pw@h:1"), "http://h:1");
  EXPECT_EQ(without_user_info("http://u@h:1"), "http://h:1");
  EXPECT_EQ(without_user_info("http://h:1"), "http://h:1");
  EXPECT_EQ(without_user_info("http:/u:pw@h"), "http:/h");
  EXPECT_EQ(without_user_info("http://h:99999"), std::nullopt);
}

TEST(RedactUrlPasswordsInTextTest, KnownUrlsAndEveryOtherUrl) {
  // libcurl's own error texts, as it quotes proxies.
  EXPECT_EQ(redact_url_passwords_in_text("Unsupported proxy syntax in 'http://alice:s3cr3t@127.0.0.1:99999'"),
            "Unsupported proxy syntax in 'http://alice:[REDACTED]@127.0.0.1:99999'");
  EXPECT_EQ(redact_url_passwords_in_text("a http://u:p@h b https://x:y@z c"),
            "a http://u:[REDACTED]@h b https://x:[REDACTED]@z c");
  // A quote inside the password does not end the URL early.
  EXPECT_EQ(redact_url_passwords_in_text("in 'http://a:b'c@h'"), "in 'http://a:[REDACTED]@h'");
  // Forms without "://" are found when they are known.
  EXPECT_EQ(redact_url_passwords_in_text("Unsupported proxy syntax in 'u:pw@h:99999'", {"u:pw@h:99999"}),
            "Unsupported proxy syntax in 'u:[REDACTED]@h:99999'");
  EXPECT_EQ(redact_url_passwords_in_text("no URL here"), "no URL here");
  EXPECT_EQ(redact_url_passwords_in_text("http://"), "http://");
}

}  // namespace
}  // namespace quillmarsh::util

#include "client/http/url_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

namespace quillmarsh::client::http {
namespace {

// The verdict of a full parse, as every request URL was checked before.
bool valid_by_parser(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
         !parsed->encoded_host().empty();
}

// Once its origin is known, a URL is only scanned: the verdict and the
// message must be what a full parse gives, for every URL.
void expect_same_verdict(const UrlCheck& check, const std::string& url) {
  auto full = UrlCheck().check(url);
  auto known = check.check(url);
  EXPECT_EQ(full.has_value(), valid_by_parser(url)) << url;
  ASSERT_EQ(known.has_value(), full.has_value()) << url;
  if (!full) {
    EXPECT_EQ(known.error().message, full.error().message) << url;
  }
}

TEST(UrlCheckTest, KnownOriginsGiveTheParsersVerdict) {
  const std::string origin = "https://warehouse.example:8443";
  const std::vector<std::string> rests = {
      "",
      "/",
      "/api/2.0/sql/statements/01ef-abc",
      "/a/b?x=1&y=%2F#frag",
      "/p?q?r/s",
      "?only-query",
      "#only-fragment",
      "/a:b@c!$&'()*+,;=-._~",
      "/bad space",
      "/bad%2",
      "/bad%zz",
      "/bad%",
      "/two#frag#ments",
      "/ctl\x01",
      "/tab\t",
      "/quote\"",
      "/angle<>",
      "/brace{}",
      "/pipe|",
      "/caret^",
      "/backtick`",
      "/back\\slash",
      "/utf8\xc3\xa9",
      "/sq[brackets]",
      "/q?[x]",
  };
  UrlCheck check;
  ASSERT_TRUE(check.check(origin + "/").has_value());
  EXPECT_EQ(check.known_origins(), 1u);
  for (const auto& rest : rests) expect_same_verdict(check, origin + rest);

  // Random bytes after a known origin, shrunk toward the characters that
  // matter.
  std::mt19937 rng(21);
  const std::string alphabet = "abcXYZ019-._~!$&'()*+,;=:@/?#%[]{}|\\^`\"<> \t\x7f\x80";
  for (int i = 0; i < 20000; ++i) {
    std::string rest;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) rest += alphabet[rng() % alphabet.size()];
    expect_same_verdict(check, origin + (rng() % 2 ? "/" : "") + rest);
  }
}

TEST(UrlCheckTest, OriginsAreRememberedOnlyWhenValid) {
  UrlCheck check;
  struct Case {
    std::string url;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/echo", ""},
      {"HTTPS://Host.Example/x", ""},
      {"ftp://127.0.0.1/x", "builder error: URL scheme is not http or https"},
      {"http:///no-host", "builder error: URL has no host"},
      {"/relative", "builder error: invalid URL"},
      {"http://bad host/", "builder error: invalid URL"},
  };
  for (const auto& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {
      const auto r = check.check(c.url);
      EXPECT_EQ(r.has_value(), c.message.empty()) << c.url;
      if (!r) {
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
      }
    }
  }
  EXPECT_EQ(check.known_origins(), 2u);
  // Beyond its room the check parses every URL of a new origin in full.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(check.check("http://h" + std::to_string(i) + "/").has_value());
  EXPECT_EQ(check.known_origins(), 8u);
  EXPECT_TRUE(check.check("http://h19/x").has_value());
  EXPECT_FALSE(check.check("http://h19/x y").has_value());
}

}  // namespace
}  // namespace quillmarsh::client::http

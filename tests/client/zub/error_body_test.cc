// What an error message may carry of a response body.
#include <gtest/gtest.h>

#include <string>

#include "client/zub/error_body.h"

namespace quillmarsh::client::zub {
namespace {

TEST(ErrorBody, PresignedCredentialsNeverReachTheText) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // A link loses everything from its ? or #, but the text after the link stays. The value of
  // http_headers is replaced whole, even if a string in it holds a brace or the body breaks off
  // before the closing one.
  const Case cases[] = {
      {R"({"external_link":"https://blob.test/c/0?sig=SECRET&exp=1"})", R"({"external_link":"https://blob.test/c/0"})"},
      {R"({"external_link":"https:\/\/blob.test\/c\/0?sig=SECRET"})",
       R"({"external_link":"https:\/\/blob.test\/c\/0"})"},
      {"not json: HTTP://x.test/a#frag?sig=SECRET and more", "not json: HTTP://x.test/a and more"},
      {R"({"http_headers":{"x-token":"SECRET","b":"{"},"n":1})", R"({"http_headers":"[REDACTED]","n":1})"},
      {R"({"http_headers" : {"x":"SECRET"} ,"y":2})", R"({"http_headers" : "[REDACTED]" ,"y":2})"},
      {R"({"http_headers":{"x":"SECRET")", R"({"http_headers":"[REDACTED]")"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) {
    const std::string out = body_for_error(c.body);
    EXPECT_EQ(out, c.expected) << c.body;
    // Checks the table as well: an expected text that kept a secret by mistake would pass the
    // comparison above but fail here.
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << c.body;
  }
}

TEST(ErrorBody, LongBodiesAreCapped) {
  const std::string body(100000, 'x');
  const std::string out = body_for_error(body);
  // The 64 bytes leave room for the suffix, which takes 18 here.
  EXPECT_LT(out.size(), kErrorBodyLimit + 64);
  EXPECT_TRUE(out.ends_with("... (100000 bytes)")) << out.substr(out.size() - 40);
  // The cut never splits a character.
  const std::string accents = std::string(kErrorBodyLimit - 1, 'a') + "\xC3\xA9\xC3\xA9";
  // Each accented letter takes two bytes, so the limit falls in the middle of the first. The cut
  // steps back and keeps only the a's.
  const std::string cut = body_for_error(accents);
  EXPECT_TRUE(cut.starts_with(std::string(kErrorBodyLimit - 1, 'a') + "... ("));
}

}  // namespace
}  // namespace quillmarsh::client::zub

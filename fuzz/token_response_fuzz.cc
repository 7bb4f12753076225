// Token-endpoint replies as the OAuth grants read them: the strict token
// response, the error response and the description of a failed reply. The
// first byte picks the status and Content-Type, the rest is the body.
// Properties: a token the service hands out is never empty, and is written
// in the token cache's form and read back unchanged; scopes split into
// non-empty words; the description of a status-200 reply that is not a
// usable token never quotes the body (it may hold a token); that of an error
// reply names the error the body gives.
#include <string>

#include "auth/oauth/oauth_client.h"
#include "auth/oauth/token.h"
#include "fuzz_support.h"

using namespace quillmarsh;
using namespace quillmarsh::auth::oauth;

namespace {

const UtcTime kNow = UtcTime(std::chrono::seconds(1'700'000'000));

void check_token_round_trip(const TokenResponse& reply) {
  QMK_FUZZ_CHECK(!reply.access_token.empty());
  const std::vector<std::string> scopes = reply.scope ? split_scopes(*reply.scope) : std::vector<std::string>{};
  for (const auto& s : scopes) QMK_FUZZ_CHECK(!s.empty() && s.find(' ') == std::string::npos);
  const OAuthToken token = OAuthToken::make(reply.access_token, reply.token_type, reply.expires_in.value_or(3600),
                                            reply.refresh_token, scopes, kNow);
  const std::string json = token.to_json();
  const auto back = OAuthToken::from_json(json);
  QMK_FUZZ_CHECK(back.has_value(), "%s: %s", json.c_str(), back.error().message.c_str());
  QMK_FUZZ_CHECK(*back == token, "%s", json.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr uint16_t kStatuses[] = {200, 200, 400, 401, 403, 500, 302, 204};
  const std::optional<std::string_view> kTypes[] = {std::nullopt, "application/json", "application/json; charset=utf-8",
                                                    "text/html"};
  const uint16_t status = kStatuses[data[0] & 7];
  const auto content_type = kTypes[(data[0] >> 3) & 3];
  const std::string_view body = fuzz::as_text(data + 1, size - 1);

  const auto token = parse_token_response(body);
  if (token) check_token_round_trip(*token);

  const std::string text = describe_failed_reply(status, content_type, body);
  if (status == 200) {
    const bool fixed = text == "Failed to parse server response" ||
                       text == "Other error: server returned empty response body" ||
                       text == "Other error: unexpected response Content-Type: text/html, should be `application/json`";
    QMK_FUZZ_CHECK(fixed, "%s", text.c_str());
    return 0;
  }
  const auto error = parse_error_response(body);
  if (error) {
    QMK_FUZZ_CHECK(text.starts_with("Server returned error response: " + error->error), "%s", text.c_str());
  } else {
    QMK_FUZZ_CHECK(
        text == "Failed to parse server response" || text == "Other error: server returned empty error response", "%s",
        text.c_str());
  }
  return 0;
}

// OIDC discovery documents (RFC 8414 metadata) and the endpoint check the
// providers apply to what they discover. Properties: a failed reading keeps
// its prefix; an endpoint the check lets through is, for libcurl (which
// sends the requests, reading the URL as its transfers do), either no URL
// (the request then fails) or an http or https URL with a host. libcurl is
// stricter on host names than the RFC 3986 grammar ("a)b" is a valid
// reg-name), which is safe.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "auth/oauth/oauth_client.h"
#include "auth/oauth/oidc.h"
#include "fuzz_support.h"

using namespace quillmarsh;
using namespace quillmarsh::auth::oauth;

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string curl_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

void check_endpoint(const std::string& url) {
  if (!check_endpoint_url(url)) return;
  // Lengths and NUL bytes: libcurl takes a C string.
  QMK_FUZZ_CHECK(url.find('\0') == std::string::npos, "a NUL byte passed the check");
  CurlUrl u(curl_url(), &curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return;
  }
  const std::string scheme = curl_part(u.get(), CURLUPART_SCHEME);
  QMK_FUZZ_CHECK(scheme == "http" || scheme == "https", "accepted %s, libcurl's scheme %s", url.c_str(),
                 scheme.c_str());
  QMK_FUZZ_CHECK(!curl_part(u.get(), CURLUPART_HOST).empty(), "accepted %s, libcurl sees no host", url.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto endpoints = OidcEndpoints::parse(fuzz::as_text(data, size));
  if (!endpoints) {
    QMK_FUZZ_CHECK(endpoints.error().code == ErrorCode::Internal);
    QMK_FUZZ_CHECK(endpoints.error().message.starts_with("Failed to parse OIDC discovery response as JSON: "));
    return 0;
  }
  check_endpoint(endpoints->authorization_endpoint);
  check_endpoint(endpoints->token_endpoint);
  return 0;
}

// Proxy URL masking. Properties: when libcurl reads a password in a URL,
// neither the masked URL nor a text quoting the URL gives libcurl that
// password again; the URL without its user information has none left.
#include <string>

#include "fuzz_support.h"
#include "util/url.h"

using namespace quillmarsh;

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// The password libcurl would use of `url`, when it has one worth hiding.
std::optional<std::string> secret_of(std::string_view url) {
  const auto parsed = util::parse_proxy_url(url);
  if (!parsed || !parsed->password || parsed->password->empty() || *parsed->password == kRedacted) {
    return std::nullopt;
  }
  return parsed->password;
}

bool gives_password(std::string_view url, const std::string& password) {
  const auto parsed = util::parse_proxy_url(url);
  return parsed && parsed->password == password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url = fuzz::as_text(data, size);
  const std::string masked = util::redact_url_password(url);
  // As libcurl quotes a proxy in its error text.
  constexpr std::string_view kBefore = "Unsupported proxy syntax in '";
  const std::string quoted =
      util::redact_url_passwords_in_text(std::string(kBefore) + std::string(url) + "'", {std::string(url)});
  const auto stripped = util::without_user_info(url);
  const std::optional<std::string> secret = secret_of(url);
  if (!secret) return 0;

  QMK_FUZZ_CHECK(!gives_password(masked, *secret), "masked %s still gives the password", masked.c_str());
  QMK_FUZZ_CHECK(quoted.starts_with(kBefore) && quoted.ends_with("'"));
  const std::string_view inside = std::string_view(quoted).substr(kBefore.size(), quoted.size() - kBefore.size() - 1);
  QMK_FUZZ_CHECK(!gives_password(inside, *secret), "quoted %s still gives the password", quoted.c_str());
  QMK_FUZZ_CHECK(stripped.has_value());
  const auto rest = util::parse_proxy_url(*stripped);
  QMK_FUZZ_CHECK(rest && !rest->password, "%s keeps a password", stripped->c_str());
  return 0;
}

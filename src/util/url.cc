#include "util/url.h"

#include <curl/curl.h>

#include <memory>

namespace quillmarsh::util {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

struct UrlCleanup {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// The flags libcurl itself parses a proxy URL with.
constexpr unsigned int kProxyFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;

UrlHandle parse(std::string_view url) {
  // libcurl takes a C string: a NUL inside would cut the URL short, where
  // libcurl's proxy option would cut it too; such a text is refused here.
  if (url.find('\0') != std::string_view::npos) return nullptr;
  UrlHandle h(curl_url());
  if (!h) return nullptr;
  const std::string text(url);
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kProxyFlags) != CURLUE_OK) return nullptr;
  return h;
}

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  CurlText t;
  if (curl_url_get(h, which, &t.p, 0) != CURLUE_OK || t.p == nullptr) return std::nullopt;
  return std::string(t.p);
}

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the part after the scheme starts: past "scheme:" when a "/" follows
// (how libcurl tells a scheme from a user name) and past the slashes.
size_t after_scheme(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && is_scheme_char(url[i], i == 0)) ++i;
  size_t start = 0;
  if (i > 0 && i + 1 < url.size() && url[i] == ':' && url[i + 1] == '/') start = i + 1;
  while (start < url.size() && url[start] == '/') ++start;
  return start;
}

// For URLs libcurl refuses: everything between the first ":" after the
// scheme and the last "@" may be a password.
std::string redact_widely(std::string_view url) {
  const size_t start = after_scheme(url);
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kRedacted;
  out += url.substr(at);
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Where libcurl's user information ("user:password@", "user@" or
// ":password@") sits in the text. libcurl keeps it as written, so it appears
// there; its first occurrence is the one libcurl read.
struct UserInfo {
  size_t at = 0;
  std::string user;
  std::optional<std::string> password;
  size_t size() const { return user.size() + (password ? password->size() + 1 : 0) + 1; }
};

std::optional<UserInfo> find_user_info(std::string_view url, CURLU* h) {
  UserInfo info;
  const std::optional<std::string> user = part(h, CURLUPART_USER);
  info.password = part(h, CURLUPART_PASSWORD);
  if (!user && !info.password) return std::nullopt;
  info.user = user.value_or("");
  const std::string written = info.password ? info.user + ":" + *info.password + "@" : info.user + "@";
  info.at = url.find(written);
  if (info.at == std::string_view::npos) return std::nullopt;
  return info;
}

}  // namespace

std::optional<ProxyUrl> parse_proxy_url(std::string_view url) {
  UrlHandle h = parse(url);
  if (!h) return std::nullopt;
  ProxyUrl out;
  out.scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
  out.host_empty = part(h.get(), CURLUPART_HOST).value_or("").empty();
  out.has_user = part(h.get(), CURLUPART_USER).has_value();
  out.password = part(h.get(), CURLUPART_PASSWORD);
  return out;
}

std::optional<std::string> without_user_info(std::string_view url) {
  UrlHandle h = parse(url);
  if (!h) return std::nullopt;
  if (!part(h.get(), CURLUPART_USER) && !part(h.get(), CURLUPART_PASSWORD)) return std::string(url);
  const std::optional<UserInfo> info = find_user_info(url, h.get());
  if (!info) return std::nullopt;
  std::string out(url);
  out.erase(info->at, info->size());
  return out;
}

std::string redact_url_password(std::string_view url) {
  UrlHandle h = parse(url);
  if (!h) return redact_widely(url);
  if (!part(h.get(), CURLUPART_PASSWORD)) return std::string(url);
  const std::optional<UserInfo> info = find_user_info(url, h.get());
  if (!info) return redact_widely(url);
  std::string out(url.substr(0, info->at + info->user.size() + 1));
  out += kRedacted;
  out += url.substr(info->at + info->size() - 1);
  return out;
}

std::string redact_url_passwords_in_text(std::string_view text, const std::vector<std::string>& known) {
  std::string out(text);
  for (const std::string& url : known) {
    const std::string masked = redact_url_password(url);
    if (masked != url) replace_all(out, url, masked);
  }
  // Every other token with a "://": from its scheme to the next blank, a
  // closing quote that matches an opening one left out.
  std::string result;
  size_t pos = 0;
  for (;;) {
    const size_t sep = out.find("://", pos);
    if (sep == std::string::npos) break;
    size_t begin = sep;
    while (begin > pos && is_scheme_char(out[begin - 1], false)) --begin;
    size_t end = sep + 3;
    while (end < out.size() && !is_space(out[end])) ++end;
    size_t token_end = end;
    const char open = begin > 0 ? out[begin - 1] : '\0';
    if ((open == '\'' || open == '"') && token_end > sep + 3 && out[token_end - 1] == open) --token_end;
    result.append(out, pos, begin - pos);
    result += redact_url_password(std::string_view(out).substr(begin, token_end - begin));
    pos = token_end;
  }
  result.append(out, pos, std::string::npos);
  return result;
}

}  // namespace quillmarsh::util

#include "client/http/url_check.h"

#include <boost/url/parse.hpp>

namespace quillmarsh::client::http {
namespace {

// The origin: everything before the path, query or fragment of a URL with
// an authority ("scheme://authority"); empty for any other form.
std::string_view origin_of(std::string_view url) {
  const size_t slashes = url.find("://");
  if (slashes == std::string_view::npos) return {};
  const size_t end = url.find_first_of("/?#", slashes + 3);
  return url.substr(0, end);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 pchar less the percent-encoding: unreserved, sub-delims, ":", "@".
bool is_pchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@";
  return kMarks.find(c) != std::string_view::npos;
}

// path-abempty [ "?" query ] [ "#" fragment ], as it follows an authority:
// pchars and "/" throughout, "?" anywhere after the path, one "#".
bool valid_after_origin(std::string_view rest) {
  bool in_fragment = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (is_pchar(c) || c == '/' || c == '?') continue;
    if (c == '%') {
      if (i + 2 >= rest.size() || !is_hex(rest[i + 1]) || !is_hex(rest[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      continue;
    }
    return false;
  }
  return true;
}

Result<void> check_parsed(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return Error::invalid_argument().format("builder error: invalid URL: {}", parsed.error().message());
  }
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return Error::invalid_argument().with_message("builder error: URL scheme is not http or https");
  }
  if (parsed->encoded_host().empty()) {
    return Error::invalid_argument().with_message("builder error: URL has no host");
  }
  return ok();
}

}  // namespace

Result<void> UrlCheck::check(std::string_view url) const {
  const std::string_view origin = origin_of(url);
  if (!origin.empty() && known(origin) && valid_after_origin(url.substr(origin.size()))) return ok();
  // A new origin, or a fault to be named as the parser names it.
  KERNEL_TRY(check_parsed(url));
  if (!origin.empty()) remember(origin);
  return ok();
}

bool UrlCheck::known(std::string_view origin) const noexcept {
  const size_t n = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (*origins_[i].load(std::memory_order_acquire) == origin) return true;
  }
  return false;
}

void UrlCheck::remember(std::string_view origin) const {
  std::lock_guard lock(mu_);
  const size_t n = count_.load(std::memory_order_relaxed);
  if (n == kMaxOrigins || known(origin)) return;
  owned_.push_back(std::make_unique<const std::string>(origin));
  origins_[n].store(owned_.back().get(), std::memory_order_release);
  count_.store(n + 1, std::memory_order_release);
}

}  // namespace quillmarsh::client::http

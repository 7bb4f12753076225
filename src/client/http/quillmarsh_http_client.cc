/*
 * Builds an HTTP client from a config and a set of retry settings, and lets one auth provider be
 * attached to it later. Creation settles the User-Agent first, then checks the remaining custom
 * headers, and only then builds the transport, so a bad header is reported before any stack
 * exists. The provider is published through an atomic state, and the auth methods and the debug
 * text all fetch it through the same accessor. Until it is published, the auth methods return an
 * invalid-argument error.
 */
#include "client/http/quillmarsh_http_client.h"

#include "client/http/client_settings.h"
#include "client/http/header_rules.h"
#include "client/http/tls_material.h"
#include "util/logging/klog.h"
#include "util/text.h"

namespace quillmarsh::client::http {

namespace {

constexpr size_t kMaxUserAgentBytes = 1024;

}  // namespace

QuillmarshHttpClient::QuillmarshHttpClient(HttpStackClient client, HttpClientConfig config, RetryConfigs retry_configs)
    : client_(std::move(client)), config_(std::move(config)), retry_configs_(std::move(retry_configs)) {}

Result<std::shared_ptr<QuillmarshHttpClient>> QuillmarshHttpClient::create(HttpClientConfig config,
                                                                           RetryConfigs retry_configs) {
  // 1. The caller's User-Agent (the last one wins) replaces the default.
  auto& headers = config.custom_headers;
  // A copy, not a reference into the list: the entries are erased below while a view of this text
  // is still in use.
  std::optional<std::string> caller_agent;
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (util::iequals_ascii(it->first, "user-agent")) {
      caller_agent = it->second;
      break;
    }
  }
  if (caller_agent) {
    // Every User-Agent entry goes, not just the one chosen, so none is left among the custom
    // headers beside config.user_agent.
    std::erase_if(headers, [](const auto& h) { return util::iequals_ascii(h.first, "user-agent"); });
    std::string_view value = util::trim_unicode(*caller_agent);
    if (value.size() > kMaxUserAgentBytes) {
      // Taken before the cut, so the log shows the length the caller sent (after trimming).
      const uint64_t len = value.size();
      klog::warn(klog::format("caller User-Agent exceeds {} bytes; truncating", kMaxUserAgentBytes),
                 klog::kv("len", len));
      value = util::truncate_utf8(value, kMaxUserAgentBytes);
    }
    // A value that trims to nothing leaves the configured agent in place, though the caller's
    // entries are already gone.
    if (!value.empty()) config.user_agent = std::string(value);
  }

  // 2. The remaining custom headers, name before value.
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) {
      return Error::invalid_argument().with_message(
          fmt::format("invalid custom HTTP header name {}: {}", util::quote(name), "invalid HTTP header name"));
    }
    // The error names the header but leaves its value out.
    if (!is_valid_header_value(value)) {
      return Error::invalid_argument().with_message(fmt::format("invalid custom HTTP header value for {}: {}",
                                                                util::quote(name), "failed to parse header value"));
    }
  }

  // 3.
  KERNEL_ASSIGN_OR_RETURN(HttpStackClient client, build_http_stack_client(config, RedirectPolicy::limited(10)));

  // 4.
  klog::debug("QuillmarshHttpClient initialised", klog::kv("tls_backend", tls::tls_backend_name()));

  return std::shared_ptr<QuillmarshHttpClient>(
      new QuillmarshHttpClient(std::move(client), std::move(config), std::move(retry_configs)));
}

Result<HttpStackClient> QuillmarshHttpClient::build_http_stack_client(const HttpClientConfig& config,
                                                                      RedirectPolicy redirects) {
  KERNEL_ASSIGN_OR_RETURN(StackSettings settings, stack_settings_from(config, redirects));
  return HttpStackClient(std::move(settings));
}

Result<void> QuillmarshHttpClient::set_auth_provider(std::shared_ptr<auth::AuthProvider> provider) {
  int expected = 0;
  // State goes 0 (unset), 1 (being written), 2 (readable). Of two racing callers one moves 0 to 1;
  // the other finds 1 or 2 and fails without touching provider_. A null provider uses up the
  // single call too.
  if (!provider_state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return Error::internal().with_message("Auth provider can only be set once");
  }
  provider_ = std::move(provider);
  provider_state_.store(2, std::memory_order_release);
  return ok();
}

std::shared_ptr<auth::AuthProvider> QuillmarshHttpClient::provider() const {
  // The acquire load pairs with the release store of 2, so the pointer is seen fully written and
  // can be copied without a lock; during state 1 the caller gets null.
  if (provider_state_.load(std::memory_order_acquire) != 2) return nullptr;
  return provider_;
}

boost::asio::awaitable<Result<std::string>> QuillmarshHttpClient::auth_header() const {
  // The coroutine's own shared_ptr keeps the provider alive while the call below is suspended.
  std::shared_ptr<auth::AuthProvider> p = provider();
  if (!p) co_return Error::invalid_argument().with_message("Auth provider not set. Call set_auth_provider() first.");
  co_return co_await p->get_auth_header();
}

boost::asio::awaitable<Result<auth::HeaderList>> QuillmarshHttpClient::auth_extra_headers() const {
  std::shared_ptr<auth::AuthProvider> p = provider();
  if (!p) co_return Error::invalid_argument().with_message("Auth provider not set. Call set_auth_provider() first.");
  co_return co_await p->extra_headers();
}

const retry::RetryConfig& QuillmarshHttpClient::retry_config(retry::RetryCategory category) const {
  // The enumerator's number is the index, unchecked, so categories must stay in step with the
  // array. The reference is valid only as long as this client.
  return retry_configs_[static_cast<size_t>(category)];
}

std::string QuillmarshHttpClient::debug_string() const {
  std::shared_ptr<auth::AuthProvider> p = provider();
  std::string retries = "{";
  for (size_t i = 0; i < retry_configs_.size(); ++i) {
    if (i != 0) retries += ", ";
    retries += fmt::format("{}: {}", static_cast<retry::RetryCategory>(i), retry_configs_[i]);
  }
  retries += "}";
  return fmt::format("QuillmarshHttpClient {{ client: {}, config: {}, auth_provider: {}, retry_configs: {} }}",
                     client_.debug_string(), config_.to_string(), p ? p->debug_string() : std::string("None"), retries);
}

}  // namespace quillmarsh::client::http

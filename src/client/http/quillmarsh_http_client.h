// The session's HTTP client: its settings, the HTTP stack client with the
// connection pool, one retry configuration per retry category, the
// write-once slot for the authentication provider, and the retrying request
// loop through which every call to the service passes.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "client/http/http_client_config.h"
#include "client/http/http_types.h"
#include "client/http/stack_client.h"
#include "client/retry/retry.h"
#include "kernel_error/result.h"

namespace quillmarsh::client::http {

// Indexed by RetryCategory: a missing category cannot happen.
using RetryConfigs = std::array<retry::RetryConfig, retry::kRetryCategoryCount>;

class QuillmarshHttpClient : public std::enable_shared_from_this<QuillmarshHttpClient> {
 public:
  // Takes the caller's User-Agent out of the custom headers, validates the
  // remaining ones and builds the stack client (at most 10 redirects).
  static Result<std::shared_ptr<QuillmarshHttpClient>> create(HttpClientConfig config, RetryConfigs retry_configs);

  // A stack client with its own pool from the given settings (see
  // client_settings.h).
  static Result<HttpStackClient> build_http_stack_client(const HttpClientConfig& config, RedirectPolicy redirects);

  QuillmarshHttpClient(const QuillmarshHttpClient&) = delete;
  QuillmarshHttpClient& operator=(const QuillmarshHttpClient&) = delete;

  // Installs the provider once; a second call keeps the first provider and
  // returns Internal "Auth provider can only be set once".
  Result<void> set_auth_provider(std::shared_ptr<auth::AuthProvider> provider);

  // The provider's Authorization value / extra headers, unchanged; with no
  // provider installed InvalidArgument "Auth provider not set. ...".
  boost::asio::awaitable<Result<std::string>> auth_header() const;
  boost::asio::awaitable<Result<auth::HeaderList>> auth_extra_headers() const;

  const retry::RetryConfig& retry_config(retry::RetryCategory category) const;

  // Requests sent here directly make one attempt without the managed headers.
  const HttpStackClient& stack_client() const noexcept { return client_; }
  const HttpClientConfig& config() const noexcept { return config_; }

  // The retrying request loop, with and without the provider's headers. The
  // response is a 2xx with its body; every other outcome is one Error.
  boost::asio::awaitable<Result<HttpResponse>> execute(HttpRequest request, retry::RequestType request_type) const;
  boost::asio::awaitable<Result<HttpResponse>> execute_without_auth(HttpRequest request,
                                                                    retry::RequestType request_type) const;
  boost::asio::awaitable<Result<HttpResponse>> execute_impl(HttpRequest request, retry::RequestType request_type,
                                                            bool with_auth) const;

  std::string debug_string() const;

 private:
  QuillmarshHttpClient(HttpStackClient client, HttpClientConfig config, RetryConfigs retry_configs);

  std::shared_ptr<auth::AuthProvider> provider() const;

  HttpStackClient client_;
  HttpClientConfig config_;
  RetryConfigs retry_configs_;
  // 0 empty, 1 being installed, 2 installed. Readers never block: they see
  // either the empty slot or the installed provider.
  std::atomic<int> provider_state_{0};
  std::shared_ptr<auth::AuthProvider> provider_;
};

// Whether an error of QuillmarshHttpClient::execute ended an answer whose
// body ran past the request's ceiling (HttpRequest::max_body_size, else the
// client's): the same request would get the same answer, so sending it again
// is of no use.
bool is_body_over_limit(const Error& error) noexcept;

}  // namespace quillmarsh::client::http

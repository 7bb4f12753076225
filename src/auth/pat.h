// The personal-access-token provider: a fixed bearer token, no I/O.
#pragma once

#include <string>

#include "auth/auth_provider.h"

namespace quillmarsh::auth::pat {

class PersonalAccessToken final : public AuthProvider {
 public:
  // The token is taken as given; configuration parsing has already refused
  // an empty one.
  explicit PersonalAccessToken(std::string token) : token_(std::move(token)) {}

  // PersonalAccessToken { token: "[REDACTED]" }
  std::string debug_string() const override;

  // "Bearer " followed by the token, unchanged.
  boost::asio::awaitable<Result<std::string>> get_auth_header() override;

 private:
  const std::string token_;
};

}  // namespace quillmarsh::auth::pat

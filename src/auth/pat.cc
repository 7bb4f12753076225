#include "auth/pat.h"

namespace quillmarsh::auth::pat {

std::string PersonalAccessToken::debug_string() const {
  // The token is a credential: diagnostics never show it.
  return R"(PersonalAccessToken { token: "[REDACTED]" })";
}

boost::asio::awaitable<Result<std::string>> PersonalAccessToken::get_auth_header() { co_return "Bearer " + token_; }

}  // namespace quillmarsh::auth::pat

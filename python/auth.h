// The Session constructor's credentials turned into the one authentication
// configuration it opens with: the method from auth_type (or "pat" when
// only access_token is given), the method's own checks, and the browser
// login's defaults for Python callers. Every refusal is a ValueError raised
// before anything is started or sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "call.h"

namespace quillmarsh::python {

struct AuthArgs {
  std::optional<std::string> auth_type;
  std::optional<std::string> access_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> oauth_scopes;
  std::optional<std::string> token_url;
  std::optional<std::vector<uint16_t>> redirect_ports;
  std::optional<uint64_t> oauth_callback_timeout_secs;
  std::optional<std::string> jwt_key_file;
  std::optional<std::string> jwt_kid;
  std::optional<std::string> jwt_passphrase;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::string> identity_federation_client_id;
  std::optional<std::string> azure_client_id;
  std::optional<std::string> azure_client_secret;
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_workspace_resource_id;
  std::optional<bool> token_cache_enabled;
  std::optional<std::string> token_cache_passphrase;
};

// The client id, scopes and port a browser login gets from Python when the
// caller names no client id (the Python module's own defaults: with a client
// id, or from C, the library's apply).
inline constexpr const char* kPythonU2mClientId = "quillmarsh-sql-python";
inline constexpr const char* kPythonU2mScopes[] = {"sql", "offline_access"};
inline constexpr uint16_t kPythonU2mRedirectPort = 8020;

// Builds the configuration (consumes the arguments); false with ValueError
// set when the arguments are refused.
bool build_auth_config(AuthArgs args, api::Auth& out);

}  // namespace quillmarsh::python

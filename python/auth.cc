/*
 * Turns the credentials passed from Python into one api::Auth value in two stages: it settles on a
 * method name, then runs the branch for that name, which checks its fields and moves them into the
 * matching struct. The output is assigned only at the end of a branch that succeeds, so a refusal
 * leaves the caller's value as it was. Refusals set a Python exception, so the interpreter lock
 * must be held. Fields that the chosen method does not use are ignored without an error.
 */
#include "auth.h"

#include <algorithm>
#include <chrono>

namespace quillmarsh::python {
namespace {

// The result is always false, so a check can set the error and leave in a single return statement.
bool value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return false;
}

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// Takes a required text: present and not empty, else the message.
bool non_empty(std::optional<std::string>& v, const char* message, std::string& out) {
  // On refusal `out` keeps its value. On success `v` has been moved from, so a field can be taken
  // only once.
  if (!present(v)) return value_error(message);
  out = std::move(*v);
  return true;
}

}  // namespace

bool build_auth_config(AuthArgs a, api::Auth& out) {
  std::string method;
  // An explicit auth_type wins over a token: "oauth-m2m" together with access_token takes the
  // client-credentials branch.
  if (a.auth_type) {
    method = *a.auth_type;
  } else if (a.access_token) {
    // Only presence counts here. An empty token still selects "pat" and is then refused for being
    // empty, not for missing credentials.
    method = "pat";
  } else {
    log_debug("Session.__new__ rejected: no auth credentials provided");
    return value_error(
        "Session requires auth: pass access_token (PAT) or set auth_type to 'oauth-m2m' / 'oauth-m2m-jwt' / "
        "'oauth-u2m' with the matching credentials");
  }

  if (method == "pat") {
    if (!a.access_token) return value_error("auth_type='pat' requires access_token");
    if (a.access_token->empty()) return value_error("access_token must not be empty");
    out = api::AuthPat{std::move(*a.access_token), std::move(a.identity_federation_client_id)};
    return true;
  }
  if (method == "oauth-m2m") {
    api::AuthM2M m;
    // The `||` chain stops at the first failure, so one error is set and client_id is reported
    // before client_secret.
    if (!non_empty(a.client_id, "auth_type='oauth-m2m' requires client_id", m.client_id) ||
        !non_empty(a.client_secret, "auth_type='oauth-m2m' requires client_secret", m.client_secret))
      return false;
    m.scopes = std::move(a.oauth_scopes);
    m.token_url = std::move(a.token_url);
    m.identity_federation_client_id = std::move(a.identity_federation_client_id);
    out = std::move(m);
    return true;
  }
  if (method == "oauth-m2m-jwt") {
    api::AuthM2MPrivateKey k;
    if (!non_empty(a.client_id, "auth_type='oauth-m2m-jwt' requires client_id", k.client_id) ||
        !non_empty(a.jwt_key_file, "auth_type='oauth-m2m-jwt' requires jwt_key_file", k.jwt_key_file) ||
        !non_empty(a.jwt_kid, "auth_type='oauth-m2m-jwt' requires jwt_kid", k.jwt_kid))
      return false;
    k.jwt_passphrase = std::move(a.jwt_passphrase);
    k.jwt_algorithm = std::move(a.jwt_algorithm);
    k.scopes = std::move(a.oauth_scopes);
    k.token_url = std::move(a.token_url);
    out = std::move(k);
    return true;
  }
  if (method == "oauth-u2m") {
    // An empty id would otherwise count as the caller's own and switch off the default scopes and
    // port below.
    if (a.client_id && a.client_id->empty()) {
      return value_error(
          "auth_type='oauth-u2m' client_id must be non-empty when set; omit it to use the default "
          "'quillmarsh-sql-python'");
    }
    if (a.oauth_callback_timeout_secs && *a.oauth_callback_timeout_secs == 0) {
      return value_error(
          "auth_type='oauth-u2m' oauth_callback_timeout_secs must be > 0 when set (0 would time out the browser "
          "flow immediately); omit it for the default");
    }
    if (a.redirect_ports && a.redirect_ports->empty()) {
      return value_error("auth_type='oauth-u2m' redirect_ports must be non-empty when set; omit it for the default");
    }
    // One zero refuses the whole list: {8020, 0} fails even though its first entry is usable.
    if (a.redirect_ports &&
        std::find(a.redirect_ports->begin(), a.redirect_ports->end(), 0) != a.redirect_ports->end()) {
      return value_error(
          "auth_type='oauth-u2m' redirect_ports entries must be non-zero (each must be a static port the IdP "
          "redirect_uri can match)");
    }
    // Decides the fallbacks for scopes and ports, each on its own. With no client id but scopes
    // given, the caller's scopes stay and only the port becomes 8020; with a client id and neither
    // given, both stay absent.
    const bool default_client = !a.client_id;
    api::AuthU2M u;
    u.client_id = default_client ? std::string(kPythonU2mClientId) : std::move(*a.client_id);
    if (a.oauth_scopes) {
      u.scopes = std::move(a.oauth_scopes);
    } else if (default_client) {
      u.scopes = std::vector<std::string>(std::begin(kPythonU2mScopes), std::end(kPythonU2mScopes));
    }
    if (a.redirect_ports) {
      u.redirect_ports = std::move(a.redirect_ports);
    } else if (default_client) {
      u.redirect_ports = std::vector<uint16_t>{kPythonU2mRedirectPort};
    }
    if (a.oauth_callback_timeout_secs) {
      // Saturates instead of wrapping for absurd values (they mean "wait").
      const uint64_t max_secs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000LL);
      // With a 64-bit nanosecond count the cap is 9223372036 seconds, so 120 passes unchanged and
      // 10000000000 becomes the cap.
      u.callback_timeout = std::chrono::seconds(std::min(*a.oauth_callback_timeout_secs, max_secs));
    }
    // A passphrase alone turns the cache on, while an explicit false stays false even with a
    // passphrase.
    if (a.token_cache_enabled || a.token_cache_passphrase) {
      api::TokenCache cache;
      cache.enabled = a.token_cache_enabled.value_or(true);
      cache.passphrase = std::move(a.token_cache_passphrase);
      u.token_cache = std::move(cache);
    }
    u.token_url = std::move(a.token_url);
    u.identity_federation_client_id = std::move(a.identity_federation_client_id);
    out = std::move(u);
    return true;
  }
  if (method == "azure-sp-m2m") {
    // The initialisers are positional and all of one type, so a swapped pair would still compile;
    // keep them in the struct's field order.
    api::AuthAzureSp az{std::move(a.azure_client_id), std::move(a.azure_client_secret), std::move(a.azure_tenant_id),
                        std::move(a.azure_workspace_resource_id), std::move(a.identity_federation_client_id)};
    api::Auth auth = std::move(az);
    // The field checks for this method are left to the library, run on a local value so that `out`
    // changes only after they pass.
    if (std::optional<api::Error> refused = api::check_auth(auth)) return value_error(api::error_text(*refused));
    out = std::move(auth);
    return true;
  }
  // Names are compared exactly, so "PAT" ends here, as does an empty auth_type.
  return value_error("unsupported auth_type " + python::quoted(method) +
                     "; expected one of 'pat', 'oauth-m2m', 'oauth-m2m-jwt', 'oauth-u2m', 'azure-sp-m2m'");
}

}  // namespace quillmarsh::python

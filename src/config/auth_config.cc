/*
 * Builds checked authentication settings and renders them as text for diagnostics. Four
 * constructor functions test their required arguments in order, return InvalidArgument at the
 * first missing one, and otherwise move everything into the matching alternative of AuthConfig. No
 * credential is tried out here: a value passes once it is non-empty. The printing side visits
 * whichever alternative is held and sends secrets through the masking helpers, so a new secret
 * field needs the same treatment there.
 */
#include "config/auth_config.h"

#include <fmt/format.h>

#include "config/debug_text.h"

namespace quillmarsh::config {
namespace {

// Absent and "" both count as missing, while " " passes. The constructors call this before they
// dereference an argument, which is what makes the later *token and its like valid.
bool missing(const std::optional<std::string>& s) { return !s || s->empty(); }

// Gives the refusals in the constructors below one error code, so that they differ only in their
// message.
Error refuse(std::string_view message) { return Error::invalid_argument().with_message(message); }

// Folds "" into absent so later code has one case to test; any other value passes through
// unchanged.
std::optional<std::string> empty_as_absent(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Keeps an absent list apart from an empty one: absent gives "None", empty gives "Some([])", and
// 8020 with 8021 gives "Some([8020, 8021])".
std::string ports(const std::optional<std::vector<uint16_t>>& list) {
  if (!list) return "None";
  std::string out = "Some([";
  for (size_t i = 0; i < list->size(); ++i) out += fmt::format("{}{}", i > 0 ? ", " : "", (*list)[i]);
  return out + "])";
}

}  // namespace

std::string TokenCacheConfig::debug_string() const {
  return fmt::format("TokenCacheConfig {{ passphrase: {}, enabled: {} }}", debug_text::optional_secret(passphrase),
                     debug_text::boolean(enabled));
}

namespace auth_config {

// The federation client id is optional and unchecked, so an empty string is stored as a present,
// empty value.
Result<AuthConfig> pat(std::optional<std::string> token, std::optional<std::string> identity_federation_client_id) {
  if (missing(token)) return refuse("PAT auth requires a non-empty access token");
  return AuthConfig(Pat{std::move(*token), std::move(identity_federation_client_id)});
}

Result<AuthConfig> oauth_m2m(std::optional<std::string> client_id, std::optional<std::string> client_secret,
                             std::optional<std::vector<std::string>> scopes, std::optional<std::string> token_url,
                             std::optional<std::string> identity_federation_client_id) {
  // The client id is tested first, so when both are missing only the client_id message is
  // returned.
  if (missing(client_id)) return refuse("OAuth M2M auth requires a non-empty client_id");
  if (missing(client_secret)) return refuse("OAuth M2M auth requires a non-empty client_secret");
  return AuthConfig(OAuthM2M{std::move(*client_id), std::move(*client_secret), std::move(scopes), std::move(token_url),
                             std::move(identity_federation_client_id)});
}

Result<AuthConfig> azure_service_principal(std::optional<std::string> azure_client_id,
                                           std::optional<std::string> azure_client_secret,
                                           std::optional<std::string> azure_tenant_id,
                                           std::optional<std::string> azure_workspace_resource_id,
                                           std::optional<std::string> identity_federation_client_id) {
  if (missing(azure_client_id)) return refuse("Azure SP auth requires a non-empty azure_client_id");
  if (missing(azure_client_secret)) return refuse("Azure SP auth requires a non-empty azure_client_secret");
  // Only the tenant and workspace ids turn from "" into absent; the federation client id is stored
  // as given, even when empty.
  return AuthConfig(AzureServicePrincipal{
      std::move(*azure_client_id), std::move(*azure_client_secret), empty_as_absent(std::move(azure_tenant_id)),
      empty_as_absent(std::move(azure_workspace_resource_id)), std::move(identity_federation_client_id)});
}

Result<AuthConfig> oauth_m2m_private_key(std::optional<std::string> client_id, std::optional<std::string> jwt_key_file,
                                         std::optional<std::string> jwt_kid, std::optional<std::string> jwt_passphrase,
                                         std::optional<std::string> jwt_algorithm,
                                         std::optional<std::vector<std::string>> scopes,
                                         std::optional<std::string> token_url) {
  if (missing(client_id)) return refuse("OAuth M2M private-key auth requires a non-empty client_id");
  // Tests only that a path was given. The file is not opened here, so a wrong path or an
  // unreadable key is not noticed at this point.
  if (missing(jwt_key_file)) return refuse("OAuth M2M private-key auth requires a non-empty jwt_key_file");
  if (missing(jwt_kid)) return refuse("OAuth M2M private-key auth requires a non-empty jwt_kid");
  // The passphrase, algorithm, scopes and token URL go in unchecked; absent ones stay absent.
  return AuthConfig(OAuthM2MPrivateKey{std::move(*client_id), std::move(*jwt_key_file), std::move(*jwt_kid),
                                       std::move(jwt_passphrase), std::move(jwt_algorithm), std::move(scopes),
                                       std::move(token_url)});
}

std::string debug_string(const AuthConfig& config) {
  namespace d = debug_text;
  // std::visit needs an overload for every alternative of AuthConfig, so adding an authentication
  // method without a printer here fails to compile. In the format strings "{{" and "}}" print as
  // single braces.
  struct Printer {
    std::string operator()(const Pat& c) const {
      return fmt::format("AuthConfig::Pat {{ token: {}, identity_federation_client_id: {} }}", d::secret(c.token),
                         d::optional_text(c.identity_federation_client_id));
    }
    // The client id is printed in clear and only the secret is masked, so output still shows which
    // client was configured.
    std::string operator()(const OAuthM2M& c) const {
      return fmt::format(
          "AuthConfig::OAuthM2M {{ client_id: {}, client_secret: {}, scopes: {}, token_url: {}, "
          "identity_federation_client_id: {} }}",
          d::text(c.client_id), d::secret(c.client_secret), d::optional_text_list(c.scopes),
          d::optional_text(c.token_url), d::optional_text(c.identity_federation_client_id));
    }
    // No field here is masked directly; the one secret is the cache passphrase, which
    // TokenCacheConfig::debug_string masks itself. An absent cache prints as "None".
    std::string operator()(const OAuthU2M& c) const {
      return fmt::format(
          "AuthConfig::OAuthU2M {{ client_id: {}, token_url: {}, redirect_ports: {}, scopes: {}, "
          "callback_timeout: {}, token_cache: {}, identity_federation_client_id: {} }}",
          d::optional_text(c.client_id), d::optional_text(c.token_url), ports(c.redirect_ports),
          d::optional_text_list(c.scopes), d::optional_duration(c.callback_timeout),
          c.token_cache ? fmt::format("Some({})", c.token_cache->debug_string()) : std::string("None"),
          d::optional_text(c.identity_federation_client_id));
    }
    std::string operator()(const AzureServicePrincipal& c) const {
      return fmt::format(
          "AuthConfig::AzureServicePrincipal {{ azure_client_id: {}, azure_client_secret: {}, azure_tenant_id: {}, "
          "azure_workspace_resource_id: {}, identity_federation_client_id: {} }}",
          d::text(c.azure_client_id), d::secret(c.azure_client_secret), d::optional_text(c.azure_tenant_id),
          d::optional_text(c.azure_workspace_resource_id), d::optional_text(c.identity_federation_client_id));
    }
    // The key file is printed in clear because it holds a path, not the key; the passphrase goes
    // through the masking helper for optional values.
    std::string operator()(const OAuthM2MPrivateKey& c) const {
      return fmt::format(
          "AuthConfig::OAuthM2MPrivateKey {{ client_id: {}, jwt_key_file: {}, jwt_kid: {}, jwt_passphrase: {}, "
          "jwt_algorithm: {}, scopes: {}, token_url: {} }}",
          d::text(c.client_id), d::text(c.jwt_key_file), d::text(c.jwt_kid), d::optional_secret(c.jwt_passphrase),
          d::optional_text(c.jwt_algorithm), d::optional_text_list(c.scopes), d::optional_text(c.token_url));
    }
    std::string operator()(const OAuthFederation& c) const {
      return fmt::format("AuthConfig::OAuthFederation {{ client_id: {}, subject_token: {}, subject_token_type: {} }}",
                         d::text(c.client_id), d::secret(c.subject_token), d::text(c.subject_token_type));
    }
    // The handle is a void pointer with no known type, so only whether it is set can be told;
    // neither address nor content is printed.
    std::string operator()(const External& c) const {
      return fmt::format("AuthConfig::External {{ handle: {} }}", c.handle ? "<opaque>" : "<none>");
    }
  };
  return std::visit(Printer{}, config);
}

}  // namespace auth_config
}  // namespace quillmarsh::config

// The browser login's token cache: one encrypted file per (host, client id,
// scope list) under the user's configuration directory. Every failure is
// logged and absorbed; the cache never makes authentication fail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/oauth/token.h"
#include "config/auth_config.h"

namespace quillmarsh::auth::oauth {

// The passphrase to use: none when the cache is off; the configured one as
// given (blanks included) unless it is blank; otherwise the derived default.
std::optional<std::string> resolve_cache_passphrase(const config::TokenCacheConfig& config);

// "$XDG_CONFIG_HOME" (when absolute) or "$HOME/.config", then
// "quillmarsh-sql-kernel/oauth"; none without either.
std::optional<std::filesystem::path> cache_directory();

// {directory}/{sha256 hex of {"host":..,"client_id":..,"scopes":[..]}}.json
std::optional<std::filesystem::path> cache_file_path(const std::string& host, const std::string& client_id,
                                                     const std::vector<std::string>& scopes);

class TokenCache {
 public:
  static std::optional<OAuthToken> load(const std::string& host, const std::string& client_id,
                                        const std::vector<std::string>& scopes, const std::string& passphrase);
  // Written to a fresh 0600 temporary file (O_EXCL, O_NOFOLLOW), synced,
  // then renamed over the cache file.
  static void save(const std::string& host, const std::string& client_id, const std::vector<std::string>& scopes,
                   const OAuthToken& token, const std::string& passphrase);
};

}  // namespace quillmarsh::auth::oauth

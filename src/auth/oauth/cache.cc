/*
 * Keeps OAuth tokens in encrypted files whose names are hashes of the login's host, client id and
 * scopes. Load and save both get the path from cache_file_path, so they meet at the same file only
 * when given the same three values, and the passphrase must match as well. Load returns none on
 * failure, and save logs and returns, so callers have no error to handle. Save builds the complete
 * file under a temporary name and renames it last.
 */
#include "auth/oauth/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "auth/oauth/cache_crypto.h"
#include "util/logging/klog.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return util::quote(p.string()); }

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte, zero-padded (10 gives "0a"), keep the name at 64 characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A write may take just part of the data, so the loop goes on with the rest and retries when a
// signal interrupts it. A result of 0 counts as failure, as it would otherwise loop forever.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> resolve_cache_passphrase(const config::TokenCacheConfig& config) {
  if (!config.enabled) return std::nullopt;
  if (config.passphrase && !util::trim_unicode(*config.passphrase).empty()) return *config.passphrase;
  return derived_passphrase();
}

std::optional<fs::path> cache_directory() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is not absolute and falls through to HOME.
  if (xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    base = fs::path(home) / ".config";
  }
  return base / "quillmarsh-sql-kernel" / "oauth";
}

std::optional<fs::path> cache_file_path(const std::string& host, const std::string& client_id,
                                        const std::vector<std::string>& scopes) {
  auto dir = cache_directory();
  if (!dir) return std::nullopt;
  // The serialized text is the file's identity: changing the key order, or the order of the
  // scopes, gives another hash and leaves existing files unfound. JSON quoting keeps the scopes
  // ["a b"] and ["a","b"] apart.
  boost::json::object key;
  key["host"] = host;
  key["client_id"] = client_id;
  boost::json::array list;
  for (const auto& s : scopes) list.emplace_back(s);
  key["scopes"] = std::move(list);
  return *dir / (sha256_hex(boost::json::serialize(key)) + ".json");
}

std::optional<OAuthToken> TokenCache::load(const std::string& host, const std::string& client_id,
                                           const std::vector<std::string>& scopes, const std::string& passphrase) {
  auto path = cache_file_path(host, client_id, scopes);
  if (!path) return std::nullopt;
  // Checked first so that a missing file, normal before the first save, is logged at debug level
  // and not as a warning.
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) {
    klog::debug(klog::format("Token cache miss: file does not exist at {}", quoted(*path)));
    return std::nullopt;
  }
  std::string text;
  {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream ss;
    if (in) ss << in.rdbuf();
    // An empty file sets the fail bit on ss and not on in, so it passes here and is turned away by
    // decrypt.
    if (!in || in.bad()) {
      const int err = errno;
      klog::warn(klog::format("Failed to read token cache at {}: {}", quoted(*path), os_error(err ? err : EIO)));
      return std::nullopt;
    }
    text = ss.str();
  }
  auto plain = decrypt(text, passphrase);
  if (!plain) {
    klog::warn(klog::format(
        "Token cache at {} could not be decrypted (wrong passphrase, or the file is corrupt); ignoring it and "
        "re-authenticating",
        quoted(*path)));
    return std::nullopt;
  }
  // A wrong key can by chance leave valid padding, so decrypted bytes may still not be a token.
  auto token = OAuthToken::from_json(plain->view());
  if (!token) {
    klog::warn(klog::format("Token cache corrupted at {}, ignoring: {}", quoted(*path), token.error().message));
    return std::nullopt;
  }
  klog::debug(klog::format("Token cache hit: loaded from {}", quoted(*path)));
  return std::move(token).value();
}

void TokenCache::save(const std::string& host, const std::string& client_id, const std::vector<std::string>& scopes,
                      const OAuthToken& token, const std::string& passphrase) {
  auto path = cache_file_path(host, client_id, scopes);
  if (!path) {
    klog::warn("Cannot determine cache directory, token will not be cached");
    return;
  }
  const fs::path dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    klog::warn(klog::format("Failed to create cache directory {}: {}", quoted(dir), ec.message()));
    return;
  }
  ::chmod(dir.c_str(), 0700);

  const std::string json = token.to_json();
  const std::string content = encrypt(json, passphrase);

  // A name of its own per save: concurrent savers never share a temporary
  // file, and O_EXCL|O_NOFOLLOW never follow a planted link.
  unsigned char random[8];
  RAND_bytes(random, sizeof random);
  std::string suffix;
  for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems.
  const fs::path tmp = dir / fmt::format("{}.{}.{}.tmp", path->stem().string(), ::getpid(), suffix);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    klog::warn(klog::format("Failed to create temp cache file {}: {}", quoted(tmp), os_error(errno)));
    return;
  }
  // Synced before the rename, so that after a crash the final name does not point at data that
  // never reached the disk.
  if (!write_all(fd, content) || ::fsync(fd) != 0) {
    // Saved at once, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    klog::warn(klog::format("Failed to write token cache to {}: {}", quoted(tmp), os_error(err)));
    ::unlink(tmp.c_str());
    return;
  }
  // Also against an unusual umask that widened nothing but kept odd bits.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    klog::warn(klog::format("Failed to set cache file permissions: {}", os_error(err)));
    ::unlink(tmp.c_str());
    return;
  }
  // Close can report a delayed write error, so the file is not renamed until it succeeds.
  if (::close(fd) != 0) {
    klog::warn(klog::format("Failed to write token cache to {}: {}", quoted(tmp), os_error(errno)));
    ::unlink(tmp.c_str());
    return;
  }
  // The rename replaces the old file in one step: a concurrent load sees either the old content or
  // the new, and the last of several savers wins.
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    klog::warn(
        klog::format("Failed to rename temp cache file {} to {}: {}", quoted(tmp), quoted(*path), os_error(errno)));
    ::unlink(tmp.c_str());
    return;
  }
  klog::debug(klog::format("Token cached successfully at {}", quoted(*path)));
}

}  // namespace quillmarsh::auth::oauth

// The token cache: file naming, format checked independently with the
// openssl CLI (kdf + enc) in both directions, file modes, damage and wrong
// passphrases, and the passphrase resolution.
#include "auth/oauth/cache.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/oauth/cache_crypto.h"
#include "support/oauth_peers.h"
#include "util/base64.h"
#include "util/base64.h"
#include "support/log_capture.h"

namespace quillmarsh::auth::oauth {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Iterating as unsigned char matters: a plain char may be negative and would format as "-3d"
// instead of "c3". The digits go straight into openssl's hexpass, hexsalt, -K and -iv options.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Standard output of a shell command.
std::string capture(const std::string& command) {
  std::string out;
  // The pipe carries standard output only. If the shell can't be started the result is an empty
  // string with no failure recorded here, so callers check what they got.
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the command's wait status, so a failing openssl marks the test as failed, yet
  // whatever it printed is still returned.
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

std::string openssl_pbkdf2_hex(const std::string& passphrase, const std::string& salt) {
  // Passphrase and salt travel as hex, so spaces and control bytes such as 0x1f need no shell
  // quoting.
  std::string key = capture("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + hex(passphrase) +
                            " -kdfopt hexsalt:" + hex(salt) + " -kdfopt iter:65536 PBKDF2");
  // openssl kdf prints upper-case pairs joined by colons and ends with a newline. Keeping only the
  // hex digits, in lower case, turns "A1:0B\n" into "a10b", the form that enc -K takes; 32 key
  // bytes become 64 digits.
  std::string clean;
  for (char c : key) {
    if (std::isxdigit(static_cast<unsigned char>(c))) clean += static_cast<char>(std::tolower(c));
  }
  return clean;
}

class CacheTest : public ::testing::Test {
 protected:
  // Both token values contain the word "secret", which lets a test search the saved file for
  // leaked plain text.
  OAuthToken token() const {
    return OAuthToken::make("access-secret", "bearer", 3600, std::string("refresh-secret"), {"sql"});
  }

  // Must stay declared before env_, whose initialiser reads this path. Members are also destroyed
  // in reverse, so the environment override ends before the directory object does.
  TempDir dir_;
  ScopedEnv env_{{{"XDG_CONFIG_HOME", dir_.path().string()}, {"HOME", "/nonexistent-home"}}};
  // The order is part of the cache key: the same scopes reversed name another file.
  const std::vector<std::string> scopes_ = {"sql", "offline_access"};
};

TEST_F(CacheTest, FileNameIsTheHashOfTheKey) {
  auto p = cache_file_path("h", "c", {"sql", "offline_access"});
  ASSERT_TRUE(p);
  // The name is pinned as a literal. Any change in how host, client id and scopes are turned into
  // a name fails here, and would also leave existing cache files unfound.
  EXPECT_EQ(p->filename(), "2f54172908abac4631b87ee91dea5a2b1d64e305c748dc1094cd4caf9643838f.json");
  EXPECT_EQ(p->parent_path(), dir_.path() / "quillmarsh-sql-kernel" / "oauth");
  EXPECT_NE(cache_file_path("h", "c", {"offline_access", "sql"}), p);
  {
    // A relative XDG_CONFIG_HOME is disregarded and the directory falls back to .config under
    // HOME.
    ScopedEnv relative({{"XDG_CONFIG_HOME", "relative/dir"}, {"HOME", "/home/u"}});
    EXPECT_EQ(cache_directory(), fs::path("/home/u/.config/quillmarsh-sql-kernel/oauth"));
  }
  // An empty HOME counts as no home at all, so there is no directory rather than one relative to
  // the working directory.
  ScopedEnv none({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", ""}});
  EXPECT_EQ(cache_directory(), std::nullopt);
}

TEST_F(CacheTest, SaveThenLoadWithProtectedModes) {
  const OAuthToken t = token();
  TokenCache::save("h", "c", scopes_, t, "pass");
  const auto path = *cache_file_path("h", "c", scopes_);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: owner only, for the file and for
  // its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the cache file remains: no temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  const std::string text = read_text(path);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto decoded = util::decode_base64_strict(text);
  ASSERT_TRUE(decoded.has_value());
  // The decoded file is a 16-byte salt, a 16-byte IV and the padded ciphertext. Padding adds 1 to
  // 16 bytes, so a whole extra block appears when n is already a multiple of 16: n = 100 and n =
  // 96 both give 32 + 16 * 7 = 144.
  const size_t n = t.to_json().size();
  EXPECT_EQ(decoded->size(), 32 + 16 * (n / 16 + 1));

  auto back = TokenCache::load("h", "c", scopes_, "pass");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // Fresh salt and IV per save.
  TokenCache::save("h", "c", scopes_, t, "pass");
  EXPECT_NE(read_text(path), text);
}

TEST_F(CacheTest, AFileWrittenByTheLibraryDecryptsWithOpenssl) {
  const OAuthToken t = token();
  TokenCache::save("h", "c", scopes_, t, "pass phrase \x1f user");
  auto decoded = util::decode_base64_strict(read_text(*cache_file_path("h", "c", scopes_)));
  ASSERT_TRUE(decoded.has_value());
  const std::string blob(decoded->begin(), decoded->end());
  // The salt is bytes 0 to 15 of the blob, the IV bytes 16 to 31, and the ciphertext is the rest.
  const std::string key = openssl_pbkdf2_hex("pass phrase \x1f user", blob.substr(0, 16));
  // Stops here if the key derivation printed nothing usable, before a short key reaches the
  // decryption command.
  ASSERT_EQ(key.size(), 64u);
  const fs::path cipher = dir_ / "cipher.bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // openssl opens the file.
  std::ofstream(cipher, std::ios::binary) << blob.substr(32);
  const std::string plain =
      capture("openssl enc -d -aes-256-cbc -K " + key + " -iv " + hex(blob.substr(16, 16)) + " -in " + cipher.string());
  EXPECT_EQ(plain, t.to_json());
}

TEST_F(CacheTest, AFileWrittenWithOpensslIsReadByTheLibrary) {
  const OAuthToken t = token();
  // These are 16 raw bytes each, not hex text; hex() expands them to the 32 digits that openssl
  // expects.
  const std::string salt = "0123456789abcdef";
  const std::string iv = "fedcba9876543210";
  const std::string key = openssl_pbkdf2_hex("outside", salt);
  const fs::path plain = dir_ / "plain.json";
  std::ofstream(plain, std::ios::binary) << t.to_json();
  const std::string cipher =
      capture("openssl enc -aes-256-cbc -K " + key + " -iv " + hex(iv) + " -in " + plain.string());
  const auto path = *cache_file_path("h", "c", scopes_);
  // Nothing has been saved in this test, so the directory does not exist yet.
  fs::create_directories(path.parent_path());
  // Line breaks inside and a trailing newline are tolerated.
  std::string text = util::encode_base64(salt + iv + cipher);
  // Offset 10 lies inside a group of four base64 characters, so the break must be removed before
  // decoding and not merely treated as a separator between groups.
  text.insert(10, "\n");
  std::ofstream(path, std::ios::binary) << text << "\r\n";
  auto back = TokenCache::load("h", "c", scopes_, "outside");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST_F(CacheTest, DamagedFilesAndWrongPassphrasesAreIgnored) {
  TokenCache::save("h", "c", scopes_, token(), "pass");
  const auto path = *cache_file_path("h", "c", scopes_);
  const std::string good = read_text(path);
  LogCapture log;
  // Each file is refused, with "could not be decrypted", or for a text that
  // still decrypts to something (a wrong passphrase or a tampered block may
  // leave valid padding, one file in a few hundred) as a corrupt token.
  const auto refused = [&](const std::string& passphrase, bool may_decrypt, const std::string& text) {
    // Each call counts only its own messages, so earlier cases must not remain in the log.
    log.clear();
    EXPECT_FALSE(TokenCache::load("h", "c", scopes_, passphrase)) << text;
    const size_t undecryptable = log.matching("could not be decrypted").size();
    const size_t corrupt = log.matching("Token cache corrupted at").size();
    // Exactly one of the two messages is expected, whichever way the load failed.
    EXPECT_EQ(undecryptable + corrupt, 1u) << text;
    if (!may_decrypt) {
      EXPECT_EQ(undecryptable, 1u) << text;
    }
    for (const auto& e : log.events()) {
      // The two searches agree when the message has neither word (both npos) or when its first
      // "pass" is the start of "passphrase". A bare "pass" ahead of that makes the positions
      // differ.
      EXPECT_EQ(e.message.find("pass"), e.message.find("passphrase")) << e.message;  // never the passphrase itself
    }
  };
  // The file is intact here, so the last argument is only a label for failure output.
  refused("other", true, "wrong passphrase");
  EXPECT_EQ(read_text(path), good);  // left in place
  // The smallest valid blob is 48 bytes: salt, IV and one block. So 47 is too short, and 50 leaves
  // 18 bytes of ciphertext, not a multiple of 16. Character 60 of the base64 text starts byte 45,
  // inside the first ciphertext block; padding in a later block can survive that, hence
  // may_decrypt.
  struct Case {
    std::string text;
    bool may_decrypt = false;
  } cases[] = {
      {util::encode_base64(std::string(47, 'x'))},  // too short
      {util::encode_base64(std::string(50, 'x'))},  // not whole blocks
      {good.substr(0, good.size() - 8)},            // truncated
      {"not base64 at all!"},
      {good.substr(0, 60) + (good[60] == 'A' ? "B" : "A") + good.substr(61), true},  // tampered
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    refused("pass", c.may_decrypt, c.text);
  }
  // A valid encryption of something that is not a token.
  log.clear();
  // This decrypts properly, so only the corrupt-token message is acceptable.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << encrypt(R"({"access_token":"a"})", "pass");
  EXPECT_FALSE(TokenCache::load("h", "c", scopes_, "pass"));
  EXPECT_EQ(log.matching("Token cache corrupted at").size(), 1u);
}

TEST_F(CacheTest, SavingOverASymlinkReplacesTheLinkNotItsTarget) {
  // The link is in place before the save. Opening this path for writing would follow it and
  // overwrite the victim, so the save has to replace the directory entry itself.
  const auto path = *cache_file_path("h", "c", scopes_);
  fs::create_directories(path.parent_path());
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, path);
  TokenCache::save("h", "c", scopes_, token(), "pass");
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(TokenCache::load("h", "c", scopes_, "pass"));
}

TEST_F(CacheTest, UnknownDirectory) {
  ScopedEnv none({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  LogCapture log;
  TokenCache::save("h", "c", scopes_, token(), "pass");
  // Having nowhere to store the token is reported in the log and does not stop the caller.
  EXPECT_EQ(log.matching("Cannot determine cache directory, token will not be cached").size(), 1u);
  EXPECT_FALSE(TokenCache::load("h", "c", scopes_, "pass"));
  EXPECT_EQ(log.events().size(), 1u);  // load is silent
}

TEST_F(CacheTest, PassphraseResolution) {
  config::TokenCacheConfig off;
  off.enabled = false;
  // The disabled flag wins even though a passphrase is set.
  off.passphrase = "x";
  EXPECT_EQ(resolve_cache_passphrase(off), std::nullopt);
  // A passphrase of nothing but whitespace counts as unset, so the derived one is used: the label,
  // the byte 0x1f and the user name. USER is preferred over the other two variables.
  config::TokenCacheConfig blank{std::string("   \t"), true};
  ScopedEnv user({{"USER", "alice"}, {"USERNAME", "bob"}, {"LOGNAME", "carol"}});
  EXPECT_EQ(resolve_cache_passphrase(blank), std::string(kCachePassphraseLabel) + "\x1f" + "alice");
  config::TokenCacheConfig padded{std::string(" pw "), true};
  // A passphrase with any visible character is used as it stands; trimming it would change the
  // key.
  EXPECT_EQ(resolve_cache_passphrase(padded), " pw ");
  // The label is part of the derived passphrase, so altering it would make files saved under that
  // passphrase undecryptable.
  EXPECT_EQ(kCachePassphraseLabel.size(), 36u);
  // LOGNAME is still "carol" from the outer override, yet the name comes out empty: with USERNAME
  // set to an empty string, LOGNAME is not used.
  ScopedEnv fallback({{"USER", std::nullopt}, {"USERNAME", ""}});
  EXPECT_EQ(derived_passphrase(), std::string(kCachePassphraseLabel) + "\x1f");
  ScopedEnv nobody({{"USERNAME", std::nullopt}, {"LOGNAME", std::nullopt}});
  EXPECT_EQ(derived_passphrase(), std::string(kCachePassphraseLabel) + "\x1f");
}

}  // namespace
}  // namespace quillmarsh::auth::oauth

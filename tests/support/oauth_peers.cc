/*
 * Steers the OAuth side of the warehouse service through its control endpoints, and supplies the
 * key files and HTTP client used against it. Settings go out as JSON posts that must be answered
 * with 200, while count and requests each fetch the log anew and pick from it. Constructing an
 * OAuthService resets the service's OAuth state, so settings belong after it.
 */
#include "support/oauth_peers.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmarsh::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

OAuthService::OAuthService() { reset(); }

void OAuthService::post(const std::string& path, const std::string& body) const {
  const auto r = plain_request("POST", svc_.url(path), body);
  if (r.status != 200) fail_loudly("control request " + path + " failed: " + r.body);
}

void OAuthService::reset() const { post("/_ctl/oauth/reset", "{}"); }
void OAuthService::clients(const std::string& json) const { post("/_ctl/oauth/clients", json); }
void OAuthService::issuers(const std::string& json) const { post("/_ctl/oauth/issuers", json); }
void OAuthService::config(const std::string& json) const { post("/_ctl/oauth/config", json); }
void OAuthService::faults(const std::string& json) const { post("/_ctl/oauth/faults", json); }
void OAuthService::revoke(const std::string& refresh_token) const {
  // js quotes and escapes the token, so any character in it leaves the JSON valid.
  post("/_ctl/oauth/revoke", "{\"refresh_token\":" + js(refresh_token) + "}");
}

boost::json::object OAuthService::log() const {
  const auto r = plain_request("GET", svc_.url("/_ctl/oauth/log"));
  return boost::json::parse(r.body).as_object();
}

int64_t OAuthService::count(const std::string& name) const {
  const boost::json::object all = log();
  const auto& counts = all.at("counts").as_object();
  auto it = counts.find(name);
  // A name the service has not counted reads as 0, so a test can assert that something did not
  // happen.
  return it == counts.end() ? 0 : it->value().as_int64();
}

boost::json::array OAuthService::requests(const std::string& path) const {
  boost::json::array out;
  // Kept in a local because the loop walks references into it; looping over log() directly would
  // leave them dangling.
  const boost::json::object all = log();
  for (const auto& r : all.at("requests").as_array()) {
    if (r.as_object().at("path").as_string() == path) out.push_back(r);
  }
  return out;
}

TestKeys::TestKeys() {
  const std::string openssl = require_program({"openssl"});
  // Takes its arguments by value, as it puts the program name in front of them.
  auto must = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), openssl);
    if (run_command(argv) != 0) {
      std::string cmd;
      for (const auto& a : argv) cmd += a + " ";
      fail_loudly("command failed: " + cmd);
    }
  };
  auto p = [&](const char* name) { return (dir / name).string(); };
  rsa = p("rsa.pem");
  // The base RSA key comes first: the traditional, PBES2 and PBES1 files below are the same key
  // rewritten, so one public key matches them all. The P-256 files follow the same pattern, with
  // P-384 on its own.
  must({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa.string()});
  rsa_pkcs1 = p("rsa_pkcs1.pem");
  must({"pkey", "-in", rsa.string(), "-traditional", "-out", rsa_pkcs1.string()});
  p256 = p("p256.pem");
  must({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p256.string()});
  p256_sec1 = p("p256_sec1.pem");
  must({"ec", "-in", p256.string(), "-out", p256_sec1.string()});
  p384 = p("p384.pem");
  must({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", p384.string()});
  rsa_pbes2 = p("rsa_pbes2.pem");
  // Arguments are passed as a list, so the passphrase with its space stays a single one.
  must({"pkcs8", "-topk8", "-in", rsa.string(), "-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256", "-passout",
        "pass:pass phrase", "-out", rsa_pbes2.string()});
  p256_scrypt = p("p256_scrypt.pem");
  must({"pkcs8", "-topk8", "-in", p256.string(), "-scrypt", "-passout", "pass:pass phrase", "-out",
        p256_scrypt.string()});
  rsa_pbes1 = p("rsa_pbes1.pem");
  must({"pkcs8", "-topk8", "-in", rsa.string(), "-v1", "PBE-SHA1-3DES", "-passout", "pass:pass phrase", "-out",
        rsa_pbes1.string()});
}

std::string TestKeys::public_pem(const fs::path& key) const {
  // The full file name is kept, rsa.pem giving rsa.pem.pub, so each key has its own output, which
  // later calls reuse.
  const fs::path out = dir / (key.filename().string() + ".pub");
  if (!fs::exists(out)) {
    run_command({require_program({"openssl"}), "pkey", "-in", key.string(), "-pubout", "-out", out.string()});
  }
  return read_text(out);
}

const TestKeys& keys() {
  // Built on the first call and never destroyed, so the reference stays good even while other
  // statics are torn down.
  static const TestKeys* k = new TestKeys();
  return *k;
}

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as empty text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string js(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

std::shared_ptr<client::http::QuillmarshHttpClient> make_client(uint32_t auth_retries) {
  client::http::HttpClientConfig config;
  config.connect_timeout = 5s;
  config.read_timeout = 20s;
  config.user_agent = "qmk-test/1.0";
  client::http::RetryConfigs retries;
  // Every entry gets the same limits, not just one category. Waits of 10 to 100 ms keep a test
  // that uses up its retries short.
  for (auto& r : retries) {
    r.min_wait = 10ms;
    r.max_wait = 100ms;
    r.overall_timeout = 30s;
    r.max_retries = auth_retries;
  }
  auto c = client::http::QuillmarshHttpClient::create(config, retries);
  if (!c) fail_loudly("could not build the HTTP client: " + c.error().message);
  return *c;
}

}  // namespace quillmarsh::testing

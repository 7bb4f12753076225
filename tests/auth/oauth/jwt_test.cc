// The JWT signing key (keys made with the openssl CLI), the assertion
// provider against Authlib's verification of RS/PS/ES assertions, and the
// unverified issuer reading of federation.
#include <gtest/gtest.h>

#include "auth/oauth/jwt.h"
#include "auth/oauth/jwt_key.h"
#include "auth/oauth/jwt_m2m.h"
#include "auth/oauth/expect_error.h"
#include "support/oauth_peers.h"
#include "util/base64.h"

namespace quillmarsh::auth::oauth {
namespace {

using namespace testing;

// Decodes one dot-separated part of a compact JWS: index 0 is the header, 1 the claims. For
// "h.p.s" and index 1 the loop leaves start at 2 and substr takes "p". The last part has no dot
// after it, so the length comes out huge and substr stops at the end of the string. The index must
// exist: find gives npos past the last dot, and npos + 1 wraps to 0.
std::string segment_json(const std::string& jws, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = jws.find('.', start) + 1;
  const std::string part = jws.substr(start, jws.find('.', start) - start);
  auto bytes = util::decode_base64url_strict(part);
  // A part that fails strict decoding becomes a marker that equals no JSON text, so a comparison
  // fails with a readable value.
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<undecodable>";
}

TEST(JwtSigningKey, AlgorithmIsCheckedBeforeTheFileIsRead) {
  // Names are matched exactly: lower case and a trailing blank are refused just like an algorithm
  // that is not on the list.
  for (const std::string name : {"ES512", "rs256", "RS256 ", "HS256"}) {
    // The path does not exist, so getting the algorithm message rather than a file error shows
    // which check runs first. With no algorithm given, the same path below gets as far as the
    // read.
    auto k = JwtSigningKey::load("/no/such/file", std::nullopt, name);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message, "unsupported JWT algorithm '" + name +
                                     "'. Supported: RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384 (ES512 "
                                     "is not supported)");
  }
  auto missing = JwtSigningKey::load("/no/such/file", std::nullopt, std::nullopt);
  EXPECT_TRUE(fails_starting(missing, "Failed to parse private key: No such file or directory"));
}

TEST(JwtSigningKey, LoadingRules) {
  const auto& k = keys();
  // Both type-mismatch texts end in ": " because only the prefix is compared; the detail that
  // follows is left open.
  const std::string rsa_expected =
      "Failed to parse private key: expected an RSA key (for an RS*/PS* algorithm); check that the key type matches "
      "the configured algorithm: ";
  const std::string ec_expected =
      "Failed to parse private key: expected an EC key (for an ES* algorithm); check that the key type matches the "
      "configured algorithm: ";
  const std::string decrypt_failed =
      "Cannot decrypt private JWT key (wrong passphrase, or an unsupported encryption scheme \u2014 only modern PBES2 "
      "with PBKDF2/scrypt + AES is supported): ";
  // Each row varies one condition. With no algorithm the RSA rule applies, which is why the
  // encrypted key without a passphrase ends in the RSA message. The converse, a passphrase for an
  // unencrypted key, is an error of its own and does not fall back to a plain load.
  struct Case {
    std::filesystem::path file;
    std::optional<std::string> passphrase;
    std::optional<std::string> algorithm;
    std::string error_prefix;  // empty: loads
  } cases[] = {
      {k.rsa, std::nullopt, std::nullopt, ""},
      {k.rsa_pkcs1, std::nullopt, "PS512", ""},
      {k.p256, std::nullopt, "ES256", ""},
      {k.p384, std::nullopt, "ES384", ""},
      {k.p384, std::nullopt, "ES256", ""},  // fails only when signing
      {k.rsa_pbes2, "pass phrase", "RS384", ""},
      {k.p256_scrypt, "pass phrase", "ES256", ""},
      {k.p256_sec1, std::nullopt, "ES256", ec_expected},
      {k.p256, std::nullopt, "RS256", rsa_expected},
      {k.rsa, std::nullopt, "ES256", ec_expected},
      {k.rsa_pbes2, std::nullopt, std::nullopt, rsa_expected},
      {k.rsa, "pass phrase", std::nullopt,
       "Cannot decrypt private JWT key: a passphrase was supplied but the key PEM is labelled 'PRIVATE KEY', not "
       "'ENCRYPTED PRIVATE KEY'; only encrypted PKCS#8 keys use a passphrase"},
      {k.rsa_pbes2, "wrong", std::nullopt, decrypt_failed},
      {k.rsa_pbes1, "pass phrase", std::nullopt, decrypt_failed + "encryption scheme"},
  };
  for (const auto& c : cases) {
    auto key = JwtSigningKey::load(c.file.string(), c.passphrase, c.algorithm);
    const std::string what = c.file.filename().string() + " " + c.algorithm.value_or("-");
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(key.has_value()) << what << ": " << key.error().message;
    } else {
      EXPECT_TRUE(fails_starting(key, c.error_prefix)) << what;
      // Wrong type, wrong passphrase and unsupported encryption share one code, so callers can
      // tell them apart only by message.
      EXPECT_EQ(key.error().code, ErrorCode::InvalidArgument);
    }
  }
}

TEST(JwtSigningKey, AssertionLayout) {
  auto key = JwtSigningKey::load(keys().rsa.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(key.has_value());
  auto a = build_client_assertion(**key, "client-1", "kid-1", "https://h/oidc/v1/token/");
  // Built a second time from identical input, so that whatever differs between the two must be
  // generated per assertion.
  auto b = build_client_assertion(**key, "client-1", "kid-1", "https://h/oidc/v1/token/");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Compared as text, not as parsed JSON, so the order of the header members and the absence of
  // blanks are fixed too.
  EXPECT_EQ(segment_json(*a, 0), R"({"typ":"JWT","alg":"RS256","kid":"kid-1"})");
  const auto claims = boost::json::parse(segment_json(*a, 1)).as_object();
  EXPECT_EQ(claims.at("iss"), "client-1");
  EXPECT_EQ(claims.at("sub"), "client-1");
  EXPECT_EQ(claims.at("aud"), "https://h/oidc/v1/token/");
  // The assertion lives 300 seconds, counted from its own iat, so the check does not depend on the
  // clock of the test.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 300);
  EXPECT_EQ(claims.at("jti").as_string().size(), 32u);
  // Together with the six lookups above, the size rules out any further claim.
  EXPECT_EQ(claims.size(), 6u);
  EXPECT_NE(claims.at("jti"), boost::json::parse(segment_json(*b, 1)).as_object().at("jti"));

  // Loading checks the key type but not the curve, so a P-384 key passes as ES256 here and the
  // mismatch surfaces only when something is signed.
  auto wrong_curve = JwtSigningKey::load(keys().p384.string(), std::nullopt, "ES256");
  ASSERT_TRUE(wrong_curve.has_value());
  EXPECT_TRUE(fails_starting(build_client_assertion(**wrong_curve, "c", "k", "u"), "Error signing the JWT: "));
}

// Registers one client with three public keys, told apart by kid. Members are built in declaration
// order, so env_ is in place before the runtime, service and HTTP client exist and is destroyed
// after them; the constructor body can already use svc_.
class JwtProviderTest : public ::testing::Test {
 protected:
  JwtProviderTest() {
    const auto& k = keys();
    // PEM text contains line breaks, which a JSON string cannot hold raw, so js turns each key
    // into a complete quoted value.
    svc_.clients(R"([{"client_id":"jwt-client","auth":"jwt","keys":[)"
                 R"({"kid":"rsa","pem":)" +
                 js(k.public_pem(k.rsa)) +
                 R"(},)"
                 R"({"kid":"p256","pem":)" +
                 js(k.public_pem(k.p256)) +
                 R"(},)"
                 R"({"kid":"p384","pem":)" +
                 js(k.public_pem(k.p384)) + R"(}]}])");
  }

  // File, algorithm and kid are independent arguments, so a test can sign with one key and name
  // another. The token endpoint is set directly, without a discovery step.
  std::shared_ptr<JwtClientCredentialsProvider> provider(const std::filesystem::path& file, std::string alg,
                                                         std::string kid, std::vector<std::string> scopes = {}) {
    auto key = JwtSigningKey::load(file.string(), std::nullopt, alg);
    EXPECT_TRUE(key.has_value());
    auto s = std::make_shared<JwtClientCredentialsProvider::Settings>();
    s->client_id = "jwt-client";
    s->jwt_kid = std::move(kid);
    s->token_endpoint = svc_.url("/oidc/v1/token");
    s->signing_key = *key;
    s->scopes = std::move(scopes);
    s->http_client = client_;
    return std::make_shared<JwtClientCredentialsProvider>(s);
  }

  ScopedEnv env_ = no_proxy_env();
  std::shared_ptr<util::runtime::Runtime> rt_ = test_runtime();
  OAuthService svc_;
  std::shared_ptr<client::http::QuillmarshHttpClient> client_ = make_client();
};

TEST_F(JwtProviderTest, EveryAlgorithmIsAcceptedByTheServer) {
  const auto& k = keys();
  // One RSA key serves all six RS and PS algorithms under a single kid, while each ES algorithm
  // needs the key on its own curve.
  struct Case {
    std::filesystem::path file;
    std::string alg, kid;
  } cases[] = {{k.rsa, "RS256", "rsa"}, {k.rsa, "RS384", "rsa"}, {k.rsa, "RS512", "rsa"},   {k.rsa, "PS256", "rsa"},
               {k.rsa, "PS384", "rsa"}, {k.rsa, "PS512", "rsa"}, {k.p256, "ES256", "p256"}, {k.p384, "ES384", "p384"}};
  for (const auto& c : cases) {
    // A new provider per row starts with an empty token store, so every algorithm really signs and
    // sends; a shared one could answer from the token of the row before.
    auto p = provider(c.file, c.alg, c.kid);
    auto h = run(*rt_, p->get_auth_header());
    EXPECT_TRUE(h.has_value()) << c.alg << ": " << h.error().message;
  }
}

TEST_F(JwtProviderTest, TheFormCarriesTheAssertionOnly) {
  auto p = provider(keys().rsa, "RS256", "rsa");
  ASSERT_TRUE(run(*rt_, p->get_auth_header()).has_value());
  // A second provider is needed because the first now holds a token and might send nothing. It
  // also fixes the order of the log: sent[0] is without scopes, sent[1] with them.
  auto scoped = provider(keys().rsa, "RS256", "rsa", {"a", "b"});
  ASSERT_TRUE(run(*rt_, scoped->get_auth_header()).has_value());
  const auto sent = svc_.requests("/oidc/v1/token");
  ASSERT_EQ(sent.size(), 2u);
  const auto& first = sent[0].as_object().at("form").as_object();
  // Three fields leave room for the assertion beside the two checked below, so an empty scope list
  // adds no scope field and the client id is not sent separately.
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first.at("grant_type"), "client_credentials");
  EXPECT_EQ(first.at("client_assertion_type"), "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  EXPECT_EQ(sent[1].as_object().at("form").as_object().at("scope"), "a b");
  // Each logged header is a name and value pair. The client proves itself by the assertion, so no
  // Authorization header may appear.
  for (const auto& h : sent[0].as_object().at("headers").as_array()) {
    EXPECT_NE(h.as_array()[0].as_string(), "Authorization");
  }
  EXPECT_EQ(p->debug_string().find("PRIVATE"), std::string::npos);
  EXPECT_NE(p->debug_string().find("signing_key: \"<redacted>\""), std::string::npos);
}

TEST_F(JwtProviderTest, ServerRepliesAndFaults) {
  auto p = provider(keys().p256, "ES256", "p256");
  // A 503 is retried by the loop; the reply's refresh token is dropped.
  svc_.faults(R"([{"status":503,"body":""},{"pass":true,"strip":["expires_in"],"set":{"refresh_token":"r"}}])");
  ASSERT_TRUE(run(*rt_, p->get_auth_header()).has_value());
  // Two requests: the 503 and the retry that passed. Each entry of the fault list is used up by
  // one request.
  EXPECT_EQ(svc_.count("token"), 2);
  const auto t = *p->token_store().current();
  EXPECT_FALSE(t.refresh_token);
  // The reply had its expires_in stripped, so 3600 seconds is the default. The tolerance of 5
  // covers the time that passed since the token arrived.
  EXPECT_NEAR(static_cast<double>(t.remaining_seconds()), 3600.0, 5.0);

  // An empty prefix leaves only the code to be checked. A refusal by the server is
  // Unauthenticated, whereas a 200 reply that cannot be used as a token is Internal.
  struct Case {
    std::string fault;
    ErrorCode code;
    std::string prefix;
  } cases[] = {
      {R"({"status":401,"body":{"error":"invalid_client"}})", ErrorCode::Unauthenticated, ""},
      {R"({"status":200,"body":"not json"})", ErrorCode::Internal, "Failed to retrieve custom M2M token: "},
      {R"({"status":200,"body":{"access_token":"x"}})", ErrorCode::Internal,
       "Failed to retrieve custom M2M token: missing field `token_type`"},
      {R"({"pass":true,"set":{"access_token":""}})", ErrorCode::Internal,
       "Failed to retrieve custom M2M token: invalid value: string \"\", expected a non-empty `access_token`"},
  };
  for (const auto& c : cases) {
    // A fresh provider has no token to fall back on, so the faulty reply must reach the caller as
    // an error.
    auto fresh = provider(keys().p256, "ES256", "p256");
    svc_.faults("[" + c.fault + "]");
    auto h = run(*rt_, fresh->get_auth_header());
    ASSERT_FALSE(h.has_value()) << c.fault;
    EXPECT_EQ(h.error().code, c.code) << h.error().message;
    EXPECT_TRUE(fails_starting(h, c.prefix));
  }
  // Signed with a key that does not match the kid: Authlib refuses it.
  auto forged = provider(keys().p384, "ES384", "p256");
  auto h = run(*rt_, forged->get_auth_header());
  ASSERT_FALSE(h.has_value());
  // Searched for anywhere in the message, since the wording around the server's error code is not
  // fixed here.
  EXPECT_NE(h.error().message.find("invalid_client"), std::string::npos) << h.error().message;
}

TEST(JwtIssuer, UnverifiedIssuerAndHost) {
  // Header and signature are the bare letters "h" and "s", so an issuer can be read only if
  // neither part is decoded or verified.
  auto jwt = [](const std::string& payload) { return "h." + util::encode_base64url(payload) + ".s"; };
  // Reading is strict about the payload: an empty, null, missing or repeated iss, trailing text
  // and padded base64 all give no issuer. It is lax about the shape: two parts are enough, as the
  // last row shows.
  struct Case {
    std::string token;
    std::optional<std::string> issuer;
  } cases[] = {
      {jwt(R"({"iss":"https://idp.example/"})"), "https://idp.example/"},
      {jwt(R"({"iss":""})"), std::nullopt},
      {jwt(R"({"iss":null})"), std::nullopt},
      {jwt(R"({"sub":"x"})"), std::nullopt},
      {jwt(R"({"iss":"a","iss":"b"})"), std::nullopt},
      {jwt(R"({"iss":"a"} x)"), std::nullopt},
      {"h." + util::encode_base64(R"({"iss":"a"})") + ".s", std::nullopt},  // padded
      {"no-dots-at-all", std::nullopt},
      {"h." + util::encode_base64url(R"({"iss":"only-two"})"), "only-two"},
  };
  for (const auto& c : cases) EXPECT_EQ(jwt_issuer(c.token), c.issuer) << c.token;

  // The host comes back in lower case without scheme, user, port or path, so differently written
  // URLs can be compared. A bare host name is accepted, but a URL with no host or text with blanks
  // gives nothing.
  EXPECT_EQ(host_of("https://IdP.Example:8443/path"), "idp.example");
  EXPECT_EQ(host_of("idp.example"), "idp.example");
  EXPECT_EQ(host_of("http://user@Host.Example"), "host.example");
  EXPECT_EQ(host_of("https://"), std::nullopt);
  EXPECT_EQ(host_of("not a url at all"), std::nullopt);
}

}  // namespace
}  // namespace quillmarsh::auth::oauth

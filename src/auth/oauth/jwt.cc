/*
 * Works out which issuer and host a token or URL belongs to, without verifying anything.
 * jwt_issuer reads the issuer claim from a token's payload segment, and host_of reduces a URL or
 * bare host to a lower-cased name, so the two can be chained to compare an issuer with a known
 * host.
 */
#include "auth/oauth/jwt.h"

#include <array>

#include <boost/url/parse.hpp>

#include "types/json_reader.h"
#include "util/base64.h"
#include "util/text.h"

namespace quillmarsh::auth::oauth {

namespace {

struct Claims {
  std::optional<std::string> iss;
};

constexpr std::array kClaimsFields = {types::json::field<&Claims::iss>("iss")};
constexpr types::json::RecordSpec kClaims = types::json::record_spec<Claims>("struct Claims", kClaimsFields);

}  // namespace

std::optional<std::string> jwt_issuer(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // A missing second dot is accepted: find returns npos and substr keeps the rest, so "a.b" and
  // "a.b.c" both yield "b".
  payload = payload.substr(0, payload.find('.'));
  auto bytes = util::decode_base64url_strict(payload);
  if (!bytes) return std::nullopt;
  const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto claims = types::json::read_text_as<Claims>(json, kClaims);
  if (!claims || !claims->iss || claims->iss->empty()) return std::nullopt;
  return std::move(claims->iss);
}

std::optional<std::string> host_of(std::string_view text) {
  std::string url = text.find("://") == std::string_view::npos ? "https://" + std::string(text) : std::string(text);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = parsed->host();
  if (host.empty()) return std::nullopt;
  return util::ascii_lower(host);
}

}  // namespace quillmarsh::auth::oauth

/*
 * Turns a host and an HTTP path into the connection settings. The path supplies two values: the
 * warehouse id after a known prefix, which is required, and the organisation id from the query,
 * which may be absent. Both parsers only read the path, so their order does not matter.
 */
#include "config/connection_config.h"

#include <array>

#include <fmt/format.h>

#include "config/debug_text.h"

namespace quillmarsh::config {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalise_host(std::string host) {
  if (!host.starts_with("http://") && !host.starts_with("https://")) host.insert(0, "https://");
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::optional<std::string> parse_warehouse_id(std::string_view http_path) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"/sql/1.0/warehouses/", "sql/1.0/warehouses/",
                                                                "/sql/1.0/endpoints/", "sql/1.0/endpoints/"};
  for (const std::string_view prefix : kPrefixes) {
    if (!http_path.starts_with(prefix)) continue;
    // An id made only of slashes ends up empty and is refused below.
    std::string_view id = strip_trailing_slashes(http_path.substr(prefix.size()));
    // Without a "?" find gives npos, and substr then keeps the whole id.
    id = id.substr(0, id.find('?'));
    // A "/" just before the query ("abc/?o=1") is no part of the id either.
    id = strip_trailing_slashes(id);
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> parse_org_id(std::string_view http_path) {
  const size_t q = http_path.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = http_path.substr(q + 1);
  // A second "?" ends the query: "?o=1?x=2" gives "1".
  query = query.substr(0, query.find('?'));
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (item.starts_with("o=")) {
      // The first "o=" item decides; when it is empty, later ones are not searched.
      if (item.size() == 2) return std::nullopt;
      return std::string(item.substr(2));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

Result<ConnectionConfig> ConnectionConfig::from_http_path(std::string host, std::string_view http_path) {
  std::optional<std::string> warehouse_id = parse_warehouse_id(http_path);
  // Only a missing warehouse id is an error; a missing organisation id is stored as absent.
  if (!warehouse_id) {
    return Error::invalid_argument().format(
        "http_path '{}' does not match /sql/1.0/warehouses/{{id}} or /sql/1.0/endpoints/{{id}}", http_path);
  }
  return ConnectionConfig{normalise_host(std::move(host)), std::move(*warehouse_id), parse_org_id(http_path)};
}

std::string ConnectionConfig::debug_string() const {
  return fmt::format("ConnectionConfig {{ host: {}, warehouse_id: {}, org_id: {} }}", debug_text::text(host),
                     debug_text::text(warehouse_id), debug_text::optional_text(org_id));
}

}  // namespace quillmarsh::config

// Connection targets from a host and an HTTP path, as copied from a
// warehouse's connection details. Properties: a parsed warehouse id is not
// empty and holds no "?" and no trailing "/"; the host always gets a scheme
// and loses its trailing "/"; the organisation id is never empty.
#include "config/connection_config.h"
#include "fuzz_support.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [host, path] = fuzz::split_at_nul(fuzz::as_text(data, size));
  const auto parsed = config::ConnectionConfig::from_http_path(std::string(host), path);
  const std::string normal = config::normalise_host(std::string(host));
  // A host of nothing but a scheme and slashes loses the scheme's slashes
  // too ("https:"), as the rule is written; anything else keeps its scheme.
  std::string_view name = host;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (name.starts_with(scheme)) name.remove_prefix(scheme.size());
  }
  if (name.find_first_not_of('/') != std::string_view::npos) {
    QMK_FUZZ_CHECK(normal.starts_with("http://") || normal.starts_with("https://"), "%s", normal.c_str());
  }
  QMK_FUZZ_CHECK(normal.empty() || normal.back() != '/');
  if (!parsed) {
    QMK_FUZZ_CHECK(!config::parse_warehouse_id(path).has_value());
    return 0;
  }
  QMK_FUZZ_CHECK(!parsed->warehouse_id.empty());
  QMK_FUZZ_CHECK(parsed->warehouse_id.find('?') == std::string::npos);
  QMK_FUZZ_CHECK(parsed->warehouse_id.back() != '/');
  QMK_FUZZ_CHECK(parsed->host == normal);
  QMK_FUZZ_CHECK(!parsed->org_id || !parsed->org_id->empty());
  (void)parsed->debug_string();
  return 0;
}

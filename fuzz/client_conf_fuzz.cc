// Client-side result settings given as key/value text (session
// configuration map, C setters). Properties: a refused pair changes nothing;
// an accepted one leaves every setting within its bounds.
#include "config/result_config.h"
#include "fuzz_support.h"

using namespace quillmarsh;

namespace {

bool same(const config::ResultConfig& a, const config::ResultConfig& b) { return a.debug_string() == b.debug_string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [key, value] = fuzz::split_at_nul(fuzz::as_text(data, size));
  config::ResultConfig c;
  const config::ResultConfig before = c;
  const auto applied = c.apply_client_conf(key, value);
  if (!applied) {
    QMK_FUZZ_CHECK(applied.error().code == ErrorCode::InvalidArgument);
    QMK_FUZZ_CHECK(same(c, before), "a refused pair changed the settings");
    return 0;
  }
  QMK_FUZZ_CHECK(config::parse_client_conf_key(key).has_value());
  QMK_FUZZ_CHECK(c.tarnwick_link_prefetch_window >= 1 && c.inline_max_chunks_in_memory >= 1);
  QMK_FUZZ_CHECK(c.tarnwick_max_chunks_in_memory >= 1 &&
                 c.tarnwick_max_chunks_in_memory <= config::kTarnwickMaxChunksCeiling);
  return 0;
}

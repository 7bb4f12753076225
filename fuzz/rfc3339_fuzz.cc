// RFC 3339 instants (result-link expirations). Property: an accepted instant
// printed again (UTC, microseconds) reads back as the same instant, cut to
// microseconds.
#include <string>

#include "fuzz_support.h"
#include "util/time.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  const auto parsed = util::parse_rfc3339(fuzz::as_text(data, size));
  const auto* instant = std::get_if<util::UtcTime>(&parsed);
  if (instant == nullptr) return 0;
  const auto micros = floor<microseconds>(*instant);
  const std::string printed = util::format_rfc3339_micros(system_clock::time_point(micros));
  const auto again = util::parse_rfc3339(printed);
  const auto* back = std::get_if<util::UtcTime>(&again);
  QMK_FUZZ_CHECK(back != nullptr, "printed form %s refused", printed.c_str());
  QMK_FUZZ_CHECK(*back == micros, "printed form %s reads as another instant", printed.c_str());
  return 0;
}

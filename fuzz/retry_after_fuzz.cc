// Retry-After values (seconds or an HTTP date) and the wait they give.
// Properties: the wait stays between the minimum and the cap plus jitter,
// whatever the value and however far from now a date is; a date that parses
// names a real day.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "client/retry/retry.h"
#include "fuzz_support.h"
#include "util/time.h"

using namespace quillmarsh;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  client::retry::RetryConfig config;
  config.min_wait = milliseconds(in.ConsumeIntegralInRange<int64_t>(0, 10'000));
  config.max_wait = milliseconds(in.ConsumeIntegralInRange<int64_t>(0, 600'000));
  const auto attempt = in.ConsumeIntegral<uint32_t>();
  // "Now" anywhere a system clock may read (1970 to 2200).
  const system_clock::time_point now{seconds(in.ConsumeIntegralInRange<int64_t>(0, 7'258'118'400))};
  const std::string value = in.ConsumeRemainingBytesAsString();

  if (const auto date = util::parse_rfc2822_date(value)) {
    const year_month_day ymd{floor<days>(*date)};
    QMK_FUZZ_CHECK(ymd.ok());
  }
  const nanoseconds wait = client::retry::calculate_backoff(config, attempt, std::string_view(value), now);
  const nanoseconds cap = std::max(config.min_wait, config.max_wait);
  QMK_FUZZ_CHECK(wait >= config.min_wait + milliseconds(50), "%lld ns", static_cast<long long>(wait.count()));
  QMK_FUZZ_CHECK(wait <= cap + cap / 4 + milliseconds(51), "%lld ns", static_cast<long long>(wait.count()));
  return 0;
}

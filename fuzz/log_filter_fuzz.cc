// Log filter directives (QUILLMARSH_LOG, the C interface's level). Property:
// a filter that lets an event of some level through lets every more severe
// event of the same target through.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "util/logging/env_filter.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string target = in.ConsumeRandomLengthString(64);
  const std::string directives = in.ConsumeRemainingBytesAsString();
  const auto filter = klog::EnvFilter::parse(directives);
  if (!filter) return 0;
  for (const std::string_view t : {std::string_view(target), klog::kTarget, std::string_view("quillmarsh::sql")}) {
    for (int level = 0; level < 4; ++level) {
      if (filter->enabled(static_cast<klog::Level>(level), t)) {
        QMK_FUZZ_CHECK(filter->enabled(static_cast<klog::Level>(level + 1), t), "level %d passes, %d not", level,
                       level + 1);
      }
    }
  }
  return 0;
}

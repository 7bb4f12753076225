// LZ4 frames around presigned-link result chunks (untrusted storage data).
// Property: the reader never yields more than it promised the rest of the
// input could, and it ends (data or failure) without spinning.
#include <vector>

#include "fuzz_support.h"
#include "reader/lz4_frames.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader::MultiFrameLz4Reader r(std::span<const uint8_t>(data, size));
  const uint64_t promised = r.max_output_remaining();
  uint64_t produced = 0;
  std::vector<uint8_t> out(4096);
  // Every successful read makes progress, so the input bounds the rounds.
  for (uint64_t rounds = 0;; ++rounds) {
    QMK_FUZZ_CHECK(rounds <= promised + 2, "no end after %llu reads", static_cast<unsigned long long>(rounds));
    const Result<size_t> n = r.read(out);
    if (!n) {
      QMK_FUZZ_CHECK(n.error().message.starts_with("[multi-frame-lz4]"), "%s", n.error().message.c_str());
      break;
    }
    if (*n == 0) break;
    produced += *n;
    QMK_FUZZ_CHECK(produced <= promised, "%llu bytes beyond the promised %llu",
                   static_cast<unsigned long long>(produced), static_cast<unsigned long long>(promised));
  }
  return 0;
}

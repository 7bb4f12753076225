// LZ4 frames around presigned-link result chunks (untrusted storage data).
// Properties: the reader never yields more than it promised the rest of the
// input could, and it ends (data or failure) without spinning. A plan to
// decompress the same input in pieces never sets aside more room than that
// promise, and when its pieces all succeed it has the reader's very bytes:
// it never accepts what the reader refuses.
#include <vector>

#include "fuzz_support.h"
#include "reader/lz4_frames.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  reader::MultiFrameLz4Reader r(input);
  const uint64_t promised = r.max_output_remaining();
  std::vector<uint8_t> read;
  bool read_ok = true;
  std::vector<uint8_t> out(4096);
  // Every successful read makes progress, so the input bounds the rounds.
  for (uint64_t rounds = 0;; ++rounds) {
    QMK_FUZZ_CHECK(rounds <= promised + 2, "no end after %llu reads", static_cast<unsigned long long>(rounds));
    const Result<size_t> n = r.read(out);
    if (!n) {
      QMK_FUZZ_CHECK(n.error().message.starts_with("[multi-frame-lz4]"), "%s", n.error().message.c_str());
      read_ok = false;
      break;
    }
    if (*n == 0) break;
    read.insert(read.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    QMK_FUZZ_CHECK(read.size() <= promised, "%zu bytes beyond the promised %llu", read.size(),
                   static_cast<unsigned long long>(promised));
  }

  // Pieces of any size, so that small inputs cut frames into runs of blocks.
  auto plan = reader::Lz4FramePlan::make(input, 4, 1);
  if (!plan) return 0;
  QMK_FUZZ_CHECK(plan->output_capacity() <= promised, "room for %llu bytes beyond the promised %llu",
                 static_cast<unsigned long long>(plan->output_capacity()), static_cast<unsigned long long>(promised));
  std::vector<uint8_t> pieces(plan->output_capacity());
  for (size_t i = 0; i < plan->piece_count(); ++i) {
    if (!plan->run_piece(i, pieces.data())) return 0;
  }
  const auto made = plan->finish(pieces.data());
  if (!made) return 0;
  pieces.resize(*made);
  QMK_FUZZ_CHECK(read_ok, "the pieces accepted what the reader refused");
  QMK_FUZZ_CHECK(pieces == read, "the pieces made other bytes than the reader (%zu against %zu)", pieces.size(),
                 read.size());
  return 0;
}

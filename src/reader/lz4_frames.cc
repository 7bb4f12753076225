#include "reader/lz4_frames.h"

#include <lz4frame.h>

#include <fmt/format.h>

namespace quillmarsh::reader {
namespace {

// The largest block an LZ4 frame may declare (block size id 7).
constexpr uint64_t kMaxBlockSize = 4u << 20;

Error lz4_error(std::string message) { return Error::internal().with_message("[multi-frame-lz4] " + message); }

}  // namespace

MultiFrameLz4Reader::MultiFrameLz4Reader(std::span<const uint8_t> input) : input_(input) {}

MultiFrameLz4Reader::~MultiFrameLz4Reader() {
  if (dctx_ != nullptr) LZ4F_freeDecompressionContext(dctx_);
}

uint64_t MultiFrameLz4Reader::max_output_remaining() const noexcept {
  return static_cast<uint64_t>(remaining()) * 255 + kMaxBlockSize + 64;
}

Result<size_t> MultiFrameLz4Reader::read(std::span<uint8_t> dst) {
  if (dst.empty()) return size_t{0};
  for (;;) {
    if (!in_frame_) {
      if (remaining() == 0) return size_t{0};
      if (dctx_ == nullptr) {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION))) {
          dctx_ = nullptr;
          return lz4_error("cannot create an LZ4 decompression context");
        }
      } else {
        LZ4F_resetDecompressionContext(dctx_);
      }
      in_frame_ = true;
      frame_consumed_ = 0;
    }

    size_t consumed = remaining();
    size_t produced = dst.size();
    const size_t hint = LZ4F_decompress(dctx_, dst.data(), &produced, input_.data() + pos_, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      // The context is unusable after an error; the input stays where it
      // was, so every later read fails the same way.
      const std::string name = LZ4F_getErrorName(hint);
      LZ4F_resetDecompressionContext(dctx_);
      in_frame_ = false;
      return lz4_error(fmt::format("corrupt LZ4 frame data at byte {}: {}", pos_, name));
    }
    pos_ += consumed;
    frame_consumed_ += consumed;

    if (hint == 0) {  // the frame is complete
      in_frame_ = false;
      if (produced > 0) return produced;
      if (frame_consumed_ == 0) {
        return lz4_error(fmt::format("LZ4 decoder stalled with {} bytes remaining", remaining()));
      }
      continue;  // e.g. an empty or skippable frame: go on with the next one
    }
    if (produced > 0) return produced;
    if (consumed == 0) {
      if (remaining() == 0) {
        return lz4_error(fmt::format("input ends inside an LZ4 frame ({} more bytes expected)", hint));
      }
      return lz4_error(fmt::format("LZ4 decoder stalled with {} bytes remaining", remaining()));
    }
    // Only headers were consumed so far: decode on.
  }
}

}  // namespace quillmarsh::reader

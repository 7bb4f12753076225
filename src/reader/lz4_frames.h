// A byte reader that removes LZ4 framing from a block held in memory: one
// frame or several back to back, frame boundaries anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel_error/result.h"

struct LZ4F_dctx_s;

namespace quillmarsh::reader {

class MultiFrameLz4Reader {
 public:
  // Reads from `input`, which must outlive the reader.
  explicit MultiFrameLz4Reader(std::span<const uint8_t> input);
  ~MultiFrameLz4Reader();
  MultiFrameLz4Reader(const MultiFrameLz4Reader&) = delete;
  MultiFrameLz4Reader& operator=(const MultiFrameLz4Reader&) = delete;

  // Fills at most dst.size() bytes with decompressed data of at most one
  // frame and returns the count. 0 is the end of the data (and an empty
  // destination, which changes nothing); the end is reported only once
  // complete frames have consumed the whole input. Fails (Internal, message
  // starting "[multi-frame-lz4]") on corrupt data, input ending inside a
  // frame, or a decoder that makes no progress; failures repeat.
  Result<size_t> read(std::span<uint8_t> dst);

  // Compressed bytes not yet handed to a frame decoder.
  size_t remaining() const noexcept { return input_.size() - pos_; }

  // The most decompressed bytes the rest of the input can still yield: LZ4
  // expands at most 255-fold, plus one block the decoder may hold already.
  // Lets callers size buffers without trusting lengths claimed in the data.
  uint64_t max_output_remaining() const noexcept;

 private:
  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  LZ4F_dctx_s* dctx_ = nullptr;
  bool in_frame_ = false;
  size_t frame_consumed_ = 0;
};

}  // namespace quillmarsh::reader

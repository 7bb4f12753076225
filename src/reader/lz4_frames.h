// A byte reader that removes LZ4 framing from a block held in memory: one
// frame or several back to back, frame boundaries anywhere. And the plan by
// which the same block is decompressed in independent pieces on several
// threads when its frames (or a frame's blocks) allow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// How a block of LZ4 frames splits into pieces that decompress on their own:
// each frame is one (a frame depends only on itself), and a frame whose
// blocks are independent may be cut further into runs of blocks. The block
// is read by walking frame headers (checked by the library, header checksum
// included) and block sizes, without decompressing anything.
//
// Each piece writes to a place of its own in one output buffer. Where a
// frame declares its content size, that is the size planned, trusted only
// as far as its blocks could possibly expand; elsewhere a piece is given
// room for its blocks at their largest, and the pieces are moved together
// afterwards. Whatever does not go as planned (a piece that fails or
// overflows its room, a size or checksum that does not match) fails the
// plan without saying why: the caller then decodes the block sequentially,
// which names the fault precisely.
class Lz4FramePlan {
 public:
  // Below this many compressed bytes a piece is not worth a thread of its own.
  static constexpr size_t kMinPieceBytes = size_t{128} << 10;

  // `input` must outlive the plan.
  // Null when the block is not a clean run of frames the plan handles
  // (truncated, corrupt headers, dictionaries, trailing bytes, sizes claimed
  // beyond what the data can hold). Aims at `pieces` pieces of similar
  // size, but none under `min_piece_bytes` unless a frame is smaller,
  // cutting frames with independent blocks when they are fewer.
  static std::optional<Lz4FramePlan> make(std::span<const uint8_t> input, size_t pieces,
                                          size_t min_piece_bytes = kMinPieceBytes);

  size_t piece_count() const noexcept { return pieces_.size(); }
  // Bytes the output buffer must hold while the pieces run.
  uint64_t output_capacity() const noexcept { return capacity_; }

  // Decompresses piece `i` into its place in `out` (output_capacity()
  // bytes). Distinct pieces may run at the same time. False on failure.
  // Pieces are numbered largest first, so that running them in order on
  // several threads balances the load.
  bool run_piece(size_t i, uint8_t* out) noexcept;

  // Once every piece has run successfully: moves the pieces' output
  // together at the start of `out`, checks the sizes and the checksums of
  // frames that were cut, and returns the decompressed size.
  std::optional<uint64_t> finish(uint8_t* out) noexcept;

 private:
  struct Frame {
    size_t begin = 0;         // the magic number
    size_t blocks_begin = 0;  // the first block's size field
    size_t end = 0;           // past the end mark and the content checksum
    size_t block_max = 0;
    std::optional<uint64_t> content_size;
    uint64_t bound = 0;  // the most its blocks can decompress to
    size_t blocks = 0;
    bool independent = false;  // blocks decompress on their own
    bool block_checksum = false;
    bool content_checksum = false;
  };
  struct Piece {
    size_t frame = 0;
    bool whole_frame = true;  // through the frame decoder; else a run of blocks
    size_t in_begin = 0;      // whole frame: the frame; a run: its first block's size field
    size_t in_end = 0;
    uint64_t out_offset = 0;
    uint64_t out_capacity = 0;
    uint64_t produced = 0;
  };

  // One frame from `pos` (its magic number read already), or null.
  static std::optional<Frame> read_frame(std::span<const uint8_t> input, size_t pos, LZ4F_dctx_s* dctx);
  // Frame `k` as runs of about `target` compressed bytes.
  void add_runs(size_t k, size_t target);
  bool run_frame(Piece& p, uint8_t* out) const noexcept;
  bool run_blocks(Piece& p, uint8_t* out) const noexcept;

  std::span<const uint8_t> input_;
  std::vector<Frame> frames_;
  std::vector<Piece> pieces_;  // in input order
  std::vector<size_t> order_;  // piece numbers as run_piece sees them: largest first
  uint64_t capacity_ = 0;
};

}  // namespace quillmarsh::reader

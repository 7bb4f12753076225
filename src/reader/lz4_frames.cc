#include "reader/lz4_frames.h"

#include <lz4.h>
#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "util/runtime/loop_check.h"

namespace quillmarsh::reader {
namespace {

// The largest block an LZ4 frame may declare (block size id 7).
constexpr uint64_t kMaxBlockSize = 4u << 20;

Error lz4_error(std::string message) { return Error::internal().with_message("[multi-frame-lz4] " + message); }

// The frame format's fields, little-endian.
constexpr uint32_t kSkippableMask = 0xFFFFFFF0u;
constexpr uint32_t kStoredBlock = 0x80000000u;  // a block size word's flag: stored as is
constexpr size_t kWord = 4;

uint32_t le32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

size_t block_max_of(LZ4F_blockSizeID_t id) noexcept {
  switch (id) {
    case LZ4F_max64KB: return size_t{64} << 10;
    case LZ4F_max256KB: return size_t{256} << 10;
    case LZ4F_max1MB: return size_t{1} << 20;
    case LZ4F_max4MB: return size_t{4} << 20;
    default: return 0;
  }
}

// The most one block can decompress to: a stored block is itself; a
// compressed one at most the frame's block size, and at most 255 times its
// bytes (one length byte stands for at most 255 more output bytes).
uint64_t block_bound(uint32_t word, size_t block_max) noexcept {
  const uint64_t size = word & ~kStoredBlock;
  if ((word & kStoredBlock) != 0) return size;
  return std::min<uint64_t>(block_max, size * 255 + 64);
}

struct DctxDeleter {
  void operator()(LZ4F_dctx* d) const noexcept { LZ4F_freeDecompressionContext(d); }
};
using Dctx = std::unique_ptr<LZ4F_dctx, DctxDeleter>;

Dctx new_dctx() noexcept {
  LZ4F_dctx* d = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) return nullptr;
  return Dctx(d);
}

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

// ---- decompressing in pieces ----

std::optional<Lz4FramePlan::Frame> Lz4FramePlan::read_frame(std::span<const uint8_t> input, size_t pos,
                                                            LZ4F_dctx_s* dctx) {
  // The library reads (and checks) the header.
  const uint8_t* const base = input.data();
  LZ4F_resetDecompressionContext(dctx);
  LZ4F_frameInfo_t info{};
  size_t header = input.size() - pos;
  if (LZ4F_isError(LZ4F_getFrameInfo(dctx, &info, base + pos, &header)) || header == 0) return std::nullopt;
  Frame f;
  f.begin = pos;
  f.blocks_begin = pos + header;
  f.block_max = block_max_of(info.blockSizeID);
  f.block_checksum = info.blockChecksumFlag == LZ4F_blockChecksumEnabled;
  f.content_checksum = info.contentChecksumFlag == LZ4F_contentChecksumEnabled;
  f.independent = info.blockMode == LZ4F_blockIndependent;
  if (info.contentSize > 0) f.content_size = info.contentSize;
  if (f.block_max == 0 || info.dictID != 0) return std::nullopt;
  // Then the blocks, by their size fields alone.
  const size_t trailer = f.block_checksum ? kWord : 0;
  size_t at = f.blocks_begin;
  for (;;) {
    if (input.size() - at < kWord) return std::nullopt;
    const uint32_t word = le32(base + at);
    at += kWord;
    if (word == 0) break;  // the end mark
    const size_t size = word & ~kStoredBlock;
    if (size > f.block_max || size + trailer > input.size() - at) return std::nullopt;
    f.bound += block_bound(word, f.block_max);
    at += size + trailer;
    ++f.blocks;
  }
  if (f.content_checksum) {
    if (input.size() - at < kWord) return std::nullopt;
    at += kWord;
  }
  f.end = at;
  if (f.content_size && *f.content_size > f.bound) return std::nullopt;  // a claim the data cannot hold
  return f;
}

void Lz4FramePlan::add_runs(size_t k, size_t target) {
  const Frame& f = frames_[k];
  const size_t trailer = f.block_checksum ? kWord : 0;
  const size_t first = pieces_.size();
  Piece p;
  p.frame = k;
  p.whole_frame = false;
  p.in_begin = f.blocks_begin;
  size_t at = f.blocks_begin;
  for (uint32_t word = le32(input_.data() + at); word != 0; word = le32(input_.data() + at)) {
    at += kWord + (word & ~kStoredBlock) + trailer;
    p.out_capacity += block_bound(word, f.block_max);
    if (at - p.in_begin >= target) {
      p.in_end = at;
      pieces_.push_back(p);
      p.in_begin = at;
      p.out_capacity = 0;
    }
  }
  if (at > p.in_begin) {
    p.in_end = at;
    pieces_.push_back(p);
  }
  // A declared size fixes the last run's room exactly when the runs before
  // it are full, as compressors write them: then nothing moves.
  if (!f.content_size) return;
  uint64_t before = 0;
  for (size_t i = first; i + 1 < pieces_.size(); ++i) before += pieces_[i].out_capacity;
  Piece& last = pieces_.back();
  if (before <= *f.content_size && *f.content_size - before <= last.out_capacity) {
    last.out_capacity = *f.content_size - before;
  }
}

std::optional<Lz4FramePlan> Lz4FramePlan::make(std::span<const uint8_t> input, size_t pieces, size_t min_piece_bytes) {
  Lz4FramePlan plan;
  plan.input_ = input;
  Dctx dctx = new_dctx();
  if (!dctx) return std::nullopt;
  for (size_t pos = 0; pos < input.size();) {
    const size_t left = input.size() - pos;
    if (left < kWord) return std::nullopt;
    const uint32_t magic = le32(input.data() + pos);
    if ((magic & kSkippableMask) == LZ4F_MAGIC_SKIPPABLE_START) {
      if (left < 2 * kWord || le32(input.data() + pos + kWord) > left - 2 * kWord) return std::nullopt;
      pos += 2 * kWord + le32(input.data() + pos + kWord);
      continue;
    }
    if (magic != LZ4F_MAGICNUMBER) return std::nullopt;
    std::optional<Frame> f = read_frame(input, pos, dctx.get());
    if (!f) return std::nullopt;
    plan.frames_.push_back(*f);
    pos = f->end;
  }

  // Pieces: whole frames, and runs of blocks of large frames whose blocks
  // are independent.
  const size_t target = std::max(min_piece_bytes, input.size() / std::max<size_t>(1, pieces) + 1);
  for (size_t k = 0; k < plan.frames_.size(); ++k) {
    const Frame& f = plan.frames_[k];
    if (f.independent && f.blocks > 1 && f.end - f.begin > target + target / 2) {
      plan.add_runs(k, target);
      continue;
    }
    Piece p;
    p.frame = k;
    p.in_begin = f.begin;
    p.in_end = f.end;
    p.out_capacity = f.content_size.value_or(f.bound);
    plan.pieces_.push_back(p);
  }
  for (Piece& p : plan.pieces_) {
    p.out_offset = plan.capacity_;
    plan.capacity_ += p.out_capacity;
  }
  // Nothing to decompress, or more than any input of this size can expand
  // to: left to the sequential reader.
  if (plan.capacity_ == 0 || plan.capacity_ > static_cast<uint64_t>(input.size()) * 255 + kMaxBlockSize + 64) {
    return std::nullopt;
  }
  plan.order_.resize(plan.pieces_.size());
  for (size_t i = 0; i < plan.order_.size(); ++i) plan.order_[i] = i;
  const auto bytes = [&](size_t i) { return plan.pieces_[i].in_end - plan.pieces_[i].in_begin; };
  std::stable_sort(plan.order_.begin(), plan.order_.end(), [&](size_t a, size_t b) { return bytes(a) > bytes(b); });
  return plan;
}

bool Lz4FramePlan::run_piece(size_t i, uint8_t* out) noexcept {
  QMK_ASSERT_OFF_LOOP();
  if (i >= order_.size()) return false;
  Piece& p = pieces_[order_[i]];
  p.produced = 0;
  return p.whole_frame ? run_frame(p, out) : run_blocks(p, out);
}

bool Lz4FramePlan::run_frame(Piece& p, uint8_t* out) const noexcept {
  Dctx dctx = new_dctx();
  if (!dctx) return false;
  LZ4F_decompressOptions_t options{};
  options.stableDst = 1;  // the output stays where it is: earlier blocks serve as the dictionary in place
  const uint8_t* src = input_.data() + p.in_begin;
  size_t src_left = p.in_end - p.in_begin;
  uint8_t* dst = out + p.out_offset;
  size_t dst_left = p.out_capacity;
  for (;;) {
    size_t consumed = src_left;
    size_t produced = dst_left;
    const size_t hint = LZ4F_decompress(dctx.get(), dst, &produced, src, &consumed, &options);
    if (LZ4F_isError(hint)) return false;
    src += consumed;
    src_left -= consumed;
    dst += produced;
    dst_left -= produced;
    p.produced += produced;
    if (hint == 0) return src_left == 0;
    if (consumed == 0 && produced == 0) return false;  // out of room, or of input
  }
}

bool Lz4FramePlan::run_blocks(Piece& p, uint8_t* out) const noexcept {
  const Frame& f = frames_[p.frame];
  const uint8_t* at = input_.data() + p.in_begin;
  const uint8_t* const end = input_.data() + p.in_end;
  uint8_t* dst = out + p.out_offset;
  uint64_t room = p.out_capacity;
  while (at < end) {
    const uint32_t word = le32(at);
    at += kWord;
    const size_t size = word & ~kStoredBlock;
    if (f.block_checksum && XXH32(at, size, 0) != le32(at + size)) return false;
    size_t n = 0;
    if ((word & kStoredBlock) != 0) {
      if (size > room) return false;
      std::memcpy(dst, at, size);
      n = size;
    } else {
      const int made =
          LZ4_decompress_safe(reinterpret_cast<const char*>(at), reinterpret_cast<char*>(dst), static_cast<int>(size),
                              static_cast<int>(std::min<uint64_t>(room, f.block_max)));
      if (made < 0) return false;
      n = static_cast<size_t>(made);
    }
    dst += n;
    room -= n;
    p.produced += n;
    at += size + (f.block_checksum ? kWord : 0);
  }
  return true;
}

std::optional<uint64_t> Lz4FramePlan::finish(uint8_t* out) noexcept {
  uint64_t cursor = 0;
  for (size_t k = 0; k < pieces_.size();) {
    const size_t frame = pieces_[k].frame;
    const bool cut = !pieces_[k].whole_frame;
    const uint64_t frame_start = cursor;
    for (; k < pieces_.size() && pieces_[k].frame == frame; ++k) {
      const Piece& p = pieces_[k];
      if (p.out_offset != cursor && p.produced > 0) std::memmove(out + cursor, out + p.out_offset, p.produced);
      cursor += p.produced;
    }
    if (!cut) continue;  // the frame decoder has checked its size and checksum
    // Runs of blocks: what the frame decoder would have checked.
    const Frame& f = frames_[frame];
    const uint64_t size = cursor - frame_start;
    if (f.content_size && *f.content_size != size) return std::nullopt;
    if (f.content_checksum && XXH32(out + frame_start, size, 0) != le32(input_.data() + f.end - kWord)) {
      return std::nullopt;
    }
  }
  return cursor;
}

}  // namespace quillmarsh::reader

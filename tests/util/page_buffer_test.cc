/*
 * Exercises a growable byte buffer and the page allocator whose acquire and release calls recycle
 * freed blocks. The buffer tests append generated bytes and compare contents, sizes and addresses
 * after growth, moves and copies. The last test works on the allocator directly, and its steps
 * depend on order, since each release changes what later requests may be given.
 */
#include "util/page_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace quillmarsh::util {
namespace {

// Byte i is seed + i * 31 modulo 256: seed 1 gives 1, 32, 63, and at i = 9 the sum 280 wraps to
// 24. Differing neighbours make shifted or lost bytes show up in a memcmp.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

TEST(PageBufferTest, FillsReservedRoomInPlaceAndGrowsBeyondIt) {
  PageBuffer b;
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(b.reserve(3 << 20));
  EXPECT_GE(b.capacity(), size_t{3} << 20);
  EXPECT_EQ(b.capacity() % pages::page_size(), 0u);
  uint8_t* const start = b.data();
  const auto first = pattern(1 << 20, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.append(first.data(), first.size()));
  EXPECT_EQ(b.data(), start);  // the announced size never moves the bytes
  EXPECT_EQ(b.size(), size_t{3} << 20);

  const auto more = pattern(5000, 7);
  ASSERT_TRUE(b.append(more.data(), more.size()));  // past the room: grows
  ASSERT_EQ(b.size(), (size_t{3} << 20) + 5000);
  // Growth may relocate the bytes, so data() is read afresh here instead of using start.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, std::memcmp(b.data() + (size_t{1} << 20) * i, first.data(), first.size()));
  }
  EXPECT_EQ(0, std::memcmp(b.data() + (size_t{3} << 20), more.data(), more.size()));

  // Growing from nothing, in small writes.
  PageBuffer small;
  std::vector<uint8_t> all;
  // Pieces run from 1000 to 1199 bytes, 219900 in total, each with its own seed so that swapped
  // pieces would differ.
  for (int i = 0; i < 200; ++i) {
    const auto piece = pattern(1000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
    ASSERT_TRUE(small.append(piece.data(), piece.size()));
    all.insert(all.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(small.size(), all.size());
  EXPECT_EQ(0, std::memcmp(small.data(), all.data(), all.size()));
}

TEST(PageBufferTest, MovesHandOverAndCopiesDuplicate) {
  PageBuffer a;
  const auto bytes = pattern(10000, 3);
  ASSERT_TRUE(a.append(bytes.data(), bytes.size()));
  const uint8_t* data = a.data();
  PageBuffer b(std::move(a));
  EXPECT_EQ(b.data(), data);
  EXPECT_TRUE(a.empty());  // a moved-from buffer is empty
  EXPECT_EQ(a.data(), nullptr);
  PageBuffer c(b);
  ASSERT_EQ(c.size(), b.size());
  EXPECT_NE(c.data(), b.data());
  EXPECT_EQ(0, std::memcmp(c.data(), bytes.data(), bytes.size()));
  b = std::move(c);
  EXPECT_EQ(0, std::memcmp(b.data(), bytes.data(), bytes.size()));
}

// Freed mappings are reused, but only a bounded amount is kept.
TEST(PageBufferTest, FreedPagesAreRecycledWithinABudget) {
  const size_t block = size_t{4} << 20;
  uint8_t* p = pages::acquire(block, true);
  ASSERT_NE(p, nullptr);
  p[0] = 42;
  pages::release(p, block);
  // A lower bound only, because the reserve is not emptied before this test.
  EXPECT_GE(pages::reserve_bytes(), block);
  uint8_t* again = pages::acquire(block, false);
  EXPECT_EQ(again, p);
  pages::release(again, block);

  std::vector<uint8_t*> many;
  for (int i = 0; i < 20; ++i) many.push_back(pages::acquire(block, false));
  // This releases 80 MiB, well over the 32 MiB bound checked next.
  for (uint8_t* m : many) pages::release(m, block);
  EXPECT_LE(pages::reserve_bytes(), size_t{32} << 20);

  // A smaller request takes a recycled block cut to size; a larger one
  // grows one.
  uint8_t* cut = pages::acquire(block / 2, false);
  ASSERT_NE(cut, nullptr);
  cut[block / 2 - 1] = 1;
  pages::release(cut, block / 2);
  uint8_t* big = pages::acquire(block * 16, false);
  ASSERT_NE(big, nullptr);
  // Writing the last byte shows that the block is usable to its full 64 MiB.
  big[block * 16 - 1] = 1;
  pages::release(big, block * 16);
}

}  // namespace
}  // namespace quillmarsh::util

// The decoding slots of a pipeline: how many chunks decode at once, which
// waiting chunk goes next, and that a cancelled waiter loses no slot.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>

#include "reader/tarnwick/decode_slots.h"

namespace quillmarsh::reader::tarnwick {
namespace {

namespace asio = boost::asio;

// A chunk's decode: takes a slot, notes its turn, holds the slot until told.
struct Decode {
  explicit Decode(int64_t c) : chunk(c) {}
  int64_t chunk;
  bool holding = false;
  bool aborted = false;
  util::AsyncEvent finish;
};

asio::awaitable<void> decode(DecodeSlots& slots, Decode& d, std::vector<int64_t>& order) {
  try {
    DecodeSlots::Hold hold = co_await slots.acquire(d.chunk);
    order.push_back(d.chunk);
    d.holding = true;
    co_await d.finish.wait();
    d.holding = false;
  } catch (const boost::system::system_error&) {
    d.aborted = true;
  }
}

// Runs what is ready now, a bounded number of rounds.
void settle(asio::io_context& io) {
  for (int i = 0; i < 50; ++i) {
    io.poll();
    io.restart();
  }
}

TEST(DecodeSlotsTest, AtMostTheSlotsDecodeAndTheChunkNearestTheConsumerGoesNext) {
  asio::io_context io;
  DecodeSlots slots(2);
  std::vector<int64_t> order;
  // Chunks 7 and 3 take both slots; 9, 5, 4 and 6 arrive in that order and
  // wait.
  std::deque<Decode> d;
  for (int64_t chunk : {7, 3, 9, 5, 4, 6}) {
    d.emplace_back(chunk);
    asio::co_spawn(io, decode(slots, d.back(), order), asio::detached);
    settle(io);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{7, 3}));
  EXPECT_EQ(slots.waiting(), 4u);
  EXPECT_EQ(slots.free_slots(), 0u);

  // Each finished decode hands its slot to the lowest waiting chunk.
  d[0].finish.set();  // 7
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{7, 3, 4}));
  d[1].finish.set();  // 3
  d[4].finish.set();  // 4
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{7, 3, 4, 5, 6}));
  for (auto& x : d) x.finish.set();
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{7, 3, 4, 5, 6, 9}));
  EXPECT_EQ(slots.waiting(), 0u);
  EXPECT_EQ(slots.free_slots(), 2u);
}

// Awaits a turn queued earlier, holds its slot until told.
asio::awaitable<void> wait_turn(DecodeSlots& slots, std::shared_ptr<DecodeSlots::Turn> turn, Decode& d,
                                std::vector<int64_t>& order) {
  DecodeSlots::Hold hold = co_await slots.acquire(std::move(turn));
  order.push_back(d.chunk);
  d.holding = true;
  co_await d.finish.wait();
  d.holding = false;
}

// Turns queued in one order keep it, whenever their waits get going: the
// slots go to the queued chunks nearest the consumer, not to a later chunk
// whose wait happened to start first.
TEST(DecodeSlotsTest, QueuedTurnsGetTheSlotsInTheirOrderWhicheverWaitStartsFirst) {
  asio::io_context io;
  DecodeSlots slots(2);
  std::vector<int64_t> order;
  std::deque<Decode> d;
  std::vector<std::shared_ptr<DecodeSlots::Turn>> turns;
  for (int64_t chunk = 0; chunk < 6; ++chunk) {
    d.emplace_back(chunk);
    turns.push_back(slots.queue(chunk));
  }
  EXPECT_EQ(slots.free_slots(), 0u) << "chunks 0 and 1 have theirs already";
  EXPECT_EQ(slots.waiting(), 4u);
  // Chunk 5 starts waiting first, then 3, 4, 1, 0; chunk 2's task is slow.
  for (int64_t chunk : {5, 3, 4, 1, 0}) {
    asio::co_spawn(io, wait_turn(slots, turns[chunk], d[chunk], order), asio::detached);
    settle(io);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{1, 0}));
  d[0].finish.set();
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 0})) << "the slot waits for chunk 2, not for the first waiter";
  asio::co_spawn(io, wait_turn(slots, turns[2], d[2], order), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 0, 2}));
  d[1].finish.set();
  d[2].finish.set();
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 0, 2, 3, 4}));
  for (auto& x : d) x.finish.set();
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 0, 2, 3, 4, 5}));
  turns.clear();
  EXPECT_EQ(slots.free_slots(), 2u);
  EXPECT_EQ(slots.waiting(), 0u);
}

// A turn dropped before anyone waits for it loses no slot: one still queued
// leaves the queue, one already handed a slot gives it on to the next turn.
TEST(DecodeSlotsTest, ATurnDroppedUnawaitedLosesNoSlot) {
  asio::io_context io;
  DecodeSlots slots(1);
  std::vector<int64_t> order;
  std::shared_ptr<DecodeSlots::Turn> holding = slots.queue(0);  // handed the slot at once
  std::shared_ptr<DecodeSlots::Turn> queued = slots.queue(1);
  Decode later(2);
  asio::co_spawn(io, decode(slots, later, order), asio::detached);
  settle(io);
  EXPECT_EQ(slots.waiting(), 2u);
  queued.reset();
  EXPECT_EQ(slots.waiting(), 1u) << "chunk 1 left the queue";
  holding.reset();  // its slot goes on to chunk 2
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{2}));
  later.finish.set();
  settle(io);
  EXPECT_EQ(slots.free_slots(), 1u);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(DecodeSlotsTest, ACancelledWaiterLeavesTheQueueAndLosesNoSlot) {
  asio::io_context io;
  DecodeSlots slots(1);
  std::vector<int64_t> order;
  Decode first(0), cancelled(1), later(2);
  asio::co_spawn(io, decode(slots, first, order), asio::detached);
  settle(io);
  asio::cancellation_signal signal;
  asio::co_spawn(io, decode(slots, cancelled, order), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::co_spawn(io, decode(slots, later, order), asio::detached);
  settle(io);
  EXPECT_EQ(slots.waiting(), 2u);

  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(cancelled.aborted);
  EXPECT_EQ(slots.waiting(), 1u);

  // The slot goes past the cancelled waiter to the next one.
  first.finish.set();
  settle(io);
  EXPECT_EQ(order, (std::vector<int64_t>{0, 2}));
  later.finish.set();
  settle(io);
  EXPECT_EQ(slots.free_slots(), 1u);
}

TEST(DecodeSlotsTest, ASlotHandedToAWaiterCancelledMeanwhileGoesOn) {
  asio::io_context io;
  DecodeSlots slots(1);
  std::vector<int64_t> order;
  Decode first(0), cancelled(1), later(2);
  asio::co_spawn(io, decode(slots, first, order), asio::detached);
  settle(io);
  asio::cancellation_signal signal;
  asio::co_spawn(io, decode(slots, cancelled, order), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::co_spawn(io, decode(slots, later, order), asio::detached);
  settle(io);
  // The first decode ends and hands its slot to chunk 1; chunk 1 is
  // cancelled before its coroutine has run again.
  first.finish.set();
  io.poll_one();  // the first decode's coroutine ends and hands the slot over
  io.restart();
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  later.finish.set();
  settle(io);
  // Either chunk 1 ran before the cancellation reached it, or the slot went
  // on to chunk 2; in both cases nothing waits and the slot is free again.
  EXPECT_TRUE(later.holding == false);
  EXPECT_EQ(std::count(order.begin(), order.end(), 2), 1);
  EXPECT_EQ(slots.waiting(), 0u);
  cancelled.finish.set();
  settle(io);
  EXPECT_EQ(slots.free_slots(), 1u);
}

}  // namespace
}  // namespace quillmarsh::reader::tarnwick

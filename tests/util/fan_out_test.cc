#include "util/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillmarsh::util {
namespace {

FanOut onto(boost::asio::thread_pool& pool, size_t helpers) {
  return FanOut{[&pool](std::function<void()> f) { boost::asio::post(pool, std::move(f)); }, helpers};
}

// Tasks kept until the test runs them, on its own thread and at its own time.
struct HeldTasks {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  FanOut fan_out(size_t helpers) {
    return FanOut{[this](std::function<void()> f) {
                    std::lock_guard lock(mu);
                    tasks.push_back(std::move(f));
                  },
                  helpers};
  }
  size_t run_all() {
    std::deque<std::function<void()>> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(tasks);
    }
    for (auto& t : taken) t();
    return taken.size();
  }
};

TEST(FanOutTest, EveryPieceRunsOnceWhereverTheHelpersAre) {
  boost::asio::thread_pool pool(3);
  HeldTasks held;
  const FanOut dropping{[](std::function<void()>) {}, 4};
  const FanOut throwing{[](std::function<void()>) { throw std::runtime_error("full"); }, 4};
  const std::pair<const char*, FanOut> places[] = {{"none", FanOut{}},
                                                   {"pool", onto(pool, 3)},
                                                   {"dropping", dropping},
                                                   {"throwing", throwing},
                                                   {"never run while the caller works", held.fan_out(4)}};
  for (const auto& [what, fan_out] : places) {
    for (const size_t n : {0u, 1u, 2u, 57u}) {
      SCOPED_TRACE(::testing::Message() << what << ", " << n << " pieces");
      std::vector<std::atomic<int>> runs(n);
      run_pieces(fan_out, n, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
    }
  }
  // Helpers that start after the call returned find nothing to do (and touch
  // nothing of the finished call: ASan would see it). At most n - 1 of them
  // are posted.
  EXPECT_EQ(held.run_all(), 1u + 4u);
}

TEST(FanOutTest, HelpersTakePiecesWhileTheCallerWorks) {
  boost::asio::thread_pool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  // Each piece waits until a second thread has taken one too: only helpers
  // running beside the caller let the first piece end.
  run_pieces(onto(pool, 3), 8, [&](size_t) {
    std::unique_lock lock(mu);
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() >= 2; }));
  });
  EXPECT_GE(threads.size(), 2u);
}

TEST(FanOutTest, AFailingPieceIsThrownAfterTheRunningOnesEndedAndTheRestIsSkipped) {
  boost::asio::thread_pool pool(2);
  for (const FanOut& fan_out : {FanOut{}, onto(pool, 2)}) {
    SCOPED_TRACE(fan_out.parallel() ? "pool" : "calling thread");
    std::atomic<int> ran{0};
    std::atomic<int> running{0};
    int running_at_throw = -1;
    try {
      run_pieces(fan_out, 1000, [&](size_t i) {
        running.fetch_add(1);
        ran.fetch_add(1);
        if (i == 3) throw std::runtime_error("piece 3");
        running.fetch_sub(1);
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "piece 3");
      running_at_throw = running.load();
    }
    // Only the failed piece is still counted: every other one had ended.
    EXPECT_EQ(running_at_throw, 1);
    if (!fan_out.parallel()) {
      EXPECT_EQ(ran.load(), 4) << "pieces after the failure do not run";
    }
  }
}

}  // namespace
}  // namespace quillmarsh::util

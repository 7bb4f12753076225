/*
 * Checks how a token store shares one refresh among concurrent callers, without any network. Tests
 * start callers on the runtime with a refresh held at a gate, wait until the expected number is
 * parked, then open the gate and compare what each caller received. The first caller runs the
 * refresh and the rest wait for it, unless the store holds a stale but usable token, which is
 * handed out at once while the refresh runs in the background. Failure, cancellation and a fork
 * during a refresh are covered too. The order matters: opening the gate before the callers are
 * parked would leave the sharing untested.
 */
#include "auth/oauth/token_store.h"

#include <atomic>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/peers.h"
#include "util/async_event.h"

namespace quillmarsh::auth::oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A refresh whose outcome the test releases: lets callers pile up behind it.
struct GatedRefresh {
  // Atomic because it is raised on runtime threads and read by the test thread.
  std::atomic<int> calls{0};
  std::shared_ptr<util::AsyncEvent> gate = std::make_shared<util::AsyncEvent>();
  // Either this or failure must be set before the gate opens, since body dereferences the result
  // when there is no failure; failure wins if both are set.
  std::optional<OAuthToken> result;
  std::optional<Error> failure;

  // Takes self as a parameter, so the pointer is copied into the coroutine frame. A capturing
  // coroutine lambda would instead depend on the lambda object still existing after the
  // suspension. The GatedRefresh itself must outlive every refresh started from it.
  static asio::awaitable<Result<OAuthToken>> body(GatedRefresh* self) {
    ++self->calls;
    co_await self->gate->wait();
    if (self->failure) co_return *self->failure;
    co_return *self->result;
  }
  RefreshFn fn() {
    return [this]() { return body(this); };
  }
};

OAuthToken token(std::string access, int64_t lifetime) {
  return OAuthToken::make(std::move(access), "bearer", lifetime, std::nullopt, {});
}

// A store already holding `held`.
TokenStore store_with(util::runtime::Runtime& rt, OAuthToken held) {
  TokenStore store;
  // The store is filled through its normal path: it is empty, so the call runs this refresh and
  // keeps the token. The captured token lives in seed, which stays in scope until the blocking
  // call returns.
  RefreshFn seed = [held]() -> asio::awaitable<Result<OAuthToken>> { co_return held; };
  auto r = util::runtime::block_on_in_runtime(rt, store.get_or_refresh(seed));
  EXPECT_TRUE(r.has_value());
  return store;
}

// Starts n concurrent callers; returns their futures.
std::vector<std::future<Result<OAuthToken>>> start_callers(util::runtime::Runtime& rt, const TokenStore& store,
                                                           GatedRefresh& refresh, int n) {
  std::vector<std::future<Result<OAuthToken>>> out;
  for (int i = 0; i < n; ++i) {
    // Returns without waiting for the callers, and which of them becomes the leader is not fixed,
    // so tests count outcomes instead of looking at a given index.
    out.push_back(asio::co_spawn(rt.executor(), store.get_or_refresh(refresh.fn()), asio::use_future));
  }
  return out;
}

void wait_until(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The condition is evaluated once more after the loop, so it must stay true once it has become
  // true. A timeout is a fatal failure but leaves only this helper, not the calling test.
  ASSERT_TRUE(cond());
}

class TokenStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::runtime::Runtime> rt_ = testing::test_runtime();
};

TEST_F(TokenStoreTest, ConcurrentCallersOnAnEmptyStoreShareOneRefresh) {
  TokenStore store;
  GatedRefresh refresh;
  refresh.result = token("new", 3600);
  auto callers = start_callers(*rt_, store, refresh, 10);
  // Ten callers are one leader inside the refresh and nine waiters. Without this wait a late
  // caller could simply find the finished token.
  wait_until([&] { return refresh.calls.load() == 1 && store.waiting() == 9; });
  refresh.gate->set();
  for (auto& f : callers) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->access_token, "new");
  }
  EXPECT_EQ(refresh.calls.load(), 1);
  EXPECT_FALSE(store.refreshing());
}

TEST_F(TokenStoreTest, AFailedRefreshOnAnEmptyStoreReachesEveryWaiter) {
  TokenStore store;
  GatedRefresh refresh;
  refresh.failure = Error::unauthenticated().with_message("grant refused");
  auto callers = start_callers(*rt_, store, refresh, 8);
  wait_until([&] { return refresh.calls.load() == 1 && store.waiting() == 7; });
  refresh.gate->set();
  int leader = 0;
  for (auto& f : callers) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    // Only the leader sees the refresh error unchanged. A waiter gets an InvalidArgument error of
    // the store's own, with the original attached as its cause.
    if (r.error().message == "grant refused") {
      ++leader;
      EXPECT_EQ(r.error().code, ErrorCode::Unauthenticated);
      continue;
    }
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(r.error().message, "token refresh failed: no token available after refresh");
    ASSERT_NE(r.error().cause, nullptr);
    EXPECT_EQ(r.error().cause->message, "grant refused");
  }
  EXPECT_EQ(leader, 1);
  EXPECT_EQ(refresh.calls.load(), 1);
  // The store is free again: the next caller refreshes anew.
  GatedRefresh second;
  second.result = token("later", 3600);
  // Opened in advance, so this refresh completes without a second thread having to release it.
  second.gate->set();
  auto r = util::runtime::block_on_in_runtime(*rt_, store.get_or_refresh(second.fn()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->access_token, "later");
}

TEST_F(TokenStoreTest, WaitersOfAFailedRefreshKeepAnExpiredTokenOnlyWhileItStillLives) {
  // Expired by the 40-second margin but 20 seconds from its real end.
  TokenStore store = store_with(*rt_, token("old", 20));
  GatedRefresh refresh;
  refresh.failure = Error::unauthenticated().with_message("down");
  auto callers = start_callers(*rt_, store, refresh, 4);
  // Four callers find 20 seconds left, less than the 40-second margin, so they do not get the
  // token at once: one refreshes and three wait.
  wait_until([&] { return refresh.calls.load() == 1 && store.waiting() == 3; });
  refresh.gate->set();
  int errors = 0;
  for (auto& f : callers) {
    auto r = f.get();
    if (!r) {
      ++errors;
      continue;
    }
    EXPECT_EQ(r->access_token, "old");
  }
  // The leader reports its failure even though the old token still lives; the three waiters fall
  // back on that token.
  EXPECT_EQ(errors, 1);  // the leader

  // Past its expiry instant a token is useless: waiters get the failure.
  TokenStore dead = store_with(*rt_, token("dead", -5));
  GatedRefresh again;
  again.failure = Error::unauthenticated().with_message("down");
  auto more = start_callers(*rt_, dead, again, 4);
  wait_until([&] { return again.calls.load() == 1 && dead.waiting() == 3; });
  again.gate->set();
  for (auto& f : more) EXPECT_FALSE(f.get().has_value());
}

TEST_F(TokenStoreTest, StaleTokenIsReturnedAtOnceWhileOneBackgroundRefreshRuns) {
  OAuthToken stale = token("stale", 3600);
  // Only the expiry is moved; the token was made with a lifetime of 3600 seconds.
  stale.expires_at = utc_now() + 600s;  // below the 1200 s threshold, far from expiry
  TokenStore store = store_with(*rt_, stale);
  GatedRefresh refresh;
  refresh.result = token("fresh", 3600);
  // All five calls return while the gate is still shut, so none of them can have waited for the
  // refresh.
  for (int i = 0; i < 5; ++i) {
    auto r = util::runtime::block_on_in_runtime(*rt_, store.get_or_refresh(refresh.fn()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->access_token, "stale");
  }
  // The background refresh may start after the calls have returned, so its start is polled for
  // rather than asserted.
  wait_until([&] { return refresh.calls.load() == 1; });
  EXPECT_TRUE(store.refreshing());
  refresh.gate->set();
  wait_until([&] { return !store.refreshing(); });
  EXPECT_EQ(refresh.calls.load(), 1);
  // The new token is well above the threshold, so this call returns it and starts nothing.
  auto r = util::runtime::block_on_in_runtime(*rt_, store.get_or_refresh(refresh.fn()));
  EXPECT_EQ(r->access_token, "fresh");
}

TEST_F(TokenStoreTest, AFailedBackgroundRefreshKeepsTheStaleToken) {
  OAuthToken stale = token("stale", 3600);
  stale.expires_at = utc_now() + 600s;
  TokenStore store = store_with(*rt_, stale);
  GatedRefresh refresh;
  refresh.failure = Error::unauthenticated().with_message("down");
  refresh.gate->set();
  auto r = util::runtime::block_on_in_runtime(*rt_, store.get_or_refresh(refresh.fn()));
  EXPECT_EQ(r->access_token, "stale");
  // Both parts are needed: the count alone can be reached while the refresh is still finishing,
  // and the flag alone can be clear before it has begun.
  wait_until([&] { return refresh.calls.load() == 1 && !store.refreshing(); });
  EXPECT_EQ(store.current()->access_token, "stale");
  // The next call may start another one.
  r = util::runtime::block_on_in_runtime(*rt_, store.get_or_refresh(refresh.fn()));
  EXPECT_EQ(r->access_token, "stale");
  wait_until([&] { return refresh.calls.load() == 2 && !store.refreshing(); });
}

TEST_F(TokenStoreTest, AZeroLifetimeTokenIsRefreshedByEveryCall) {
  TokenStore store;
  int calls = 0;
  // A plain int is enough because the calls run one after another, each blocking until its refresh
  // is done.
  RefreshFn refresh = [&calls]() -> asio::awaitable<Result<OAuthToken>> {
    ++calls;
    co_return token("t" + std::to_string(calls), 0);
  };
  for (int i = 1; i <= 3; ++i) {
    auto r = util::runtime::block_on_in_runtime(*rt_, store.get_or_refresh(refresh));
    // A token that is expired on arrival still goes to the caller that fetched it, giving t1, t2
    // and t3, but is not reused for the next.
    EXPECT_EQ(r->access_token, "t" + std::to_string(i));
  }
}

TEST_F(TokenStoreTest, AnAbandonedRefreshFreesTheStoreAndWakesWaiters) {
  TokenStore store;
  GatedRefresh refresh;  // never released
  auto leader = std::make_shared<asio::cancellation_signal>();
  std::promise<bool> leader_done;
  asio::co_spawn(rt_->executor(), store.get_or_refresh(refresh.fn()),
                 asio::bind_cancellation_slot(leader->slot(), [&](std::exception_ptr e, Result<OAuthToken>) {
                   // Cancellation ends the leader's coroutine with an exception, so a non-null
                   // pointer here means it was really abandoned and did not return a result.
                   leader_done.set_value(e != nullptr);
                 }));
  // The leader must be inside its refresh before the others start. Otherwise one of them could
  // lead and run the second refresh, which has neither a result nor a failure set.
  wait_until([&] { return refresh.calls.load() == 1; });
  GatedRefresh other;
  auto waiters = start_callers(*rt_, store, other, 3);
  wait_until([&] { return store.waiting() == 3; });
  // The lambda shares ownership of the signal, which therefore exists until the emission has run.
  asio::post(rt_->executor(), [leader] { leader->emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(leader_done.get_future().get());
  for (auto& f : waiters) {
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "token refresh failed: no token available after refresh");
  }
  EXPECT_FALSE(store.refreshing());
}

// A refresh the parent has under way at a fork ends only in the parent. A
// child's callers never wait for it: the first starts the child's own
// refresh, which the child's other callers join.
TEST_F(TokenStoreTest, AForkedChildRefreshesForItselfWhileItsParentsRefreshRuns) {
  QMK_SKIP_UNDER_TSAN();
  TokenStore store;
  GatedRefresh parent;
  parent.result = token("parent", 3600);
  auto parent_callers = start_callers(*rt_, store, parent, 2);
  // The fork has to happen with both a running refresh and a parked waiter, since the child must
  // discard both.
  wait_until([&] { return parent.calls.load() == 1 && store.waiting() == 1; });

  const int status = testing::run_forked(
      [&] {
        // The child's copy of the store must show neither the parent's refresh nor its waiter.
        // Checks in the child return false instead of using assertions, because a failure recorded
        // there stays in the child's memory.
        if (store.refreshing() || store.waiting() != 0) return false;
        GatedRefresh child;
        child.result = token("child", 3600);
        auto callers = start_callers(*rt_, store, child, 3);
        if (!testing::wait_until([&] { return child.calls.load() == 1 && store.waiting() == 2; })) return false;
        child.gate->set();
        for (auto& f : callers) {
          // The wait is bounded so that a caller stuck behind the parent's refresh yields a false
          // result instead of blocking in get.
          if (f.wait_for(20s) != std::future_status::ready) return false;
          auto r = f.get();
          if (!r.has_value() || r->access_token != "child") return false;
        }
        return child.calls.load() == 1 && !store.refreshing() && store.current()->access_token == "child";
      },
      60);
  EXPECT_TRUE(testing::exited_cleanly(status)) << "child wait status " << status;

  // Released only after the child has ended, so the parent's refresh was under way during the
  // child's whole run. Its callers must still receive their own token.
  parent.gate->set();
  for (auto& f : parent_callers) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->access_token, "parent");
  }
  EXPECT_EQ(parent.calls.load(), 1);
}

// A stale token whose background refresh the parent has under way: the
// child hands it out and replaces it by a background refresh of its own.
TEST_F(TokenStoreTest, AForkedChildReplacesAStaleTokenWhileItsParentsBackgroundRefreshRuns) {
  QMK_SKIP_UNDER_TSAN();
  OAuthToken stale = token("stale", 3600);
  stale.expires_at = utc_now() + 600s;
  TokenStore store = store_with(*rt_, stale);
  GatedRefresh parent;
  parent.result = token("parent", 3600);
  EXPECT_EQ(util::runtime::block_on_in_runtime(*rt_, store.get_or_refresh(parent.fn()))->access_token, "stale");
  // The background refresh must have begun before the fork, or there would be nothing for the
  // child to replace.
  wait_until([&] { return parent.calls.load() == 1; });

  const int status = testing::run_forked(
      [&] {
        GatedRefresh child;
        child.result = token("child", 3600);
        child.gate->set();
        auto r = util::runtime::block_on_in_runtime(*rt_, store.get_or_refresh(child.fn()));
        // The child, too, is served the stale token first; its own refresh then replaces it in the
        // background.
        if (!r.has_value() || r->access_token != "stale") return false;
        return testing::wait_until(
            [&] { return child.calls.load() == 1 && !store.refreshing() && store.current()->access_token == "child"; });
      },
      60);
  EXPECT_TRUE(testing::exited_cleanly(status)) << "child wait status " << status;

  parent.gate->set();
  wait_until([&] { return !store.refreshing(); });
  // The two processes have separate stores after the fork, so the child's token must not show up
  // here.
  EXPECT_EQ(store.current()->access_token, "parent");
}

}  // namespace
}  // namespace quillmarsh::auth::oauth

#include "auth/oauth/token_store.h"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "util/at_fork.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::auth::oauth {

namespace asio = boost::asio;

// One refresh: its waiters and, once it ended, how it failed.
struct TokenStore::Round {
  util::AsyncEvent done;  // latched when the refresh has ended
  std::optional<Error> failure;
  // The process the refresh runs in. Only that process's threads can end
  // it: in a child forked meanwhile it never ends.
  util::runtime::Origin origin;
};

struct TokenStore::State {
  // Taken by the fork handler: a child's requests on an inherited session
  // take it.
  mutable util::at_fork::SharedObjectLock mu;
  std::optional<OAuthToken> token;
  // Non-null while a refresh runs or, in a forked child, while the one the
  // parent had under way at the fork is still recorded.
  std::shared_ptr<Round> round;

  // A refresh callers of this process may join runs: never the one the
  // process this one was forked from recorded. Under `mu`.
  bool joinable_locked() const noexcept { return round && !round->origin.inherited(); }
};

// Owns one running refresh. Ends it exactly once: with the refresh's outcome,
// or, when the refresh never completes (its coroutine was cancelled or
// destroyed with its runtime), as abandoned. Either way the store is free for
// the next refresh and every waiter wakes.
class TokenStore::RefreshGuard {
 public:
  RefreshGuard(std::shared_ptr<State> state, std::shared_ptr<Round> round)
      : state_(std::move(state)), round_(std::move(round)) {}
  RefreshGuard(const RefreshGuard&) = delete;
  RefreshGuard& operator=(const RefreshGuard&) = delete;
  ~RefreshGuard() {
    if (round_) finish(Error::internal().with_message("token refresh was abandoned before it completed"));
  }

  void finish(const Result<OAuthToken>& outcome) {
    std::shared_ptr<Round> round = std::move(round_);
    if (!round) return;
    {
      std::unique_lock lock(state_->mu);
      if (outcome) {
        state_->token = *outcome;
      } else {
        round->failure = outcome.error();
      }
      // Only its own: the slot may hold a forked child's refresh instead.
      if (state_->round == round) state_->round.reset();
    }
    round->done.set();
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Round> round_;
};

TokenStore::TokenStore() : state_(std::make_shared<State>()) {}

std::optional<OAuthToken> TokenStore::current() const {
  std::shared_lock lock(state_->mu);
  return state_->token;
}

bool TokenStore::refreshing() const {
  std::shared_lock lock(state_->mu);
  return state_->joinable_locked();
}

size_t TokenStore::waiting() const {
  std::shared_ptr<Round> round;
  {
    std::shared_lock lock(state_->mu);
    if (state_->joinable_locked()) round = state_->round;
  }
  return round ? round->done.waiter_count() : 0;
}

std::string TokenStore::debug_string() const {
  std::shared_lock lock(state_->mu);
  return fmt::format("TokenStore {{ token: {}, refreshing: {} }}",
                     state_->token ? fmt::format("Some({})", state_->token->debug_string()) : std::string("None"),
                     state_->joinable_locked());
}

asio::awaitable<void> TokenStore::background_refresh(std::shared_ptr<RefreshGuard> guard, RefreshFn refresh) {
  // A failed background refresh is dropped: the stale token stays in use,
  // and once it expires callers refresh in the foreground.
  Result<OAuthToken> outcome = co_await refresh();
  guard->finish(outcome);
}

asio::awaitable<Result<OAuthToken>> TokenStore::get_or_refresh(RefreshFn refresh) const {
  const std::shared_ptr<State> state = state_;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The common case: one shared lock and one copy.
  {
    std::shared_lock lock(state->mu);
    if (state->token && state->token->freshness() == Freshness::Fresh) co_return *state->token;
  }

  std::shared_ptr<Round> wait_on;
  std::shared_ptr<RefreshGuard> guard;
  {
    std::unique_lock lock(state->mu);
    const Freshness f = state->token ? state->token->freshness() : Freshness::Expired;
    if (f == Freshness::Fresh) co_return *state->token;
    // A refresh the parent had under way at a fork is never joined here:
    // this process starts its own in its place.
    if (state->joinable_locked()) {
      if (f == Freshness::Stale) co_return *state->token;
      wait_on = state->round;
    } else {
      state->round = std::make_shared<Round>();
      guard = std::make_shared<RefreshGuard>(state, state->round);
      if (f == Freshness::Stale) {
        OAuthToken stale = *state->token;
        lock.unlock();
        // The guard is made before the task, so a task dropped unrun by a
        // stopping runtime still frees the store.
        util::runtime::spawn_detached(executor, background_refresh(std::move(guard), std::move(refresh)),
                                      "background token refresh");
        co_return stale;
      }
    }
  }

  if (guard) {
    Result<OAuthToken> outcome = co_await refresh();
    guard->finish(outcome);
    co_return outcome;
  }

  refresh = nullptr;  // not needed: another caller refreshes
  co_await wait_on->done.wait();
  std::shared_lock lock(state->mu);
  if (state->token && state->token->remaining_seconds() > 0) co_return *state->token;
  if (state->token && !wait_on->failure) co_return *state->token;
  Error e = Error::invalid_argument().with_message("token refresh failed: no token available after refresh");
  if (wait_on->failure) e.with_cause(*wait_on->failure);
  co_return e;
}

}  // namespace quillmarsh::auth::oauth

// The current token of one provider and the coordination of its refreshes:
// a fresh token is handed out as it is; a stale one is handed out while one
// background refresh replaces it; an absent or expired one is replaced by
// one caller while the others await that refresh's end. At most one refresh
// of a store runs at a time. Nobody sleeps or spins: waiters park on an
// event that the refresh latches when it ends, whichever way it ends.
//
// A refresh belongs to the process it was started in: only that process's
// threads can end it. A forked child never joins one its parent had under
// way at the fork; its first caller starts a refresh of the child's own in
// its place (joined by the child's other callers, as above).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/oauth/token.h"
#include "kernel_error/result.h"
#include "util/async_event.h"

namespace quillmarsh::auth::oauth {

// A provider's token request. Called at most once per get_or_refresh, and
// possibly after that call has returned (background refresh): it must own
// what it uses (copies, shared or weak pointers), never the provider's this.
using RefreshFn = std::function<boost::asio::awaitable<Result<OAuthToken>>()>;

class TokenStore {
 public:
  TokenStore();

  // The token to use now. Errors of the refresh reach the caller that ran
  // it unchanged. Callers that waited for a failed refresh get the held
  // token while it has not yet passed its expiry instant (it may still work
  // for its last seconds); otherwise InvalidArgument "token refresh failed:
  // no token available after refresh", with the refresh's error as cause.
  boost::asio::awaitable<Result<OAuthToken>> get_or_refresh(RefreshFn refresh) const;

  // Copies share the slot and the refresh state.
  std::optional<OAuthToken> current() const;
  bool refreshing() const;
  // Callers parked behind the running refresh.
  size_t waiting() const;

  // "TokenStore { token: ..., refreshing: ... }" with the token redacted.
  std::string debug_string() const;

 private:
  struct Round;
  struct State;
  class RefreshGuard;

  static boost::asio::awaitable<void> background_refresh(std::shared_ptr<RefreshGuard> guard, RefreshFn refresh);

  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::auth::oauth

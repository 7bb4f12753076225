/*
 * Checks that a personal access token is sent unchanged as a Bearer header, adds no other headers
 * and stays out of the debug text. The provider's calls are coroutines, so run() drives one at a
 * time on a local io_context, while the concurrency test queues many and lets several threads
 * drain them.
 */
#include "auth/pat.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

namespace quillmarsh::auth::pat {
namespace {

namespace asio = boost::asio;

// Writes the result through a pointer, so the slot must stay in place until the coroutine has
// finished.
template <typename T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

// Runs one operation to completion on a local io_context.
template <typename T>
T run(asio::io_context& ioc, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(ioc, store(std::move(op), &out), asio::detached);
  // run() leaves the context stopped once its work is done. Without restart() the second call on
  // the same context would return at once with no result.
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(PersonalAccessTokenTest, HeaderIsBearerAndTheTokenUnchanged) {
  asio::io_context ioc;
  for (const std::string token : {"dapi123", " spaced  token ", "t\xC3\xB6k\xE2\x82\xAC\xF0\x9F\x94\x91"}) {
    auto provider = std::make_shared<PersonalAccessToken>(token);
    // Asked again per attempt; the same value every time.
    for (int i = 0; i < 2; ++i) {
      const Result<std::string> header = run(ioc, provider->get_auth_header());
      ASSERT_TRUE(header.has_value());
      EXPECT_EQ(*header, "Bearer " + token);
    }
  }
}

TEST(PersonalAccessTokenTest, NoExtraHeadersAndTheTokenNeverPrints) {
  asio::io_context ioc;
  std::shared_ptr<AuthProvider> provider = std::make_shared<PersonalAccessToken>("super\"secret");
  const Result<HeaderList> extra = run(ioc, provider->extra_headers());
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(extra->empty());
  EXPECT_EQ(provider->debug_string(), R"(PersonalAccessToken { token: "[REDACTED]" })");
}

TEST(PersonalAccessTokenTest, ConcurrentCallers) {
  asio::io_context ioc;
  auto provider = std::make_shared<PersonalAccessToken>("tok");
  std::vector<std::optional<Result<std::string>>> results(64);
  // All 64 calls are queued before a thread starts, since run() returns as soon as it finds no
  // work. The vector is already at full size, so the slot addresses stay valid.
  for (auto& slot : results) asio::co_spawn(ioc, store(provider->get_auth_header(), &slot), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, "Bearer tok");
  }
}

}  // namespace
}  // namespace quillmarsh::auth::pat

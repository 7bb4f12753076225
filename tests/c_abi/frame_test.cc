// The call frames: refusal on library threads, fault containment, the
// process runtime's build (and a failed build not being remembered).
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <system_error>

#include <boost/asio/post.hpp>

#include "c_abi/frame.h"
#include "kernel_error/async_result.h"
#include "quillmarsh_sql_kernel.h"
#include "support/log_capture.h"

namespace quillmarsh::c_abi {
namespace {

std::string last_message() {
  KernelLastError e;
  return kernel_get_last_error(&e) ? e.message : "";
}

Async<int> answer(bool* ran) {
  *ran = true;
  co_return 42;
}

Async<int> throws_text() {
  throw std::runtime_error("invariant broken");
  co_return 0;
}

Async<int> throws_no_text() {
  throw 7;
  co_return 0;
}

Async<int> fails() { co_return Error(ErrorCode::Timeout, true).with_message("too slow"); }

TEST(BlockingFrame, RunsTheOperationOnTheProcessRuntime) {
  bool ran = false;
  int value = 0;
  EXPECT_EQ(block_on_ffi(answer(&ran), &value), 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(kernel_get_last_error(nullptr));
}

TEST(BlockingFrame, AnErrorIsStoredWithItsCode) {
  int value = -1;
  EXPECT_EQ(block_on_ffi(fails(), &value), 7);
  EXPECT_EQ(value, -1);
  KernelLastError e;
  ASSERT_TRUE(kernel_get_last_error(&e));
  EXPECT_STREQ(e.message, "too slow");
  EXPECT_TRUE(e.retryable);
}

TEST(BlockingFrame, FaultsBecomeInternalWithTheirTextAndAnErrorEvent) {
  testing::LogCapture capture;
  int value = 0;
  EXPECT_EQ(block_on_ffi(throws_text(), &value), 10);
  EXPECT_EQ(last_message(), "panic in kernel C ABI: invariant broken");
  EXPECT_EQ(block_on_ffi(throws_no_text(), &value), 10);
  EXPECT_EQ(last_message(), "panic in kernel C ABI: <non-string panic payload>");
  auto events = capture.matching("panic caught at the kernel C ABI boundary");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, klog::Level::Error);
  ASSERT_NE(events[0].field("detail"), nullptr);
  EXPECT_EQ(*events[0].field("detail"), "invariant broken");
}

TEST(NonBlockingFrame, AFaultInABodyBecomesInternal) {
  EXPECT_EQ(catch_ffi([]() -> int32_t { throw std::out_of_range("index 9 of 3"); }), 10);
  EXPECT_EQ(last_message(), "panic in kernel C ABI: index 9 of 3");
  EXPECT_EQ(catch_ffi([]() -> int32_t { return 0; }), 0);
  EXPECT_FALSE(kernel_get_last_error(nullptr));
}

TEST(BlockingFrame, RefusedOnARuntimeWorkerWithoutRunningAnything) {
  auto rt = util::runtime::Runtime::create("qmk-test", 2);
  std::promise<std::pair<int32_t, std::string>> outcome;
  bool ran = false;
  boost::asio::post(rt->executor(), [&] {
    int value = 0;
    const int32_t rc = block_on_ffi(answer(&ran), &value);
    outcome.set_value({rc, last_message()});
  });
  auto [rc, message] = outcome.get_future().get();
  EXPECT_EQ(rc, 10);
  EXPECT_EQ(message,
            "kernel C ABI called from within a asio runtime thread; entry points must be invoked from a native "
            "(non-async-runtime) thread");
  EXPECT_FALSE(ran);
  rt->shutdown();
}

// A compute thread of a runtime is a library thread too, though it runs no
// loop.
TEST(BlockingFrame, RefusedOnAComputeThread) {
  auto rt = util::runtime::Runtime::create("qmk-test", 2);
  std::promise<std::pair<int32_t, bool>> outcome;
  boost::asio::post(rt->compute_context(), [&] {
    bool ran = false;
    int value = 0;
    const int32_t rc = block_on_ffi(answer(&ran), &value);
    outcome.set_value({rc, ran});
  });
  const auto [rc, ran] = outcome.get_future().get();
  EXPECT_EQ(rc, 10);
  EXPECT_FALSE(ran);
  rt->shutdown();
}

// Runs in its own process (each test case does), so it sees the first build.
TEST(ProcessRuntime, AFailedBuildIsReportedAndTriedAgainLater) {
  int attempts = 0;
  detail::set_runtime_builder_for_tests([&]() -> std::shared_ptr<util::runtime::Runtime> {
    if (++attempts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return util::runtime::Runtime::create("kernel-c-abi", 2);
  });
  bool ran = false;
  int value = 0;
  EXPECT_EQ(block_on_ffi(answer(&ran), &value), 10);
  EXPECT_FALSE(ran);
  EXPECT_EQ(last_message().rfind("failed to build the C-ABI asio runtime: ", 0), 0u) << last_message();
  EXPECT_EQ(block_on_ffi(answer(&ran), &value), 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(attempts, 2);
  // Built once, kept for good.
  EXPECT_EQ(block_on_ffi(answer(&ran), &value), 0);
  EXPECT_EQ(attempts, 2);
  detail::set_runtime_builder_for_tests(nullptr);
}

TEST(ProcessRuntime, CancellerFreeRefusesNull) {
  EXPECT_EQ(kernel_statement_canceller_free(nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_statement_canceller_free: handle must not be null");
}

}  // namespace
}  // namespace quillmarsh::c_abi

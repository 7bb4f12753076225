// The call frames: the front-end API's outcomes as result codes and last
// errors, refusal on library threads, fault containment, the process
// runtime's build (one runtime, a failed build not remembered).
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "c_abi/c_abi_fixture.h"
#include "c_abi/frame.h"
#include "quillmarsh_sql_kernel.h"
#include "support/log_capture.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::c_abi {
namespace {

using testing::last_message;

api::Error api_error(api::ErrorCode code, std::string message, bool retryable) {
  api::Error e;
  e.code = code;
  e.message = std::move(message);
  e.retryable = retryable;
  return e;
}

// Builds the error the front-end API returns when something was thrown inside it. The frame takes
// its text from the attached exception, so the message given here does not reach the last error.
api::Error fault_of(std::exception_ptr fault) {
  api::Error e = api_error(api::ErrorCode::Internal, "internal fault in the kernel front-end API: ...", false);
  e.fault = std::move(fault);
  return e;
}

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  // Reads the names from Linux's /proc. The kernel keeps at most 15 bytes of a thread name;
  // "kernel-c-abi" has 12, so it can be compared whole.
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // A thread that ended after it was listed yields no line and is not counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(dir);
  return n;
}

// A configuration the opening refuses by its own check (no connection),
// once the runtime is there.
int32_t open_unconfigured() {
  KernelSessionConfig* config = nullptr;
  EXPECT_EQ(kernel_session_config_new(&config), 0);
  KernelSession* session = nullptr;
  // The code tells how far the opening got: 1 means the runtime was there and the configuration
  // was refused, 10 that the runtime could not be built.
  return kernel_session_open(config, &session);
}

// The value starts at -1, so a write on the failing path would show. The error's code, text and
// retry flag must all reach the C struct.
TEST(BlockingFrame, AnApiErrorIsStoredWithItsCodeAndTheValueIsLeftAlone) {
  int value = -1;
  EXPECT_EQ(
      blocking_call([] { return api::Result<int>(api_error(api::ErrorCode::Timeout, "too slow", true)); }, &value), 7);
  EXPECT_EQ(value, -1);
  KernelLastError e;
  ASSERT_TRUE(kernel_get_last_error(&e));
  EXPECT_EQ(e.code, 7);
  EXPECT_STREQ(e.message, "too slow");
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(blocking_call([] { return api::Result<int>(42); }, &value), 0);
  EXPECT_EQ(value, 42);
}

TEST(BlockingFrame, FaultsBecomeInternalWithTheirTextAndAnErrorEvent) {
  testing::LogCapture capture;
  EXPECT_EQ(blocking_call([] {
              return api::Result<void>(fault_of(std::make_exception_ptr(std::runtime_error("invariant broken"))));
            }),
            10);
  EXPECT_EQ(last_message(), "panic in kernel C ABI: invariant broken");
  int value = 0;
  // An int was thrown, which has no what(), so a fixed text stands in for the missing one.
  EXPECT_EQ(blocking_call([] { return api::Result<int>(fault_of(std::make_exception_ptr(7))); }, &value), 10);
  EXPECT_EQ(last_message(), "panic in kernel C ABI: <non-string panic payload>");
  auto events = capture.matching("panic caught at the kernel C ABI boundary");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, klog::Level::Error);
  ASSERT_NE(events[0].field("detail"), nullptr);
  EXPECT_EQ(*events[0].field("detail"), "invariant broken");
}

// Here the body itself throws, whereas the faults above arrive as errors inside a returned Result.
// Both end as code 10 with the same message prefix.
TEST(NonBlockingFrame, AFaultInABodyBecomesInternal) {
  EXPECT_EQ(catch_ffi([]() -> int32_t { throw std::out_of_range("index 9 of 3"); }), 10);
  EXPECT_EQ(last_message(), "panic in kernel C ABI: index 9 of 3");
  EXPECT_EQ(catch_ffi([]() -> int32_t { return 0; }), 0);
  EXPECT_FALSE(kernel_get_last_error(nullptr));
}

TEST(BlockingFrame, RefusedOnARuntimeWorkerWithoutRunningAnything) {
  auto rt = util::runtime::Runtime::create("qmk-test", 2);
  // Carries the code and the message back together. The last error belongs to the calling thread,
  // so it has to be read on the worker, right after the call.
  std::promise<std::pair<int32_t, std::string>> outcome;
  bool ran = false;
  boost::asio::post(rt->executor(), [&] {
    int value = 0;
    const int32_t rc = blocking_call(
        [&] {
          ran = true;
          return api::Result<int>(42);
        },
        &value);
    outcome.set_value({rc, last_message()});
  });
  // Waits for the posted work, which uses locals of this test by reference. Reading `ran` is sound
  // after this point.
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
    const int32_t rc = blocking_call([&] {
      ran = true;
      return api::Result<void>();
    });
    outcome.set_value({rc, ran});
  });
  const auto [rc, ran] = outcome.get_future().get();
  EXPECT_EQ(rc, 10);
  EXPECT_FALSE(ran);
  rt->shutdown();
}

// Runs in its own process (each test case does), so it sees the first build.
TEST(ProcessRuntime, OneRuntimeWhoseLoopsAreNamedKernelCAbi) {
  EXPECT_EQ(threads_named("kernel-c-abi"), 0);
  Result<api::Runtime> first = process_runtime();
  ASSERT_TRUE(first.has_value());
  const int loops = threads_named("kernel-c-abi");
  // Each worker runs one loop thread, and these share the one name.
  EXPECT_EQ(static_cast<size_t>(loops), first->worker_count());
  EXPECT_GE(loops, 2);
  // Uses the runtime a second time, now through the public call. Unchanged worker and thread
  // counts show that no second one was built.
  EXPECT_EQ(open_unconfigured(), 1);
  EXPECT_EQ(process_runtime()->worker_count(), first->worker_count());
  EXPECT_EQ(threads_named("kernel-c-abi"), loops);
  EXPECT_FALSE(first->is_shut_down());
}

TEST(ProcessRuntime, AFailedBuildIsReportedAndTriedAgainLater) {
  int attempts = 0;
  // Fails on the first attempt and builds a small runtime on the second, so `attempts` shows how
  // often a build was tried.
  detail::set_runtime_builder_for_tests([&]() -> api::Result<api::Runtime> {
    if (++attempts == 1) {
      return api_error(api::ErrorCode::Internal, "failed to build asio runtime: Resource temporarily unavailable",
                       false);
    }
    return api::Runtime::create("kernel-c-abi", 2);
  });
  EXPECT_EQ(open_unconfigured(), 10);
  // The builder's own opening words are replaced by the C interface's, while the system's reason
  // after the colon is kept.
  EXPECT_EQ(last_message(), "failed to build the C-ABI asio runtime: Resource temporarily unavailable");
  // Built now: the opening gets as far as its check of the configuration.
  EXPECT_EQ(open_unconfigured(), 1);
  EXPECT_EQ(last_message(), "session config requires a connection (set_warehouse or set_http_path)");
  // The second opening asked the builder again, so the failure was not remembered.
  EXPECT_EQ(attempts, 2);
  // Built once, kept for good.
  EXPECT_EQ(open_unconfigured(), 1);
  EXPECT_EQ(attempts, 2);
  // Removes the builder before `attempts`, which it refers to, goes out of scope.
  detail::set_runtime_builder_for_tests(nullptr);
}

TEST(ProcessRuntime, CancellerFreeRefusesNull) {
  EXPECT_EQ(kernel_statement_canceller_free(nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_statement_canceller_free: handle must not be null");
}

}  // namespace
}  // namespace quillmarsh::c_abi

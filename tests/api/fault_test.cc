// C++ exceptions that escape the library's code reach the binding as
// Internal errors carrying the exception, so each front end can report a
// fault its own way (the C interface as "panic in kernel C ABI: ...").
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/state.h"

namespace quillmarsh::api {
namespace {

quillmarsh::Async<int> throws_text() {
  throw std::runtime_error("invariant broken");
  co_return 0;
}

quillmarsh::Async<int> throws_no_text() {
  throw 7;
  co_return 0;
}

quillmarsh::Async<int> fails() { co_return kernel_error::Error::timeout().with_message("too slow"); }

class ApiFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create("qmk-api-test", 1);
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    runtime.emplace(std::move(rt).value());
  }
  void TearDown() override { runtime->shutdown(std::chrono::milliseconds(0)); }

  // An operation run the way every blocking call of the API runs one.
  Result<int> run(quillmarsh::Async<int> op) {
    return contained([&]() -> Result<int> {
      quillmarsh::Result<int> r = run_blocking(*Access::state(*runtime), std::move(op));
      if (!r) return to_api_error(r.error());
      return *r;
    });
  }

  std::optional<Runtime> runtime;
};

TEST_F(ApiFaults, AnExceptionOutOfAnOperationComesBackCarryingIt) {
  struct Case {
    quillmarsh::Async<int> (*op)();
    std::string message;
  } cases[] = {
      {throws_text, "asynchronous operation failed: invariant broken"},
      {throws_no_text, "asynchronous operation failed with an unknown exception"},
  };
  for (const Case& c : cases) {
    Result<int> r = run(c.op());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_EQ(r.error().message, c.message);
    ASSERT_TRUE(r.error().fault);
  }
  Result<int> r = run(throws_text());
  try {
    std::rethrow_exception(r.error().fault);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invariant broken");
  }
  // The runtime goes on serving.
  EXPECT_FALSE(runtime->is_shut_down());
}

TEST_F(ApiFaults, AnOperationsOwnFailureIsNoFault) {
  Result<int> r = run(fails());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::Timeout);
  EXPECT_EQ(r.error().message, "too slow");
  EXPECT_FALSE(r.error().fault);
}

TEST(ApiFaultsOnTheCallingThread, AnExceptionComesBackCarryingIt) {
  Result<int> r = contained([]() -> Result<int> { throw std::out_of_range("index 9 of 3"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "internal fault in the kernel front-end API: index 9 of 3");
  EXPECT_TRUE(r.error().fault);
}

}  // namespace
}  // namespace quillmarsh::api

// The per-thread last error: what of an Error reaches the host and how long
// the handed-out pointers stay valid.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "c_abi/error.h"
#include "quillmarsh_sql_kernel.h"

namespace quillmarsh::c_abi {
namespace {

// Stores errors for the calling thread, directly or through a failing export, and reads them back
// with kernel_get_last_error. The cases fill an Error, pass it to set_last_error or
// store_and_code, or let store_invalid_arg build one, then compare the KernelLastError field by
// field. What is stored belongs to one thread and another export can empty it, so the order of
// calls within a case matters.
Error error_with(std::string message, std::optional<std::string> service_code) {
  Error e(ErrorCode::SqlError, false);
  e.message = std::move(message);
  e.error_code = std::move(service_code);
  return e;
}

TEST(LastError, MessageCarriesTheServiceErrorCode) {
  struct Case {
    std::string message;
    std::optional<std::string> service_code;
    std::string expected;
  } cases[] = {
      {"table not found", "TABLE_OR_VIEW_NOT_FOUND", "table not found; error_code=TABLE_OR_VIEW_NOT_FOUND"},
      {"", "BAD_REQUEST", "error_code=BAD_REQUEST"},
      {"plain", std::nullopt, "plain"},
      {"", std::nullopt, ""},
  };
  // The "; " separator appears only between two present parts. With an empty message the text
  // starts at error_code=, and with neither part it is an empty string, which EXPECT_STREQ tells
  // apart from null.
  for (const Case& c : cases) {
    EXPECT_EQ(store_and_code(error_with(c.message, c.service_code)), 13);
    KernelLastError out;
    ASSERT_TRUE(kernel_get_last_error(&out));
    EXPECT_EQ(out.code, 13);
    EXPECT_STREQ(out.message, c.expected.c_str());
  }
}

TEST(LastError, EveryFieldReachesTheHostAndNulsBecomeQuestionMarks) {
  Error e(ErrorCode::Unavailable, true);
  // The explicit length keeps the embedded NUL; from the literal alone the string would end after
  // the a.
  e.message = std::string("a\0b", 3);
  // An octal escape takes at most three digits, so this is a 4, a NUL and a 1.
  e.sql_state = std::string("4\0001", 3);
  e.vendor_code = -7;
  e.http_status = 503;
  e.query_id = std::string("id\0", 3);
  e.display_message = "not for C hosts";
  set_last_error(e);
  KernelLastError out;
  ASSERT_TRUE(kernel_get_last_error(&out));
  EXPECT_EQ(out.code, 6);
  EXPECT_STREQ(out.message, "a?b");
  EXPECT_STREQ(out.sql_state, "4?1");
  EXPECT_EQ(out.vendor_code, -7);
  EXPECT_EQ(out.http_status, 503);
  EXPECT_TRUE(out.retryable);
  EXPECT_STREQ(out.query_id, "id?");
}

TEST(LastError, AbsentFieldsAreNullAndZero) {
  store_invalid_arg("bad");
  KernelLastError out;
  ASSERT_TRUE(kernel_get_last_error(&out));
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.sql_state, nullptr);
  EXPECT_EQ(out.query_id, nullptr);
  EXPECT_EQ(out.vendor_code, 0);
  EXPECT_EQ(out.http_status, 0);
  EXPECT_FALSE(out.retryable);
}

TEST(LastError, ReadingTwiceHandsOutTheSamePointersAndConfigFreeKeepsIt) {
  EXPECT_EQ(kernel_session_config_set_auth_pat(nullptr, "t"), 1);
  KernelLastError first, second;
  ASSERT_TRUE(kernel_get_last_error(&first));
  kernel_session_config_free(nullptr);
  ASSERT_TRUE(kernel_get_last_error(&second));
  // Compares addresses, not text: the free in between must not replace the stored string.
  EXPECT_EQ(first.message, second.message);
  EXPECT_STREQ(second.message, "config handle must not be null");
  // Any other export empties it; a successful one leaves `out` untouched.
  KernelSessionConfig* config = nullptr;
  ASSERT_EQ(kernel_session_config_new(&config), 0);
  KernelLastError untouched{};
  // A marker: any write to the struct by the failed read would replace 99.
  untouched.code = 99;
  EXPECT_FALSE(kernel_get_last_error(&untouched));
  EXPECT_EQ(untouched.code, 99);
  kernel_session_config_free(config);
}

TEST(LastError, NullOutAndAFreshThreadGiveFalse) {
  store_invalid_arg("on this thread");
  EXPECT_FALSE(kernel_get_last_error(nullptr));
  // Starts as true so that only the thread's own call can turn it false.
  bool other_thread_has_one = true;
  std::thread([&] {
    KernelLastError out;
    other_thread_has_one = kernel_get_last_error(&out);
  }).join();
  EXPECT_FALSE(other_thread_has_one);
}

}  // namespace
}  // namespace quillmarsh::c_abi

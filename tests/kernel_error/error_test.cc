#include "kernel_error/error.h"

#include <gtest/gtest.h>

#include "kernel_error/result.h"

namespace quillmarsh::kernel_error {
namespace {

TEST(ErrorCodeTest, PositionsAndNames) {
  struct Case {
    ErrorCode code;
    int32_t result;
    const char* name;
  };
  const Case cases[] = {
      {ErrorCode::InvalidArgument, 1, "InvalidArgument"},
      {ErrorCode::Unauthenticated, 2, "Unauthenticated"},
      {ErrorCode::PermissionDenied, 3, "PermissionDenied"},
      {ErrorCode::NotFound, 4, "NotFound"},
      {ErrorCode::ResourceExhausted, 5, "ResourceExhausted"},
      {ErrorCode::Unavailable, 6, "Unavailable"},
      {ErrorCode::Timeout, 7, "Timeout"},
      {ErrorCode::Cancelled, 8, "Cancelled"},
      {ErrorCode::DataLoss, 9, "DataLoss"},
      {ErrorCode::Internal, 10, "Internal"},
      {ErrorCode::InvalidStatementHandle, 11, "InvalidStatementHandle"},
      {ErrorCode::NetworkError, 12, "NetworkError"},
      {ErrorCode::SqlError, 13, "SqlError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_code(c.code), c.result) << c.name;
    EXPECT_EQ(error_code_name(c.code), c.name);
    // Only these three kinds are born retryable.
    const bool retryable =
        c.code == ErrorCode::NetworkError || c.code == ErrorCode::Timeout || c.code == ErrorCode::Unavailable;
    EXPECT_EQ(Error::make(c.code).retryable, retryable) << c.name;
  }
}

TEST(ErrorTest, BuildersStartEmpty) {
  const Error e = Error::network_error();
  EXPECT_EQ(e.code, ErrorCode::NetworkError);
  EXPECT_TRUE(e.retryable);
  EXPECT_TRUE(e.message.empty());
  EXPECT_FALSE(e.sql_state || e.error_code || e.vendor_code || e.http_status || e.query_id || e.location ||
               e.display_message || e.diagnostic_info || e.error_details_json);
  EXPECT_EQ(e.cause, nullptr);
  EXPECT_EQ(e.to_string(), "NetworkError: (no message)");
  EXPECT_FALSE(Error::invalid_argument().retryable);
  EXPECT_EQ(Error::internal().code, ErrorCode::Internal);
  EXPECT_TRUE(Error::timeout().retryable);
}

TEST(ErrorTest, MessageAndContextCombinators) {
  EXPECT_EQ(Error::internal().with_message("a").with_message("b").message, "a; b");
  EXPECT_EQ(Error::internal().with_message("b").message, "b");
  EXPECT_EQ(Error::internal().with_message("a").with_message("").message, "a; ");
  EXPECT_EQ(Error::internal().with_message("").message, "");
  EXPECT_EQ(Error::internal().format("x={} y={}", 1, "z").message, "x=1 y=z");
  EXPECT_EQ(Error::internal().with_message("timeout").context("open session").message,
            "could not open session: timeout");
  EXPECT_EQ(Error::internal().context("open session").message, "could not open session");
  EXPECT_EQ(Error::internal().with_message("x").context("a").context("b").message, "could not b: could not a: x");
}

TEST(ErrorTest, PrintedFormOrderAndOmissions) {
  Error e = Error::make(ErrorCode::SqlError).with_message("m").with_error_code("E1").with_location("f:1");
  e.sql_state = "42000";
  e.vendor_code = -7;
  // Fields that are never printed.
  e.http_status = 500;
  e.query_id = "q";
  e.display_message = "d";
  e.with_cause(Error::internal().with_message("inner"));
  EXPECT_EQ(e.to_string(), "SqlError: m [SQLSTATE 42000] [error_code E1] [vendor -7] (at f:1)");
  EXPECT_EQ(fmt::format("{}", e), e.to_string());

  Error s = Error::make(ErrorCode::SqlError).with_message("x");
  s.sql_state = "42P01";
  EXPECT_EQ(s.to_string(), "SqlError: x [SQLSTATE 42P01]");
}

TEST(ErrorTest, CopyIsDeepAndCauseIsReplaced) {
  Error root = Error::internal().with_message("top");
  root.with_cause(Error::network_error().with_message("mid").with_cause(Error::timeout().with_message("low")));
  Error copy = root;
  ASSERT_NE(copy.cause, nullptr);
  ASSERT_NE(copy.cause->cause, nullptr);
  EXPECT_NE(copy.cause.get(), root.cause.get());
  EXPECT_NE(copy.cause->cause.get(), root.cause->cause.get());
  copy.cause->cause->message = "changed";
  EXPECT_EQ(root.cause->cause->message, "low");

  root.with_cause(Error::data_loss().with_message("new"));
  EXPECT_EQ(root.cause->message, "new");
  EXPECT_EQ(root.cause->cause, nullptr);

  Error assigned;
  assigned = copy;
  EXPECT_EQ(assigned.cause->cause->message, "changed");
}

TEST(ErrorTest, FromHttpStatus) {
  struct Case {
    uint16_t status;
    ErrorCode code;
    bool retryable;
  };
  const Case cases[] = {
      {401, ErrorCode::Unauthenticated, false}, {403, ErrorCode::PermissionDenied, false},
      {404, ErrorCode::NotFound, false},        {429, ErrorCode::ResourceExhausted, true},
      {503, ErrorCode::Unavailable, true},      {504, ErrorCode::Timeout, true},
      {400, ErrorCode::InvalidArgument, false}, {402, ErrorCode::InvalidArgument, false},
      {418, ErrorCode::InvalidArgument, false}, {499, ErrorCode::InvalidArgument, false},
      {500, ErrorCode::Internal, false},        {502, ErrorCode::Internal, false},
      {505, ErrorCode::Internal, false},        {200, ErrorCode::Internal, false},
      {302, ErrorCode::Internal, false},        {0, ErrorCode::Internal, false},
  };
  for (const auto& c : cases) {
    const Error e = Error::from_http_status(c.status);
    EXPECT_EQ(e.code, c.code) << c.status;
    EXPECT_EQ(e.retryable, c.retryable) << c.status;
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_TRUE(e.message.empty());
    EXPECT_FALSE(e.sql_state || e.error_code);
  }
}

TEST(ResultTest, ValueErrorAndMacros) {
  auto half = [](int x) -> Result<int> {
    if (x % 2 != 0) return Error::invalid_argument().format("odd: {}", x);
    return x / 2;
  };
  auto quarter = [&](int x) -> Result<int> {
    KERNEL_ASSIGN_OR_RETURN(int h, half(x));
    KERNEL_ASSIGN_OR_RETURN(int q, half(h));
    return q;
  };
  auto check = [&](int x) -> Result<void> {
    KERNEL_TRY(quarter(x));
    return {};
  };
  EXPECT_EQ(*quarter(8), 2);
  const auto r = quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "odd: 3");
  EXPECT_TRUE(check(4).has_value());
  EXPECT_EQ(check(5).error().code, ErrorCode::InvalidArgument);

  Result<std::string> moved = Error::internal().with_cause(Error::timeout());
  Error out = std::move(moved).error();
  EXPECT_NE(out.cause, nullptr);
}

}  // namespace
}  // namespace quillmarsh::kernel_error

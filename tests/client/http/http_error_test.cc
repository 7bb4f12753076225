#include "client/http/http_error.h"

#include <gtest/gtest.h>

namespace quillmarsh::client::http {
namespace {

using kernel_error::Error;
using kernel_error::ErrorCode;

TEST(HttpErrorTest, Table) {
  struct Case {
    const char* what;
    uint16_t status;
    std::string body;
    std::string message;
    ErrorCode code;
    std::optional<std::string> error_code;
    std::optional<std::string> sql_state;
  };
  const std::string spaced = " \n{\"message\":\"m\",\"sql_state\":\"42000\"}\t\r\n";
  const Case cases[] = {
      {"bare service error", 400, R"({"error_code":"BAD_REQUEST","message":"Table not found","sql_state":"42P01"})",
       "HTTP 400: Table not found", ErrorCode::InvalidArgument, "BAD_REQUEST", "42P01"},
      {"wrapped service error", 400,
       R"({"error":{"error_code":"BAD_REQUEST","message":"Table not found","sql_state":"42P01"},"x":1})",
       "HTTP 400: Table not found", ErrorCode::InvalidArgument, "BAD_REQUEST", "42P01"},
      {"only an error code", 404, R"({"error_code":"RESOURCE_DOES_NOT_EXIST"})",
       "HTTP 404: server returned error_code RESOURCE_DOES_NOT_EXIST", ErrorCode::NotFound, "RESOURCE_DOES_NOT_EXIST",
       std::nullopt},
      {"SQLSTATE from the message", 400, R"({"message":"x failed. SQLSTATE: 22003"})",
       "HTTP 400: x failed. SQLSTATE: 22003", ErrorCode::InvalidArgument, std::nullopt, "22003"},
      {"short sql_state dropped", 400, R"({"message":"m","sql_state":"4200"})", "HTTP 400: m",
       ErrorCode::InvalidArgument, std::nullopt, std::nullopt},
      {"five bytes taken unchecked", 400, R"({"message":"m","sql_state":"a b-!"})", "HTTP 400: m",
       ErrorCode::InvalidArgument, std::nullopt, "a b-!"},
      {"long sql_state falls back to the detail", 400, R"({"message":"bad SQLSTATE: 42703","sql_state":"420000"})",
       "HTTP 400: bad SQLSTATE: 42703", ErrorCode::InvalidArgument, std::nullopt, "42703"},
      {"empty message wins", 400, R"({"message":"","error_code":"E"})", "HTTP 400: ", ErrorCode::InvalidArgument, "E",
       std::nullopt},
      {"empty code and null message", 400, R"({"error_code":"","message":null})",
       R"(HTTP 400: {"error_code":"","message":null})", ErrorCode::InvalidArgument, std::nullopt, std::nullopt},
      {"empty object", 400, "{}", "HTTP 400: {}", ErrorCode::InvalidArgument, std::nullopt, std::nullopt},
      {"only other members, no SQLSTATE lookup", 400, R"({"detail":"SQLSTATE: 42000"})",
       R"(HTTP 400: {"detail":"SQLSTATE: 42000"})", ErrorCode::InvalidArgument, std::nullopt, std::nullopt},
      {"wrapped empty object: body is the detail", 400, R"({"error":{},"hint":"SQLSTATE: 08001"})",
       R"(HTTP 400: {"error":{},"hint":"SQLSTATE: 08001"})", ErrorCode::InvalidArgument, std::nullopt, "08001"},
      {"error member null", 400, R"({"error":null})", R"(HTTP 400: {"error":null})", ErrorCode::InvalidArgument,
       std::nullopt, std::nullopt},
      {"plain text", 503, "Service Unavailable", "HTTP 503: Service Unavailable", ErrorCode::Unavailable, std::nullopt,
       std::nullopt},
      {"empty body", 500, "", "HTTP 500: ", ErrorCode::Internal, std::nullopt, std::nullopt},
      {"JSON followed by text", 400, R"({"message":"m"} trailing)", R"(HTTP 400: {"message":"m"} trailing)",
       ErrorCode::InvalidArgument, std::nullopt, std::nullopt},
      {"numeric message", 400, R"({"message":5,"error_code":"E"})", R"(HTTP 400: {"message":5,"error_code":"E"})",
       ErrorCode::InvalidArgument, std::nullopt, std::nullopt},
      {"duplicate message: later wins", 400, R"({"message":"a","message":"b"})", "HTTP 400: b",
       ErrorCode::InvalidArgument, std::nullopt, std::nullopt},
      {"white space around the document", 401, spaced, "HTTP 401: m", ErrorCode::Unauthenticated, std::nullopt,
       "42000"},
      {"array", 403, R"([{"message":"m"}])", R"(HTTP 403: [{"message":"m"}])", ErrorCode::PermissionDenied,
       std::nullopt, std::nullopt},
      {"429", 429, R"({"error_code":"TOO_MANY"})", "HTTP 429: server returned error_code TOO_MANY",
       ErrorCode::ResourceExhausted, "TOO_MANY", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error e = http_error(c.status, c.body, fmt::format("HTTP {}", c.status));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(e.retryable, Error::from_http_status(c.status).retryable);
    EXPECT_EQ(e.error_code, c.error_code);
    EXPECT_EQ(e.sql_state, c.sql_state);
    EXPECT_FALSE(e.vendor_code || e.query_id || e.location || e.display_message || e.cause);
  }
}

TEST(HttpErrorTest, ContextAndBodyKeptInFull) {
  const std::string context = "HTTP 504 \xE2\x80\x94 retry timeout exceeded after 3 attempts (12.5s)";
  const std::string body(100000, 'x');
  const Error e = http_error(504, body, context);
  EXPECT_EQ(e.message, context + ": " + body);
  EXPECT_EQ(e.code, ErrorCode::Timeout);
  EXPECT_TRUE(e.retryable);
}

TEST(HttpErrorTest, NestingBeyondTheParseLimitIsRawText) {
  // 127 levels parse: the inner object is skipped, the message is read.
  auto nested = [](int levels) {
    return R"({"message":"m","x":)" + std::string(static_cast<size_t>(levels - 1), '[') +
           std::string(static_cast<size_t>(levels - 1), ']') + "}";
  };
  EXPECT_EQ(http_error(400, nested(127), "HTTP 400").message, "HTTP 400: m");
  const std::string deep = nested(128);
  EXPECT_EQ(http_error(400, deep, "HTTP 400").message, "HTTP 400: " + deep);
}

TEST(HttpErrorTest, ExtractSqlstateFromMessage) {
  struct Case {
    const char* message;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Error SQLSTATE: 42P01 table not found", "42P01"},
      {"SQLSTATE:22003", "22003"},
      {"SQLSTATE:  abc1Z", "abc1Z"},
      {"SQLSTATE:\t\n\xC2\xA0\xE3\x80\x80"
       "42000",
       "42000"},  // tab, LF, NBSP, ideographic space
      {"sqlstate: 42000", std::nullopt},
      {"SQLSTATE: 4200", std::nullopt},
      {"SQLSTATE: 42-00", std::nullopt},
      {"SQLSTATE: 4200\xC3\xA9", std::nullopt},
      {"SQLSTATE: xx SQLSTATE: 42000", std::nullopt},
      {"no state here", std::nullopt},
      {"", std::nullopt},
      {"SQLSTATE:", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_sqlstate_from_message(c.message), c.expected) << c.message;
  }
}

}  // namespace
}  // namespace quillmarsh::client::http

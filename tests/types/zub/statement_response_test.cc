/*
 * Checks how JSON bodies become statement, session and error structs, and how reading fails. The
 * text readers are given literal bodies through `from_json`, and the result is either compared
 * field by field or matched against an expected failure message. `ServiceError` and `ErrorWrapper`
 * are instead read from an already parsed Boost.JSON value, where failures carry no position.
 * Unknown members are skipped but must still be well formed, while a known field given twice is an
 * error in the text reader. The last test covers copying the extended fields of a status onto an
 * `Error`.
 */
#include "types/zub/statement_response.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "types/zub/statement_response.h"
#include "types/zub/read_expect.h"

namespace quillmarsh::types::zub {
namespace {

using testing::fails_with;

// Tail shared by the unknown-variant messages in the failure table below. It is compared as text,
// so the names and their order are part of what is pinned; a new state needs a change here and a
// row in the first test.
constexpr const char* kStates = "expected one of `PENDING`, `RUNNING`, `SUCCEEDED`, `FAILED`, `CANCELED`, `CLOSED`";

// The printed name and the wire value are separate spellings: `Pending` is for display, `PENDING`
// is what a body carries. The failure table shows that the reader does not accept the display
// form, as `Succeeded` is refused there.
TEST(StatementStateTest, NamesAndWireValues) {
  struct Case {
    StatementState state;
    const char* printed;
    const char* wire;
  };
  const Case cases[] = {
      {StatementState::Pending, "Pending", "PENDING"},       {StatementState::Running, "Running", "RUNNING"},
      {StatementState::Succeeded, "Succeeded", "SUCCEEDED"}, {StatementState::Failed, "Failed", "FAILED"},
      {StatementState::Canceled, "Canceled", "CANCELED"},    {StatementState::Closed, "Closed", "CLOSED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.state), c.printed);
    EXPECT_EQ(statement_state_wire_value(c.state), c.wire);
    // Doubled braces are literal ones to fmt, so for the first row the body becomes
    // {"status":{"state":"PENDING"}}, the smallest one that reads.
    auto r = StatementExecutionResponse::from_json(fmt::format(R"({{"status":{{"state":"{}"}}}})", c.wire));
    // ASSERT leaves the test at once, so `r->` below is not reached on a failed result; in this
    // loop it also means later rows are not tried.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status.state, c.state);
  }
}

TEST(StatementExecutionResponseTest, ReadsAndSkipsUnknownMembers) {
  auto r = StatementExecutionResponse::from_json(R"({"status":{"state":"SUCCEEDED"}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  // A missing `statement_id` reads as an empty string, not as a failure. An explicit null is
  // different: the failure table expects it to be refused.
  EXPECT_EQ(r->statement_id, "");
  EXPECT_EQ(r->status.state, StatementState::Succeeded);
  EXPECT_FALSE(r->manifest || r->result || r->status.error || r->status.num_modified_rows);

  // The skipped `future` member holds its own `state` and `status` with values that would be
  // refused in the real places. Reading succeeds only if names inside a skipped value are not
  // taken for fields of the response. `future` also appears twice, which is allowed for an unknown
  // key.
  r = StatementExecutionResponse::from_json(R"(
    {"statement_id": "01ef-\"q\"\\\u00e9",
     "future": {"a": [1, {"b": null, "c": [[], {}]}], "state": "BOGUS", "status": 1},
     "status": {"state": "RUNNING", "note": [true, 1.5e3, "x"], "num_modified_rows": -1},
     "future": null}
  )");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->statement_id, "01ef-\"q\"\\\xC3\xA9");
  EXPECT_EQ(r->status.state, StatementState::Running);
  EXPECT_EQ(r->status.num_modified_rows, -1);
}

// `sql_state` occurs both inside `error` and beside it, with different values, so mixing up the
// two levels would show: 42000 belongs to the error and 22003 to the status.
TEST(StatementExecutionResponseTest, StatusFields) {
  auto r = StatementExecutionResponse::from_json(R"({"status":{
      "state":"FAILED", "error":{"error_code":"E1","message":"m","sql_state":"42000","x":[1]},
      "sql_state":"22003", "num_modified_rows":9223372036854775807, "display_message":"d",
      "diagnostic_info":"i", "error_details_json":"{\"k\": [1, 2]}"}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  const StatementStatus& s = r->status;
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(s.error->error_code, "E1");
  EXPECT_EQ(s.error->message, "m");
  EXPECT_EQ(s.error->sql_state, "42000");
  EXPECT_EQ(s.sql_state, "22003");
  // The largest 64-bit value must arrive exactly; going through a double would round
  // 9223372036854775807 up to 9223372036854775808.
  EXPECT_EQ(s.num_modified_rows, INT64_MAX);
  EXPECT_EQ(s.display_message, "d");
  EXPECT_EQ(s.diagnostic_info, "i");
  // Stored as sent, not parsed.
  EXPECT_EQ(s.error_details_json, R"({"k": [1, 2]})");

  // A deep copy.
  StatementStatus copy = s;
  // Changing the copy's error must leave the source alone, so the two may not share one error
  // object.
  copy.error->message = "changed";
  EXPECT_EQ(s.error->message, "m");

  // A null error is none; an empty error object is an error with nothing set.
  r = StatementExecutionResponse::from_json(R"({"status":{"state":"FAILED","error":null,"sql_state":null}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->status.error.has_value());
  EXPECT_FALSE(r->status.sql_state.has_value());
  r = StatementExecutionResponse::from_json(R"({"status":{"state":"FAILED","error":{}}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->status.error.has_value());
  // The optionals are tested for presence, not content, so this fails if even one of them was set,
  // including to an empty string.
  EXPECT_FALSE(r->status.error->error_code || r->status.error->message || r->status.error->sql_state);

  // The lower bound is one further from zero than the upper, so a reader that parses the digits as
  // a positive int64 and then negates would fail here.
  r = StatementExecutionResponse::from_json(
      R"({"status":{"state":"SUCCEEDED","num_modified_rows":-9223372036854775808}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status.num_modified_rows, INT64_MIN);
}

// Each row pairs a body with the message expected for it, written without a position; that
// positions are reported is checked in separate tests below.
TEST(StatementExecutionResponseTest, Failures) {
  struct Case {
    std::string body;
    std::string form;
  };
  // A bare member without surrounding braces, so the rows that use it can put text before it,
  // after it or behind the closing brace.
  const std::string ok_status = R"("status":{"state":"RUNNING"})";
  // Number rows separate two kinds of refusal. An integer outside the range is an invalid value,
  // as 9223372036854775808 is one past the maximum, while 1.0 and 1e3 are an invalid type even
  // though they are whole numbers. Messages quote the number as it was written, so `1e3` must not
  // come back as `1000.0`. Field names are case-sensitive too: `Status` is just an unknown member,
  // which leaves `status` missing.
  const Case cases[] = {
      {R"({"statement_id":"s1"})", "missing field `status`"},
      {R"({"statement_id":null,"status":{"state":"RUNNING"}})", "invalid type: null, expected a string"},
      {R"({"Status":{"state":"RUNNING"}})", "missing field `status`"},
      {R"({"status":null})", "invalid type: null, expected struct StatementStatus"},
      {R"({"status":"RUNNING"})", "invalid type: string, expected struct StatementStatus"},
      {R"({"status":[]})", "invalid type: sequence, expected struct StatementStatus"},
      {R"({"status":{"state":"Succeeded"}})", std::string("unknown variant `Succeeded`, ") + kStates},
      {R"({"status":{"state":"succeeded"}})", std::string("unknown variant `succeeded`, ") + kStates},
      {R"({"status":{"state":"CANCELLED"}})", std::string("unknown variant `CANCELLED`, ") + kStates},
      {R"({"status":{"state":""}})", std::string("unknown variant ``, ") + kStates},
      {R"({"status":{"state":null}})", "invalid type: null, expected variant identifier"},
      {R"({"status":{"state":3}})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"status":{"error":{},"sql_state":"x","num_modified_rows":1,"display_message":"d",)"
       R"("diagnostic_info":"i","error_details_json":"j"}})",
       "missing field `state`"},
      {R"({"status":{"state":"RUNNING","num_modified_rows":"5"}})", "invalid type: string, expected i64"},
      {R"({"status":{"state":"RUNNING","num_modified_rows":1.0}})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"status":{"state":"RUNNING","num_modified_rows":1e3}})", "invalid type: floating point `1e3`, expected i64"},
      {R"({"status":{"state":"RUNNING","num_modified_rows":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"status":{"state":"RUNNING","num_modified_rows":-9223372036854775809}})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {R"({"status":{"state":"RUNNING","num_modified_rows":123456789012345678901234}})",
       "invalid value: integer `123456789012345678901234`, expected i64"},
      {R"({"status":{"state":"RUNNING","num_modified_rows":true}})", "invalid type: boolean `true`, expected i64"},
      {R"({"status":{"state":"RUNNING","error_details_json":{"k":1}}})", "invalid type: map, expected a string"},
      {R"({"status":{"state":"RUNNING","sql_state":42000}})", "invalid type: integer `42000`, expected a string"},
      {R"({"status":{"state":"RUNNING","error":"boom"}})", "invalid type: string, expected struct ServiceError"},
      {R"({"status":{"state":"RUNNING","error":{"message":7}}})", "invalid type: integer `7`, expected a string"},
      {R"({"status":{"state":"RUNNING","state":"RUNNING"}})", "duplicate field `state`"},
      {R"({"statement_id":"a","statement_id":"a",)" + ok_status + "}", "duplicate field `statement_id`"},
      // Root values other than an object, and the positional form.
      {"null", "invalid type: null, expected struct StatementExecutionResponse"},
      {"42", "invalid type: integer `42`, expected struct StatementExecutionResponse"},
      {R"(["s1",{"state":"RUNNING"}])", "invalid type: sequence, expected struct StatementExecutionResponse"},
      // Syntax.
      {"", "EOF while parsing a value"},
      {" \n\t", "EOF while parsing a value"},
      {R"({"status":{"state":"RUNNING")", "EOF while parsing a value"},
      {"abc", "expected value"},
      {"  <html>", "expected value"},
      {R"({)" + ok_status + "} {}", "trailing characters"},
      {R"({)" + ok_status + "}x", "trailing characters"},
      {R"({)" + ok_status + "}\n,", "trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(StatementExecutionResponse::from_json(c.body), c.form)) << c.body;
  }
}

// Skipping a value does not excuse it from the grammar. The bodies have a trailing comma in an
// array, a missing colon, a byte that can never occur in UTF-8, and a comment; the `status` in
// each is fine, so only the bad syntax can cause the failure.
TEST(StatementExecutionResponseTest, SyntaxErrorsInsideSkippedMembersStillFail) {
  for (const char* body :
       {R"({"x":[1,],"status":{"state":"RUNNING"}})", R"({"x":{"a" 1},"status":{"state":"RUNNING"}})",
        "{\"x\":\"\xFF\",\"status\":{\"state\":\"RUNNING\"}}", R"({"status":{"state":"RUNNING"}, /* c */ "x":1})"}) {
    auto r = StatementExecutionResponse::from_json(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  }
}

TEST(StatementExecutionResponseTest, RepeatedUnknownKeysAndWhitespaceAreFine) {
  // Repeated unknown keys are accepted at the root and inside `status`, even with values of
  // different types, whereas a repeated `state` or `statement_id` is refused. The space, tab and
  // line breaks around the object must not count as trailing characters.
  auto r = StatementExecutionResponse::from_json(
      " \r\n\t{\"x\":1,\"x\":{\"y\":[]},\"status\":{\"state\":\"CLOSED\",\"z\":0,\"z\":0}} \n\r\t ");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status.state, StatementState::Closed);
}

TEST(StatementExecutionResponseTest, FailurePositionNamesTheLine) {
  auto r = StatementExecutionResponse::from_json("{\n  \"status\": {\n    \"state\": \"NOPE\"\n  }\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find(" at line 3 column "), std::string::npos) << r.error().message;
}

TEST(StatementExecutionResponseTest, NestingLimit) {
  // The response object is level 1; 126 more arrays reach level 127.
  auto nested = [](int arrays) {
    // Opens and closes the given number of arrays inside a skipped member: for 2 the body ends in
    // "deep":[[]]}. The limit therefore has to hold while skipping, not just for fields that are
    // stored.
    return R"({"status":{"state":"RUNNING"},"deep":)" + std::string(static_cast<size_t>(arrays), '[') +
           std::string(static_cast<size_t>(arrays), ']') + "}";
  };
  // These two calls fix the boundary: 1 + 126 = 127 levels read, and one array more, level 128, is
  // refused.
  EXPECT_TRUE(StatementExecutionResponse::from_json(nested(126)).has_value());
  EXPECT_TRUE(fails_with(StatementExecutionResponse::from_json(nested(127)), "recursion limit exceeded"));
  // Far deeper than the limit: refused without exhausting anything.
  EXPECT_TRUE(fails_with(StatementExecutionResponse::from_json(nested(100000)), "recursion limit exceeded"));
  // 200 objects are opened and none is closed. The limit must be reported on the way down, because
  // a reader that got to the end of the text would complain of EOF instead.
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  EXPECT_TRUE(fails_with(StatementExecutionResponse::from_json(objects), "recursion limit exceeded"));
}

TEST(StatementExecutionResponseTest, TruncatedAndCorruptedBodiesFailCleanly) {
  // Every prefix and many one-byte corruptions of a rich body either read or
  // fail with a positioned message; none may crash or read out of bounds.
  const std::string body =
      R"json({"statement_id":"s\u00e9","status":{"state":"SUCCEEDED","error":{"message":"m"},)json"
      R"json("num_modified_rows":-12},"manifest":{"format":"ARROW_STREAM","schema":{"column_count":1,)json"
      R"json("columns":[{"name":"a","type_name":"INT","type_text":"INT","position":0}]},)json"
      R"json("chunks":[{"chunk_index":0,"row_offset":0,"row_count":1}],"truncated":false},)json"
      R"json("result":{"attachment":"YWJj","data_array":[["x"]],"external_links":[]}})json";
  // The intact body has to read, or the damaged variants below could all fail for one unrelated
  // reason and prove little.
  ASSERT_TRUE(StatementExecutionResponse::from_json(body).has_value());
  auto check = [](const std::string& text) {
    auto r = StatementExecutionResponse::from_json(text);
    if (!r.has_value()) {
      EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << text << " -> " << r.error();
    }
  };
  // Covers lengths from 0, the empty text, to one byte short of the whole; the whole body was read
  // above.
  for (size_t n = 0; n < body.size(); ++n) check(body.substr(0, n));
  for (size_t i = 0; i < body.size(); ++i) {
    // Mostly bytes that change the structure of the JSON, plus a NUL and \xC3, which starts a
    // two-byte UTF-8 sequence and is invalid unless a continuation byte follows.
    for (const char c : {'"', '{', '[', ']', '}', ',', ':', '0', 'n', '\\', '\0', '\xC3'}) {
      // Starts from the intact body each time, so at most one byte differs and damage does not
      // pile up.
      std::string corrupted = body;
      corrupted[i] = c;
      check(corrupted);
    }
  }
}

// `session_id` is required here, unlike `statement_id` in the statement response, which may be
// absent.
TEST(CreateSessionResponseTest, Table) {
  auto r = CreateSessionResponse::from_json(R"({"session_id":"abc","warehouse_id":"w","extra":{"a":[]}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->session_id, "abc");
  EXPECT_TRUE(fails_with(CreateSessionResponse::from_json("{}"), "missing field `session_id`"));
  EXPECT_TRUE(
      fails_with(CreateSessionResponse::from_json(R"({"session_id":null})"), "invalid type: null, expected a string"));
  EXPECT_TRUE(fails_with(CreateSessionResponse::from_json(R"(["abc"])"),
                         "invalid type: sequence, expected struct CreateSessionResponse"));
}

// One parsed value goes to both readers, which judge it independently. {"message":5} fails as a
// `ServiceError` because of the type, but as a wrapper because `error` is missing, since `message`
// means nothing at that level. An empty object is a valid `ServiceError`, as none of its fields is
// required.
TEST(ParsedValueReaderTest, ServiceErrorAndWrapper) {
  struct Case {
    const char* body;
    bool service_error_reads;
    bool wrapper_reads;
    std::string failure;  // of the wrapper read when it fails
  };
  const Case cases[] = {
      {R"({"error_code":"E","message":"m","sql_state":"42P01"})", true, false, "missing field `error`"},
      {R"({})", true, false, "missing field `error`"},
      {R"({"error":{"message":"inner"}})", true, true, ""},
      {R"({"error":null})", true, false, "invalid type: null, expected struct ServiceError"},
      {R"({"message":5})", false, false, "missing field `error`"},
      {R"({"error":{"message":5}})", true, false, "invalid type: integer `5`, expected a string"},
      {R"([1])", false, false, "invalid type: sequence, expected struct ErrorWrapper"},
      {R"("text")", false, false, "invalid type: string, expected struct ErrorWrapper"},
      {R"({"message":1.5})", false, false, "missing field `error`"},
  };
  for (const auto& c : cases) {
    const boost::json::value v = boost::json::parse(c.body);
    auto e = ServiceError::from_json_value(v);
    EXPECT_EQ(e.has_value(), c.service_error_reads) << c.body;
    auto w = ErrorWrapper::from_json_value(v);
    EXPECT_EQ(w.has_value(), c.wrapper_reads) << c.body;
    // No position: the value has none.
    if (!w.has_value()) {
      // Compared for equality, so a position appended to the message would fail the test.
      EXPECT_EQ(w.error().message, c.failure) << c.body;
    }
  }
  // A key given twice was folded by the parser; the later value wins.
  auto e = ServiceError::from_json_value(boost::json::parse(R"({"message":"a","message":"b"})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "b");
  auto w = ErrorWrapper::from_json_value(boost::json::parse(R"({"error":{"error_code":"E","sql_state":null}})"));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->error.error_code, "E");
  // Null for an optional field reads as absent, the same as in the text reader.
  EXPECT_FALSE(w->error.sql_state.has_value());
}

// The status overrides `display_message`, `diagnostic_info` and `error_details_json` field by
// field; what it leaves unset keeps the value from the base error, and the code and message stay
// as they were.
TEST(CarryExtendedStatusTest, OnlyPresentFieldsReplace) {
  Error base = Error::make(ErrorCode::SqlError).with_message("failed");
  base.display_message = "old display";
  base.diagnostic_info = "old info";
  base.sql_state = "42000";

  StatementStatus only_info;
  only_info.diagnostic_info = "new info";
  Error e = carry_extended_status(base, only_info);
  EXPECT_EQ(e.display_message, "old display");
  EXPECT_EQ(e.diagnostic_info, "new info");
  // Unset on both sides, so it must stay unset and not turn into an empty string.
  EXPECT_FALSE(e.error_details_json.has_value());
  EXPECT_EQ(e.message, "failed");
  EXPECT_EQ(e.sql_state, "42000");
  EXPECT_EQ(e.code, ErrorCode::SqlError);

  StatementStatus all;
  // An empty string is still a present value, so it replaces "old display"; testing for emptiness
  // instead of presence would keep the old text.
  all.display_message = "";
  all.diagnostic_info = "i";
  all.error_details_json = "{}";
  // Starts from `base` again and not from the previous result, so "new info" plays no part in what
  // follows.
  e = carry_extended_status(base, all);
  EXPECT_EQ(e.display_message, "");
  EXPECT_EQ(e.diagnostic_info, "i");
  EXPECT_EQ(e.error_details_json, "{}");
}

}  // namespace
}  // namespace quillmarsh::types::zub

/*
 * Checks the JSON bodies written for session and statement requests. Whole texts are compared, so
 * member order and the choice between leaving a member out and writing it as empty or null are
 * part of what is tested. Further tests cover escaping, with a parse back to the original text,
 * and the refusal of text that is not valid UTF-8.
 */
#include "types/zub/requests.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/parse.hpp>

namespace quillmarsh::types::zub {
namespace {

TEST(CreateSessionRequestTest, MembersLeftOutWhenAbsentOrEmpty) {
  CreateSessionRequest r{"w1", std::nullopt, std::nullopt, {}};
  EXPECT_EQ(r.to_json().value(), R"({"warehouse_id":"w1"})");

  // An empty string counts as present: `schema` is written as "", while the unset one above was
  // left out.
  r.catalog = "main";
  r.schema = "";
  EXPECT_EQ(r.to_json().value(), R"({"warehouse_id":"w1","catalog":"main","schema":""})");

  // TIMEZONE is given first but ANSI_MODE is expected first: the entries are written in key order,
  // whatever order they were given in.
  r.session_confs = {{"TIMEZONE", "UTC"}, {"ANSI_MODE", "true"}};
  EXPECT_EQ(
      r.to_json().value(),
      R"({"warehouse_id":"w1","catalog":"main","schema":"","session_confs":{"ANSI_MODE":"true","TIMEZONE":"UTC"}})");
}

TEST(ExecuteStatementRequestTest, MinimalAndFull) {
  ExecuteStatementRequest r;
  r.warehouse_id = "w1";
  r.statement = "SELECT 1";
  r.disposition = "INLINE_OR_EXTERNAL_LINKS";
  r.format = "ARROW_STREAM";
  // No parameters and no tags: no empty arrays either.
  EXPECT_EQ(
      r.to_json().value(),
      R"({"warehouse_id":"w1","statement":"SELECT 1","disposition":"INLINE_OR_EXTERNAL_LINKS","format":"ARROW_STREAM"})");

  r.session_id = "s1";
  r.catalog = "c";
  r.schema = "d";
  r.wait_timeout = "10s";
  r.on_wait_timeout = "CONTINUE";
  // Zero is a set value and must appear in the body, not be taken for no limit.
  r.row_limit = 0;
  r.result_compression = "LZ4_FRAME";
  // A parameter without a name or ordinal omits that member, but one without a value is written
  // with an explicit null. A query tag without a value differs again: only its key is written.
  r.parameters = {
      {std::nullopt, 1, "STRING", "x"},
      {std::nullopt, 2, "INT", std::nullopt},
      {"p", std::nullopt, "DECIMAL(10,2)", "1.50"},
  };
  r.query_tags = {{"team", "core"}, {"flag", std::nullopt}};
  // One piece uses the delimiter `j` because `DECIMAL(10,2)` is followed by a quote, which would
  // end a plain raw string early.
  EXPECT_EQ(r.to_json().value(),
            R"({"warehouse_id":"w1","statement":"SELECT 1","session_id":"s1","catalog":"c","schema":"d",)"
            R"("disposition":"INLINE_OR_EXTERNAL_LINKS","format":"ARROW_STREAM","wait_timeout":"10s",)"
            R"("on_wait_timeout":"CONTINUE","row_limit":0,"result_compression":"LZ4_FRAME",)"
            R"("parameters":[{"ordinal":1,"type":"STRING","value":"x"},{"ordinal":2,"type":"INT","value":null},)"
            R"j({"name":"p","type":"DECIMAL(10,2)","value":"1.50"}],)j"
            R"("query_tags":[{"key":"team","value":"core"},{"key":"flag"}]})");

  // The smallest 64-bit value has no positive counterpart in that type, so a writer that negates
  // before printing digits would overflow here.
  r.row_limit = INT64_MIN;
  EXPECT_NE(r.to_json().value().find(R"("row_limit":-9223372036854775808,)"), std::string::npos);
}

TEST(ExecuteStatementRequestTest, TextIsEscapedAndReadsBackIdentically) {
  ExecuteStatementRequest r;
  r.warehouse_id = "w";
  // The space after \x01 is needed: hex escapes take as many digits as follow, and c, a and f are
  // all hex digits.
  r.statement = "SELECT \"a\\b\"\n\t-- \x01 caf\xC3\xA9 \xF0\x9F\x98\x80";
  r.disposition = "INLINE";
  r.format = "ARROW_STREAM";
  // The explicit length of 8 keeps the text after the NUL; without it the string would end at
  // `nul`.
  r.parameters = {{std::nullopt, 1, "STRING", std::string("nul\0here", 8)}};
  const std::string text = r.to_json().value();
  EXPECT_NE(text.find(R"(SELECT \"a\\b\"\n\t-- \u0001 caf)"
                      "\xC3\xA9 \xF0\x9F\x98\x80"),
            std::string::npos)
      << text;
  const boost::json::value back = boost::json::parse(text);
  EXPECT_EQ(back.at("statement").as_string(), r.statement);
  EXPECT_EQ(back.at("parameters").at(0).at("value").as_string(), std::string_view("nul\0here", 8));
}

// JSON text is UTF-8: a text that is not would make the body invalid JSON.
// Such a request is refused, naming the field, and no body is written.
TEST(ExecuteStatementRequestTest, TextThatIsNotUtf8IsRefused) {
  const std::string bad = "caf\xE9";  // Latin-1, not UTF-8
  ExecuteStatementRequest base;
  base.warehouse_id = "w";
  base.statement = "SELECT ?";
  base.disposition = "INLINE";
  base.format = "ARROW_STREAM";
  base.parameters = {{std::nullopt, 1, "STRING", "ok"}, {"p", std::nullopt, "STRING", "ok"}};
  base.query_tags = {{"team", "core"}};
  // The unspoiled request must be accepted, or the refusals below would prove nothing about the
  // field each case changes.
  ASSERT_TRUE(base.to_json().has_value());

  struct Case {
    std::function<void(ExecuteStatementRequest&)> spoil;
    const char* field;
  };
  // Elements of a list are named by index from 0, so a bad value in the second parameter is
  // reported as `parameters[1].value`. The surrogate case has the shape of a three-byte sequence
  // but encodes U+D800, which UTF-8 forbids.
  const Case cases[] = {
      {[&](auto& r) { r.statement = "SELECT '" + bad + "'"; }, "statement"},
      {[&](auto& r) { r.parameters[1].value = bad; }, "parameters[1].value"},
      {[&](auto& r) { r.parameters[1].name = bad; }, "parameters[1].name"},
      {[&](auto& r) { r.parameters[0].type = bad; }, "parameters[0].type"},
      {[&](auto& r) { r.catalog = bad; }, "catalog"},
      {[&](auto& r) { r.query_tags[0].value = bad; }, "query_tags[0].value"},
      {[&](auto& r) { r.statement = "\xED\xA0\x80"; }, "statement"},  // a lone surrogate
  };
  for (const auto& c : cases) {
    ExecuteStatementRequest r = base;
    c.spoil(r);
    const auto body = r.to_json();
    ASSERT_FALSE(body.has_value()) << c.field;
    EXPECT_EQ(body.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(body.error().message, std::string(c.field) + " is not valid UTF-8");
  }

  // Session settings are named by key instead of by index.
  CreateSessionRequest session{"w", std::nullopt, std::nullopt, {{"TIMEZONE", bad}}};
  const auto refused = session.to_json();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "session_confs[\"TIMEZONE\"] is not valid UTF-8");
}

}  // namespace
}  // namespace quillmarsh::types::zub

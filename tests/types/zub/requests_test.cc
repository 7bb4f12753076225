#include "types/zub/requests.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quillmarsh::types::zub {
namespace {

TEST(CreateSessionRequestTest, MembersLeftOutWhenAbsentOrEmpty) {
  CreateSessionRequest r{"w1", std::nullopt, std::nullopt, {}};
  EXPECT_EQ(r.to_json(), R"({"warehouse_id":"w1"})");

  r.catalog = "main";
  r.schema = "";
  EXPECT_EQ(r.to_json(), R"({"warehouse_id":"w1","catalog":"main","schema":""})");

  r.session_confs = {{"TIMEZONE", "UTC"}, {"ANSI_MODE", "true"}};
  EXPECT_EQ(r.to_json(),
            R"({"warehouse_id":"w1","catalog":"main","schema":"","session_confs":{"ANSI_MODE":"true","TIMEZONE":"UTC"}})");
}

TEST(ExecuteStatementRequestTest, MinimalAndFull) {
  ExecuteStatementRequest r;
  r.warehouse_id = "w1";
  r.statement = "SELECT 1";
  r.disposition = "INLINE_OR_EXTERNAL_LINKS";
  r.format = "ARROW_STREAM";
  // No parameters and no tags: no empty arrays either.
  EXPECT_EQ(r.to_json(),
            R"({"warehouse_id":"w1","statement":"SELECT 1","disposition":"INLINE_OR_EXTERNAL_LINKS","format":"ARROW_STREAM"})");

  r.session_id = "s1";
  r.catalog = "c";
  r.schema = "d";
  r.wait_timeout = "10s";
  r.on_wait_timeout = "CONTINUE";
  r.row_limit = 0;
  r.result_compression = "LZ4_FRAME";
  r.parameters = {
      {std::nullopt, 1, "STRING", "x"},
      {std::nullopt, 2, "INT", std::nullopt},
      {"p", std::nullopt, "DECIMAL(10,2)", "1.50"},
  };
  r.query_tags = {{"team", "core"}, {"flag", std::nullopt}};
  EXPECT_EQ(r.to_json(),
            R"({"warehouse_id":"w1","statement":"SELECT 1","session_id":"s1","catalog":"c","schema":"d",)"
            R"("disposition":"INLINE_OR_EXTERNAL_LINKS","format":"ARROW_STREAM","wait_timeout":"10s",)"
            R"("on_wait_timeout":"CONTINUE","row_limit":0,"result_compression":"LZ4_FRAME",)"
            R"("parameters":[{"ordinal":1,"type":"STRING","value":"x"},{"ordinal":2,"type":"INT","value":null},)"
            R"j({"name":"p","type":"DECIMAL(10,2)","value":"1.50"}],)j"
            R"("query_tags":[{"key":"team","value":"core"},{"key":"flag"}]})");

  r.row_limit = INT64_MIN;
  EXPECT_NE(r.to_json().find(R"("row_limit":-9223372036854775808,)"), std::string::npos);
}

TEST(ExecuteStatementRequestTest, TextIsEscapedAndReadsBackIdentically) {
  ExecuteStatementRequest r;
  r.warehouse_id = "w";
  r.statement = "SELECT \"a\\b\"\n\t-- \x01 caf\xC3\xA9 \xF0\x9F\x98\x80";
  r.disposition = "INLINE";
  r.format = "ARROW_STREAM";
  r.parameters = {{std::nullopt, 1, "STRING", std::string("nul\0here", 8)}};
  const std::string text = r.to_json();
  EXPECT_NE(text.find(R"(SELECT \"a\\b\"\n\t-- \u0001 caf)" "\xC3\xA9 \xF0\x9F\x98\x80"), std::string::npos)
      << text;
  const boost::json::value back = boost::json::parse(text);
  EXPECT_EQ(back.at("statement").as_string(), r.statement);
  EXPECT_EQ(back.at("parameters").at(0).at("value").as_string(), std::string_view("nul\0here", 8));
}

}  // namespace
}  // namespace quillmarsh::types::zub

/*
 * Checks how the result part of a statement response, and the separate response that fetches
 * chunks, are read from JSON. The cases cover Base64 attachments, external links, inline rows,
 * unknown members and the exact error for malformed input. Result text is wrapped in a successful
 * statement response before reading, while chunk responses are read directly as a whole body.
 */
#include "types/zub/result_data.h"

#include <gtest/gtest.h>

#include "types/zub/read_expect.h"
#include "types/zub/statement_response.h"

namespace quillmarsh::types::zub {
namespace {

using testing::fails_with;

// The text is inserted unchanged as the value of `result`, so a defect in it makes the whole
// response fail to read.
Result<StatementExecutionResponse> with_result(const std::string& result) {
  return StatementExecutionResponse::from_json(R"({"status":{"state":"SUCCEEDED"},"result":)" + result + "}");
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The members of a complete link without braces, so a test can append more. Since `row_count` is
// already here, appending it again makes a duplicate.
const std::string kLink = R"("external_link":"https://store.test/c0?sig=x","expiration":"2030-01-01T00:00:00Z",)"
                          R"("chunk_index":0,"row_offset":0,"row_count":10,"byte_count":100)";

TEST(ResultDataTest, AttachmentOnly) {
  auto r = with_result(R"({"attachment":"YWJj"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  const ResultData& d = *r->result;
  EXPECT_EQ(d.attachment, bytes("abc"));
  // Members that were not sent stay unset, so an absent count can't be mistaken for 0.
  EXPECT_FALSE(d.chunk_index || d.row_offset || d.row_count || d.byte_count || d.next_chunk_index ||
               d.next_chunk_internal_link || d.external_links || d.data_array);
}

TEST(ResultDataTest, AttachmentForms) {
  struct Case {
    const char* value;
    std::optional<std::vector<uint8_t>> decoded;
    const char* form;  // failure, or nullptr
  };
  // Null and an empty string both mean no attachment. Padding is required, and the URL-safe
  // characters `-` (45) and `_` (95) are refused. `AP8=` decodes to 0x00 0xFF, which shows that
  // bytes need not be text. In `YR==` the first byte is complete after two bits of R, and its
  // other four bits, 0001, should be zero; Q, as in `YQ==`, has them zero.
  const Case cases[] = {
      {"null", std::nullopt, nullptr},
      {R"("")", std::nullopt, nullptr},
      {R"("YQ==")", bytes("a"), nullptr},
      {R"("YWI=")", bytes("ab"), nullptr},
      {R"("AP8=")", std::vector<uint8_t>{0x00, 0xFF}, nullptr},
      {R"("YWJ")", std::nullopt, "Invalid padding"},
      {R"("YW-j")", std::nullopt, "Invalid symbol 45, offset 2."},
      {R"("YW_j")", std::nullopt, "Invalid symbol 95, offset 2."},
      {R"("YWJj\n")", std::nullopt, "Invalid symbol 10, offset 4."},
      {R"("YR==")", std::nullopt, "Invalid last symbol 82, offset 1."},
      {R"("Y")", std::nullopt, "Invalid input length: 1"},
      {"42", std::nullopt, "invalid type: integer `42`, expected a Base64 string"},
      {"[]", std::nullopt, "invalid type: sequence, expected a Base64 string"},
  };
  for (const auto& c : cases) {
    auto r = with_result(std::string(R"({"attachment":)") + c.value + "}");
    // A case with a form expects failure and has to stop here, because there is no result to
    // compare.
    if (c.form != nullptr) {
      EXPECT_TRUE(fails_with(r, c.form)) << c.value;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error();
    EXPECT_EQ(r->result->attachment, c.decoded) << c.value;
  }
}

TEST(ResultDataTest, LinksRowsAndUnknownMembers) {
  // Unknown members appear both in the result and inside the link, with nested arrays and objects,
  // and reading must carry on correctly after each.
  auto r = with_result(R"({"chunk_index":0,"row_offset":0,"row_count":10,"byte_count":100,"next_chunk_index":1,
      "next_chunk_internal_link":"/api/2.0/sql/statements/s/result/chunks/1",
      "new_field":{"nested":[1,{"x":null}]}, "another":[[]],
      "external_links":[{)" +
                       kLink + R"(,"http_headers":{"x-a":"1","x-b":""},"next_chunk_index":1,"extra":true}],
      "data_array":[["1","a"],[],["\u00e9"]]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  const ResultData& d = *r->result;
  EXPECT_EQ(d.next_chunk_index, 1);
  EXPECT_EQ(d.next_chunk_internal_link, "/api/2.0/sql/statements/s/result/chunks/1");
  ASSERT_TRUE(d.external_links.has_value());
  ASSERT_EQ(d.external_links->size(), 1u);
  const ExternalLink& link = (*d.external_links)[0];
  EXPECT_EQ(link.external_link, "https://store.test/c0?sig=x");
  EXPECT_EQ(link.expiration, "2030-01-01T00:00:00Z");
  EXPECT_EQ(link.row_count, 10);
  EXPECT_EQ(link.byte_count, 100);
  // A header with an empty value is kept, not dropped.
  EXPECT_EQ(link.http_headers, (std::map<std::string, std::string>{{"x-a", "1"}, {"x-b", ""}}));
  EXPECT_EQ(link.next_chunk_index, 1);
  EXPECT_EQ(d.data_array, (std::vector<std::vector<std::string>>{{"1", "a"}, {}, {"\xC3\xA9"}}));
  EXPECT_FALSE(d.attachment.has_value());
}

TEST(ResultDataTest, Failures) {
  struct Case {
    std::string result;
    std::string form;
  };
  // A link needs its `byte_count`, and when several members are missing the error names
  // `external_link`. A duplicate fails even if both values agree, as with `row_count` 10 given
  // twice. 10.0 is refused for an integer although it is a whole number.
  const Case cases[] = {
      {R"({"external_links":[{"external_link":"u","expiration":"e","chunk_index":0,"row_offset":0,"row_count":1}]})",
       "missing field `byte_count`"},
      {R"({"external_links":[{"chunk_index":0}]})", "missing field `external_link`"},
      {R"({"external_links":[{)" + kLink + R"(,"row_count":10}]})", "duplicate field `row_count`"},
      {R"({"external_links":[{)" + kLink + R"(,"http_headers":{"x":1}}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"external_links":[{)" + kLink + R"(,"http_headers":[]}]})", "invalid type: sequence, expected a map"},
      {R"({"external_links":[null]})", "invalid type: null, expected struct ExternalLink"},
      {R"({"row_count":"10"})", "invalid type: string, expected i64"},
      {R"({"row_count":10.0})", "invalid type: floating point `10.0`, expected i64"},
      {R"({"chunk_index":0,"chunk_index":1})", "duplicate field `chunk_index`"},
      {R"({"data_array":[[null]]})", "invalid type: null, expected a string"},
      {R"({"data_array":["a"]})", "invalid type: string, expected a sequence"},
      {R"({"next_chunk_internal_link":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(with_result(c.result), c.form)) << c.result;
}

TEST(GetChunksResponseTest, WholeBody) {
  // Here the result members sit at the top level beside `statement_id`. The null
  // `next_chunk_index` and the empty attachment must both read as unset.
  auto r = GetChunksResponse::from_json(R"({"statement_id":"s","chunk_index":3,"row_offset":30,"row_count":10,
      "next_chunk_index":null,"external_links":[{)" +
                                        kLink + R"(}],"attachment":"","other":{}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->statement_id, "s");
  EXPECT_EQ(r->chunk_index, 3);
  EXPECT_EQ(r->row_offset, 30);
  EXPECT_FALSE(r->next_chunk_index.has_value());
  ASSERT_EQ(r->external_links->size(), 1u);
  EXPECT_FALSE((*r->external_links)[0].http_headers.has_value());
  EXPECT_FALSE(r->attachment.has_value());

  // No member is required, so an empty object is a valid response.
  r = GetChunksResponse::from_json("{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->statement_id || r->external_links || r->attachment);

  // Attachments follow the same Base64 rules here as inside a statement response.
  EXPECT_TRUE(fails_with(GetChunksResponse::from_json(R"({"attachment":"YWJ"})"), "Invalid padding"));
  // The body must hold exactly one JSON value; a second object after the first is an error, not
  // ignored.
  EXPECT_TRUE(
      fails_with(GetChunksResponse::from_json(R"({"chunk_index":1} {"chunk_index":2})"), "trailing characters"));
  EXPECT_TRUE(
      fails_with(GetChunksResponse::from_json("[]"), "invalid type: sequence, expected struct GetChunksResponse"));
}

}  // namespace
}  // namespace quillmarsh::types::zub

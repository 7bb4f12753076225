// StatementSpec: parameter slots, the ordinal bound, query-tag text.
#include <gtest/gtest.h>

#include "statement/params/statement_inputs.h"

namespace quillmarsh::statement::params {
namespace {

using T = TypedValue;

TEST(StatementSpec, PositionalSlotsGrowWithNulls) {
  StatementSpec spec;
  // Ordinals start at 1 and land at index ordinal - 1, so binding 3 first makes three slots and
  // leaves indexes 0 and 1 null.
  ASSERT_TRUE(spec.param(3, T::Int64{7}));
  ASSERT_EQ(spec.params.size(), 3u);
  EXPECT_TRUE(spec.params[0].is_null());
  EXPECT_TRUE(spec.params[1].is_null());
  EXPECT_EQ(spec.params[2], T(T::Int64{7}));
  // A lower ordinal fills its existing slot and must not shrink or extend the list.
  ASSERT_TRUE(spec.param(1, T::String{"x"}));
  EXPECT_EQ(spec.params.size(), 3u);
  EXPECT_EQ(spec.params[0], T(T::String{"x"}));

  // Zero, one past the maximum, and a huge ordinal. The refusal has to come before the list grows,
  // or 2^62 would ask for an impossible allocation; the unchanged size shows that it does.
  for (size_t bad : {size_t{0}, kMaxParameterOrdinal + 1, size_t{1} << 62}) {
    auto refused = spec.param(bad, T::Int64{1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(spec.params.size(), 3u);
  }
  EXPECT_EQ(spec.param(0, T::Null{}).error().message, "positional parameter ordinal must be >= 1 (1-based)");
  EXPECT_EQ(spec.param(65537, T::Null{}).error().message,
            "positional parameter ordinal 65537 exceeds the maximum of 65536");
  // The bound is inclusive: 65536 itself is accepted.
  EXPECT_TRUE(spec.param(kMaxParameterOrdinal, T::Null{}));
}

TEST(StatementSpec, SqlDropsParametersButKeepsLimitAndTags) {
  StatementSpec spec;
  spec.row_limit = 5;
  ASSERT_TRUE(spec.query_tags({{"a", "b"}}));
  ASSERT_TRUE(spec.param(1, T::Int32{1}));
  ASSERT_TRUE(spec.param_named("n", T::Int32{1}));
  spec.raw_params.push_back({std::nullopt, std::nullopt, "INT", "1"});
  // Setting the SQL empties the positional, named and raw lists together, so values must be bound
  // after it. The row limit and the statement configuration, where the tags are kept, survive.
  spec.set_sql("SELECT 1");
  EXPECT_TRUE(spec.params.empty());
  EXPECT_TRUE(spec.named_params.empty());
  EXPECT_TRUE(spec.raw_params.empty());
  EXPECT_EQ(spec.row_limit, 5);
  EXPECT_EQ(spec.statement_conf.at("query_tags"), "a:b");

  EXPECT_EQ(spec.param_named("", T::Null{}).error().message, "named parameter name must not be empty");
  // Only a zero-length name is refused; blanks are not trimmed away.
  EXPECT_TRUE(spec.param_named("  ", T::Null{}));
}

TEST(StatementSpec, QueryTagsOnce) {
  StatementSpec spec;
  // An empty set of tags succeeds without creating a query_tags entry, so it does not count as
  // having supplied them.
  EXPECT_TRUE(spec.query_tags({}));
  EXPECT_TRUE(spec.statement_conf.empty());
  ASSERT_TRUE(spec.query_tags({{"team", "data,eng"}, {"app", std::nullopt}}));
  // Tags come out in key order, app before team. A tag without a value is its bare key, and the
  // comma inside data,eng gets a backslash so that it does not end the tag.
  EXPECT_EQ(spec.statement_conf.at("query_tags"), "app,team:data\\,eng");
  auto second = spec.query_tags({{"x", "y"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "cannot supply both `queryTags` and `statementConf[\"query_tags\"]` \xE2\x80\x94 pick one");
  EXPECT_EQ(spec.statement_conf.at("query_tags"), "app,team:data\\,eng");
  // Empty input stays a success even with tags already set, as it has nothing that could conflict.
  EXPECT_TRUE(spec.query_tags({}));
}

TEST(QueryTags, TextRoundTripsAndReadsLeniently) {
  // Keys and values holding each special character (comma, colon, backslash), an empty key, and an
  // empty value next to an absent one, which must stay distinct.
  const std::map<std::string, std::optional<std::string>> tags = {
      {"a,b", "c:d"}, {"back\\slash", "\\"}, {"", "v"}, {"k", ""}, {"\xC3\xA9t\xC3\xA9", std::nullopt}};
  const auto read = deserialize_query_tags(serialize_query_tags(tags));
  ASSERT_EQ(read.size(), tags.size());
  for (const auto& tag : read) EXPECT_EQ(tags.at(tag.key), tag.value) << tag.key;

  struct Case {
    std::string text;
    std::vector<QueryTag> tags;
  };
  // The first unescaped colon splits key from value, so a\:b:c is key a:b with value c, while in
  // a\\:b the backslash itself is escaped and the colon does split. Empty pieces between commas
  // are skipped, and a lone backslash at the end is dropped.
  const Case cases[] = {
      {"", {}},
      {"k:", {{"k", ""}}},
      {"a,,b", {{"a", std::nullopt}, {"b", std::nullopt}}},
      {"x\\", {{"x", std::nullopt}}},
      {":v", {{"", "v"}}},
      {"a\\\\:b", {{"a\\", "b"}}},
      {"a\\:b:c", {{"a:b", "c"}}},
      {",", {}},
  };
  for (const Case& c : cases) {
    const auto got = deserialize_query_tags(c.text);
    // Stops here on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.tags.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.tags[i].key) << c.text;
      EXPECT_EQ(got[i].value, c.tags[i].value) << c.text;
    }
  }
  // A tag with an empty key and no value writes an empty piece, which reads
  // back as nothing.
  EXPECT_TRUE(deserialize_query_tags(serialize_query_tags({{"", std::nullopt}})).empty());
}

}  // namespace
}  // namespace quillmarsh::statement::params

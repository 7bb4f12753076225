#include "config/connection_config.h"

#include <gtest/gtest.h>

namespace quillmarsh::config {
namespace {

TEST(NormaliseHostTest, SchemeAndTrailingSlashes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"example.test", "https://example.test"},
      {"example.test///", "https://example.test"},
      {"http://example.test", "http://example.test"},
      {"https://example.test/", "https://example.test"},
      // The scheme test is byte-exact and lower case only.
      {"HTTPS://example.test", "https://HTTPS://example.test"},
      // Nothing else is touched: blanks, case, inner paths stay.
      {" Example.test/x/", "https:// Example.test/x"},
      {"", "https:"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_host(c.in), c.out) << c.in;
}

TEST(ParseWarehouseIdTest, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"/sql/1.0/warehouses/abc", "abc"},
      {"sql/1.0/warehouses/abc", "abc"},
      {"/sql/1.0/endpoints/abc", "abc"},
      {"sql/1.0/endpoints/abc//", "abc"},
      {"/sql/1.0/warehouses/abc?o=123&x=1", "abc"},
      {"/sql/1.0/warehouses/abc/def", "abc/def"},
      // A "/" just before the query is no part of the id.
      {"/sql/1.0/warehouses/abc/?o=1", "abc"},
      {"/sql/1.0/warehouses/abc//?o=1", "abc"},
      {"/sql/1.0/warehouses/", std::nullopt},
      {"/sql/1.0/warehouses/?o=1", std::nullopt},
      {"/sql/1.0/warehouses//?o=1", std::nullopt},
      {"/SQL/1.0/WAREHOUSES/abc", std::nullopt},
      {" /sql/1.0/warehouses/abc", std::nullopt},
      {"/sql/1.0/warehouse/abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_warehouse_id(c.path), c.id) << c.path;
}

TEST(ParseOrgIdTest, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> org;
  };
  const Case cases[] = {
      {"/sql/1.0/warehouses/abc", std::nullopt},
      {"/sql/1.0/warehouses/abc?o=123&x=1", "123"},
      {"/sql/1.0/warehouses/abc?x=1&o=77", "77"},
      // The first item that starts with "o=" decides, even when empty.
      {"/sql/1.0/warehouses/abc?o=&o=5", std::nullopt},
      {"/sql/1.0/warehouses/abc?&o&oo=1&o=9", "9"},
      {"/sql/1.0/warehouses/abc?O=1", std::nullopt},
      // Only the text up to a second "?" is the query.
      {"/sql/1.0/warehouses/abc?x=1?o=3", std::nullopt},
      {"/sql/1.0/warehouses/abc?o=3?x", "3"},
      // Taken as written: no percent-decoding.
      {"/sql/1.0/warehouses/abc?o=a%20b", "a%20b"},
      {"/sql/1.0/warehouses/abc?", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_org_id(c.path), c.org) << c.path;
}

TEST(ConnectionConfigTest, FromHttpPath) {
  auto r = ConnectionConfig::from_http_path("example.test/", "/sql/1.0/warehouses/abc");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->host, "https://example.test");
  EXPECT_EQ(r->warehouse_id, "abc");
  EXPECT_EQ(r->org_id, std::nullopt);

  r = ConnectionConfig::from_http_path("http://example.test", "/sql/1.0/warehouses/abc/?o=123");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->host, "http://example.test");
  EXPECT_EQ(r->warehouse_id, "abc");
  EXPECT_EQ(r->org_id, "123");
  EXPECT_EQ(r->debug_string(),
            R"(ConnectionConfig { host: "http://example.test", warehouse_id: "abc", org_id: Some("123") })");
}

TEST(ConnectionConfigTest, BadPathNamesThePathAsGiven) {
  for (const char* path : {"/sql/1.0/warehouses/", "/sql/1.0/warehouses/?o=1", "/SQL/1.0/WAREHOUSES/abc",
                           " /sql/1.0/warehouses/abc", "{x}"}) {
    auto r = ConnectionConfig::from_http_path("example.test", path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgument);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().message, std::string("http_path '") + path +
                                     "' does not match /sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}");
    EXPECT_FALSE(r.error().sql_state || r.error().error_code || r.error().http_status);
  }
}

}  // namespace
}  // namespace quillmarsh::config

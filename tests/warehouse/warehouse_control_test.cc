// The C++ control client against the local warehouse service: control calls
// round-trip, and what a REST client did shows up in the records.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "client/http/stack_client.h"
#include "support/peers.h"
#include "support/warehouse_control.h"

namespace quillmarsh::testing {
namespace {

namespace json = boost::json;

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One REST call with a bearer token (the control client needs none).
PlainResponse rest(const std::string& method, const std::string& url, const std::string& body = {}) {
  client::http::ensure_curl_initialised();
  PlainResponse out;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer test-token");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

TEST(WarehouseControl, ControlCallsRoundTrip) {
  WarehouseService svc;
  WarehouseControl ctl(svc);
  ctl.configure({{"link_page_size", 3}, {"metadata", json::object{{"permission_denied", json::array{"x"}}}}});
  EXPECT_EQ(ctl.config().at("link_page_size").as_int64(), 3);
  EXPECT_EQ(ctl.config().at("metadata").at("not_found_style").as_string(), "standard");
  const int64_t id = ctl.add_script({{"match", "SELECT 1"}, {"running_polls", 2}});
  ASSERT_EQ(ctl.scripts().size(), 1u);
  EXPECT_EQ(ctl.scripts().at(0).at("id").as_int64(), id);
  ctl.add_fault({{"kind", "status"}, {"status", 503}, {"count", 2}});
  EXPECT_EQ(ctl.faults().at(0).at("count").as_int64(), 2);

  ctl.load_sample_data();
  const auto rows = ctl.sql("SELECT count(*) AS n FROM sample.shop.products");
  EXPECT_EQ(rows.at("columns").at(0).as_string(), "n");
  EXPECT_EQ(rows.at("rows").at(0).at(0).as_int64(), 5);
  EXPECT_THROW(ctl.sql("SELECT * FROM nowhere"), std::runtime_error);

  ctl.reset();
  EXPECT_TRUE(ctl.scripts().empty());
  EXPECT_TRUE(ctl.faults().empty());
  EXPECT_EQ(ctl.config().at("link_page_size").as_int64(), 16);
  EXPECT_EQ(ctl.sql("SELECT count(*) FROM sample.shop.products").at("rows").at(0).at(0).as_int64(), 5);
}

TEST(WarehouseControl, RestTrafficShowsInTheRecords) {
  WarehouseService svc;
  WarehouseControl ctl(svc);
  EXPECT_EQ(plain_request("POST", svc.url("/api/2.0/sql/sessions"), R"({"warehouse_id":"wh"})").status, 401);
  EXPECT_EQ(ctl.counter("auth_failures"), 1);

  const auto session = rest("POST", svc.url("/api/2.0/sql/sessions"), R"({"warehouse_id":"wh"})");
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string sid(json::parse(session.body).at("session_id").as_string());
  ctl.add_script({{"match", "SELECT 42"}, {"running_polls", 1}});
  const auto posted = rest("POST", svc.url("/api/2.0/sql/statements"),
                           R"({"warehouse_id":"wh","session_id":")" + sid +
                               R"(","statement":"SELECT 42 AS v","format":"ARROW_STREAM","disposition":"INLINE",)"
                               R"("wait_timeout":"0s","query_tags":[{"key":"k","value":"v"}]})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  const auto answer = json::parse(posted.body);
  EXPECT_EQ(answer.at("status").at("state").as_string(), "RUNNING");
  const std::string id(answer.at("statement_id").as_string());
  const auto done = json::parse(rest("GET", svc.url("/api/2.0/sql/statements/" + id)).body);
  EXPECT_EQ(done.at("status").at("state").as_string(), "SUCCEEDED");
  EXPECT_EQ(done.at("manifest").at("schema").at("columns").at(0).at("type_text").as_string(), "INT");

  const auto record = ctl.statement(id);
  EXPECT_EQ(record.at("sql").as_string(), "SELECT 42 AS v");
  EXPECT_EQ(record.at("query_tags").at(0).at("key").as_string(), "k");
  EXPECT_EQ(record.at("counters").at("observations").as_int64(), 2);
  EXPECT_EQ(ctl.log(0, "execute").size(), 1u);
  EXPECT_EQ(ctl.log(0, {}, id).size(), 2u);
  EXPECT_EQ(ctl.counter("open_statements"), 1);
  EXPECT_EQ(rest("DELETE", svc.url("/api/2.0/sql/statements/" + id)).status, 200);
  EXPECT_TRUE(ctl.wait_for_counter("open_statements", 0));
  EXPECT_EQ(ctl.sessions().at(0).at("session_id").as_string(), sid);
}

}  // namespace
}  // namespace quillmarsh::testing

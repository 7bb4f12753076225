// Table listings over a catalog pattern: matching, merging and sorting, at
// most eight queries at once, missing catalogs skipped, a failure ending the
// call, and no statement left open however the call ends.
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metadata/thrift_shape/layouts.h"
#include "metadata_v0/metadata_fixture.h"
#include "support/log_capture.h"

namespace quillmarsh::testing {
namespace {

namespace asio = boost::asio;
namespace ts = metadata::thrift_shape;

class FanOutTest : public MetadataTest {
 protected:
  // Adds catalogs c00..c{n-1}, each with one table t{i} in schema s.
  void add_catalogs(int n) {
    std::string sql;
    for (int i = 0; i < n; ++i) {
      sql += fmt::format(
          "ATTACH ':memory:' AS c{0:02}; CREATE SCHEMA c{0:02}.s; CREATE TABLE c{0:02}.s.t{0:02} (x INT);", i);
    }
    ctl->sql(sql);
  }

  // The most per-catalog statements open at once on the service, from its
  // request log: a statement counts from its execute request to its close
  // request. (The service's own in-flight counter is no exact measure: a
  // handler still counts while its answer is already with the client.)
  int64_t max_open_listings() const {
    std::map<std::string, int64_t> opened;
    std::vector<std::pair<int64_t, int>> edges;  // (seq, +1 open / -1 close)
    for (const auto& v : ctl->log(0)) {
      const auto& e = v.as_object();
      if (!e.contains("statement_id")) continue;
      const std::string sid(e.at("statement_id").as_string());
      const std::string kind(e.at("kind").as_string());
      const int64_t seq = e.at("seq").as_int64();
      if (kind == "execute" &&
          std::string(e.at("body").as_string()).find("SHOW TABLES IN CATALOG") != std::string::npos) {
        opened[sid] = seq;
        edges.emplace_back(seq, +1);
      } else if (kind == "close" && opened.contains(sid)) {
        edges.emplace_back(seq, -1);
      }
    }
    std::sort(edges.begin(), edges.end());
    int64_t open = 0;
    int64_t peak = 0;
    for (const auto& [seq, delta] : edges) peak = std::max(peak, open += delta);
    return peak;
  }
};

TEST_F(FanOutTest, MatchesMergesAndSortsAcrossCatalogs) {
  LogCapture logs;
  const auto both = must(md().list_tables(pat("CAT_%"), none, none, none));
  EXPECT_EQ(both.schema.get(), ts::GET_TABLES_SCHEMA().get());
  ASSERT_EQ(both.batches.size(), 1u);  // one merged batch
  EXPECT_EQ(both.texts("TABLE_TYPE"), (Texts{"METRIC_VIEW", "TABLE", "TABLE", "TABLE", "TABLE", "VIEW"}));
  EXPECT_EQ(both.texts("TABLE_CAT"), (Texts{"cat_a", "cat_a", "cat_a", "cat_a", "cat_b", "cat_a"}));
  EXPECT_EQ(both.texts("TABLE_NAME"), (Texts{"mv", "child", "parent", "people", "t", "v"}));
  const auto sent = statements_since_mark();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sql_of(sent[0]), "SHOW CATALOGS");
  // The catalogs are named exactly as listed, not as the pattern spells them.
  std::vector<std::string> queried = {sql_of(sent[1]), sql_of(sent[2])};
  std::sort(queried.begin(), queried.end());
  EXPECT_EQ(queried, (std::vector<std::string>{"SHOW TABLES IN CATALOG `cat_a`", "SHOW TABLES IN CATALOG `cat_b`"}));

  const auto events = logs.matching("list_tables catalog wildcard fan-out");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quillmarsh_sql_kernel::metadata_v0");
  EXPECT_EQ(events[0].level, klog::Level::Debug);
  ASSERT_NE(events[0].field("catalog_pattern"), nullptr);
  EXPECT_EQ(*events[0].field("catalog_pattern"), "CAT_%");
  ASSERT_NE(events[0].field("catalogs_enumerated"), nullptr);
  EXPECT_EQ(*events[0].field("catalogs_enumerated"), "4");
  EXPECT_EQ(*events[0].field("catalogs_matched"), "2");

  // "*" keeps every catalog; the type filter and the patterns apply in each.
  const auto star = must(md().list_tables(pat("*"), pat("s%"), none, metadata_v0::TableTypes({"view"})));
  EXPECT_EQ(star.texts("TABLE_NAME"), (Texts{"v"}));
  // "ma_n" style: case ignored, one character per "_".
  EXPECT_EQ(must(md().list_tables(pat("c_t\\_b"), none, none, none)).texts("TABLE_NAME"), (Texts{"t"}));

  mark();
  const auto nothing = must(md().list_tables(pat("zz%"), none, none, none));
  EXPECT_EQ(nothing.rows(), 0);
  EXPECT_EQ(nothing.schema.get(), ts::GET_TABLES_SCHEMA().get());
  ASSERT_EQ(statements_since_mark().size(), 1u);  // the catalog listing only
  EXPECT_TRUE(no_open_statements());
}

TEST_F(FanOutTest, FiftyCatalogsAtMostEightAtOnce) {
  add_catalogs(50);
  // Each per-catalog answer waits a little, so the queries overlap.
  ctl->add_script(boost::json::object{{"match", "SHOW TABLES IN CATALOG"}, {"post_delay_ms", 40}});
  const auto all = must(md().list_tables(pat("c__"), pat("s"), none, none));
  EXPECT_EQ(all.rows(), 50);
  Texts expected;
  for (int i = 0; i < 50; ++i) expected.push_back(fmt::format("t{:02}", i));
  EXPECT_EQ(all.texts("TABLE_NAME"), expected);
  EXPECT_EQ(max_open_listings(), 8);
  EXPECT_EQ(statements_since_mark().size(), 51u);
  EXPECT_TRUE(no_open_statements());
}

TEST_F(FanOutTest, MissingCatalogsAreSkippedOtherFailuresEndTheCall) {
  add_catalogs(12);
  // c03 disappears between the listing and its query.
  ctl->add_script(boost::json::object{
      {"match", "SHOW TABLES IN CATALOG `c03`"},
      {"final_state", "FAILED"},
      {"error", {{"error_code", "NOT_FOUND"}, {"message", "[NO_SUCH_CATALOG_EXCEPTION] Catalog 'c03' was not found"}}},
      {"sql_state", "42704"}});
  const auto rest = must(md().list_tables(pat("c__"), none, none, none));
  EXPECT_EQ(rest.rows(), 11);
  EXPECT_EQ(rest.texts("TABLE_CAT")[3], "c04");
  EXPECT_TRUE(no_open_statements());

  // Every catalog missing: no batch at all.
  ctl->add_script(
      boost::json::object{{"match", "SHOW TABLES IN CATALOG `c1"},
                          {"final_state", "FAILED"},
                          {"error", {{"error_code", "NOT_FOUND"}, {"message", "[NO_SUCH_CATALOG_EXCEPTION]"}}},
                          {"sql_state", "42704"}});
  const auto gone = must(md().list_tables(pat("c1_"), none, none, none));
  EXPECT_EQ(gone.rows(), 0);
  EXPECT_TRUE(gone.batches.empty());
  // Matches whose rows all fall to the type filter: one batch of no rows.
  const auto filtered = must(md().list_tables(pat("c0_"), none, none, metadata_v0::TableTypes({"VIEW"})));
  EXPECT_EQ(filtered.rows(), 0);
  ASSERT_EQ(filtered.batches.size(), 1u);

  // A permission error is no missing catalog: the call fails with it.
  ctl->configure(boost::json::object{{"metadata", {{"permission_denied", boost::json::array{"c07"}}}}});
  auto denied = list(md().list_tables(pat("c__"), none, none, none));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::SqlError);
  EXPECT_EQ(denied.error().sql_state, "42501");
  EXPECT_NE(denied.error().message.find("INSUFFICIENT_PERMISSIONS"), std::string::npos);
  EXPECT_TRUE(no_open_statements());
}

TEST_F(FanOutTest, AFailureWhileOthersStallLeavesNothingOpen) {
  add_catalogs(20);
  ctl->configure(boost::json::object{{"metadata", {{"permission_denied", boost::json::array{"c11"}}}}});
  // c02 answers late (the client does not know its statement yet when the
  // call fails); c05 runs on the service (the client polls it, so it knows
  // the id and cancels it); c11 fails once they are under way.
  ctl->add_script(boost::json::object{{"match", "SHOW TABLES IN CATALOG `c02`"}, {"post_delay_ms", 1500}});
  ctl->add_script(
      boost::json::object{{"match", "SHOW TABLES IN CATALOG `c05`"}, {"async_metadata", true}, {"running_ms", 60000}});
  ctl->add_script(boost::json::object{{"match", "SHOW TABLES IN CATALOG `c1"}, {"post_delay_ms", 100}});
  auto denied = list(md().list_tables(pat("c__"), none, none, none));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().sql_state, "42501");
  EXPECT_LE(max_open_listings(), 8);
  // The late query finishes on the service after the call gave up on it and
  // the running one is cancelled: both statements are closed all the same.
  EXPECT_TRUE(no_open_statements(std::chrono::seconds(30)));
  for (const auto& st : ctl->statements()) {
    const auto& o = st.as_object();
    if (sql_of(o) == "SHOW TABLES IN CATALOG `c05`") {
      EXPECT_EQ(o.at("cancels").as_int64(), 1);
      EXPECT_EQ(o.at("state").as_string(), "CLOSED");
    }
  }
}

TEST_F(FanOutTest, AFailureWhileAFinishedQueryClosesLeavesThatCloseAlone) {
  add_catalogs(2);
  // The catalog listing ends CLOSED on the service, so the queries' closes
  // are the only ones.
  ctl->add_script(
      boost::json::object{{"match", "SHOW CATALOGS"}, {"final_state", "CLOSED"}, {"closed_with_result", true}});
  ctl->add_script(
      boost::json::object{{"match", "SHOW TABLES IN CATALOG `c01`"}, {"async_metadata", true}, {"running_ms", 60000}});
  // c00 is read at once; the service closes it but holds back the answer.
  ctl->add_fault({{"kind", "close"}, {"phase", "after"}, {"action", "delay"}, {"delay_ms", 1500}});
  auto call = std::async(std::launch::async, [this] { return list(md().list_tables(pat("c0_"), none, none, none)); });
  ASSERT_TRUE(ctl->wait_for([](const boost::json::object& c) {
    const auto& flying = c.at("in_flight").as_object();
    return flying.contains("close") && flying.at("close").as_int64() == 1;
  }));
  // Only now does c01, still running, fail: the call gives up while c00's
  // close is on its way.
  ctl->add_fault({{"kind", "status"},
                  {"status", 403},
                  {"error_code", "PERMISSION_DENIED"},
                  {"message", "[INSUFFICIENT_PERMISSIONS] no access to c01"}});
  auto denied = call.get();
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message.find("INSUFFICIENT_PERMISSIONS"), std::string::npos) << denied.error();
  EXPECT_TRUE(no_open_statements());
  // Every background request has run once the runtime has drained.
  session.reset();
  rt->shutdown(std::chrono::seconds(20));
  const auto all = ctl->statements();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& st : all) {
    const auto& o = st.as_object();
    if (sql_of(o) == "SHOW CATALOGS") continue;
    EXPECT_EQ(o.at("closes").as_int64(), 1) << sql_of(o);
    if (sql_of(o) == "SHOW TABLES IN CATALOG `c00`") {
      EXPECT_EQ(o.at("cancels").as_int64(), 0);
    }
  }
}

TEST_F(FanOutTest, AbandonedCallCancelsAndClosesItsQueries) {
  add_catalogs(10);
  // Half the queries are still being answered, half run on the service,
  // when the caller gives up.
  ctl->add_script(boost::json::object{
      {"match", "SHOW TABLES IN CATALOG `c0"}, {"match_regex", "`c0[0-3]`"}, {"post_delay_ms", 800}});
  ctl->add_script(
      boost::json::object{{"match", "SHOW TABLES IN CATALOG `c0"}, {"async_metadata", true}, {"running_ms", 60000}});
  auto strand = asio::make_strand(rt->executor());
  asio::cancellation_signal signal;
  auto done = asio::co_spawn(strand, md().list_tables(pat("c0%"), none, none, none),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("statements_created").as_int64() >= 9; }));
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW((void)done.get(), boost::system::system_error);
  EXPECT_TRUE(no_open_statements(std::chrono::seconds(30)));
  // c04..c07 were running: each cancelled once. c00..c03 were still being
  // answered (cancelled or merely closed, depending on timing). c08 and c09
  // never started.
  const auto all = ctl->statements();
  EXPECT_EQ(all.size(), 9u);
  for (const auto& st : all) {
    const auto& o = st.as_object();
    EXPECT_EQ(o.at("state").as_string(), "CLOSED") << sql_of(o);
    const std::string sql = sql_of(o);
    if (sql >= "SHOW TABLES IN CATALOG `c04`" && sql <= "SHOW TABLES IN CATALOG `c07`") {
      EXPECT_EQ(o.at("cancels").as_int64(), 1) << sql;
    }
  }
}

}  // namespace
}  // namespace quillmarsh::testing

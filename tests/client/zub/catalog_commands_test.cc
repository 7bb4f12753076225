// The transport's catalog commands against the local warehouse: the SQL
// each renders, the synchronous-metadata header, an empty request body
// besides the statement, and the fixed table types.
#include <gtest/gtest.h>

#include "client/zub/zub_rest_transport.h"
#include "reader/result_reader.h"
#include "support/log_capture.h"
#include "support/session/session_fixture.h"
#include "util/text.h"

namespace quillmarsh::testing {
namespace {

namespace json = boost::json;
using client::zub::ZubRestTransport;
using Opt = std::optional<std::string>;
// Stands for an argument left out. It converts to whichever optional a parameter wants, a string
// pattern or the list of table types.
constexpr auto none = std::nullopt;

// Commands go straight to the session's transport, bypassing the session, and the assertions read
// the requests the service logged. What is tested is therefore the text that went over the wire,
// not whether the command found anything.
class CatalogCommandsTest : public WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    session_.emplace(open());
    // The cast is unchecked: it holds only as long as the session's transport is a
    // ZubRestTransport.
    zub = std::static_pointer_cast<ZubRestTransport>(session_->inner()->transport());
    sid = session_->session_id();
  }

  // Runs a command (it may fail: names here need not exist) and closes its
  // statement; returns the request the service received for it.
  json::object sent(Async<client::transport::ExecuteResult> command) {
    // The count taken here proves that the command made exactly one execute request, so the last
    // log entry is its own: with 4 entries before, there must be 5 after.
    const auto before = ctl->log(0, "execute").size();
    auto r = run(std::move(command));
    if (r) {
      (void)run(zub->close_statement(r->statement_id));
    }
    // Also covers a command that failed. It hands back no id to close, so the transport must have
    // closed whatever the service opened.
    EXPECT_TRUE(no_open_statements());
    const auto after = ctl->log(0, "execute");
    EXPECT_EQ(after.size(), before + 1);
    return after.back().as_object();
  }
  // The log keeps the request body as a JSON string inside the entry, so it is parsed once more to
  // get at the statement.
  std::string sql(Async<client::transport::ExecuteResult> command) {
    const auto entry = sent(std::move(command));
    const auto body = json::parse(std::string(entry.at("body").as_string())).as_object();
    return std::string(body.at("statement").as_string());
  }

  // Optional because the session can only be opened in SetUp, after the fixture object exists.
  std::optional<session::Session> session_;
  std::shared_ptr<ZubRestTransport> zub;
  std::string sid;
};

TEST_F(CatalogCommandsTest, RenderedTexts) {
  EXPECT_EQ(sql(zub->list_catalogs(sid)), "SHOW CATALOGS");
  EXPECT_EQ(sql(zub->list_schemas(sid, none, none)), "SHOW SCHEMAS IN ALL CATALOGS");
  // The catalog becomes a quoted identifier, while the schema is a pattern whose LIKE wildcard %
  // turns into the * that SHOW uses.
  EXPECT_EQ(sql(zub->list_schemas(sid, Opt("main"), Opt("sales%"))), "SHOW SCHEMAS IN `main` LIKE 'sales*'");
  EXPECT_EQ(sql(zub->list_schemas(sid, none, Opt(""))), "SHOW SCHEMAS IN ALL CATALOGS LIKE ''");
  const auto with_types =
      sql(zub->list_tables(sid, Opt("main"), Opt("s_"), Opt("it's"), std::vector<std::string>{"VIEW"}, nullptr));
  // The single-character wildcard _ becomes a dot, and the quote in it's is doubled inside the
  // literal.
  EXPECT_EQ(with_types, "SHOW TABLES IN CATALOG `main` SCHEMA LIKE 's.' LIKE 'it''s'");
  // The type filter leaves no trace in the SQL: a list holding VIEW and no list at all render the
  // same text.
  EXPECT_EQ(sql(zub->list_tables(sid, Opt("main"), Opt("s_"), Opt("it's"), none, nullptr)), with_types);
  EXPECT_EQ(sql(zub->list_columns(sid, Opt("main"), none, none, Opt("id_"))),
            "SHOW COLUMNS IN CATALOG `main` LIKE 'id.'");
  EXPECT_EQ(sql(zub->list_columns(sid, none, Opt("a\\%"), Opt("b"), none)),
            "SHOW COLUMNS IN ALL CATALOGS SCHEMA LIKE 'a%' TABLE LIKE 'b'");
  // Queries on information_schema use real LIKE, so _ and % stay as they are. Only the literal is
  // escaped: the backslash and the quote in x\y' are both doubled. Without a catalog the query
  // reads from system.
  EXPECT_EQ(sql(zub->list_functions(sid, none, Opt("a_%"), Opt("x\\y'"))),
            "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
            "system.information_schema.routines WHERE routine_type = 'FUNCTION' AND routine_schema LIKE 'a_%' AND "
            "routine_name LIKE 'x\\\\y''' ORDER BY routine_catalog, routine_schema, routine_name");
  // A given catalog replaces system as the place to read from, and a backtick within its name is
  // doubled.
  EXPECT_EQ(sql(zub->list_procedures(sid, Opt("c`x"), none, none)),
            "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
            "`c``x`.information_schema.routines WHERE routine_type = 'PROCEDURE' ORDER BY routine_catalog, "
            "routine_schema, routine_name");
  // Only the tail is compared. A pattern of % is still written out as a filter, not dropped as
  // matching everything.
  EXPECT_TRUE(sql(zub->list_procedure_columns(sid, none, none, Opt("p"), Opt("%")))
                  .ends_with("WHERE r.routine_type = 'PROCEDURE' AND p.specific_name LIKE 'p' AND p.parameter_name "
                             "LIKE '%' ORDER BY p.specific_catalog, p.specific_schema, p.specific_name, "
                             "p.ordinal_position"));
  EXPECT_EQ(sql(zub->list_primary_keys(sid, "memory", "main", "t")),
            "SHOW KEYS IN CATALOG `memory` IN SCHEMA `main` IN TABLE `t`");
}

TEST_F(CatalogCommandsTest, ForeignKeysIgnoreTheParentAndFailuresComeBackUnchanged) {
  ctl->sql(
      "CREATE TABLE memory.main.p (id INTEGER PRIMARY KEY); "
      "CREATE TABLE memory.main.c (pid INTEGER REFERENCES memory.main.p (id));");
  const auto a = sql(zub->list_foreign_keys(sid, none, none, none, "memory", "main", "c"));
  // The parent names x, y and z do not exist, yet they change neither the text nor the outcome.
  const auto b = sql(zub->list_foreign_keys(sid, Opt("x"), Opt("y"), Opt("z"), "memory", "main", "c"));
  EXPECT_EQ(a, "SHOW FOREIGN KEYS IN CATALOG `memory` IN SCHEMA `main` IN TABLE `c`");
  EXPECT_EQ(a, b);
  // Not-found is the metadata calls' business: here it is a plain failure.
  auto missing = run(zub->list_schemas(sid, Opt("nope"), none));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::SqlError);
  // The service's own SQLSTATE reaches the caller; the missing catalog is not turned into an empty
  // listing.
  EXPECT_EQ(missing.error().sql_state, "42704");
  EXPECT_TRUE(no_open_statements());
}

TEST_F(CatalogCommandsTest, SentAsSynchronousMetadataStatementsAndLogged) {
  // Capturing starts before the command runs, or its log line would be missed.
  LogCapture logs;
  const auto entry = sent(zub->list_catalogs(sid));
  bool header = false;
  for (const auto& h : entry.at("headers").as_array()) {
    const auto& pair = h.as_array();
    // Header names compare without regard to case, as HTTP has it; the value must match exactly.
    if (util::iequals_ascii(std::string(pair.at(0).as_string()), "x-quillmarsh-zub-can-run-fully-sync")) {
      header = pair.at(1).as_string() == "true";
    }
  }
  EXPECT_TRUE(header);
  const auto body = json::parse(std::string(entry.at("body").as_string())).as_object();
  // Unused members are left out altogether: one sent as null would still be found by contains and
  // fail here.
  EXPECT_FALSE(body.contains("catalog"));
  EXPECT_FALSE(body.contains("schema"));
  EXPECT_FALSE(body.contains("row_limit"));
  EXPECT_FALSE(body.contains("parameters"));
  EXPECT_EQ(body.at("session_id").as_string(), sid);
  const auto events = logs.matching("list_catalogs: SHOW CATALOGS");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, klog::Level::Debug);
  EXPECT_EQ(events[0].target, "quillmarsh::sql::kernel");

  // The in-flight slot of a table listing receives the statement id.
  auto slot = std::make_shared<types::zub::InflightSlot>();
  // Run directly and not through sent(), which closes the statement, so this test has to close it
  // itself.
  auto r = run(zub->list_tables(sid, none, none, none, none, slot));
  ASSERT_TRUE(r);
  EXPECT_EQ(slot->get(), r->statement_id);
  (void)run(zub->close_statement(r->statement_id));

  // Needs no run(): the list is returned directly, without a statement. The vector comparison
  // fixes its order too.
  const auto types = zub->list_table_types();
  EXPECT_EQ(types, (std::vector<std::string>{"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"}));
}

}  // namespace
}  // namespace quillmarsh::testing

// Synchronous execution: handles, validity, exactly one close per server
// statement on every path, DML counts, parameters and their refusals.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "statement/statement.h"
#include "statement_fixture.h"
#include "support/log_capture.h"
#include "util/text.h"

namespace quillmarsh::testing {
namespace {

namespace json = boost::json;
using statement::ExecutedStatement;
using statement::Statement;
using statement::StatementSpec;
using T = statement::params::TypedValue;

class ExecuteTest : public StatementTest {
 protected:
  std::unique_ptr<ExecutedStatement> execute(Statement& stmt) {
    auto r = run(stmt.execute());
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }
};

TEST_F(ExecuteTest, ReExecuteInvalidatesAndClosesThePreviousRunOnce) {
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT 1 AS a");
  auto first = execute(*stmt);
  const std::string first_id = first->statement_id();
  auto second = execute(*stmt);
  EXPECT_NE(second->statement_id(), first_id);
  EXPECT_FALSE(first->validity().is_valid());
  EXPECT_TRUE(second->validity().is_valid());
  auto stale = run(first->cancel());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::InvalidStatementHandle);
  EXPECT_EQ(stale.error().message,
            "executed-statement handle has been invalidated by a re-execute on its parent Statement");
  first.reset();  // its statement is closed already: nothing more

  // A handle closed explicitly is not closed again by the next run.
  ASSERT_TRUE(run(second->close()));
  const std::string second_id = second->statement_id();
  auto third = execute(*stmt);
  const std::string third_id = third->statement_id();
  // Reading to the end closes; releasing afterwards sends nothing more.
  ASSERT_TRUE(drain(third->stream()));
  ASSERT_TRUE(run(third->next_batch()));
  third.reset();
  second.reset();
  settle();
  EXPECT_EQ(closes(first_id), 1);
  EXPECT_EQ(closes(second_id), 1);
  EXPECT_EQ(closes(third_id), 1);
  EXPECT_EQ(cancels(first_id), 0);
  EXPECT_EQ(ctl->counter("open_statements"), 0);
}

// A release's background close runs whenever its loop gets to it, here while
// the service refuses the other statement's closes: the refusal is scoped to
// that statement, so neither close depends on when the other goes out.
TEST_F(ExecuteTest, ReleaseAndFailedExplicitClose) {
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT 2");
  auto unread = execute(*stmt);
  const std::string unread_id = unread->statement_id();

  auto other = s().statement();
  other->spec().set_sql("SELECT 3");
  auto h = execute(*other);
  const std::string id = h->statement_id();
  ctl->add_fault({{"kind", "close"}, {"status", 500}, {"count", 100}, {"match", "/statements/" + id}});
  unread.reset();  // released unread: one background close
  auto closed = run(h->close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().http_status, 500);
  ctl->clear_faults();
  h.reset();  // the fallback tries again
  stmt.reset();
  other.reset();
  settle();
  EXPECT_EQ(closes(unread_id), 1);
  EXPECT_EQ(closes(id), 1);  // the refused attempts never reached the statement
  EXPECT_EQ(ctl->counter("open_statements"), 0);
}

// A statement the service reports CLOSED (closed by someone else, before the
// poll) has lost its result: the execute fails, and nothing closes it again.
TEST_F(ExecuteTest, TerminalClosedWithoutDataFailsWithoutAClose) {
  ctl->add_script({{"match", "SELECT 4"}, {"final_state", "CLOSED"}, {"running_polls", 1}});
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT 4");
  auto h = run(stmt->execute());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, ErrorCode::DataLoss);
  EXPECT_EQ(h.error().message,
            "Statement is CLOSED on the service and its response carries no result data: the result is no longer "
            "available; refusing to report an empty result");
  const std::optional<std::string> id = stmt->canceller().statement_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(h.error().query_id, *id);  // as every error of a statement the service knows
  ASSERT_TRUE(run(stmt->close()));
  settle();
  EXPECT_EQ(closes(*id), 0);
  EXPECT_EQ(ctl->counter("open_statements"), 0);
}

TEST_F(ExecuteTest, DmlCounts) {
  ctl->sql("CREATE OR REPLACE TABLE t_dml (i INTEGER)");
  auto stmt = s().statement();
  stmt->spec().set_sql("INSERT INTO t_dml SELECT * FROM range(7)");
  auto h = execute(*stmt);
  EXPECT_EQ(h->num_modified_rows(), 7);
  // The row the count came from is still delivered.
  auto batches = drain(h->stream());
  ASSERT_TRUE(batches);
  ASSERT_EQ(total_rows(*batches), 1);
  EXPECT_EQ((*batches)[0]->schema()->field_names(),
            (std::vector<std::string>{"num_affected_rows", "num_inserted_rows"}));

  // A count from the service is kept.
  ctl->add_script({{"match", "UPDATE t_dml"}, {"num_modified_rows", 99}});
  stmt->spec().set_sql("UPDATE t_dml SET i = i + 1");
  EXPECT_EQ(execute(*stmt)->num_modified_rows(), 99);
  // A query has none.
  stmt->spec().set_sql("SELECT count(*) AS num_affected_rows FROM t_dml");
  EXPECT_EQ(execute(*stmt)->num_modified_rows(), 7);  // one signed count column: read as a count
  stmt->spec().set_sql("SELECT * FROM t_dml");
  EXPECT_FALSE(execute(*stmt)->num_modified_rows());
}

TEST_F(ExecuteTest, RefusalsComeBeforeAnythingIsSent) {
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT 1");
  auto h = execute(*stmt);
  const std::string id = h->statement_id();
  stmt->spec().sql.reset();
  const size_t posts = ctl->log(0, "execute").size();
  auto no_sql = run(stmt->execute());
  ASSERT_FALSE(no_sql);
  EXPECT_EQ(no_sql.error().message, "StatementSpec.sql must be set before execute()");
  EXPECT_FALSE(h->validity().is_valid());  // the previous run is invalidated all the same
  EXPECT_EQ(ctl->log(0, "execute").size(), posts);

  struct Case {
    std::function<void(StatementSpec&)> fill;
    std::string message;
  };
  const Case cases[] = {
      {[](StatementSpec& sp) {
         (void)sp.param(1, T::Int32{1});
         (void)sp.param_named("a", T::Int32{1});
       },
       "positional and named parameters are mutually exclusive; pass only one"},
      {[](StatementSpec& sp) {
         (void)sp.param(1, T::Int32{1});
         sp.raw_params.push_back({std::nullopt, std::nullopt, "INT", "1"});
       },
       "raw parameters cannot be mixed with positional/named TypedValue params"},
      {[](StatementSpec& sp) {
         sp.raw_params.push_back({"a", std::nullopt, "INT", "1"});
         sp.raw_params.push_back({std::nullopt, std::nullopt, "INT", "1"});
       },
       "positional and named raw parameters are mutually exclusive; pass only one"},
      {[](StatementSpec& sp) { (void)sp.param(1, T::Binary{}); }, "TypedValue::Binary cannot currently be bound"},
  };
  for (const Case& c : cases) {
    stmt->spec().set_sql("SELECT ?");
    c.fill(stmt->spec());
    auto refused = run(stmt->execute());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
    EXPECT_TRUE(refused.error().message.starts_with(c.message)) << refused.error().message;
  }
  EXPECT_EQ(ctl->log(0, "execute").size(), posts);
  h.reset();
  settle();
  EXPECT_EQ(closes(id), 1);
}

TEST_F(ExecuteTest, RawParametersAndTagsOnTheWire) {
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT ? + ?, :tag");
  stmt->spec().raw_params.push_back({std::nullopt, std::nullopt, "INT", "40"});
  stmt->spec().raw_params.push_back({std::nullopt, std::nullopt, "INT", "2"});
  ASSERT_TRUE(stmt->spec().query_tags({{"team", "data,eng"}, {"app", std::nullopt}}));
  stmt->spec().row_limit = 10;
  // ":tag" stays unbound: the service refuses it, so use positional only.
  stmt->spec().sql = "SELECT ? + ? AS v";
  auto h = execute(*stmt);
  ASSERT_TRUE(h);
  auto batches = drain(h->stream());
  ASSERT_TRUE(batches);
  auto sum = (*batches)[0]->column(0)->GetScalar(0);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ((*sum)->ToString(), "42");
  const json::object record = ctl->statement(h->statement_id());
  const json::array& params = record.at("parameters").as_array();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].at("ordinal").as_int64(), 1);
  EXPECT_EQ(params[1].at("ordinal").as_int64(), 2);
  EXPECT_FALSE(params[0].as_object().contains("name"));
  const json::array& tags = record.at("query_tags").as_array();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], json::value(json::object{{"key", "app"}}));
  EXPECT_EQ(tags[1], json::value(json::object{{"key", "team"}, {"value", "data,eng"}}));
  EXPECT_EQ(record.at("request").at("row_limit").as_int64(), 10);
}

TEST_F(ExecuteTest, FailuresAfterThePostCancelOnce) {
  // A failing status read after the POST: the transport closes the
  // statement, and the statement's guard cancels it once.
  ctl->add_script({{"match", "SELECT 5"}, {"running_polls", 3}});
  ctl->add_fault({{"kind", "status"}, {"status", 400}, {"count", 1}});
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT 5");
  auto failed = run(stmt->execute());
  ASSERT_FALSE(failed);
  const std::string id = *stmt->canceller().statement_id();
  // A failure before any id: nothing to cancel.
  ctl->add_fault({{"kind", "execute"}, {"status", 403}, {"count", 1}});
  stmt->spec().set_sql("SELECT 6");
  ASSERT_FALSE(run(stmt->execute()));
  EXPECT_FALSE(stmt->canceller().statement_id());
  settle();
  EXPECT_EQ(cancels(id), 1);
  EXPECT_EQ(closes(id), 1);
  EXPECT_EQ(ctl->log(0, "cancel").size(), 1u);
  EXPECT_EQ(ctl->counter("open_statements"), 0);
}

TEST_F(ExecuteTest, RunsTheServiceEndedAreClosedAndCancelledOnceToo) {
  ctl->add_script({{"match", "SELECT 'failing'"},
                   {"running_polls", 2},
                   {"final_state", "FAILED"},
                   {"error", {{"error_code", "BAD_REQUEST"}, {"message", "[DIVIDE_BY_ZERO] boom"}}}});
  ctl->add_script({{"match", "SELECT 'cancelled'"}, {"running_polls", 2}, {"final_state", "CANCELED"}});
  struct Case {
    std::string sql;
    ErrorCode code;
  } cases[] = {
      {"SELECT 'failing'", ErrorCode::SqlError},
      {"SELECT 'cancelled'", ErrorCode::Cancelled},
      {"SELECT no_such_column", ErrorCode::SqlError},  // FAILED in the POST answer itself
  };
  auto stmt = s().statement();
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    stmt->spec().set_sql(c.sql);
    auto failed = run(stmt->execute());
    ASSERT_FALSE(failed) << c.sql;
    EXPECT_EQ(failed.error().code, c.code) << failed.error();
    ids.push_back(*stmt->canceller().statement_id());
  }
  stmt.reset();
  settle();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(closes(ids[i]), 1) << cases[i].sql;
    EXPECT_EQ(cancels(ids[i]), 1) << cases[i].sql;
  }
  EXPECT_EQ(ctl->counter("open_statements"), 0);
}

// A reader whose schema looks like a DML count and whose first batch fails:
// the failure comes while the stream is built, after the transport returned.
class FailingDmlReader final : public reader::ResultReader {
 public:
  boost::asio::awaitable<Result<reader::SchemaPtr>> schema() override {
    co_return arrow::schema({arrow::field("num_affected_rows", arrow::int64())});
  }
  boost::asio::awaitable<Result<reader::BatchPtr>> next_batch() override {
    co_return Error::data_loss().with_message("first chunk lost");
  }
};
class FailingDmlFactory final : public client::transport::ReaderFactory {
 public:
  boost::asio::awaitable<Result<reader::ResultReaderPtr>> create_reader(std::string,
                                                                        client::transport::ExecuteResponse) override {
    co_return reader::ResultReaderPtr(std::make_unique<FailingDmlReader>());
  }
};

TEST_F(ExecuteTest, FailureWhileBuildingTheStreamClosesAtOnce) {
  session::SessionBuilder b = builder();
  b.reader_factory_for_tests([](std::weak_ptr<client::transport::Transport>, const session::state::SessionConfig&) {
    return std::make_shared<FailingDmlFactory>();
  });
  session::Session other = open(std::move(b));
  auto stmt = other.statement();
  stmt->spec().set_sql("SELECT 7");
  auto failed = run(stmt->execute());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "first chunk lost");
  const std::string id = *stmt->last_statement_id();
  ASSERT_TRUE(no_open_statements());
  // The next run finds it closed and sends nothing more for it.
  ASSERT_FALSE(run(stmt->execute()));
  stmt.reset();
  settle();
  EXPECT_EQ(closes(id), 1);
  EXPECT_EQ(cancels(id), 0);
}

TEST_F(ExecuteTest, SqlOnlyAtDebugAndParameterValuesNever) {
  LogCapture capture;
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT ? AS secret_column");
  ASSERT_TRUE(stmt->spec().param(1, T::String{"hunter2-parameter-value"}));
  auto h = execute(*stmt);
  ASSERT_TRUE(h);
  ASSERT_TRUE(drain(h->stream()));
  h.reset();
  settle();
  bool sql_logged = false;
  for (const auto& e : capture.events()) {
    std::string text = e.message;
    for (const auto& [name, value] : e.fields) text += " " + value;
    EXPECT_EQ(text.find("hunter2-parameter-value"), std::string::npos) << e.message;
    if (text.find("secret_column") != std::string::npos) {
      sql_logged = true;
      EXPECT_EQ(e.level, klog::Level::Debug) << e.message;
    }
  }
  EXPECT_TRUE(sql_logged);
}

}  // namespace
}  // namespace quillmarsh::testing

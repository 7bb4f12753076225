// Submitted statements: status, await with its timeout, fetch, cancel,
// close, release, and re-attaching from another session.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "statement/statement.h"
#include "statement_fixture.h"

namespace quillmarsh::testing {
namespace {

using statement::ExecutedAsyncStatement;
using statement::StatementStatus;
using Kind = StatementStatus::Kind;

class AsyncTest : public StatementTest {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one. A failed submit marks the test as failed and gives back null.
  std::unique_ptr<ExecutedAsyncStatement> submit(statement::Statement& stmt, const std::string& sql) {
    stmt.spec().set_sql(sql);
    auto r = run(stmt.submit());
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }
};

TEST_F(AsyncTest, SubmitAttachAwaitFetchFromASecondSession) {
  // Three polls will report the statement as still running, so the await further down has to poll
  // and cannot succeed on its first look.
  ctl->add_script({{"match", "FROM range(1000)"}, {"running_polls", 3}});
  auto stmt = s().statement();
  auto owned = submit(*stmt, "SELECT i FROM range(1000) t(i)");
  const std::string id = owned->statement_id();
  const auto body = ctl->statement(id).at("request");
  // A wait of 0s with CONTINUE lets the submit return at once while the statement goes on running,
  // which leaves the waiting to the handle.
  EXPECT_EQ(body.at("wait_timeout").as_string(), "0s");
  EXPECT_EQ(body.at("on_wait_timeout").as_string(), "CONTINUE");

  session::Session other = open();
  auto attached = run(other.attach_async_statement(id));
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_FALSE((*attached)->is_owned());
  auto stream = run((*attached)->await_result());
  ASSERT_TRUE(stream) << stream.error();
  auto batches = drain(**stream);
  ASSERT_TRUE(batches);
  EXPECT_EQ(total_rows(*batches), 1000);
  // Fetched again: a new stream over a new reader.
  auto again = run((*attached)->fetch_result());
  ASSERT_TRUE(again);
  EXPECT_EQ(total_rows(*drain(**again)), 1000);
  // Read-only: no cancel, and releasing it closes nothing.
  auto refused = run((*attached)->cancel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
  // Both streams and the attached handle are released while the owner is still open, so a close
  // sent by any of them would show in the count below.
  stream->reset();
  again->reset();
  attached->reset();
  EXPECT_EQ(closes(id), 0);
  EXPECT_TRUE(ctl->log(0, "cancel").empty());
  // The owner closes it, once.
  ASSERT_TRUE(run(owned->close()));
  ASSERT_TRUE(run(owned->close()));

  auto unknown = run(other.attach_async_statement("no-such-id"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().query_id, "no-such-id");
  owned.reset();
  settle();
  // Counted after two explicit closes and the owner's release, so a total of one shows that the
  // second close and the destructor sent nothing.
  EXPECT_EQ(closes(id), 1);
}

TEST_F(AsyncTest, StatusReadsAndFetchBeforeTheEnd) {
  // A minute of running time far outlasts the test, so the status read and the early fetch both
  // meet a running statement.
  ctl->add_script({{"match", "SELECT 'slow'"}, {"running_ms", 60000}});
  ctl->add_script(
      {{"match", "SELECT 'bad'"},
       {"final_state", "FAILED"},
       {"error", boost::json::object{{"error_code", "DIVIDE_BY_ZERO"}, {"message", "boom SQLSTATE: 22012"}}},
       {"sql_state", "2201"}});
  auto stmt = s().statement();
  auto slow = submit(*stmt, "SELECT 'slow'");
  auto st = run(slow->status());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, Kind::Running);
  // Fetching does not wait as await_result() does: on a running statement it is refused, and the
  // message names the status found.
  auto early = run(slow->fetch_result());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, ErrorCode::InvalidArgument);
  EXPECT_NE(early.error().message.find("(status: Running)"), std::string::npos) << early.error().message;

  // A second statement is needed because submitting again on the first would invalidate the slow
  // handle.
  auto other = s().statement();
  auto bad = submit(*other, "SELECT 'bad'");
  // Submitting returns before the failure is known, so the status is read until it turns to
  // Failed.
  ASSERT_TRUE(wait_until([&] {
    auto r = run(bad->status());
    return r && r->kind == Kind::Failed;
  }));
  auto failed = run(bad->status());
  // A failed statement is still a successful status read: the Result holds a value and the failure
  // sits in its error field. await_result() below returns the same failure as its own error.
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code, ErrorCode::SqlError);
  // The script's separate sql_state field holds only "2201", so the expected five characters come
  // from the "SQLSTATE: 22012" text in the message.
  EXPECT_EQ(failed->error->sql_state, "22012");
  EXPECT_EQ(failed->error->error_code, "DIVIDE_BY_ZERO");
  EXPECT_EQ(failed->error->query_id, bad->statement_id());
  auto awaited = run(bad->await_result());
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error().message, "boom SQLSTATE: 22012");
}

TEST_F(AsyncTest, AwaitTimesOutAndCancelsOnce) {
  client::transport::TransportConfig quick;
  // The limits belong to this session alone. With 20ms between polls and 150ms in total, the await
  // polls several times before giving up.
  quick.poll_timeout = std::chrono::milliseconds(150);
  quick.poll_interval = std::chrono::milliseconds(20);
  session::Session short_polls = open(quick);
  ctl->add_script({{"match", "SELECT 'forever'"}, {"running_ms", 60000}});
  auto stmt = short_polls.statement();
  auto owned = submit(*stmt, "SELECT 'forever'");
  const std::string id = owned->statement_id();
  auto timed_out = run(owned->await_result());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, ErrorCode::Timeout);
  EXPECT_TRUE(timed_out.error().retryable);
  EXPECT_EQ(timed_out.error().message, "Statement " + id + " did not reach a terminal state within 150ms");
  EXPECT_EQ(timed_out.error().query_id, id);
  // The cancel may reach the service after the timeout error has been returned, so the test waits
  // for it instead of counting at once.
  ASSERT_TRUE(wait_until([&] { return cancels(id) == 1; }));

  // An attached handle's timeout cancels nothing.
  ctl->add_script({{"match", "SELECT 'also forever'"}, {"running_ms", 60000}});
  // Uses its own statement so that the first handle is not invalidated by a re-submit and its
  // cancel count stays meaningful.
  auto other = short_polls.statement();
  auto submitted = submit(*other, "SELECT 'also forever'");
  const std::string other_id = submitted->statement_id();
  auto attached = run(short_polls.attach_async_statement(submitted->statement_id()));
  ASSERT_TRUE(attached);
  ASSERT_FALSE(run((*attached)->await_result()));
  attached->reset();
  owned.reset();
  submitted.reset();
  settle();
  // Releasing the timed-out owner adds no second cancel. The other statement gets none either,
  // neither from the attached handle's timeout nor from the release of its owner.
  EXPECT_EQ(cancels(id), 1);
  EXPECT_EQ(cancels(other_id), 0);
}

TEST_F(AsyncTest, ResultsCountsAndClosingOnce) {
  ctl->sql("CREATE OR REPLACE TABLE t_async (i INTEGER)");
  auto stmt = s().statement();
  auto insert = submit(*stmt, "INSERT INTO t_async SELECT * FROM range(4)");
  auto stream = run(insert->await_result());
  ASSERT_TRUE(stream) << stream.error();
  // The insert reports its four rows through the handle, while the stream carries a single row
  // holding that count.
  EXPECT_EQ(insert->num_modified_rows(), 4);
  auto batches = drain(**stream);
  ASSERT_TRUE(batches);
  EXPECT_EQ(total_rows(*batches), 1);  // the count's row is still delivered
  const std::string insert_id = insert->statement_id();

  // Re-submitting invalidates the first handle; it can still be closed.
  auto next = submit(*stmt, "SELECT 1");
  auto stale = run(insert->fetch_result());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::InvalidStatementHandle);
  // The cancel is refused for the same reason as the fetch: the handle no longer stands for the
  // statement's current run.
  ASSERT_FALSE(run(insert->cancel()));

  // A statement found CLOSED has lost its result, and needs no close.
  ctl->add_script({{"match", "SELECT 'closed'"}, {"final_state", "CLOSED"}, {"running_polls", 1}});
  auto other = s().statement();
  auto closed = submit(*other, "SELECT 'closed'");
  auto lost = run(closed->await_result());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, ErrorCode::DataLoss);
  // The ids are copied now because the handles are gone by the time the closes are counted.
  const std::string closed_id = closed->statement_id();
  const std::string next_id = next->statement_id();
  stream->reset();
  insert.reset();
  next.reset();  // released unclosed: one background close
  closed.reset();
  settle();
  // The re-submit already closed this one, so releasing the stale handle must not raise the count
  // to two.
  EXPECT_EQ(closes(insert_id), 1);  // by the re-submit
  EXPECT_EQ(closes(next_id), 1);
  EXPECT_EQ(closes(closed_id), 0);
  EXPECT_EQ(ctl->counter("open_statements"), 0);
}

}  // namespace
}  // namespace quillmarsh::testing

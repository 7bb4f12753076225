// Cancelling: from another thread while an execute polls, through the
// executed handles, and the background cancel of an abandoned execute.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "statement/statement.h"
#include "statement_fixture.h"
#include "support/log_capture.h"

namespace quillmarsh::testing {
namespace {

namespace asio = boost::asio;

class CancelTest : public StatementTest {};

TEST_F(CancelTest, FreshStatementHasNothingToCancel) {
  auto stmt = s().statement();
  auto canceller = stmt->canceller();
  EXPECT_FALSE(canceller.statement_id());
  LogCapture capture;
  auto sent = run(canceller.cancel());
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_EQ(capture.matching("statement cancel requested, but no server statement id observed yet").size(), 1u);
  EXPECT_TRUE(ctl->log(0, "cancel").empty());
}

TEST_F(CancelTest, FromAnotherThreadWhileRunning) {
  ctl->add_script({{"match", "SELECT 'long'"}, {"running_ms", 60000}});
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT 'long'");
  auto canceller = stmt->canceller();
  auto executing = std::async(std::launch::async, [&] { return run(stmt->execute()); });
  ASSERT_TRUE(wait_until([&] { return canceller.statement_id().has_value(); }));
  const std::string id = *canceller.statement_id();
  // Running on the service, the execute polling here.
  ASSERT_TRUE(wait_until([&] { return ctl->statement(id).at("state").as_string() == "RUNNING"; }));
  auto sent = run(canceller.cancel());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(*sent);
  auto result = executing.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(result.error().query_id, id);
  // After the run the canceller still targets its statement.
  EXPECT_EQ(canceller.statement_id(), id);
  stmt.reset();
  settle();
  // The canceller's, then the guard's of the run that came back cancelled.
  EXPECT_EQ(cancels(id), 2);
  EXPECT_EQ(ctl->counter("open_statements"), 0);
}

TEST_F(CancelTest, ExecutedHandleCancelsItsStatement) {
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT 1");
  auto first = run(stmt->execute());
  ASSERT_TRUE(first);
  ASSERT_TRUE(run((*first)->cancel()));
  EXPECT_FALSE((*first)->is_closed());  // a cancel changes no flag
  const std::string id = (*first)->statement_id();
  ASSERT_TRUE(run(stmt->execute()));
  auto stale = run((*first)->cancel());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::InvalidStatementHandle);
  // A failing cancel request comes back to the caller.
  ctl->add_fault({{"kind", "cancel"}, {"status", 500}, {"count", 10}});
  auto failing = run(stmt->canceller().cancel());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().http_status, 500);
  EXPECT_EQ(cancels(id), 1);
}

TEST_F(CancelTest, AbandonedExecuteCancelsInTheBackground) {
  ctl->add_script({{"match", "SELECT 'abandoned'"}, {"running_ms", 60000}});
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT 'abandoned'");
  asio::cancellation_signal signal;
  std::promise<bool> finished;
  auto strand = asio::make_strand(rt->executor());
  asio::co_spawn(strand, stmt->execute(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) {
                   finished.set_value(e != nullptr);
                 }));
  ASSERT_TRUE(wait_until([&] { return stmt->canceller().statement_id().has_value(); }));
  const std::string id = *stmt->canceller().statement_id();
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(finished.get_future().get());  // the execute ended by the cancellation
  stmt.reset();
  settle();
  EXPECT_EQ(cancels(id), 1);
  EXPECT_EQ(closes(id), 1);  // nobody else knew to close it
}

}  // namespace
}  // namespace quillmarsh::testing

/*
 * Runs one query end to end, from opening a session through draining ten rows to closing, and
 * releases the result before counting open statements because the result is what keeps the
 * statement open.
 */
#include <gtest/gtest.h>

#include <arrow/record_batch.h>

#include "support/session/session_fixture.h"

namespace quillmarsh::testing {
namespace {

class Smoke : public WarehouseTest {};

TEST_F(Smoke, SelectRoundTrip) {
  session::Session s = open();
  auto stmt = s.statement();
  stmt->spec().set_sql("SELECT * FROM range(10) t(i)");
  auto executed = run(stmt->execute());
  ASSERT_TRUE(executed) << executed.error();
  auto batches = drain((*executed)->stream());
  ASSERT_TRUE(batches) << batches.error();
  EXPECT_EQ(total_rows(*batches), 10);
  executed->reset();
  EXPECT_TRUE(no_open_statements());
  ASSERT_TRUE(run(s.close()));
  EXPECT_EQ(ctl->counter("open_sessions"), 0);
}

}  // namespace
}  // namespace quillmarsh::testing

// A large result over presigned links, read through the statement API.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "statement/statement.h"
#include "statement_fixture.h"

namespace quillmarsh::testing {
namespace {

class PresignedTest : public StatementTest {};

TEST_F(PresignedTest, MillionRowsArriveCompleteAndInOrder) {
  // Several chunks per link page, several pages.
  ctl->configure({{"chunk_target_bytes", 512 * 1024}, {"link_page_size", 4}});
  auto stmt = s().statement();
  // The label is derived from i, so each row can be checked on its own and a mix-up between the
  // two columns shows.
  stmt->spec().set_sql("SELECT i, 'row ' || i::VARCHAR AS label FROM range(1000000) t(i)");
  auto executed = run(stmt->execute());
  // Only this one message skips the test; any other failure falls through to the assertion below.
  if (!executed && executed.error().message.starts_with("Presigned-link results cannot be read yet")) {
    GTEST_SKIP() << "the presigned-link reader is not built in yet";
  }
  ASSERT_TRUE(executed) << executed.error();
  const std::string id = (*executed)->statement_id();
  const auto record = ctl->statement(id);
  // Without this check the test could pass on a result that never went through links.
  ASSERT_EQ(record.at("result").at("disposition").as_string(), "links");
  // At least nine chunks, which at four links per page takes three pages or more.
  EXPECT_GT(record.at("result").at("chunks").as_int64(), 8);

  // Runs on across batches, so a lost, repeated or swapped batch breaks the sequence at its first
  // row.
  int64_t next = 0;
  for (;;) {
    auto batch = run((*executed)->next_batch());
    ASSERT_TRUE(batch) << batch.error();
    // A null batch is the end of the data, while a failure arrives as an error.
    if (!*batch) break;
    const auto& ids = static_cast<const arrow::Int64Array&>(*(*batch)->column(0));
    const auto& labels = static_cast<const arrow::StringArray&>(*(*batch)->column(1));
    for (int64_t r = 0; r < ids.length(); ++r, ++next) {
      ASSERT_EQ(ids.Value(r), next);
      ASSERT_EQ(labels.GetView(r), "row " + std::to_string(next));
    }
  }
  EXPECT_EQ(next, 1000000);
  // The end of the data closed the statement; no download is left running.
  executed->reset();
  // Both handles go before settle, which stops the runtime.
  stmt.reset();
  settle();
  // Exactly one close: dropping the handles must not send another.
  EXPECT_EQ(closes(id), 1);
  EXPECT_EQ(ctl->counter("open_statements"), 0);
  EXPECT_EQ(ctl->counter("downloads_in_flight"), 0);
  // A presigned link carries its own permission, so the session's credentials must not go with it.
  EXPECT_EQ(ctl->counter("downloads_with_authorization"), 0);
}

}  // namespace
}  // namespace quillmarsh::testing

// Results whose data contradicts their own manifest, read through the
// statement API against the local warehouse: every such result ends in
// DataLoss (never in success with other rows than announced), its server
// statement is closed exactly once and no download is left running.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "statement/statement.h"
#include "statement_fixture.h"

namespace quillmarsh::testing {
namespace {

namespace json = boost::json;

// The table compares whole messages, so these endings must match the library's text to the letter.
// One closes messages about too few rows, the other messages about rows or links beyond what the
// manifest announces.
const std::string kTruncate = "; refusing to silently truncate the result";
const std::string kUnannounced = "; refusing to return rows the manifest does not announce";

// Ids run from 0 to rows-1, which lets a test tell from column 0 alone whether a row is missing,
// repeated or out of order. The second column exists for the cases that dispute column count and
// names. The text range(N) is also what read() uses to match its script.
std::string query(int64_t rows) {
  return fmt::format("SELECT range AS id, 'name-' || range AS name FROM range({})", rows);
}

// Flattens column 0 of the batches in delivery order. The cast is unchecked and nulls are not
// looked at, so this fits only results whose first column is a non-null int64, as query()
// produces.
std::vector<int64_t> ids_of(const std::vector<reader::BatchPtr>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    const auto& ids = static_cast<const arrow::Int64Array&>(*b->column(0));
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.Value(i));
  }
  return out;
}

// The ids expected when exactly the first n rows arrive. For n = 0 it is empty, equal to ids_of()
// over no batches, which is what a failure at execute leaves.
std::vector<int64_t> id_range(int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

class ContradictionTest : public StatementTest {
 protected:
  struct Outcome {
    std::string statement_id;
    bool at_execute = false;  // the execute failed (else a read did)
    std::vector<reader::BatchPtr> batches;
    // Stays empty when the result was read to its end. Batches received before a failure are kept
    // beside the error, so both can be checked.
    std::optional<Error> error;
  };

  // Runs `rows` rows of the query under `script` and reads to the end or
  // the first error, which must repeat on the next read.
  Outcome read(int64_t rows, json::object script) {
    // The closing parenthesis matters: a script for range(100) does not match the text
    // range(1000). emplace leaves an existing "match" alone, so a script could bring its own.
    script.emplace("match", fmt::format("range({})", rows));
    ctl->add_script(script);
    auto stmt = s().statement();
    stmt->spec().set_sql(query(rows));
    Outcome out;
    auto executed = run(stmt->execute());
    // Taken from the canceller because a failed execute returns no handle to ask. Reading it
    // before the branch records the id on both paths; the empty fallback is caught by the caller's
    // assertion.
    out.statement_id = stmt->canceller().statement_id().value_or("");
    if (!executed) {
      out.at_execute = true;
      out.error = std::move(executed).error();
      return out;
    }
    for (;;) {
      auto b = run((*executed)->next_batch());
      if (!b) {
        out.error = std::move(b).error();
        // Reads once more after the failure: a reader that forgot its error could report a normal
        // end here, and a caller would take the partial rows for the whole result.
        auto again = run((*executed)->next_batch());
        EXPECT_TRUE(!again && again.error().message == out.error->message) << "the failure repeats";
        // The failure closed the statement already, while the handle lives.
        EXPECT_TRUE(ctl->wait_for([&](const json::object&) { return closes(out.statement_id) == 1; }));
        break;
      }
      // A null batch marks the end of the result, so the loop leaves with no error set.
      if (!*b) break;
      out.batches.push_back(std::move(*b));
    }
    return out;
  }
};

TEST_F(ContradictionTest, EachEndsInDataLossClosedOnceWithNothingLeftRunning) {
  struct Case {
    std::string name;
    int64_t rows;
    json::object script;
    bool at_execute;
    // Rows before the faulty chunk still arrive. With 100 rows per chunk, a short chunk 3 leaves
    // chunks 0 to 2, so 300; a short chunk 2 leaves 200.
    int64_t delivered;  // rows handed out before the failure
    std::string message;
  };
  // Uneven chunks summing to 100. Chunk 1 names no successor, so 35 + 35 = 70 rows are out when
  // the end contradicts the announced three chunks.
  json::array seventy_of_hundred{35, 35, 30};
  // Contradictions visible in the first response or first chunk fail the execute with 0 rows;
  // later ones fail a read. A row total of 1200 is disproved only at the end, after all 1000 rows.
  // A total of 950 is disproved by the tenth chunk, which would raise 900 to 1000: that chunk is
  // withheld whole, not trimmed to 50 rows.
  const std::vector<Case> cases = {
      {"presigned chunk holding fewer rows",
       1000,
       {{"disposition", "links"},
        {"rows_per_chunk", 100},
        {"chunk_faults", {{"3", {{"body", "missing_rows"}, {"missing_rows", 30}}}}}},
       false,
       300,
       "Chunk 3 holds 70 rows but the service announced row_count=100 for it" + kTruncate},
      {"streamed inline chunk holding fewer rows",
       1000,
       {{"disposition", "inline_chunks"},
        {"rows_per_chunk", 100},
        {"chunk_faults", {{"2", {{"body", "missing_rows"}, {"missing_rows", 30}}}}}},
       false,
       200,
       "Chunk 2 holds 70 rows but the service announced row_count=100 for it" + kTruncate},
      {"single attachment holding fewer rows",
       1000,
       {{"disposition", "inline"}, {"chunk_faults", {{"0", {{"body", "missing_rows"}, {"missing_rows", 30}}}}}},
       true,
       0,
       "Inline result holds 970 rows but the manifest reports total_row_count=1000" + kTruncate},
      {"links past the manifest's chunk total",
       1000,
       {{"disposition", "links"}, {"rows_per_chunk", 100}, {"manifest_total_chunk_count", 7}},
       false,
       700,
       "Result links go on past the manifest's total_chunk_count=7 (a link for chunk 7)" + kUnannounced},
      {"later streamed inline chunk without next index",
       100,
       {{"disposition", "inline_chunks"},
        {"chunk_rows", seventy_of_hundred},
        {"inline_chunks", {{"1", {{"next_chunk_index", nullptr}}}}}},
       false,
       70,
       "Inline result ended after chunk 1 (2 chunks) although the manifest reports total_chunk_count=3" + kTruncate},
      {"first chunk with fewer columns than the manifest",
       1000,
       {{"disposition", "links"}, {"rows_per_chunk", 100}, {"manifest_column_names", {"id", "name", "extra"}}},
       true,
       0,
       "Result data has 2 columns but the manifest lists 3; refusing to read it under the manifest's schema"},
      {"first chunk naming a column otherwise",
       1000,
       {{"disposition", "inline_chunks"}, {"rows_per_chunk", 100}, {"manifest_column_names", {"id", "label"}}},
       true,
       0,
       "Result data names column 1 \"name\" but the manifest names it \"label\"; refusing to read it under the "
       "manifest's schema"},
      {"rows announced, no attachment",
       1000,
       {{"disposition", "inline"}, {"inline_chunks", {{"0", {{"attachment", false}}}}}},
       true,
       0,
       "The manifest reports total_chunk_count=1, total_row_count=1000 but the response carries no result data; "
       "refusing to report an empty result"},
      {"rows announced, no links",
       1000,
       {{"disposition", "links"}, {"rows_per_chunk", 100}, {"pages", {{"initial", {{"links", json::array{}}}}}}},
       true,
       0,
       "The manifest reports total_chunk_count=10, total_row_count=1000 but the response carries no result data; "
       "refusing to report an empty result"},
      {"no chunk announced, links present",
       1000,
       {{"disposition", "links"}, {"rows_per_chunk", 100}, {"manifest_total_chunk_count", 0}},
       true,
       0,
       "The manifest reports total_chunk_count=0 but the response carries 10 external links; refusing to ignore "
       "them"},
      {"no chunk announced, attachment present",
       1000,
       {{"disposition", "inline"}, {"manifest_total_chunk_count", 0}},
       true,
       0,
       "The manifest reports total_chunk_count=0 but the response's attachment holds 1000 rows; refusing to ignore "
       "them"},
      {"fewer rows than the manifest's row total",
       1000,
       {{"disposition", "links"}, {"rows_per_chunk", 100}, {"manifest_total_row_count", 1200}},
       false,
       1000,
       "Result ended after 1000 rows but the manifest reports total_row_count=1200" + kTruncate},
      {"more rows than the manifest's row total",
       1000,
       {{"disposition", "inline_chunks"}, {"rows_per_chunk", 100}, {"manifest_total_row_count", 950}},
       false,
       900,
       "Result holds at least 1000 rows but the manifest reports total_row_count=950" + kUnannounced},
  };
  // Filled in case order, one id per case and before the continue below, because the final loop
  // pairs ids[i] with cases[i].
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nearly all cases query range(1000), so a script left from an earlier case would match the
    // next one's statement too.
    ctl->clear_scripts();
    const Outcome got = read(c.rows, c.script);
    ids.push_back(got.statement_id);
    // An empty id would make the close counts below meaningless, so this ends the whole test
    // instead of just the case.
    ASSERT_FALSE(got.statement_id.empty());
    EXPECT_EQ(got.at_execute, c.at_execute);
    EXPECT_EQ(ids_of(got.batches), id_range(c.delivered));
    EXPECT_TRUE(got.error.has_value()) << "read to the end without an error";
    // Without an error there is nothing to dereference below; the remaining cases still run.
    if (!got.error) continue;
    EXPECT_EQ(got.error->code, ErrorCode::DataLoss) << got.error->to_string();
    EXPECT_EQ(got.error->message, c.message);
    EXPECT_TRUE(no_open_statements());
    EXPECT_TRUE(ctl->wait_for_counter("downloads_in_flight", 0));
  }
  // Every queued close and cancel has run: each statement saw one close.
  session_.reset();
  // Waits before the final count, so that a surplus close sent late shows up as 2. For cases
  // failing at execute, this is the only place where the exact number of closes is checked.
  settle();
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(closes(ids[i]), 1) << cases[i].name;
  EXPECT_EQ(ctl->counter("downloads_in_flight"), 0);
}

// A streamed inline chunk longer than it announces is cut like any other:
// no row comes twice.
TEST_F(ContradictionTest, AStreamedInlineChunkLongerThanAnnouncedIsCut) {
  // Chunk 4 carries 40 rows more than its announced 100. Passing them on would give 1040 ids, with
  // the surplus landing between chunks 4 and 5.
  const Outcome got = read(1000, {{"disposition", "inline_chunks"},
                                  {"rows_per_chunk", 100},
                                  {"chunk_faults", {{"4", {{"body", "extra_rows"}, {"extra_rows", 40}}}}}});
  ASSERT_FALSE(got.error) << got.error->to_string();
  // Comparing ids instead of a row count also shows that the cut removed the surplus and not rows
  // belonging to the chunk.
  EXPECT_EQ(ids_of(got.batches), id_range(1000));
}

}  // namespace
}  // namespace quillmarsh::testing

/*
 * Fills a test warehouse with known catalogs, tables and routines, then opens a session and gives
 * tests short ways to run metadata calls and read the answers. A call passes through list(), which
 * collects its stream into a Listing, or through must(), which also turns an error into a test
 * failure. The mark taken at the end of SetUp separates setup statements from those a test causes,
 * and a test can move it with mark().
 */
#include "metadata_v0/metadata_fixture.h"

#include <arrow/compute/api.h>

namespace quillmarsh::testing {

int64_t Listing::rows() const {
  int64_t n = 0;
  for (const auto& b : batches) n += b->num_rows();
  return n;
}

// Values come in batch order, with nulls as nullopt. A missing column records a failure and
// returns what was gathered so far; a column that is not a string array makes the reference cast
// throw.
Texts Listing::texts(const std::string& column) const {
  Texts out;
  for (const auto& b : batches) {
    const auto a = b->GetColumnByName(column);
    EXPECT_NE(a, nullptr) << column;
    if (!a) return out;
    const auto& s = dynamic_cast<const arrow::StringArray&>(*a);
    for (int64_t i = 0; i < s.length(); ++i) {
      out.push_back(s.IsNull(i) ? std::nullopt : std::optional<std::string>(std::string(s.GetView(i))));
    }
  }
  return out;
}

Ints Listing::ints(const std::string& column) const {
  Ints out;
  for (const auto& b : batches) {
    const auto a = b->GetColumnByName(column);
    EXPECT_NE(a, nullptr) << column;
    if (!a) return out;
    // Widening to int64 lets one method read integer columns of different widths. ValueOrDie
    // aborts the whole process if the cast fails, so this is only for columns that convert.
    const auto wide = arrow::compute::Cast(*a, arrow::int64()).ValueOrDie();
    const auto& v = static_cast<const arrow::Int64Array&>(*wide);
    for (int64_t i = 0; i < v.length(); ++i) out.push_back(v.IsNull(i) ? std::nullopt : std::optional(v.Value(i)));
  }
  return out;
}

void MetadataTest::SetUp() {
  WarehouseTest::SetUp();
  ctl->reset(true);
  // The name goes inside double-quoted SQL identifiers, where a quote is written twice: a"b
  // becomes a""b.
  std::string hostile_sql;
  for (const char c : kHostile) {
    hostile_sql += c;
    if (c == '"') hostile_sql += '"';
  }
  // The child table's key is declared (b, a) against column order a, b, so a listing that mixes up
  // the two orders is noticed. The comment on mv is what sets it apart from the plain view v.
  ctl->sql(
      "ATTACH ':memory:' AS cat_a; ATTACH ':memory:' AS cat_b;"
      "CREATE SCHEMA cat_a.sales; CREATE SCHEMA cat_a.staff; CREATE SCHEMA cat_b.other;"
      "CREATE TABLE cat_a.sales.parent (id INTEGER PRIMARY KEY, code VARCHAR NOT NULL, price DECIMAL(12,3),"
      "  made TIMESTAMP WITH TIME ZONE);"
      "CREATE TABLE cat_a.sales.child (a INTEGER, b INTEGER, parent_id INTEGER REFERENCES cat_a.sales.parent (id),"
      "  note VARCHAR, PRIMARY KEY (b, a));"
      "CREATE VIEW cat_a.sales.v AS SELECT 1 AS x;"
      "CREATE VIEW cat_a.sales.mv AS SELECT 2 AS y; COMMENT ON VIEW cat_a.sales.mv IS 'METRIC_VIEW';"
      "COMMENT ON TABLE cat_a.sales.parent IS 'parents';"
      "CREATE TABLE cat_a.staff.people (name VARCHAR);"
      "CREATE TABLE cat_b.other.t (x INTEGER);"
      "ATTACH ':memory:' AS \"" +
      hostile_sql +
      "\";"
      "CREATE SCHEMA \"" +
      hostile_sql +
      "\".main2;"
      "CREATE TABLE \"" +
      hostile_sql + "\".main2.\"" + hostile_sql + "\" (\"" + hostile_sql + "\" INTEGER PRIMARY KEY);");
  // Read as a pattern, sa_es matches both sales and sa_es, so a test can tell an escaped "_" from
  // a wildcard. The parameters are given with position 1 before position 0, so input order and
  // ordinal order differ.
  ctl->set_routines(boost::json::parse(R"json([
    {"catalog": "cat_a", "schema": "sales", "name": "f_one", "type": "FUNCTION", "comment": "first"},
    {"catalog": "cat_a", "schema": "sa_es", "name": "f_two", "type": "FUNCTION"},
    {"catalog": "cat_b", "schema": "other", "name": "p_one", "type": "PROCEDURE", "specific_name": "p_one_1",
     "parameters": [
       {"name": "out_v", "mode": "OUT", "is_result": "NO", "data_type": "DOUBLE", "ordinal_position": 1},
       {"name": "in_v", "mode": "IN", "is_result": "NO", "data_type": "DECIMAL(10,2)",
        "numeric_precision": 10, "numeric_scale": 2, "ordinal_position": 0}]}
  ])json")
                        .as_array());
  session.emplace(open());
  // Has to come last, so that nothing sent during setup counts as the test's own.
  mark();
}

// An error can come from the call itself or later while the stream is drained; either way no
// partial Listing is returned.
Result<Listing> MetadataTest::list(boost::asio::awaitable<Result<metadata_v0::StreamPtr>> call) {
  Result<metadata_v0::StreamPtr> stream = run(std::move(call));
  if (!stream) return std::move(stream).error();
  Listing out;
  // Taken from the stream and not from a batch, so a listing with no batches still has its schema.
  out.schema = (*stream)->schema();
  auto batches = drain(**stream);
  if (!batches) return std::move(batches).error();
  out.batches = std::move(*batches);
  return out;
}

// The failure is not fatal: the test goes on with an empty Listing whose schema is null.
Listing MetadataTest::must(boost::asio::awaitable<Result<metadata_v0::StreamPtr>> call) {
  auto r = list(std::move(call));
  if (!r) {
    ADD_FAILURE() << "metadata call failed: " << r.error();
    return {};
  }
  return std::move(*r);
}

// Returns the tail of the service's list: with 5 statements at the mark and 8 now, entries 5, 6
// and 7.
std::vector<boost::json::object> MetadataTest::statements_since_mark() const {
  std::vector<boost::json::object> out;
  const auto all = ctl->statements();
  for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].as_object());
  return out;
}

void MetadataTest::mark() { seen_ = ctl->statements().size(); }

// Meant for texts the rules accept, since a refused text has no value to take.
metadata_v0::Identifier id(const std::string& text) { return metadata_v0::Identifier::create(text).value(); }
std::optional<metadata_v0::Identifier> oid(const std::string& text) { return id(text); }
std::optional<metadata_v0::LikePattern> pat(const std::string& text) {
  return metadata_v0::LikePattern::create(text).value();
}

}  // namespace quillmarsh::testing

// Catalog metadata on the client: LIKE matching of catalog names against a
// hostile pattern ("%a%a%a...b" never matches a run of "a", the worst case
// of a backtracking matcher), reported as ns per name byte at two sizes (it
// must stay flat: linear time), and reshaping throughput of a 100,000-row
// SHOW COLUMNS result into the JDBC column layout (rows/s).
//
//   build/bench/metadata_bench
#include <string>
#include <vector>

#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include "metadata/sql/like_matcher.h"
#include "metadata/thrift_shape/reshape.h"

namespace {

using quillmarsh::metadata::sql::LikeMatcher;

constexpr int kNames = 10000;

std::string hostile_pattern(size_t bytes) {
  std::string p;
  while (p.size() + 3 <= bytes) p += "%a";
  p += "b";
  return p;
}

void BM_LikeMatchHostile(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  const LikeMatcher matcher(hostile_pattern(bytes));
  // Distinct names, each `bytes` long: mostly "a" with one varying letter
  // near the end (never a "b").
  std::vector<std::string> names;
  names.reserve(kNames);
  for (int i = 0; i < kNames; ++i) {
    std::string n(bytes, 'a');
    n[bytes - 1 - static_cast<size_t>(i % 7)] = static_cast<char>('c' + i % 20);
    names.push_back(std::move(n));
  }
  int64_t matched = 0;
  for (auto _ : state) {
    for (const auto& n : names) matched += matcher.matches(n) ? 1 : 0;
  }
  benchmark::DoNotOptimize(matched);
  // Seconds per name byte, printed with an SI prefix ("1.2n" is 1.2 ns).
  state.counters["time_per_byte"] = benchmark::Counter(
      static_cast<double>(bytes) * kNames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel("pattern " + std::to_string(hostile_pattern(bytes).size()) + " B, " + std::to_string(kNames) +
                 " names of " + std::to_string(bytes) + " B");
}
BENCHMARK(BM_LikeMatchHostile)->Arg(64)->Arg(255)->Unit(benchmark::kMillisecond);

std::shared_ptr<arrow::RecordBatch> show_columns(int64_t rows) {
  arrow::StringBuilder cat, schema, table, column, type, nullable, remarks, autoinc;
  arrow::Int32Builder size, digits, radix, ordinal;
  const char* types[] = {"INT", "BIGINT", "STRING", "DECIMAL(10,2)", "TIMESTAMP", "ARRAY<STRING>", "DOUBLE", "DATE"};
  for (int64_t i = 0; i < rows; ++i) {
    (void)cat.Append("main");
    (void)schema.Append("schema_" + std::to_string(i / 5000));
    (void)table.Append("table_" + std::to_string(i / 20));
    (void)column.Append("column_" + std::to_string(i % 20));
    (void)type.Append(types[i % 8]);
    (void)size.Append(static_cast<int32_t>(10 + i % 9));
    if (i % 8 == 3) {
      (void)digits.Append(2);
      (void)radix.Append(10);
    } else {
      (void)digits.AppendNull();
      (void)radix.AppendNull();
    }
    (void)ordinal.Append(static_cast<int32_t>(i % 20));
    (void)nullable.Append(i % 3 == 0 ? "false" : "true");
    if (i % 4 == 0) {
      (void)remarks.AppendNull();
    } else {
      (void)remarks.Append("a column");
    }
    (void)autoinc.Append("false");
  }
  const auto finish = [](arrow::ArrayBuilder& b) { return b.Finish().ValueOrDie(); };
  const auto s = arrow::utf8();
  const auto i = arrow::int32();
  return arrow::RecordBatch::Make(
      arrow::schema({arrow::field("catalogName", s), arrow::field("namespace", s), arrow::field("tableName", s),
                     arrow::field("col_name", s), arrow::field("columnType", s), arrow::field("columnSize", i),
                     arrow::field("decimalDigits", i), arrow::field("radix", i), arrow::field("ordinalPosition", i),
                     arrow::field("isNullable", s), arrow::field("remarks", s), arrow::field("isAutoIncrement", s)}),
      rows,
      {finish(cat), finish(schema), finish(table), finish(column), finish(type), finish(size), finish(digits),
       finish(radix), finish(ordinal), finish(nullable), finish(remarks), finish(autoinc)});
}

void BM_ReshapeShowColumns(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const auto server = show_columns(rows);
  for (auto _ : state) {
    auto out = quillmarsh::metadata::thrift_shape::reshape_columns(*server, std::string("main"));
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReshapeShowColumns)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

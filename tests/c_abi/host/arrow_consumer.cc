// A C++ host that reads the C interface's batches with Arrow C++ itself:
// every exported schema and batch goes through arrow::ImportSchema /
// arrow::ImportRecordBatch and must pass ValidateFull(), before and after the
// session is closed. Uses the public header and Arrow, nothing else of the
// library.
//
//   arrow_consumer     with QMK_HOST=http://127.0.0.1:PORT (sample data)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/c/bridge.h>

#include "quillmarsh_sql_kernel.h"

namespace {

// Counts failed checks; main turns a count above zero into exit code 1.
int failures = 0;

// Notes the failure and goes on, so one run can report several. Where later code needs the checked
// value, the caller has to stop by itself.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "FAIL: " << what << "\n";
    ++failures;
  }
}

// Ends the program at once, since the steps after a failed call need the handle or data it should
// have delivered. The error is read on the same thread before another library call can replace it.
void check_rc(int32_t rc, const std::string& what) {
  if (rc == KERNEL_OK) return;
  KernelLastError e;
  std::cerr << "FAIL: " << what << " gave " << rc << " " << (kernel_get_last_error(&e) ? e.message : "") << "\n";
  std::exit(1);
}

// ORDER BY fixes the row order, which the checks of the id list and of the first price rely on.
const char* kSql =
    "SELECT o.order_id, c.name AS customer, p.price, p.in_stock, o.ordered_at, c.joined, "
    "CAST(o.quantity AS DOUBLE) / 3 AS third "
    "FROM sample.shop.orders o JOIN sample.shop.customers c USING (customer_id) "
    "JOIN sample.shop.products p USING (product_id) WHERE o.quantity >= ? ORDER BY o.order_id";

}  // namespace

int main() {
  const char* host = std::getenv("QMK_HOST");
  // Exit code 2 sets a missing host apart from a failed check, which gives 1.
  if (host == nullptr) return 2;
  KernelSessionConfig* config = nullptr;
  check_rc(kernel_session_config_new(&config), "config_new");
  check_rc(kernel_session_config_set_http_path(config, host, "/sql/1.0/warehouses/consumer"), "set_http_path");
  check_rc(kernel_session_config_set_auth_pat(config, "consumer-token"), "set_auth_pat");
  KernelSession* session = nullptr;
  check_rc(kernel_session_open(config, &session), "open");
  KernelStatement* stmt = nullptr;
  check_rc(kernel_session_new_statement(session, &stmt), "new_statement");
  check_rc(kernel_statement_set_sql(stmt, kSql), "set_sql");
  // Parameters count from 1, so this gives the single "?" the value 2 and keeps orders with a
  // quantity of at least 2.
  check_rc(kernel_statement_bind_int64(stmt, 1, 2), "bind");
  KernelExecutedStatement* exec = nullptr;
  check_rc(kernel_statement_execute(stmt, &exec), "execute");
  KernelResultStream* stream = nullptr;
  check_rc(kernel_executed_statement_get_result_stream(exec, &stream), "get_result_stream");

  ArrowSchema c_schema;
  check_rc(kernel_result_stream_get_schema(stream, &c_schema), "get_schema");
  // Importing takes over the C struct even when it fails, so it is not released here.
  arrow::Result<std::shared_ptr<arrow::Schema>> schema = arrow::ImportSchema(&c_schema);
  check(schema.ok(), "ImportSchema: " + schema.status().ToString());
  if (!schema.ok()) return 1;
  std::cout << "schema: " << (*schema)->ToString(/*show_metadata=*/true) << "\n";

  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (;;) {
    ArrowArray c_array;
    ArrowSchema c_type;
    check_rc(kernel_result_stream_next_batch(stream, &c_array, &c_type), "next_batch");
    // The end of the stream is a successful call whose array has no release callback. Such an
    // array holds nothing to import, so the loop must end before the import.
    if (c_array.release == nullptr) break;
    arrow::Result<std::shared_ptr<arrow::RecordBatch>> batch = arrow::ImportRecordBatch(&c_array, &c_type);
    check(batch.ok(), "ImportRecordBatch: " + batch.status().ToString());
    if (!batch.ok()) return 1;
    arrow::Status valid = (*batch)->ValidateFull();
    check(valid.ok(), "ValidateFull: " + valid.ToString());
    // Same fields, field metadata included; the schema-level metadata comes
    // with get_schema only.
    check((*batch)->schema()->Equals(*(*schema)->RemoveMetadata(), /*check_metadata=*/true),
          "batch schema differs: " + (*batch)->schema()->ToString(true));
    // Kept beyond the loop so that the data can be read again after the session is gone.
    batches.push_back(*batch);
  }

  // Closes from the innermost handle outwards: stream, execution, statement, session.
  check_rc(kernel_result_stream_close(stream), "stream_close");
  check_rc(kernel_executed_statement_close(exec), "executed_close");
  check_rc(kernel_statement_close(stmt), "statement_close");
  check_rc(kernel_session_close(session), "session_close");

  // The imported batches own the exported buffers: still whole.
  int64_t rows = 0;
  std::vector<std::string> order_ids;
  for (const auto& b : batches) {
    // The full validation reads the data itself and not just the layout, so buffers that had gone
    // with the session would be touched here.
    arrow::Status valid = b->ValidateFull();
    check(valid.ok(), "ValidateFull after close: " + valid.ToString());
    rows += b->num_rows();
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      // A value that cannot be read is left out, and the comparison of the id list below then
      // fails.
      auto scalar = b->column(0)->GetScalar(r);
      if (scalar.ok()) order_ids.push_back((*scalar)->ToString());
    }
    std::cout << b->ToString() << "\n";
  }
  check(rows == 3, "3 rows expected, got " + std::to_string(rows));
  check(order_ids == std::vector<std::string>{"101", "103", "105"}, "order ids");
  if (!batches.empty()) {
    auto price = batches[0]->GetColumnByName("price");
    // check does not stop the program, so the null test is repeated before the column is used.
    check(price != nullptr && price->type()->id() == arrow::Type::DECIMAL128, "price is a decimal128");
    if (price) {
      auto first = price->GetScalar(0);
      // The text keeps the decimal's two places: 6.50, not 6.5.
      check(first.ok() && (*first)->ToString() == "6.50", "first price 6.50");
    }
  }
  std::cout << (failures == 0 ? "arrow_consumer: passed\n" : "arrow_consumer: FAILED\n");
  return failures == 0 ? 0 : 1;
}

/*
 * Shared helpers for tests of the C interface, run against a warehouse whose request log can be
 * read back. SetUp resets that warehouse, statement() opens the fixture's session on first use,
 * and TearDown closes it. A session obtained directly from open() is not stored, so the test that
 * asked for it must close it.
 */
#include "c_abi/c_abi_fixture.h"

#include <future>

#include <boost/asio/post.hpp>

#include "util/runtime/runtime.h"

namespace quillmarsh::testing {

std::string last_message() {
  KernelLastError e;
  return kernel_get_last_error(&e) ? e.message : "";
}

int32_t last_code() {
  KernelLastError e;
  return kernel_get_last_error(&e) ? e.code : 0;
}

void on_library_thread(const std::function<void()>& body) {
  auto rt = util::runtime::Runtime::create("qmk-test", 1);
  std::promise<void> done;
  boost::asio::post(rt->executor(), [&] {
    body();
    done.set_value();
  });
  // The posted lambda captures locals by reference, so this wait must come before the function
  // returns.
  done.get_future().wait();
  rt->shutdown();
}

void CAbiWarehouseTest::SetUp() {
  ctl = std::make_unique<WarehouseControl>(shared_warehouse());
  ctl->reset();
}

void CAbiWarehouseTest::TearDown() {
  if (session != nullptr) {
    EXPECT_EQ(kernel_session_close(session), 0) << last_message();
  }
}

KernelSessionConfig* CAbiWarehouseTest::config() const {
  KernelSessionConfig* c = nullptr;
  EXPECT_EQ(kernel_session_config_new(&c), 0);
  EXPECT_EQ(kernel_session_config_set_http_path(c, ctl->host().c_str(), "/sql/1.0/warehouses/c-abi"), 0);
  EXPECT_EQ(kernel_session_config_set_auth_pat(c, "c-abi-token"), 0);
  EXPECT_EQ(kernel_session_config_set_retry_config(c, 10, 20, 2, 0), 0);
  return c;
}

KernelSession* CAbiWarehouseTest::open(KernelSessionConfig* c) {
  KernelSession* s = nullptr;
  const int32_t rc = kernel_session_open(c != nullptr ? c : config(), &s);
  EXPECT_EQ(rc, 0) << last_message();
  // Throws because a function that returns a value cannot use a fatal gtest assertion, and going
  // on would hand callers a null session.
  if (rc != 0) throw std::runtime_error("no session");
  return s;
}

KernelStatement* CAbiWarehouseTest::statement(const std::string& sql) {
  if (session == nullptr) session = open();
  KernelStatement* stmt = nullptr;
  EXPECT_EQ(kernel_session_new_statement(session, &stmt), 0);
  EXPECT_EQ(kernel_statement_set_sql(stmt, sql.c_str()), 0);
  return stmt;
}

// Returns the row total, or -1 if executing or fetching a batch fails.
int64_t CAbiWarehouseTest::run_to_end(KernelStatement* stmt) {
  KernelExecutedStatement* exec = nullptr;
  if (kernel_statement_execute(stmt, &exec) != 0) return -1;
  KernelResultStream* stream = nullptr;
  EXPECT_EQ(kernel_executed_statement_get_result_stream(exec, &stream), 0);
  int64_t rows = 0;
  for (;;) {
    ArrowArray array;
    ArrowSchema type;
    if (kernel_result_stream_next_batch(stream, &array, &type) != 0) {
      rows = -1;
      break;
    }
    // A null release callback marks the end of the stream. Any other batch has to release both its
    // array and its schema.
    if (array.release == nullptr) break;
    rows += array.length;
    array.release(&array);
    type.release(&type);
  }
  kernel_result_stream_close(stream);
  kernel_executed_statement_close(exec);
  return rows;
}

size_t CAbiWarehouseTest::requests(const std::string& kind, int64_t since) const {
  return ctl->log(since, kind).size();
}

// Gives the sequence number of the newest entry, or 0 for an empty log. Passed to requests() as
// since, it limits the count to later traffic.
int64_t CAbiWarehouseTest::log_position() const {
  boost::json::array all = ctl->log(0);
  return all.empty() ? 0 : all.back().as_object().at("seq").as_int64();
}

}  // namespace quillmarsh::testing

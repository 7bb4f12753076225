// Statements, parameters, execution, cancellers, executed statements and
// result streams through the C calls, against the local warehouse.
#include <algorithm>
#include <cstring>
#include <thread>

#include "c_abi/c_abi_fixture.h"
#include "reader/tarnwick/download_settings.h"

namespace quillmarsh::testing {
namespace {

using StatementCalls = CAbiWarehouseTest;
using ExecutedCalls = CAbiWarehouseTest;

// The parameters the service received for the one statement whose SQL
// contains `marker`.
boost::json::array parameters_of(const WarehouseControl& ctl, const std::string& marker) {
  boost::json::array found;
  for (const auto& s : ctl.statements()) {
    const auto& o = s.as_object();
    if (std::string_view(o.at("sql").as_string()).find(marker) != std::string_view::npos) {
      found.push_back(o.at("parameters"));
    }
  }
  return found;
}

TEST_F(StatementCalls, BindingPastTheEndFillsNullsAndBindsSurviveExecutions) {
  KernelStatement* stmt = statement("SELECT ? AS a, ? AS b, ? AS c -- gap");
  ASSERT_EQ(kernel_statement_bind_string(stmt, 3, "third"), 0);
  EXPECT_EQ(run_to_end(stmt), 1);
  EXPECT_EQ(run_to_end(stmt), 1);
  boost::json::array sent = parameters_of(*ctl, "-- gap");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& params : sent) {
    const auto& p = params.as_array();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_TRUE(p[0].as_object().at("value").is_null());
    EXPECT_TRUE(p[1].as_object().at("value").is_null());
    EXPECT_EQ(p[2].as_object().at("value").as_string(), "third");
  }
  // set_sql removes the binds.
  ASSERT_EQ(kernel_statement_set_sql(stmt, "SELECT 1 AS one -- unbound"), 0);
  EXPECT_EQ(run_to_end(stmt), 1);
  EXPECT_TRUE(parameters_of(*ctl, "-- unbound")[0].as_array().empty());
  kernel_statement_close(stmt);
}

TEST_F(StatementCalls, TypedBindsReachTheServiceAsTyped) {
  KernelStatement* stmt = statement("SELECT ? AS n, ? AS b, ? AS i, ? AS d, ? AS s -- typed");
  ASSERT_EQ(kernel_statement_bind_null(stmt, 1), 0);
  ASSERT_EQ(kernel_statement_bind_bool(stmt, 2, true), 0);
  ASSERT_EQ(kernel_statement_bind_int64(stmt, 3, -9007199254740993LL), 0);
  ASSERT_EQ(kernel_statement_bind_double(stmt, 4, 0.5), 0);
  ASSERT_EQ(kernel_statement_bind_string(stmt, 5, "h\xC3\xA9llo"), 0);
  EXPECT_EQ(run_to_end(stmt), 1);
  const boost::json::array sent = parameters_of(*ctl, "-- typed");
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0].as_array();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1].as_object().at("type").as_string(), "BOOLEAN");
  EXPECT_EQ(p[2].as_object().at("value").as_string(), "-9007199254740993");
  EXPECT_EQ(p[2].as_object().at("type").as_string(), "BIGINT");
  EXPECT_EQ(p[4].as_object().at("value").as_string(), "h\xC3\xA9llo");
  kernel_statement_close(stmt);
}

TEST_F(StatementCalls, RawParameters) {
  KernelStatement* stmt = statement("SELECT ? AS a, ? AS b -- raw");
  ASSERT_EQ(kernel_statement_bind_parameter(stmt, "", "INT", "5"), 0);              // "" names nothing
  ASSERT_EQ(kernel_statement_bind_parameter(stmt, nullptr, "STRING", nullptr), 0);  // SQL NULL
  EXPECT_EQ(run_to_end(stmt), 1);
  const boost::json::array sent = parameters_of(*ctl, "-- raw");
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0].as_array();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].as_object().at("type").as_string(), "INT");
  EXPECT_EQ(p[0].as_object().at("value").as_string(), "5");
  EXPECT_FALSE(p[0].as_object().contains("name"));
  EXPECT_TRUE(p[1].as_object().at("value").is_null());
  // Named and unnamed raw parameters are refused at execution.
  ASSERT_EQ(kernel_statement_set_sql(stmt, "SELECT :x AS a"), 0);
  ASSERT_EQ(kernel_statement_bind_parameter(stmt, "x", "INT", "1"), 0);
  ASSERT_EQ(kernel_statement_bind_parameter(stmt, nullptr, "INT", "2"), 0);
  KernelExecutedStatement* exec = nullptr;
  EXPECT_EQ(kernel_statement_execute(stmt, &exec), 1);
  EXPECT_EQ(last_message(), "positional and named raw parameters are mutually exclusive; pass only one");
  kernel_statement_close(stmt);
}

TEST_F(StatementCalls, ArgumentChecks) {
  KernelStatement* stmt = statement("SELECT 1");
  struct Case {
    std::function<int32_t()> call;
    std::string message;
  } cases[] = {
      {[&] { return kernel_statement_set_sql(stmt, nullptr); }, "sql must not be null"},
      {[&] { return kernel_statement_bind_null(nullptr, 1); }, "statement handle must not be null"},
      {[&] { return kernel_statement_bind_double(stmt, 65537, 1.0); },
       "positional parameter ordinal 65537 exceeds the maximum of 65536"},
      {[&] { return kernel_statement_bind_parameter(stmt, nullptr, nullptr, "1"); },
       "parameter sql_type must not be null"},
      {[&] { return kernel_statement_bind_parameter(stmt, nullptr, "\xff", "1"); },
       "parameter sql_type is not valid UTF-8"},
      {[&] { return kernel_statement_bind_parameter(stmt, "\xff", "INT", "1"); }, "parameter name is not valid UTF-8"},
      {[&] { return kernel_statement_bind_parameter(stmt, nullptr, "INT", "\xff"); },
       "parameter value is not valid UTF-8"},
      {[&] { return kernel_statement_execute(stmt, nullptr); }, "kernel_statement_execute: out must not be null"},
      {[&] { return kernel_statement_canceller_new(nullptr, nullptr); },
       "kernel_statement_canceller_new: stmt must not be null"},
      {[&] { return kernel_statement_canceller_new(stmt, nullptr); },
       "kernel_statement_canceller_new: out must not be null"},
      {[&] { return kernel_statement_canceller_cancel(nullptr, nullptr); },
       "kernel_statement_canceller_cancel: handle must not be null"},
      {[&] { return kernel_statement_close(nullptr); }, "kernel_statement_close: stmt must not be null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 1);
    EXPECT_EQ(last_message(), c.message);
  }
  // Without SQL the execution refuses.
  KernelStatement* empty = nullptr;
  ASSERT_EQ(kernel_session_new_statement(session, &empty), 0);
  KernelExecutedStatement* exec = nullptr;
  EXPECT_EQ(kernel_statement_execute(empty, &exec), 1);
  EXPECT_EQ(last_message(), "StatementSpec.sql must be set before execute()");
  kernel_statement_close(empty);
  kernel_statement_close(stmt);
}

TEST_F(StatementCalls, CancellerBeforeAndAfterAnExecution) {
  KernelStatement* stmt = statement("SELECT 1 AS one");
  KernelStatementCanceller* canceller = nullptr;
  ASSERT_EQ(kernel_statement_canceller_new(stmt, &canceller), 0);
  bool sent = true;
  EXPECT_EQ(kernel_statement_canceller_cancel(canceller, &sent), 0);
  EXPECT_FALSE(sent);
  EXPECT_EQ(requests("cancel"), 0u);
  // After a finished execution the slot still holds its id: a cancel goes out.
  EXPECT_EQ(run_to_end(stmt), 1);
  EXPECT_EQ(kernel_statement_canceller_cancel(canceller, &sent), 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(requests("cancel"), 1u);
  kernel_statement_close(stmt);
  EXPECT_EQ(kernel_statement_canceller_cancel(canceller, &sent), 0);
  EXPECT_EQ(kernel_statement_canceller_free(canceller), 0);
}

TEST_F(StatementCalls, ExecutionFailuresKeepTheServiceDetails) {
  ctl->add_script(
      {{"match", "-- fails"},
       {"final_state", "FAILED"},
       {"error", {{"error_code", "DIVIDE_BY_ZERO"}, {"message", "division by zero"}, {"sql_state", "22012"}}}});
  KernelStatement* stmt = statement("SELECT 1 -- fails");
  KernelExecutedStatement* exec = nullptr;
  EXPECT_EQ(kernel_statement_execute(stmt, &exec), 13);
  KernelLastError e;
  ASSERT_TRUE(kernel_get_last_error(&e));
  EXPECT_NE(std::strstr(e.message, "division by zero"), nullptr) << e.message;
  EXPECT_NE(std::strstr(e.message, "error_code=DIVIDE_BY_ZERO"), nullptr) << e.message;
  EXPECT_STREQ(e.sql_state, "22012");
  ASSERT_NE(e.query_id, nullptr);
  EXPECT_EQ(exec, nullptr);
  kernel_statement_close(stmt);
}

TEST_F(ExecutedCalls, ModifiedRowsOfADataChangingStatement) {
  ctl->sql("CREATE OR REPLACE TABLE cabi_rows (i INTEGER)");
  KernelStatement* stmt = statement("INSERT INTO cabi_rows VALUES (1), (2), (3)");
  KernelExecutedStatement* exec = nullptr;
  ASSERT_EQ(kernel_statement_execute(stmt, &exec), 0) << last_message();
  EXPECT_EQ(kernel_executed_statement_num_modified_rows(exec), 3);
  // A stream taken and closed leaves the handle readable.
  KernelResultStream* stream = nullptr;
  ASSERT_EQ(kernel_executed_statement_get_result_stream(exec, &stream), 0);
  EXPECT_EQ(kernel_result_stream_close(stream), 0);
  EXPECT_NE(kernel_executed_statement_query_id(exec), nullptr);
  EXPECT_EQ(kernel_executed_statement_num_modified_rows(exec), 3);
  EXPECT_EQ(kernel_executed_statement_get_result_stream(exec, &stream), 1);
  EXPECT_EQ(last_message(), "a result stream has already been taken from this executed statement; only one is allowed");
  EXPECT_EQ(kernel_executed_statement_close(exec), 0);
  kernel_statement_close(stmt);
}

TEST_F(ExecutedCalls, ReExecutionInvalidatesWithoutTakingTheStream) {
  KernelStatement* stmt = statement("SELECT 1 AS one");
  KernelExecutedStatement* first = nullptr;
  ASSERT_EQ(kernel_statement_execute(stmt, &first), 0);
  KernelExecutedStatement* second = nullptr;
  ASSERT_EQ(kernel_statement_execute(stmt, &second), 0);
  KernelResultStream* stream = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(kernel_executed_statement_get_result_stream(first, &stream), 11);
    EXPECT_EQ(stream, nullptr);
  }
  EXPECT_EQ(kernel_executed_statement_query_id(first), nullptr);
  EXPECT_EQ(last_message(),
            "executed statement was invalidated by a re-execute or close on its parent statement; read query_id "
            "before closing the statement");
  EXPECT_EQ(kernel_executed_statement_close(first), 0);
  // The re-execution closed the first server statement in the background.
  const std::string first_closed = "closes";
  EXPECT_TRUE(ctl->wait_for([&](const boost::json::object&) {
    for (const auto& s : ctl->statements()) {
      if (s.as_object().at("closes").as_int64() >= 1) return true;
    }
    return false;
  }));
  EXPECT_EQ(kernel_executed_statement_close(second), 0);
  kernel_statement_close(stmt);
}

TEST_F(ExecutedCalls, TheServerStatementIsClosedOnceWhetherReadToTheEndOrNot) {
  // Read to the end: closed by reaching it; closing the handle adds nothing.
  KernelStatement* stmt = statement("SELECT 1 AS one -- to the end");
  EXPECT_EQ(run_to_end(stmt), 1);
  // Closed unread: the handle's release closes it.
  ASSERT_EQ(kernel_statement_set_sql(stmt, "SELECT 2 AS two -- unread"), 0);
  KernelExecutedStatement* exec = nullptr;
  ASSERT_EQ(kernel_statement_execute(stmt, &exec), 0);
  EXPECT_EQ(kernel_executed_statement_close(exec), 0);
  EXPECT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("open_statements").as_int64() == 0; }));
  for (const auto& s : ctl->statements()) EXPECT_EQ(s.as_object().at("closes").as_int64(), 1);
  kernel_statement_close(stmt);
}

// A result that contradicts its manifest fails the read that reaches the
// fault with the error kind's code, writes nothing, and fails again on the
// next read; the statement is closed once.
TEST_F(ExecutedCalls, AResultShortOfItsManifestFailsTheReadAtTheFault) {
  ctl->add_script({{"match", "-- short chunk"},
                   {"disposition", "links"},
                   {"rows_per_chunk", 100},
                   {"chunk_faults", {{"3", {{"body", "missing_rows"}, {"missing_rows", 30}}}}}});
  KernelStatement* stmt = statement("SELECT range AS id FROM range(1000) -- short chunk");
  KernelExecutedStatement* exec = nullptr;
  ASSERT_EQ(kernel_statement_execute(stmt, &exec), 0) << last_message();
  KernelResultStream* stream = nullptr;
  ASSERT_EQ(kernel_executed_statement_get_result_stream(exec, &stream), 0);
  int64_t rows = 0;
  int32_t rc = 0;
  for (;;) {
    ArrowArray array;
    ArrowSchema type;
    std::memset(&array, 0x5A, sizeof array);
    rc = kernel_result_stream_next_batch(stream, &array, &type);
    if (rc != 0) {
      EXPECT_EQ(reinterpret_cast<const unsigned char*>(&array)[0], 0x5A);  // nothing written
      break;
    }
    if (array.release == nullptr) break;
    rows += array.length;
    array.release(&array);
    type.release(&type);
  }
  EXPECT_EQ(rows, 300);
  const std::string expected =
      "Chunk 3 holds 70 rows but the service announced row_count=100 for it; refusing to silently truncate the "
      "result";
  EXPECT_EQ(rc, 9);  // DataLoss
  EXPECT_EQ(last_message(), expected);
  ArrowArray array;
  ArrowSchema type;
  EXPECT_EQ(kernel_result_stream_next_batch(stream, &array, &type), 9);
  EXPECT_EQ(last_message(), expected);
  EXPECT_EQ(kernel_result_stream_close(stream), 0);
  EXPECT_EQ(kernel_executed_statement_close(exec), 0);
  kernel_statement_close(stmt);
  EXPECT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("open_statements").as_int64() == 0; }));
  for (const auto& s : ctl->statements()) EXPECT_EQ(s.as_object().at("closes").as_int64(), 1);
}

// Closing the stream gives the result up while the executed handle stays:
// the downloads on the wire are cut, none starts afterwards, and the close
// does not wait for bodies that stall until the client leaves.
TEST_F(ExecutedCalls, ClosingTheStreamStopsItsDownloadsAtOnce) {
  boost::json::object faults;
  for (int i = 1; i < 40; ++i) {
    faults[std::to_string(i)] = boost::json::object{{"fail_first", 1000}, {"fail_with", "stall"}, {"limit_s", 600}};
  }
  ctl->add_script(
      {{"match", "-- stalling chunks"}, {"disposition", "links"}, {"rows_per_chunk", 100}, {"chunk_faults", faults}});
  KernelStatement* stmt = statement("SELECT range AS id FROM range(4000) -- stalling chunks");
  KernelExecutedStatement* exec = nullptr;
  ASSERT_EQ(kernel_statement_execute(stmt, &exec), 0) << last_message();
  const std::string id = kernel_executed_statement_query_id(exec);
  KernelResultStream* stream = nullptr;
  ASSERT_EQ(kernel_executed_statement_get_result_stream(exec, &stream), 0);
  ArrowArray array;
  ArrowSchema type;
  ASSERT_EQ(kernel_result_stream_next_batch(stream, &array, &type), 0) << last_message();
  ASSERT_NE(array.release, nullptr);
  const auto downloads = [&] { return ctl->statement(id).at("counters").at("downloads").as_object(); };
  const auto in_flight = [&] { return downloads().at("in_flight").to_number<int64_t>(); };
  // Every transfer place is held by a stalled body the service has seen: no
  // request of this result is on its way to the service now.
  const auto places = static_cast<int64_t>(std::min<uint64_t>(
      16, std::max<uint64_t>(reader::tarnwick::DownloadSettings::kMinTransfers, std::thread::hardware_concurrency())));
  ASSERT_TRUE(ctl->wait_for([&](const boost::json::object&) { return in_flight() == places; }))
      << "in flight: " << in_flight() << ", places: " << places;

  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(kernel_result_stream_close(stream), 0);
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_LT(closed - closing, std::chrono::seconds(10));  // the bodies stall for minutes
  EXPECT_TRUE(ctl->wait_for([&](const boost::json::object&) { return in_flight() == 0; }))
      << "downloads still on the wire: " << in_flight();
  EXPECT_EQ(downloads().at("failed").to_number<int64_t>(), places);
  // The exported batch outlives the stream; the handle still answers.
  EXPECT_EQ(array.length, 100);
  array.release(&array);
  type.release(&type);
  EXPECT_STREQ(kernel_executed_statement_query_id(exec), id.c_str());
  EXPECT_EQ(kernel_executed_statement_close(exec), 0);
  kernel_statement_close(stmt);
  EXPECT_TRUE(ctl->wait_for([](const boost::json::object& c) { return c.at("open_statements").as_int64() == 0; }));
  // The service stamps requests with the steady clock's own (monotonic) time.
  const double closed_at = std::chrono::duration<double>(closed.time_since_epoch()).count();
  for (const auto& request : ctl->log(0, "download", id)) {
    EXPECT_LT(request.at("t").to_number<double>(), closed_at) << "chunk " << request.at("chunk_index");
  }
}

TEST_F(ExecutedCalls, SchemaAndBatchTypeDescribeTheSameColumns) {
  KernelStatement* stmt = statement("SELECT 7 AS seven, 'x' AS ex");
  KernelExecutedStatement* exec = nullptr;
  ASSERT_EQ(kernel_statement_execute(stmt, &exec), 0);
  KernelResultStream* stream = nullptr;
  ASSERT_EQ(kernel_executed_statement_get_result_stream(exec, &stream), 0);
  EXPECT_EQ(kernel_result_stream_get_schema(stream, nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_result_stream_get_schema: out must not be null");
  ArrowArray array;
  ArrowSchema type;
  std::memset(&array, 0x5A, sizeof array);
  EXPECT_EQ(kernel_result_stream_next_batch(stream, &array, nullptr), 1);
  EXPECT_EQ(last_message(), "kernel_result_stream_next_batch: out pointers must not be null");
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&array)[0], 0x5A);  // nothing written
  ArrowSchema schema;
  ASSERT_EQ(kernel_result_stream_get_schema(stream, &schema), 0);
  ASSERT_EQ(kernel_result_stream_next_batch(stream, &array, &type), 0);
  ASSERT_NE(array.release, nullptr);
  ASSERT_EQ(schema.n_children, type.n_children);
  for (int64_t i = 0; i < schema.n_children; ++i) {
    EXPECT_STREQ(schema.children[i]->name, type.children[i]->name);
    EXPECT_STREQ(schema.children[i]->format, type.children[i]->format);
  }
  EXPECT_EQ(type.metadata, nullptr);  // no schema-level metadata on the batch
  array.release(&array);
  type.release(&type);
  schema.release(&schema);
  kernel_result_stream_close(stream);
  kernel_executed_statement_close(exec);
  kernel_statement_close(stmt);
}

}  // namespace
}  // namespace quillmarsh::testing

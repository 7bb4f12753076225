// The front-end C++ API against the local warehouse: runtimes, opening,
// statements (also interruptible), submitted and attached statements,
// cancellers, errors.
#include <gtest/gtest.h>

#include <arrow/record_batch.h>
#include <arrow/scalar.h>

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "quillmarsh_sql_kernel_api.h"
#include "support/session/session_fixture.h"
#include "support/warehouse_control.h"

namespace quillmarsh::testing {
namespace {

// Counts this process's threads by reading each task's comm file, so it works on Linux only. The
// kernel keeps at most 15 characters of a thread name: a longer `name` would never match, while
// "qmk-api-test" and "qmk-api-hook", at 12, fit whole.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    // The kernel ends comm with a newline, so the comparison covers the whole name and a mere
    // prefix does not count.
    if (comm == name + "\n") ++n;
  }
  closedir(dir);
  return n;
}

// What the process's log hook does on a worker of the runtime named
// kHookRuntime, once armed: the blocking calls of the API, on the objects
// set here, each outcome recorded.
constexpr const char* kHookRuntime = "qmk-api-hook";

// Handed between the test thread and one worker without a mutex; the two atomics order the access.
// The test fills runtime, session and options before it stores `armed`, and the worker writes
// `outcomes` before it stores `done`, so the test may read them once it has seen `done`.
struct HookCalls {
  std::atomic<bool> armed{false};
  std::atomic<bool> done{false};
  std::optional<api::Runtime> runtime;
  std::optional<api::Session> session;
  api::SessionOptions options;
  struct Outcome {
    std::string call;
    bool ok;
    api::Error error;
  };
  std::vector<Outcome> outcomes;

  // Keeps the outcome and drops the value, so a session or result that did come back is released
  // here. error() is asked for only on a failed result; a successful one is recorded with an empty
  // Error.
  template <typename T>
  void record(std::string call, const api::Result<T>& r) {
    outcomes.push_back({std::move(call), r.ok(), r.ok() ? api::Error{} : r.error()});
  }
};

// Never destroyed: a worker may still log while the process exits.
HookCalls& hook_calls() {
  static auto* calls = new HookCalls();
  return *calls;
}

// Linux needs room for 16 bytes, the terminating NUL included, and fails with ERANGE on less. The
// buffer starts zeroed, so a failed call reads as an empty name, which equals no runtime's.
std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// The hook stays installed for the rest of the process, so it answers no whenever the test that
// uses it has not armed it.
bool hook_enabled(void*, api::LogLevel, const char*, size_t) { return hook_calls().armed.load(); }

void hook_log(void*, api::LogLevel, const char*, size_t, const char*, size_t, const char*, size_t, uint32_t) {
  HookCalls& h = hook_calls();
  // The exchange has to come last: a line logged by another thread or another runtime's worker
  // leaves through the earlier conditions and `armed` stays set. It lets a single worker through,
  // and lines logged by the calls below find the flag already cleared, so the hook does not enter
  // itself again.
  if (!api::on_library_thread() || current_thread_name() != kHookRuntime || !h.armed.exchange(false)) return;
  h.record("open_session", api::open_session(*h.runtime, h.options));
  api::Statement st = h.session->statement();
  st.set_sql("SELECT 1 AS one");
  h.record("execute", st.execute());
  api::PendingExecute pending = st.start_execute();
  // A zero wait just polls. A refused start has already ended, so its error can be taken at once.
  // If the execution is still running it was not refused, and the branch below records it as a
  // success, which the test then reports as a failure.
  if (pending.wait_for(std::chrono::nanoseconds(0))) {
    h.record("start_execute", pending.take());
  } else {
    // Dropped: abandoned without a wait, which here would hold up the loop
    // the execution runs on.
    h.outcomes.push_back({"start_execute", true, api::Error{}});
  }
  h.record("test_connection", h.session->test_connection());
  // Stored after the last outcome: the test reads the list without a lock as soon as it sees this
  // flag.
  h.done.store(true);
}

// Gives each test a fresh two-worker runtime on the shared warehouse. Sessions are locals of the
// test bodies and go before the fixture does; `runtime` is declared after `ctl` and is therefore
// destroyed before it.
class FrontEndApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl = std::make_unique<WarehouseControl>(shared_warehouse());
    // The warehouse outlives a single test, while several tests expect exact counts, such as no
    // open sessions or one deleted session, so every test starts from a reset.
    ctl->reset();
    auto rt = api::Runtime::create("qmk-api-test", 2);
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies may dereference
    // `runtime` without checking it.
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    runtime.emplace(std::move(rt).value());
  }

  // The short waits and two retries keep a failing request from slowing the tests down. `http` is
  // set here, so a test may change one of its fields through o.http-> without creating it first.
  api::SessionOptions options() const {
    api::SessionOptions o;
    o.host = ctl->host();
    o.http_path = "/sql/1.0/warehouses/api";
    o.auth = api::AuthPat{"api-token", std::nullopt};
    api::HttpOptions http;
    http.retry_min_wait = std::chrono::milliseconds(10);
    http.retry_max_wait = std::chrono::milliseconds(20);
    http.max_retries = 2;
    o.http = http;
    return o;
  }

  api::Session open() {
    auto s = api::open_session(*runtime, options());
    // ASSERT macros need a function returning void, so a refused session is thrown instead; gtest
    // reports the exception as a failure of the running test.
    if (!s.ok()) throw std::runtime_error(s.error().message);
    return std::move(s).value();
  }

  int64_t rows(const std::vector<api::BatchPtr>& batches) {
    int64_t n = 0;
    for (const auto& b : batches) n += b->num_rows();
    return n;
  }

  std::unique_ptr<WarehouseControl> ctl;
  std::optional<api::Runtime> runtime;
};

TEST_F(FrontEndApi, OpenExecuteReadClose) {
  api::Session session = open();
  EXPECT_FALSE(session.session_id().empty());
  EXPECT_TRUE(session.is_open());
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT i FROM range(0, 10) t(i) WHERE i >= 4");
  auto executed = stmt.execute();
  ASSERT_TRUE(executed.ok()) << executed.error().message;
  EXPECT_FALSE(executed.value().statement_id().empty());
  EXPECT_EQ(executed.value().schema()->num_fields(), 1);
  auto first = executed.value().next_batch();
  ASSERT_TRUE(first.ok());
  ASSERT_NE(first.value(), nullptr);
  auto rest = executed.value().drain();
  ASSERT_TRUE(rest.ok());
  // The rows are 4 to 9, six in all. Adding the first batch to the rest makes the check
  // independent of how the result is cut into batches.
  EXPECT_EQ(first.value()->num_rows() + rows(rest.value()), 6);
  auto end = executed.value().next_batch();
  // The end of a result is a success holding a null batch, not an error, and it can still be asked
  // for after drain() has read everything.
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.value(), nullptr);
  EXPECT_TRUE(executed.value().close().ok());
  EXPECT_TRUE(stmt.close().ok());
  EXPECT_TRUE(session.close().ok());
  EXPECT_FALSE(session.is_open());
  // Checked without polling: the service must have dropped the session by the time close()
  // returns.
  EXPECT_EQ(ctl->counter("open_sessions"), 0);
}

TEST_F(FrontEndApi, ErrorsComeBackAsValuesWithEveryField) {
  api::SessionOptions bad = options();
  bad.http_path = "/nope";
  auto refused = api::open_session(*runtime, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, api::ErrorCode::InvalidArgument);
  EXPECT_EQ(refused.error().message,
            "http_path '/nope' does not match /sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}");
  EXPECT_STREQ(api::error_code_name(refused.error().code), "InvalidArgument");

  auto azure = api::check_auth(api::AuthAzureSp{});
  // check_auth gives back an error when it finds one and nothing when the credentials pass, so a
  // true value here means refused. error_text puts the code's name and ": " before the message.
  ASSERT_TRUE(azure);
  EXPECT_EQ(api::error_text(*azure), "InvalidArgument: Azure SP auth requires a non-empty azure_client_id");
  EXPECT_FALSE(api::check_auth(api::AuthPat{"t", std::nullopt}));

  // The script is tied to the statement by the SQL comment at the end of its text, a marker the
  // tests use throughout to pick out their own statements.
  ctl->add_script(
      {{"match", "-- fails"},
       {"final_state", "FAILED"},
       {"error", {{"error_code", "DIVIDE_BY_ZERO"}, {"message", "division by zero"}, {"sql_state", "22012"}}}});
  api::Session session = open();
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT 1 -- fails");
  auto failed = stmt.execute();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, api::ErrorCode::SqlError);
  EXPECT_EQ(failed.error().sql_state, "22012");
  EXPECT_EQ(failed.error().error_code, "DIVIDE_BY_ZERO");
  // The id is chosen by the service, so its presence is checked and not its value.
  EXPECT_TRUE(failed.error().query_id);
  EXPECT_TRUE(session.close().ok());
}

TEST_F(FrontEndApi, AnAbandonedExecutionCancelsItsStatementAndTheStatementRunsAgain) {
  // Limited to one use: the first run is held for a minute, and the second run of the same SQL on
  // the same statement goes through normally.
  ctl->add_script({{"match", "-- slow"}, {"running_ms", 60000}, {"times", 1}});
  api::Session session = open();
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT 1 AS one -- slow");
  api::StatementCanceller canceller = stmt.canceller();
  api::PendingExecute pending = stmt.start_execute();
  // Slices, as a binding waits between signal checks; the id is published
  // once the service answered the submission.
  while (!canceller.statement_id()) EXPECT_FALSE(pending.wait_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(pending.wait_for(std::chrono::milliseconds(50)));
  pending.abandon();
  EXPECT_FALSE(pending.take().ok());
  // Polled because abandon() does not wait for the cancel to reach the service.
  EXPECT_TRUE(ctl->wait_for([&](const boost::json::object&) {
    auto s = ctl->statement(*canceller.statement_id());
    return s.at("cancels").as_int64() == 1;
  }));
  // Not interrupted this time.
  api::PendingExecute again = stmt.start_execute();
  while (!again.wait_for(std::chrono::milliseconds(100))) {
  }
  auto executed = again.take();
  ASSERT_TRUE(executed.ok()) << executed.error().message;
  EXPECT_FALSE(again.take().ok());  // once
  auto batches = executed.value().drain();
  ASSERT_TRUE(batches.ok());
  EXPECT_EQ(rows(batches.value()), 1);
  EXPECT_TRUE(session.close().ok());
}

TEST_F(FrontEndApi, CancellerFromAnotherThreadWhileExecuteBlocks) {
  ctl->add_script({{"match", "-- cancel me"}, {"running_ms", 60000}});
  api::Session session = open();
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT 1 -- cancel me");
  api::StatementCanceller canceller = stmt.canceller();
  // execute() below blocks the test thread, so the cancel has to come from here. Until there is a
  // statement to cancel, cancel() succeeds with false; the loop repeats every 5 ms until it
  // answers true.
  std::thread other([&] {
    for (;;) {
      auto sent = canceller.cancel();
      ASSERT_TRUE(sent.ok());
      if (sent.value()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto executed = stmt.execute();
  // The join comes before the ASSERT: a fatal failure returns from the function, and destroying a
  // std::thread that is still joinable terminates the process.
  other.join();
  ASSERT_FALSE(executed.ok());
  EXPECT_EQ(executed.error().code, api::ErrorCode::Cancelled);
  EXPECT_TRUE(session.close().ok());
}

TEST_F(FrontEndApi, SubmitAttachFromAnotherSessionAwaitAndFetch) {
  ctl->add_script({{"match", "-- submitted"}, {"running_polls", 2}});
  api::Session owner = open();
  api::Statement stmt = owner.statement();
  stmt.set_sql("SELECT 42 AS answer -- submitted");
  auto submitted = stmt.submit();
  ASSERT_TRUE(submitted.ok()) << submitted.error().message;
  EXPECT_TRUE(submitted.value().is_owned());

  api::Session reader = open();
  auto attached = reader.attach_async_statement(submitted.value().statement_id());
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  EXPECT_FALSE(attached.value().is_owned());
  // A handle got by attaching may read the result but not cancel the statement, which stays with
  // the session that submitted it.
  EXPECT_EQ(attached.value().cancel().error().code, api::ErrorCode::InvalidArgument);
  auto stream = attached.value().await_result();
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  auto batches = stream.value().drain();
  ASSERT_TRUE(batches.ok());
  ASSERT_EQ(rows(batches.value()), 1);
  auto status = submitted.value().status();
  ASSERT_TRUE(status.ok());
  EXPECT_STREQ(api::statement_state_name(status.value().state), "Succeeded");
  EXPECT_TRUE(submitted.value().close().ok());

  // An unknown id is reported by the attach itself, not first when the result is awaited.
  auto unknown = reader.attach_async_statement("no-such-statement");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, api::ErrorCode::NotFound);
  EXPECT_TRUE(owner.close().ok());
  EXPECT_TRUE(reader.close().ok());
}

TEST_F(FrontEndApi, ParametersFromTypeNamesAndTexts) {
  api::Session session = open();
  api::Statement stmt = session.statement();
  // Ordinals run from 1 to 65536; 0 and 65537 are the nearest values outside either end.
  EXPECT_EQ(stmt.bind_param(0, "1", "INT").error().message, "positional parameter ordinal must be >= 1 (1-based)");
  EXPECT_EQ(stmt.bind_param(65537, "1", "INT").error().message,
            "positional parameter ordinal 65537 exceeds the maximum of 65536");
  auto bad = stmt.bind_param(1, "abc", "int");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, api::ErrorCode::InvalidArgument);
  // The literal is parsed before the empty name is looked at.
  EXPECT_EQ(stmt.bind_named_param("", "abc", "INT").error().message, bad.error().message);
  // With "5" the literal parses, so the check of the name is reached and its own message appears.
  EXPECT_EQ(stmt.bind_named_param("", "5", "INT").error().message, "named parameter name must not be empty");

  // The three markers take ordinals 1 to 3 in the order written. The refused binds above do not
  // stand in the way: ordinal 1 is bound anew, and the text "41" read as a bigint gives 41 + 1 =
  // 42.
  stmt.set_sql("SELECT ? + 1 AS n, ? AS s, ? AS d -- typed texts");
  ASSERT_TRUE(stmt.bind_param(1, "41", "bigint").ok());
  ASSERT_TRUE(stmt.bind_param(2, std::nullopt, "NO SUCH TYPE").ok());  // NULL whatever the type
  ASSERT_TRUE(stmt.bind_param(3, "12.50", "DECIMAL(10,2)").ok());
  auto executed = stmt.execute();
  ASSERT_TRUE(executed.ok()) << executed.error().message;
  auto batches = executed.value().drain();
  ASSERT_TRUE(batches.ok());
  ASSERT_EQ(rows(batches.value()), 1);
  auto n = batches.value()[0]->column(0)->GetScalar(0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ((*n)->ToString(), "42");
  EXPECT_TRUE(session.close().ok());
}

TEST_F(FrontEndApi, MetadataCallsCheckNamesTheWayPythonCallersPassThem) {
  ctl->load_sample_data();
  api::Session session = open();
  api::Metadata md = session.metadata();
  // Returns -1 on failure, a count no expectation accepts, so one failed call is reported and the
  // remaining calls still run.
  auto drained = [&](api::Result<api::ResultStream> r) -> int64_t {
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message;
      return -1;
    }
    auto batches = r.value().drain();
    return batches.ok() ? rows(batches.value()) : -1;
  };
  EXPECT_GE(drained(md.list_catalogs()), 1);
  EXPECT_EQ(drained(md.list_tables("sample", "shop", std::nullopt, std::nullopt)), 4);
  // A missing list of table types means no filter and gives all 4 tables, whereas an empty list
  // matches no type and gives 0 rows.
  EXPECT_EQ(drained(md.list_tables("sample", "shop", std::nullopt, std::vector<std::string>{})), 0);
  EXPECT_EQ(drained(md.list_tables("sample", "shop", std::nullopt, std::vector<std::string>{"view"})), 1);
  EXPECT_EQ(drained(md.list_schemas("", "shop")), 0);  // "" catalog: empty, no query
  EXPECT_EQ(drained(md.list_columns("sample", "shop", "orders", std::nullopt)), 5);
  EXPECT_EQ(drained(md.primary_keys("sample", "shop", "orders")), 1);
  EXPECT_EQ(drained(md.foreign_keys(std::nullopt, std::nullopt, std::nullopt, "sample", "shop", "orders")), 2);
  EXPECT_GT(drained(md.type_info()), 0);
  EXPECT_EQ(drained(md.table_types()), 4);
  EXPECT_EQ(drained(md.functions(std::nullopt, std::nullopt, "price%")), 1);
  EXPECT_EQ(drained(md.procedures("sample", "shop", std::nullopt)), 1);
  // Identifiers and patterns are checked apart, with messages of their own: an empty or blank
  // identifier is an error, and so is a blank pattern.
  EXPECT_EQ(md.primary_keys("", "shop", "orders").error().message, "identifier must not be empty");
  EXPECT_EQ(md.functions("  ", std::nullopt, std::nullopt).error().message, "identifier must not be all whitespace");
  EXPECT_EQ(md.list_tables(" ", std::nullopt, std::nullopt, std::nullopt).error().message,
            "LIKE pattern must not be all whitespace (pass None for \"match all\")");
  EXPECT_TRUE(session.close().ok());
}

// The options' settings reach the session: here the ceiling of an answer's
// body, met by an inline result (presigned downloads have their own).
TEST_F(FrontEndApi, TheAnswerCeilingReachesTheSession) {
  api::SessionOptions o = options();
  o.http->max_response_bytes = 4096;
  o.result.emplace().tarnwick_enabled = false;
  auto opened = api::open_session(*runtime, o);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  api::Statement stmt = opened.value().statement();
  // 5000 hashes of 32 hex digits make 160,000 characters, far beyond the 4096 bytes allowed.
  stmt.set_sql("SELECT md5(CAST(i AS VARCHAR)) AS v FROM range(5000) t(i)");
  // The limit may be met while executing or while reading the result; either place is accepted,
  // provided an error arrives.
  std::optional<api::Error> failure;
  auto executed = stmt.execute();
  if (!executed) {
    failure = executed.error();
  } else if (auto batches = executed.value().drain(); !batches) {
    failure = batches.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, api::ErrorCode::NetworkError);
  EXPECT_NE(failure->message.find("response body exceeds the limit of 4096 bytes"), std::string::npos)
      << failure->message;
}

TEST_F(FrontEndApi, QueryTagsAndRowLimitReachTheService) {
  api::Session session = open();
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT i FROM range(0, 100) t(i) -- tagged");
  stmt.set_row_limit(5);
  ASSERT_TRUE(stmt.set_query_tags({{"team", "core"}, {"bare", std::nullopt}}).ok());
  // A second call is refused instead of replacing or merging the tags; the first set still goes
  // out with the statement, as checked below.
  EXPECT_EQ(stmt.set_query_tags({{"again", "x"}}).error().code, api::ErrorCode::InvalidArgument);
  auto executed = stmt.execute();
  ASSERT_TRUE(executed.ok());
  auto batches = executed.value().drain();
  ASSERT_TRUE(batches.ok());
  EXPECT_EQ(rows(batches.value()), 5);
  bool found = false;
  for (const auto& s : ctl->statements()) {
    if (s.as_object().at("sql").as_string().ends_with("-- tagged")) found = !s.as_object().at("query_tags").is_null();
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(session.close().ok());
}

TEST_F(FrontEndApi, TheLastShareOfARuntimeStopsItOffTheReleasingThread) {
  {
    api::Session session = open();
    EXPECT_EQ(threads_named("qmk-api-test"), 2);
    // Drops the fixture's share early. The close() below still needs the workers, which shows that
    // the session's share alone keeps them running.
    runtime.reset();  // the session still holds a share
    EXPECT_EQ(threads_named("qmk-api-test"), 2);
    EXPECT_TRUE(session.close().ok());
  }
  // The last share went with the session: the workers stop soon after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The workers end on their own time, not before the session's destructor returns, so the count
  // is polled. On a timeout the loop just ends and the check after it reports the failure.
  while (threads_named("qmk-api-test") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(threads_named("qmk-api-test"), 0);
}

// A forked child has none of the threads an execution started before the
// fork runs on: a wait there ends at once with the fork error, and the child
// cancels nothing; the execution stays the parent's to end.
TEST_F(FrontEndApi, AnExecutionStartedBeforeAForkIsNotWaitedForInTheChild) {
  ctl->add_script({{"match", "-- slow"}, {"running_ms", 60000}});
  api::Session session = open();
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT 1 AS one -- slow");
  api::StatementCanceller canceller = stmt.canceller();
  api::PendingExecute pending = stmt.start_execute();
  while (!canceller.statement_id()) ASSERT_FALSE(pending.wait_for(std::chrono::milliseconds(20)));
  const std::string id = *canceller.statement_id();

  // The child's time limit ends a wait that hangs, long before the hour.
  const int status = run_forked(
      [&] {
        if (!pending.wait_for(std::chrono::hours(1))) return false;
        api::Result<api::ExecutedStatement> taken = pending.take();
        pending.abandon();
        api::Result<api::ExecutedStatement> again = pending.take();
        // The child answers with a bool: a failure noted by a gtest macro would stay in the
        // child's copy of the memory and never reach the parent.
        for (const auto* r : {&taken, &again}) {
          if (r->ok() || r->error().code != api::ErrorCode::InvalidStatementHandle ||
              !r->error().message.starts_with("execution waited for in a process forked after it was started: ")) {
            return false;
          }
        }
        return true;
      },
      60);
  EXPECT_TRUE(exited_cleanly(status)) << status;

  // The child has exited by now, so its abandon() would show here had it sent a cancel. The
  // parent's execution is still running and is cancelled once, by the parent's own call.
  EXPECT_EQ(ctl->statement(id).at("cancels").as_int64(), 0);
  EXPECT_FALSE(pending.wait_for(std::chrono::milliseconds(1)));
  pending.abandon();
  EXPECT_TRUE(
      ctl->wait_for([&](const boost::json::object&) { return ctl->statement(id).at("cancels").as_int64() == 1; }));
  EXPECT_TRUE(session.close().ok());
}

// Closing what a child inherited frees it there and sends nothing: the
// parent reads on, and the service sees each close and the delete once, from
// the parent.
TEST_F(FrontEndApi, AChildClosesWhatItInheritedWithoutARequest) {
  // One row a chunk, each chunk after the first asked of the service.
  ctl->add_script({{"match", "-- chunked"}, {"disposition", "inline_chunks"}, {"inline_chunk_rows", 1}});
  api::Session session = open();
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT i FROM range(0, 4) t(i) -- chunked");
  auto executed = stmt.execute();
  ASSERT_TRUE(executed.ok()) << executed.error().message;
  auto first = executed.value().next_batch();
  ASSERT_TRUE(first.ok() && first.value()) << (first.ok() ? "end" : first.error().message);
  api::Statement other = session.statement();
  other.set_sql("SELECT 7 AS seven");
  auto submitted = other.submit();
  ASSERT_TRUE(submitted.ok()) << submitted.error().message;
  const std::string read_id = executed.value().statement_id();
  const std::string submitted_id = submitted.value().statement_id();

  const int status = run_forked(
      [&] {
        // Closed from the inside out, results before statements before the session. The chain
        // stops at the first close that fails, which makes the child's answer false.
        const bool closed = executed.value().close().ok() && submitted.value().close().ok() && stmt.close().ok() &&
                            other.close().ok() && session.close().ok();
        return closed && !session.is_open() && !executed.value().next_batch().ok();
      },
      60);
  EXPECT_TRUE(exited_cleanly(status)) << status;

  EXPECT_EQ(ctl->counter("sessions_deleted"), 0);
  EXPECT_EQ(ctl->statement(read_id).at("closes").as_int64(), 0);
  EXPECT_EQ(ctl->statement(submitted_id).at("closes").as_int64(), 0);
  EXPECT_TRUE(session.is_open());
  auto rest = executed.value().drain();
  ASSERT_TRUE(rest.ok()) << rest.error().message;
  // One row came before the fork and three after it, so the child's closing took nothing from the
  // parent's stream.
  EXPECT_EQ(first.value()->num_rows() + rows(rest.value()), 4);
  // Read to its end, the result closes its statement in the background.
  EXPECT_TRUE(
      ctl->wait_for([&](const boost::json::object&) { return ctl->statement(read_id).at("closes").as_int64() == 1; }));
  EXPECT_TRUE(executed.value().close().ok());
  EXPECT_TRUE(submitted.value().close().ok());
  EXPECT_TRUE(session.close().ok());
  // Still one: the explicit close() found the statement already closed by reading to the end and
  // sent no second request.
  EXPECT_EQ(ctl->statement(read_id).at("closes").as_int64(), 1);
  EXPECT_EQ(ctl->statement(submitted_id).at("closes").as_int64(), 1);
  EXPECT_EQ(ctl->counter("sessions_deleted"), 1);
}

// A blocking call made on a thread of the runtime it would wait on (from
// a log hook running on a worker) fails at once with Internal, saying why;
// a started execution has ended with that error. The same calls work from
// an ordinary thread afterwards.
TEST_F(FrontEndApi, BlockingCallsOnTheirRuntimesOwnThreadsAreRefused) {
  // A function-local static, so repeating the test in one process reuses the first answer instead
  // of installing the hook again.
  static const bool installed = api::install_log_hook(api::LogHook{hook_enabled, hook_log, nullptr});
  ASSERT_TRUE(installed);
  auto rt = api::Runtime::create(kHookRuntime, 2);
  ASSERT_TRUE(rt.ok()) << rt.error().message;
  auto session = api::open_session(rt.value(), options());
  ASSERT_TRUE(session.ok()) << session.error().message;
  HookCalls& h = hook_calls();
  // These are copies, leaving the test its own runtime and session. They must all be in place
  // before `armed` is set, since a worker may log and use them right away.
  h.runtime = rt.value();
  h.session = session.value();
  h.options = options();
  h.armed.store(true);
  // Its requests log on a worker, where the hook makes its calls.
  api::Statement st = session.value().statement();
  st.set_sql("SELECT 2 AS two");
  auto executed = st.execute();
  ASSERT_TRUE(executed.ok()) << executed.error().message;
  // execute() can return while a worker is still inside the hook, so its end is awaited
  // separately.
  ASSERT_TRUE(wait_until([&] { return h.done.load(); }));

  ASSERT_EQ(h.outcomes.size(), 4u);
  for (const auto& o : h.outcomes) {
    EXPECT_FALSE(o.ok) << o.call << " succeeded on a worker";
    if (o.ok) continue;
    EXPECT_EQ(o.error.code, api::ErrorCode::Internal) << o.call;
    EXPECT_TRUE(
        o.error.message.starts_with("blocking call of the kernel front-end API made on a thread of its own runtime"))
        << o.call << ": " << o.error.message;
  }
  // The HookCalls object is never destroyed; shares left in it would keep this runtime's workers
  // alive until the process exits.
  h.session.reset();
  h.runtime.reset();

  auto batches = executed.value().drain();
  ASSERT_TRUE(batches.ok()) << batches.error().message;
  EXPECT_EQ(rows(batches.value()), 1);
  EXPECT_TRUE(session.value().test_connection().ok());
  auto again = st.execute();
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(again.value().close().ok());
  EXPECT_TRUE(session.value().close().ok());
}

TEST_F(FrontEndApi, LibraryThreadsAreKnown) {
  EXPECT_FALSE(api::on_library_thread());
  EXPECT_EQ(runtime->worker_count(), 2u);
  runtime->shutdown(std::chrono::milliseconds(0));
  EXPECT_TRUE(runtime->is_shut_down());
  // Opening a session on a stopped runtime comes back as an error value; it neither throws nor
  // waits for workers that are gone.
  auto refused = api::open_session(*runtime, options());
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace quillmarsh::testing

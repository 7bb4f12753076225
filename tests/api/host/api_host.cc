// A host of the C++ front-end API, as a language binding in another shared
// object uses it (the API header and Arrow only), leaving while the library
// may still be at work, or shutting its runtime down while its threads wait
// in calls. The harness (test_api_host.py) runs it many times.
//
//   api_host SCENARIO     with QMK_HOST=http://127.0.0.1:PORT, QMK_SQL (a
//                         result behind presigned links, in several chunks),
//                         QMK_SLOW_SQL (a statement the service keeps running)
//
// Each scenario returns from main with status 7 when every check held.
// Two read the first batch of one result and start a second one:
//   leak     the runtime and every object are never destroyed (kept
//            reachable), the results unread;
//   destroy  every object is destroyed before main returns, the runtime's
//            last share among them, without shutdown().
// The others shut the runtime down with shutdown(0) around a call on
// QMK_SLOW_SQL; where a call must be under way first, the host reads a line
// from stdin before shutting down (the harness writes it once the service
// has the statement). Every call must return:
//   shutdown_while_executing   a thread is in execute(): it returns the
//                              stopped error;
//   start_after_shutdown       start_execute() after shutdown(): wait_for
//                              returns true, take() gives the shut-down
//                              error; abandon() of another returns;
//   shutdown_while_waiting     the main thread is in wait_for(an hour) of a
//                              start_execute(): it returns true, take()
//                              gives the stopped error;
//   abandon_after_shutdown     the main thread abandons a start_execute()
//                              that was under way when another thread shut
//                              the runtime down.
// QMK_EXIT_LINGER_MS: the host's own exit handler, registered before its first
// call into the library (so it runs after the library's and Arrow's), takes
// that long.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <arrow/record_batch.h>

#include "quillmarsh_sql_kernel_api.h"

namespace api = quillmarsh::api;

namespace {

constexpr int kExitStatus = 7;
int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

template <typename T>
std::optional<T> take(api::Result<T> r, const char* what) {
  if (r.ok()) return std::move(r).value();
  std::fprintf(stderr, "FAIL: %s: %s\n", what, api::error_text(r.error()).c_str());
  ++failures;
  return std::nullopt;
}

// An error result whose message holds `text`.
template <typename T>
void check_error(const api::Result<T>& r, const char* text, const char* what) {
  if (r.ok()) {
    std::fprintf(stderr, "FAIL: %s: succeeded, expected \"%s\"\n", what, text);
    ++failures;
  } else if (r.error().message.find(text) == std::string::npos) {
    std::fprintf(stderr, "FAIL: %s: %s, expected \"%s\"\n", what, api::error_text(r.error()).c_str(), text);
    ++failures;
  }
}

void say(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

constexpr const char* kStopped = "the async runtime stopped before the operation ended";
constexpr const char* kShutDown = "the async runtime has been shut down";

long linger_ms = 0;

void linger_at_exit() {
  timespec ts{linger_ms / 1000, (linger_ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

struct Objects {
  std::optional<api::Runtime> runtime;
  std::optional<api::Session> session;
  std::optional<api::Statement> partly_read_statement;
  std::optional<api::ExecutedStatement> partly_read;
  std::optional<api::Statement> unread_statement;
  std::optional<api::ExecutedStatement> unread;
  api::BatchPtr first_batch;
};

const char* env_or_exit(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    std::fprintf(stderr, "%s must be set\n", name);
    std::exit(2);
  }
  return v;
}

// A runtime and a session on it; false (the failure reported) when either
// could not be had.
bool open(Objects& o) {
  o.runtime = take(api::Runtime::create("qmk-api-host"), "Runtime::create");
  if (!o.runtime) return false;
  api::SessionOptions options;
  options.host = env_or_exit("QMK_HOST");
  options.http_path = "/sql/1.0/warehouses/api-host";
  options.auth = api::AuthPat{"api-host-token", std::nullopt};
  o.session = take(api::open_session(*o.runtime, options), "open_session");
  return o.session.has_value();
}

// Opens a session, reads the first batch of QMK_SQL and starts it a second
// time without reading.
void run(Objects& o) {
  const char* sql = env_or_exit("QMK_SQL");
  if (!open(o)) return;
  o.partly_read_statement = o.session->statement();
  o.partly_read_statement->set_sql(sql);
  o.partly_read = take(o.partly_read_statement->execute(), "execute");
  if (o.partly_read) {
    std::optional<api::BatchPtr> batch = take(o.partly_read->next_batch(), "next_batch");
    check(batch && *batch && (*batch)->num_rows() > 0, "a first batch with rows");
    if (batch) o.first_batch = *batch;
  }
  o.unread_statement = o.session->statement();
  o.unread_statement->set_sql(sql);
  o.unread = take(o.unread_statement->execute(), "execute");
}

api::Statement slow_statement(const Objects& o) {
  api::Statement st = o.session->statement();
  st.set_sql(env_or_exit("QMK_SLOW_SQL"));
  return st;
}

// Until the harness's line: the run's slow statement reached the service.
void wait_for_harness() {
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) check(false, "a line on stdin");
}

void shutdown_while_executing(Objects& o) {
  if (!open(o)) return;
  api::Statement st = slow_statement(o);
  std::optional<api::Result<api::ExecutedStatement>> executed;
  std::thread caller([&] { executed.emplace(st.execute()); });
  wait_for_harness();
  say("execute() under way: shutting down");
  o.runtime->shutdown(std::chrono::milliseconds(0));
  say("shut down: waiting for execute() to return");
  caller.join();
  check_error(*executed, kStopped, "execute() while the runtime was shut down");
}

void start_after_shutdown(Objects& o) {
  if (!open(o)) return;
  api::Statement st = slow_statement(o);
  o.runtime->shutdown(std::chrono::milliseconds(0));
  check_error(st.execute(), kShutDown, "execute() after shutdown()");
  say("shut down: waiting in wait_for");
  api::PendingExecute pending = st.start_execute();
  check(pending.wait_for(std::chrono::hours(1)), "wait_for() after shutdown() says the execution ended");
  check_error(pending.take(), kShutDown, "take() after shutdown()");
  say("abandoning");
  st.start_execute().abandon();
}

void shutdown_while_waiting(Objects& o) {
  if (!open(o)) return;
  api::Statement st = slow_statement(o);
  api::PendingExecute pending = st.start_execute();
  std::thread stopper([&] {
    wait_for_harness();
    say("execution under way: shutting down");
    o.runtime->shutdown(std::chrono::milliseconds(0));
  });
  check(pending.wait_for(std::chrono::hours(1)), "wait_for() says the execution ended");
  say("wait_for returned: waiting for shutdown() to return");
  stopper.join();
  check_error(pending.take(), kStopped, "take() of an execution the shutdown stopped");
}

void abandon_after_shutdown(Objects& o) {
  if (!open(o)) return;
  api::Statement st = slow_statement(o);
  api::PendingExecute pending = st.start_execute();
  wait_for_harness();
  std::thread stopper([&] { o.runtime->shutdown(std::chrono::milliseconds(0)); });
  stopper.join();
  say("shut down by another thread: abandoning");
  pending.abandon();
}

int leave(const char* name) {
  const int status = failures == 0 ? kExitStatus : 1;
  std::printf("%s: leaving with status %d by returning from main\n", name, status);
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: api_host leak|destroy|shutdown_while_executing|start_after_shutdown|shutdown_while_waiting|"
                 "abandon_after_shutdown\n");
    return 2;
  }
  if (const char* v = std::getenv("QMK_EXIT_LINGER_MS")) linger_ms = std::strtol(v, nullptr, 10);
  if (linger_ms > 0) std::atexit(linger_at_exit);
  const std::string scenario = argv[1];
  if (scenario == "leak") {
    // Never destroyed, and reachable to the end (so leak checkers see no loss).
    static Objects* kept = new Objects;
    run(*kept);
    return leave("leak");
  }
  if (scenario == "destroy") {
    {
      Objects objects;
      run(objects);
    }
    return leave("destroy");
  }
  static constexpr struct {
    const char* name;
    void (*run)(Objects&);
  } kShutdowns[] = {
      {"shutdown_while_executing", shutdown_while_executing},
      {"start_after_shutdown", start_after_shutdown},
      {"shutdown_while_waiting", shutdown_while_waiting},
      {"abandon_after_shutdown", abandon_after_shutdown},
  };
  for (const auto& s : kShutdowns) {
    if (scenario != s.name) continue;
    {
      Objects objects;
      s.run(objects);
    }
    return leave(s.name);
  }
  std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
  return 2;
}

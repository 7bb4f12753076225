// A host of the C++ front-end API, as a language binding in another shared
// object uses it (the API header and Arrow only), leaving while the library
// may still be at work. The harness (test_api_host.py) runs it many times.
//
//   api_host SCENARIO     with QMK_HOST=http://127.0.0.1:PORT, QMK_SQL (a
//                         result behind presigned links, in several chunks)
//
// Both scenarios read the first batch of one result, start a second one and
// return from main with status 7 when every check held:
//   leak     the runtime and every object are never destroyed (kept
//            reachable), the results unread;
//   destroy  every object is destroyed before main returns, the runtime's
//            last share among them, without shutdown().
// QMK_EXIT_LINGER_MS: the host's own exit handler, registered before its first
// call into the library (so it runs after the library's and Arrow's), takes
// that long.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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

// Opens a session, reads the first batch of QMK_SQL and starts it a second
// time without reading.
void run(Objects& o) {
  const char* host = std::getenv("QMK_HOST");
  const char* sql = std::getenv("QMK_SQL");
  if (host == nullptr || sql == nullptr) {
    std::fprintf(stderr, "QMK_HOST and QMK_SQL must be set\n");
    std::exit(2);
  }
  o.runtime = take(api::Runtime::create("qmk-api-host"), "Runtime::create");
  if (!o.runtime) return;
  api::SessionOptions options;
  options.host = host;
  options.http_path = "/sql/1.0/warehouses/api-host";
  options.auth = api::AuthPat{"api-host-token", std::nullopt};
  o.session = take(api::open_session(*o.runtime, options), "open_session");
  if (!o.session) return;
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

int leave(const char* name) {
  const int status = failures == 0 ? kExitStatus : 1;
  std::printf("%s: leaving with status %d by returning from main\n", name, status);
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: api_host leak|destroy\n");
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
  std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
  return 2;
}

// Client-side cost of a tiny statement ("SELECT 1") end to end against the
// local warehouse service: the driver's own CPU time per statement (execute
// with one status poll, read the result, close) next to a plain libcurl loop
// sending the same requests (POST, GET, DELETE) with hand-built JSON, in the
// same run. The service runs in its own process, so this process's CPU time
// is the client's alone.
//
//   ./build/bench/statement_bench [statements [rounds [runtime-loops]]]
//
// A third line measures the same three requests sent through the session's
// HTTP client alone, which tells the statement layers' own share apart from
// the HTTP layer's.
//
//   ./build/bench/statement_bench callgrind [statements]
//
// counts instructions per statement instead, for the three, each under
// valgrind's callgrind in two child processes (with and without the measured
// statements after the same set-up): a figure that other load on the machine
// does not change.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <arrow/record_batch.h>
#include <boost/asio/use_future.hpp>

#include "client/http/stack_client.h"
#include "client/zub/zub_rest_transport.h"
#include "session/session.h"
#include "support/peers.h"
#include "support/warehouse_control.h"

namespace {

namespace asio = boost::asio;
using namespace quillmarsh;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "statement_bench: %s\n", what.c_str());
  std::exit(1);
}

// Context switches of every thread of this process so far.
long context_switches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// User plus system CPU time of the whole process, in microseconds.
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
}

struct Figures {
  double cpu_us_per_statement = 0;
  double wall_us_per_statement = 0;
  double switches_per_statement = 0;
};

// ---- the driver ----

asio::awaitable<Result<long>> driver_loop(session::Session s, int statements) {
  long rows = 0;
  for (int i = 0; i < statements; ++i) {
    auto stmt = s.statement();
    stmt->spec().set_sql("SELECT 1");
    KERNEL_CO_ASSIGN_OR_RETURN(std::unique_ptr<statement::ExecutedStatement> executed, co_await stmt->execute());
    for (;;) {
      KERNEL_CO_ASSIGN_OR_RETURN(reader::BatchPtr batch, co_await executed->stream().next_batch());
      if (!batch) break;
      rows += batch->num_rows();
    }
    KERNEL_CO_TRY(co_await executed->close());
  }
  co_return rows;
}

Figures run_driver(util::runtime::Runtime& rt, const session::Session& s, int statements) {
  const long cs0 = context_switches();
  const double cpu0 = cpu_us();
  const auto t0 = Clock::now();
  Result<long> rows = asio::co_spawn(rt.executor(), driver_loop(s, statements), asio::use_future).get();
  const auto t1 = Clock::now();
  const double cpu1 = cpu_us();
  if (!rows) die("driver: " + rows.error().to_string());
  if (*rows != statements) die("driver: wrong row count");
  return {(cpu1 - cpu0) / statements, std::chrono::duration<double, std::micro>(t1 - t0).count() / statements,
          double(context_switches() - cs0) / statements};
}

// ---- the same requests through the session's HTTP client alone ----

asio::awaitable<Result<long>> http_loop(std::shared_ptr<client::http::QuillmarshHttpClient> http, std::string host,
                                        std::string session_id, int statements) {
  const std::string base = host + "/api/2.0/sql/statements";
  const std::string post = R"({"warehouse_id":"wh-bench","statement":"SELECT 1","session_id":")" + session_id +
                           R"(","disposition":"INLINE_OR_EXTERNAL_LINKS","format":"ARROW_STREAM",)"
                           R"("result_compression":"LZ4_FRAME"})";
  using client::http::Method;
  using client::retry::RequestType;
  for (int i = 0; i < statements; ++i) {
    client::http::HttpRequest req{Method::Post, base, {{"Content-Type", "application/json"}}, post};
    KERNEL_CO_ASSIGN_OR_RETURN(client::http::HttpResponse posted,
                               co_await http->execute(std::move(req), RequestType::ExecuteStatement));
    const std::string key = "\"statement_id\":\"";
    const size_t at = posted.body.find(key);
    const std::string id =
        posted.body.substr(at + key.size(), posted.body.find('"', at + key.size()) - at - key.size());
    // Named requests: GCC 12 may destroy a temporary inside a co_await twice.
    client::http::HttpRequest get{Method::Get, base + "/" + id, {}, {}};
    KERNEL_CO_TRY(co_await http->execute(std::move(get), RequestType::GetStatementStatus));
    client::http::HttpRequest del{Method::Delete, base + "/" + id, {}, {}};
    KERNEL_CO_TRY(co_await http->execute(std::move(del), RequestType::CloseStatement));
  }
  co_return statements;
}

Figures run_http(util::runtime::Runtime& rt, std::shared_ptr<client::http::QuillmarshHttpClient> http,
                 const std::string& host, const std::string& session_id, int statements) {
  const long cs0 = context_switches();
  const double cpu0 = cpu_us();
  const auto t0 = Clock::now();
  Result<long> done =
      asio::co_spawn(rt.executor(), http_loop(std::move(http), host, session_id, statements), asio::use_future).get();
  const auto t1 = Clock::now();
  const double cpu1 = cpu_us();
  if (!done) die("http: " + done.error().to_string());
  return {(cpu1 - cpu0) / statements, std::chrono::duration<double, std::micro>(t1 - t0).count() / statements,
          double(context_switches() - cs0) / statements};
}

// ---- the plain libcurl loop ----

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

Figures run_plain(const std::string& host, const std::string& session_id, int statements) {
  client::http::ensure_curl_initialised();
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer test-token");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const std::string base = host + "/api/2.0/sql/statements";
  const std::string post = R"({"warehouse_id":"wh-bench","statement":"SELECT 1","session_id":")" + session_id +
                           R"(","disposition":"INLINE_OR_EXTERNAL_LINKS","format":"ARROW_STREAM",)"
                           R"("result_compression":"LZ4_FRAME"})";
  auto perform = [&](const char* method, const std::string& url, const std::string* payload) {
    body.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    if (payload != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) die(std::string("plain: ") + method + " failed");
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) die(std::string("plain: ") + method + " answered " + std::to_string(status) + ": " + body);
  };
  const long cs0 = context_switches();
  const double cpu0 = cpu_us();
  const auto t0 = Clock::now();
  for (int i = 0; i < statements; ++i) {
    perform("POST", base, &post);
    const std::string key = "\"statement_id\":\"";
    const size_t at = body.find(key);
    if (at == std::string::npos) die("plain: no statement id in " + body);
    const std::string id = body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
    perform("GET", base + "/" + id, nullptr);
    if (body.find("\"SUCCEEDED\"") == std::string::npos) die("plain: not finished: " + body);
    perform("DELETE", base + "/" + id, nullptr);
  }
  const auto t1 = Clock::now();
  const double cpu1 = cpu_us();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return {(cpu1 - cpu0) / statements, std::chrono::duration<double, std::micro>(t1 - t0).count() / statements,
          double(context_switches() - cs0) / statements};
}

// The service and a session on it, as every measurement uses them.
struct Setup {
  explicit Setup(const std::string& host, unsigned loops) : ctl(host) {
    rt = util::runtime::Runtime::create("qmk-bench", loops);
    client::transport::TransportConfig poll;
    poll.poll_interval = std::chrono::milliseconds(0);
    session::SessionBuilder b;
    b.http_path(ctl.host(), "/sql/1.0/warehouses/wh-bench")
        .auth(config::auth_config::Pat{"test-token"})
        .transport_config_for_tests(poll);
    Result<session::Session> opened =
        asio::co_spawn(rt->executor(), session::SessionBuilder::open(std::move(b)), asio::use_future).get();
    if (!opened) die("open: " + opened.error().to_string());
    s.emplace(std::move(*opened));
    http = std::static_pointer_cast<client::zub::ZubRestTransport>(s->inner()->transport())->http_client();
  }
  ~Setup() {
    Result<void> closed = asio::co_spawn(rt->executor(), s->close(), asio::use_future).get();
    if (!closed) die("close: " + closed.error().to_string());
    rt->shutdown(std::chrono::seconds(2));
  }

  testing::WarehouseControl ctl;
  std::shared_ptr<util::runtime::Runtime> rt;
  std::optional<session::Session> s;
  std::shared_ptr<client::http::QuillmarshHttpClient> http;
};

void configure_service(const testing::WarehouseControl& ctl) {
  ctl.configure({{"log_requests", false}});
  // Every "SELECT 1" answers RUNNING to its POST and SUCCEEDED to the first
  // status read: one poll per statement on both sides.
  ctl.add_script({{"match", "SELECT 1"}, {"running_polls", 1}});
}

Figures run_one(const std::string& which, Setup& setup, int statements) {
  if (which == "driver") return run_driver(*setup.rt, *setup.s, statements);
  if (which == "http") return run_http(*setup.rt, setup.http, setup.ctl.host(), setup.s->session_id(), statements);
  return run_plain(setup.ctl.host(), setup.s->session_id(), statements);
}

// ---- instructions per statement (callgrind) ----

// In the child under callgrind: set-up and warm-up, then `statements` more.
// The figure is the difference between a child that ran them and one that
// did not, divided by their number: set-up and warm-up cancel out, and
// every thread's instructions count.
int callgrind_child(const std::string& which, int statements, const std::string& host) {
  Setup setup(host, 2);
  run_one(which, setup, 20);  // warm-up: connections, first-use allocations
  if (statements > 0) run_one(which, setup, statements);
  return 0;
}

// The total of the events counted ("summary:" line of the output file).
double callgrind_total(const std::filesystem::path& out) {
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
      return std::stod(line.substr(line.find(':') + 1));
  }
  die("no totals in " + out.string());
}

double callgrind_run(const char* self, const std::string& which, int statements, const std::string& host,
                     const std::filesystem::path& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string out_arg = "--callgrind-out-file=" + out.string();
    const std::string count = std::to_string(statements);
    execlp("valgrind", "valgrind", "--tool=callgrind", out_arg.c_str(), "--quiet", self, "--callgrind-child",
           which.c_str(), count.c_str(), host.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("callgrind run of " + which + " failed");
  return callgrind_total(out);
}

int run_callgrind(const char* self, int statements) {
  testing::ScopedEnv no_proxy = testing::no_proxy_env();
  testing::WarehouseService service;
  testing::WarehouseControl ctl(service);
  configure_service(ctl);
  // QMK_BENCH_CALLGRIND_DIR keeps the profiles there: <which>.base (set-up
  // and warm-up) and <which>.run (and the statements), whose difference per
  // function shows where the instructions go.
  const char* keep = std::getenv("QMK_BENCH_CALLGRIND_DIR");
  const auto dir = keep != nullptr
                       ? std::filesystem::path(keep)
                       : std::filesystem::temp_directory_path() / ("qmk-callgrind-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf("statement_bench callgrind: %d statements, instructions per statement (all threads)\n", statements);
  std::map<std::string, double> per_statement;
  for (const std::string which : {"plain", "http", "driver"}) {
    const double base = callgrind_run(self, which, 0, ctl.host(), dir / (which + ".base"));
    const double run = callgrind_run(self, which, statements, ctl.host(), dir / (which + ".run"));
    per_statement[which] = (run - base) / statements;
    std::printf("  %-8s %12.0f\n", which.c_str(), per_statement[which]);
  }
  if (keep == nullptr) std::filesystem::remove_all(dir);
  std::printf("ratio driver / plain libcurl: %.2f; http client alone / plain libcurl: %.2f\n",
              per_statement["driver"] / per_statement["plain"], per_statement["http"] / per_statement["plain"]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "--callgrind-child") {
    return callgrind_child(argv[2], std::atoi(argv[3]), argv[4]);
  }
  if (argc > 1 && std::string(argv[1]) == "callgrind") {
    return run_callgrind(argv[0], argc > 2 ? std::atoi(argv[2]) : 200);
  }
  const int statements = argc > 1 ? std::atoi(argv[1]) : 400;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const unsigned loops = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2;
  testing::ScopedEnv no_proxy = testing::no_proxy_env();
  testing::WarehouseService service;
  testing::WarehouseControl ctl(service);
  configure_service(ctl);
  Setup setup(ctl.host(), loops);

  // Warm-up: connections, first-use allocations, the service's caches.
  for (const char* which : {"driver", "plain", "http"}) run_one(which, setup, 50);

  std::printf("statement_bench: %d statements per round, %d rounds, %zu runtime loops\n", statements, rounds,
              setup.rt->loop_count());
  std::printf("CPU and context switches per statement (execute with one status poll, read, close):\n");
  std::printf("  driver:        the session's statement API\n");
  std::printf("  http client:   the same three requests through the session's HTTP client only\n");
  std::printf("  plain libcurl: the same three requests, one easy handle, hand-built JSON\n");
  std::printf("%-6s %14s %14s %14s %10s %10s %10s %12s %8s\n", "round", "driver us", "http us", "plain us", "driver cs",
              "http cs", "plain cs", "driver wall", "ratio");
  // QMK_BENCH_ONLY=driver|http|plain runs one of the three (for profiling).
  const char* only = std::getenv("QMK_BENCH_ONLY");
  const auto wanted = [&](const char* name) { return only == nullptr || std::string(only) == name; };
  Figures sum[3];
  // Other load on the machine only adds CPU time: the lowest round is the
  // least disturbed figure.
  double min_cpu[3] = {1e18, 1e18, 1e18};
  const char* names[3] = {"driver", "http", "plain"};
  for (int r = 0; r < rounds; ++r) {
    Figures f[3];
    for (int k = 0; k < 3; ++k) {
      f[k] = wanted(names[k]) ? run_one(names[k], setup, statements) : Figures{1, 1, 1};
      sum[k].cpu_us_per_statement += f[k].cpu_us_per_statement;
      sum[k].switches_per_statement += f[k].switches_per_statement;
      min_cpu[k] = std::min(min_cpu[k], f[k].cpu_us_per_statement);
    }
    std::printf("%-6d %14.1f %14.1f %14.1f %10.1f %10.1f %10.1f %12.1f %8.2f\n", r + 1, f[0].cpu_us_per_statement,
                f[1].cpu_us_per_statement, f[2].cpu_us_per_statement, f[0].switches_per_statement,
                f[1].switches_per_statement, f[2].switches_per_statement, f[0].wall_us_per_statement,
                f[0].cpu_us_per_statement / f[2].cpu_us_per_statement);
  }
  std::printf("mean CPU per statement: driver %.1f us, http client alone %.1f us, plain libcurl %.1f us\n",
              sum[0].cpu_us_per_statement / rounds, sum[1].cpu_us_per_statement / rounds,
              sum[2].cpu_us_per_statement / rounds);
  std::printf("lowest CPU per statement: driver %.1f us, http client alone %.1f us, plain libcurl %.1f us\n",
              min_cpu[0], min_cpu[1], min_cpu[2]);
  const double ratio_means = sum[0].cpu_us_per_statement / sum[2].cpu_us_per_statement;
  std::printf("ratio driver / plain libcurl: %.2f of the means, %.2f of the lowest (target <= 1.6): %s\n", ratio_means,
              min_cpu[0] / min_cpu[2], ratio_means <= 1.6 ? "met" : "NOT met");
  std::printf("ratio http client alone / plain libcurl: %.2f of the means, %.2f of the lowest\n",
              sum[1].cpu_us_per_statement / sum[2].cpu_us_per_statement, min_cpu[1] / min_cpu[2]);
  const double cs_driver = sum[0].switches_per_statement / rounds;
  const double cs_plain = sum[2].switches_per_statement / rounds;
  std::printf("context switches per statement: driver %.1f, plain libcurl %.1f (target <= plain + 2): %s\n", cs_driver,
              cs_plain, cs_driver <= cs_plain + 2 ? "met" : "NOT met");
  return 0;
}

// What a TLS 1.3 server's messages between and inside answers cost the
// client, against the local warehouse behind the tests' own TLS front
// (tests/support/tls_front.h):
//
// - Reuse: connections per 100 statements (each executed and read to its
//   end), direct and through tinyproxy, with nothing, a session ticket or a
//   key update after each answer, and the client's CPU time per statement.
//   A drained statement's close goes out in the background beside the next
//   statement's request, so healthy reuse is a connection or two.
// - A session ticket after each answer cut in two records, the second 400
//   ms or 2 s after the first: the client's CPU time and the wall time per
//   statement, and the connections. A connection whose ticket is still
//   arriving is not reused; a new one costs the client tens of
//   milliseconds (libcurl reads the trusted certificates for each).
// - An upload (a POST of 32 MiB) that meets the first record of a ticket
//   cut in two, the second 400 ms or 2 s later: the client's TLS writes
//   nothing more until it has read the whole message. The client's CPU
//   time and the wall time per upload.
// - Stray answers (only when named): the TLS front sends, with each answer
//   (in its own TLS records, the same TCP segment), the last execute's
//   answer again, as a faulty server might.
//   `statements` statements (each executed and read to its end, so that its
//   close goes out in the background beside the next execute), direct,
//   through tinyproxy and through an https:// proxy of the tests' own: how
//   many statements read an answer that was not theirs, and how many
//   failed. Run it with every core busy, where the close and the next
//   execute meet more often.
//
// The client's CPU time is that of the calling thread and of the runtimes'
// threads (named "qmk-bench..."); the TLS front's threads, the warehouse and
// tinyproxy are not counted.
//
//   ./build/bench/idle_connection_bench [statements [reuse|between|upload|stray]]
//
// runs the cut-ticket and stray-answer rows with `statements` statements
// (10), and the first three parts or the one named.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>

#include "client/http/quillmarsh_http_client.h"
#include "quillmarsh_sql_kernel_api.h"
#include "support/peers.h"
#include "support/tls_front.h"
#include "util/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace quillmarsh;
using namespace std::chrono_literals;
using testing::TlsFront;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "idle_connection_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The client's CPU time so far, in milliseconds: the calling thread's and
// the runtimes' threads'.
double client_cpu_ms() {
  const std::string own = std::to_string(::getpid());
  double ns = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (task.path().filename() != own && name.rfind("qmk-bench", 0) != 0) continue;
    double on_cpu = 0;
    std::ifstream(task.path() / "schedstat") >> on_cpu;
    ns += on_cpu;
  }
  return ns / 1e6;
}

api::Session open(const api::Runtime& runtime, const testing::TlsMaterial& tls, const std::string& host,
                  std::optional<api::ProxyOptions> proxy) {
  api::SessionOptions o;
  o.host = host;
  o.http_path = "/sql/1.0/warehouses/wh-bench";
  o.auth = api::AuthPat{"bench-token", std::nullopt};
  api::TlsOptions t;
  const std::string ca = read_file(tls.ca_cert);
  t.trusted_ca_pem = std::vector<uint8_t>(ca.begin(), ca.end());
  o.tls = t;
  o.proxy = std::move(proxy);
  auto s = api::open_session(runtime, o);
  if (!s.ok()) die("open_session: " + s.error().message);
  return std::move(s).value();
}

// Executes `SELECT n` and reads it to its end.
void run_statement(api::Session& session, int n) {
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT " + std::to_string(n) + " AS n");
  auto executed = stmt.execute();
  if (!executed.ok()) die("execute: " + api::error_text(executed.error()));
  auto batches = executed.value().drain();
  if (!batches.ok()) die("drain: " + api::error_text(batches.error()));
  if (batches.value().empty() || batches.value().front()->num_rows() != 1) die("no rows");
  auto value = batches.value().front()->column(0)->GetScalar(0);
  if (!value.ok() || value.ValueOrDie()->ToString() != std::to_string(n)) die("a wrong answer");
}

enum class Outcome { Right, Wrong, Failed };

// Executes `SELECT n` and reads it to its end: whether it read its own
// value, another, or failed.
Outcome try_statement(api::Session& session, int n) {
  api::Statement stmt = session.statement();
  stmt.set_sql("SELECT " + std::to_string(n) + " AS n");
  auto executed = stmt.execute();
  if (!executed.ok()) return Outcome::Failed;
  auto batches = executed.value().drain();
  if (!batches.ok() || batches.value().empty() || batches.value().front()->num_rows() != 1) return Outcome::Failed;
  auto value = batches.value().front()->column(0)->GetScalar(0);
  if (!value.ok()) return Outcome::Failed;
  return value.ValueOrDie()->ToString() == std::to_string(n) ? Outcome::Right : Outcome::Wrong;
}

const char* after_name(TlsFront::AfterAnswer a) {
  switch (a) {
    case TlsFront::AfterAnswer::Nothing: return "nothing";
    case TlsFront::AfterAnswer::SessionTicket: return "session ticket";
    case TlsFront::AfterAnswer::KeyUpdate: return "key update";
    default: return "?";
  }
}

void reuse(const api::Runtime& runtime, const testing::TlsMaterial& tls, uint16_t upstream) {
  std::printf("connections per 100 statements (execute + drain), TLS 1.3, and the client's CPU ms per statement\n");
  std::printf("  %-18s %8s %8s %10s %8s\n", "after each answer", "direct", "CPU ms", "tinyproxy", "CPU ms");
  for (const auto after :
       {TlsFront::AfterAnswer::Nothing, TlsFront::AfterAnswer::SessionTicket, TlsFront::AfterAnswer::KeyUpdate}) {
    size_t figures[2] = {};
    double cpu[2] = {};
    for (int via_proxy = 0; via_proxy < 2; ++via_proxy) {
      TlsFront front(upstream, tls, after);
      std::optional<testing::TinyProxy> proxy;
      std::optional<api::ProxyOptions> via;
      if (via_proxy == 1) {
        proxy.emplace("quser", "qpass");
        via = api::ProxyOptions{proxy->url(), "quser", "qpass", std::nullopt};
      }
      api::Session session = open(runtime, tls, front.url(""), via);
      const size_t before = front.counts().accepted;
      const double cpu0 = client_cpu_ms();
      for (int n = 1; n <= 100; ++n) run_statement(session, n);
      cpu[via_proxy] = (client_cpu_ms() - cpu0) / 100;
      // The connection the session was opened on counts when a statement
      // used it: the new ones, plus that one.
      figures[via_proxy] = front.counts().accepted - before + 1;
      if (!session.close().ok()) die("close");
    }
    std::printf("  %-18s %8zu %8.1f %10zu %8.1f\n", after_name(after), figures[0], cpu[0], figures[1], cpu[1]);
  }
}

void cut_ticket_between_answers(const api::Runtime& runtime, const testing::TlsMaterial& tls, uint16_t upstream,
                                int statements) {
  std::printf("a session ticket after each answer, cut in two records (%d statements, execute + drain)\n", statements);
  std::printf("  %-12s %18s %18s %12s\n", "second after", "client CPU ms/stmt", "wall ms/stmt", "connections");
  for (const auto gap : {400ms, 2000ms}) {
    TlsFront front(upstream, tls, TlsFront::AfterAnswer::SessionTicket,
                   TlsFront::Split{TlsFront::Split::kHalf, gap, false});
    api::Session session = open(runtime, tls, front.url(""), std::nullopt);
    const size_t before = front.counts().accepted;
    const double cpu0 = client_cpu_ms();
    const auto t0 = Clock::now();
    for (int n = 1; n <= statements; ++n) run_statement(session, n);
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double cpu = client_cpu_ms() - cpu0;
    const size_t connections = front.counts().accepted - before + 1;
    if (!session.close().ok()) die("close");
    std::printf("  %-12s %18.1f %18.1f %12zu\n", (std::to_string(gap.count()) + " ms").c_str(), cpu / statements,
                wall / statements, connections);
  }
}

void cut_ticket_during_upload(const testing::TlsMaterial& tls, uint16_t upstream, int uploads) {
  constexpr size_t kBody = size_t{32} << 20;
  std::printf("an upload of 32 MiB meeting a session ticket cut in two records (%d uploads)\n", uploads);
  std::printf("  %-12s %20s %20s %12s\n", "second after", "client CPU ms/upload", "wall ms/upload", "connections");
  auto rt = util::runtime::Runtime::create("qmk-bench-http", 1);
  client::http::HttpClientConfig cfg;
  cfg.tls.trusted_certificate_pem = read_file(tls.ca_cert);
  auto client = client::http::QuillmarshHttpClient::create(cfg, client::http::RetryConfigs{});
  if (!client) die(client.error().to_string());
  const std::string body(kBody, 'x');
  for (const auto gap : {400ms, 2000ms}) {
    TlsFront front(upstream, tls, TlsFront::AfterAnswer::SessionTicket,
                   TlsFront::Split{TlsFront::Split::kHalf, gap, true});
    double cpu = 0, wall = 0;
    for (int i = 0; i < uploads; ++i) {
      client::http::HttpRequest req{client::http::Method::Post, front.url("/echo"), {}, body};
      const double cpu0 = client_cpu_ms();
      const auto t0 = Clock::now();
      auto r =
          asio::co_spawn(rt->executor(),
                         (*client)->execute_without_auth(std::move(req), client::retry::RequestType::ExecuteStatement),
                         asio::use_future)
              .get();
      wall += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      cpu += client_cpu_ms() - cpu0;
      if (!r.has_value()) die("upload: " + r.error().to_string());
      if (r->status != 200 || r->body.find("\"body_length\": " + std::to_string(kBody)) == std::string::npos) {
        die("upload: the service did not get the body: " + r->body.substr(0, 200));
      }
    }
    std::printf("  %-12s %20.1f %20.1f %12zu\n", (std::to_string(gap.count()) + " ms").c_str(), cpu / uploads,
                wall / uploads, front.counts().accepted);
  }
}

void stray_answers(const api::Runtime& runtime, const testing::TlsMaterial& tls, uint16_t upstream, int statements) {
  std::printf("the last execute's answer again with each answer (%d statements, execute + drain)\n", statements);
  std::printf("  %-12s %14s %8s %12s\n", "via", "wrong answers", "failed", "connections");
  for (const char* via_name : {"direct", "tinyproxy", "https proxy"}) {
    const std::string via_text = via_name;
    // In one TCP segment with the answer, so that it is on the client's
    // socket (through a proxy too) when the answer is read: a check sees
    // it. One that arrives after the next request went out cannot be told
    // from that request's answer.
    TlsFront::Split together;
    together.with_answer = true;
    TlsFront front(upstream, tls, TlsFront::AfterAnswer::ExecuteAnswerAgain, together);
    std::optional<testing::TinyProxy> http_proxy;
    std::unique_ptr<TlsFront> https_proxy;
    std::optional<api::ProxyOptions> via;
    if (via_text == "tinyproxy") {
      http_proxy.emplace("quser", "qpass");
      via = api::ProxyOptions{http_proxy->url(), "quser", "qpass", std::nullopt};
    } else if (via_text == "https proxy") {
      https_proxy = TlsFront::proxy(tls, TlsFront::AfterAnswer::Nothing);
      via = api::ProxyOptions{https_proxy->url(""), std::nullopt, std::nullopt, std::nullopt};
    }
    api::Session session = open(runtime, tls, front.url(""), via);
    int wrong = 0, failed = 0;
    for (int n = 1; n <= statements; ++n) {
      const Outcome outcome = try_statement(session, n);
      wrong += outcome == Outcome::Wrong ? 1 : 0;
      failed += outcome == Outcome::Failed ? 1 : 0;
    }
    (void)session.close();
    std::printf("  %-12s %14d %8d %12zu\n", via_name, wrong, failed, front.counts().accepted);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int statements = argc > 1 ? std::atoi(argv[1]) : 10;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(v);
  }
  testing::TlsMaterial tls;
  testing::WarehouseService service;
  auto runtime = api::Runtime::create("qmk-bench", 2);
  if (!runtime.ok()) die("runtime: " + runtime.error().message);
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "reuse") reuse(runtime.value(), tls, service.http_port());
  if (only.empty() || only == "between") {
    cut_ticket_between_answers(runtime.value(), tls, service.http_port(), statements);
  }
  if (only.empty() || only == "upload") cut_ticket_during_upload(tls, service.http_port(), 3);
  if (only == "stray") stray_answers(runtime.value(), tls, service.http_port(), statements);
  runtime.value().shutdown(5s);
  return 0;
}

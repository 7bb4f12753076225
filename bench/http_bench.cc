// Throughput of the request loop against a plain libcurl multi loop doing
// the same small GETs on loopback (a static file served by nginx), at 1, 16
// and 64 requests in flight; connection reuse as seen by nginx; memory over
// 100k requests.
//
//   ./build/bench/http_bench [requests-per-level [runtime-loops]]
//
// The runtime gets a loop per CPU this process may run on (its affinity
// mask, so `taskset -c 0,1` measures a 2-core machine), at least 2 and at
// most 4. The requests in flight spread over the loops, each sending on its
// loop's own connections; with one loop the comparison is thread for thread.
#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/http/quillmarsh_http_client.h"
#include "support/peers.h"
#include "util/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quillmarsh;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "http_bench: %s\n", what.c_str());
  std::exit(1);
}

// The value follows the six characters of "VmRSS:"; stol skips the blanks before it and stops at
// the unit, so "VmRSS:  5120 kB" gives 5120. A status file without that line gives -1.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---- the request loop ----

asio::awaitable<void> loop_worker(std::shared_ptr<client::http::QuillmarshHttpClient> client, std::string url,
                                  std::atomic<long>* left, std::atomic<long>* failed) {
  // fetch_sub returns the count before the decrement, so each worker claims one request or learns
  // that none is left. With one request left and 16 workers, one reads 1 and sends while the
  // others read 0 or less and end. The counter therefore finishes below zero.
  while (left->fetch_sub(1) > 0) {
    client::http::HttpRequest req{client::http::Method::Get, url, {}, {}};
    auto r = co_await client->execute_without_auth(std::move(req), client::retry::RequestType::GetStatementStatus);
    if (!r.has_value() || r->body.empty()) {
      // fetch_add returns the earlier count, so one failure of the run prints its cause; later
      // ones are only counted.
      if (failed->fetch_add(1) == 0) {
        std::fprintf(stderr, "first failure: %s\n", r.has_value() ? "empty body" : r.error().to_string().c_str());
      }
    }
  }
}

// Blocks the calling thread until every worker has ended: the workers hold plain pointers to the
// counters on this stack frame.
double run_loop(util::runtime::Runtime& rt, const std::shared_ptr<client::http::QuillmarshHttpClient>& client,
                const std::string& url, int in_flight, long total) {
  std::atomic<long> left{total};
  std::atomic<long> failed{0};
  std::atomic<int> done{0};
  const auto start = Clock::now();
  for (int i = 0; i < in_flight; ++i) {
    asio::co_spawn(rt.executor(), loop_worker(client, url, &left, &failed), [&done, in_flight](std::exception_ptr) {
      if (done.fetch_add(1) + 1 == in_flight) done.notify_one();
    });
  }
  // Sleeps until the last worker ends (no polling that would compete for the
  // CPUs being measured).
  for (int seen = done.load(); seen < in_flight; seen = done.load()) done.wait(seen);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A single failed request ends the program, so a returned rate stands for a run in which every
  // request succeeded.
  if (failed.load() != 0) die("request loop: " + std::to_string(failed.load()) + " requests failed");
  return static_cast<double>(total) / secs;
}

// Both sides send the same request: same URL, same headers.
constexpr const char* kUserAgent = "QuillmarshJDBCDriverOSS/1.0.0";

// ---- plain libcurl: one multi handle, `in_flight` easy handles reused ----

size_t sink(char* d, size_t s, size_t n, void* u) {
  // libcurl may deliver one answer in several pieces, so each is appended. Returning anything but
  // the size offered would make it abort the transfer.
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

double run_plain(const std::string& url, int in_flight, long total) {
  // The connection pool belongs to this handle and lives for one call: connections are reused
  // within a run, not carried over to the next.
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
  // A header name with nothing after the colon tells libcurl not to send that header. libcurl
  // keeps the pointer without copying the list, so it is freed only after the transfers are over.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::vector<CURL*> easies;
  // Sized once and never resized, since the handles keep pointers to the elements.
  std::vector<std::string> bodies(static_cast<size_t>(in_flight));
  long started = 0, finished = 0, failed = 0;
  auto start_one = [&](CURL* h, std::string* body) {
    // An empty body counts as a failure, so the previous answer must go first or it would hide an
    // empty one.
    body->clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
    // Ties the buffer to its handle, so that the completion loop can find it again and pass it on
    // to the next request.
    curl_easy_setopt(h, CURLOPT_PRIVATE, body);
    curl_multi_add_handle(multi, h);
    ++started;
  };
  const auto start = Clock::now();
  // Starts no more handles than there are requests: a total of 10 at 64 in flight uses 10 handles.
  for (int i = 0; i < in_flight && started < total; ++i) {
    easies.push_back(curl_easy_init());
    start_one(easies.back(), &bodies[static_cast<size_t>(i)]);
  }
  while (finished < total) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int q = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &q)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* h = m->easy_handle;
      std::string* body = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, reinterpret_cast<char**>(&body));
      // The result is read before the handle is removed, because removal invalidates the message m
      // points to.
      if (m->data.result != CURLE_OK || body->empty()) ++failed;
      // A handle must leave the multi handle before it can be added again for its next request.
      curl_multi_remove_handle(multi, h);
      ++finished;
      if (started < total) start_one(h, body);
    }
    // Sleeps until a socket or a libcurl timer is due, for at most a second. After the last answer
    // there is nothing to wait for, and a wait would count in the measured time.
    if (finished < total) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (CURL* h : easies) curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  if (failed != 0) die("plain libcurl: requests failed");
  return static_cast<double>(total) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const long per_level = argc > 1 ? std::atol(argv[1]) : 20000;
  // libcurl takes proxies from these variables, which could send the loopback requests elsewhere.
  // They are cleared before the runtime starts its threads, as unsetenv is not thread-safe.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  client::http::ensure_curl_initialised();
  quillmarsh::testing::Nginx nginx;
  const std::string url = nginx.url("/small.json");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 2;
  // A loop count given as an argument is used as it is, without the clamp. If the affinity mask
  // cannot be read, cpus is 2.
  const unsigned loops =
      argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : static_cast<unsigned>(std::clamp(cpus, 2, 4));
  auto rt = util::runtime::Runtime::create("qmk-bench", loops);
  std::printf("%d CPUs, %zu runtime loops, %ld requests per run\n", cpus, rt->loop_count(), per_level);

  client::http::HttpClientConfig cfg;
  cfg.user_agent = kUserAgent;
  // Same figure as the plain side's connection cache, and above the highest level of 64 in flight.
  cfg.max_connections_per_host = 100;
  client::http::RetryConfigs retries;
  auto client = client::http::QuillmarshHttpClient::create(cfg, retries);
  if (!client) die(client.error().to_string());

  std::printf("%-10s %14s %14s %8s %12s %12s\n", "in flight", "loop req/s", "plain req/s", "ratio", "loop conns",
              "plain conns");
  bool met = true;
  for (int in_flight : {1, 16, 64}) {
    // Warm both up (connections, caches), then take the best of three runs.
    run_loop(*rt, *client, url, in_flight, per_level / 10);
    run_plain(url, in_flight, per_level / 10);
    double loop_best = 0, plain_best = 0;
    long loop_conns = 0, plain_conns = 0;
    for (int round = 0; round < 3; ++round) {
      long before = nginx.accepts();
      loop_best = std::max(loop_best, run_loop(*rt, *client, url, in_flight, per_level));
      // New connections are the difference of two readings less one: 40 before and 57 after give
      // 16. The highest of the three rounds is kept, whereas the rates keep the fastest.
      loop_conns = std::max(loop_conns, nginx.accepts() - before - 1);
      // Read afresh so that the loop's connections are not charged to plain libcurl.
      before = nginx.accepts();
      plain_best = std::max(plain_best, run_plain(url, in_flight, per_level));
      plain_conns = std::max(plain_conns, nginx.accepts() - before - 1);
    }
    const double ratio = loop_best / plain_best;
    // One level below 0.9 settles the verdict for the whole program; a later, better level cannot
    // restore it.
    met = met && ratio >= 0.9;
    std::printf("%-10d %14.0f %14.0f %7.1f%% %12ld %12ld\n", in_flight, loop_best, plain_best, ratio * 100.0,
                loop_conns, plain_conns);
  }

  // Taken after all the levels have run, so that growth from first use is mostly left out of the
  // difference.
  const long rss_before = rss_kib();
  const long accepts_before = nginx.accepts();
  run_loop(*rt, *client, url, 16, 100000);
  const long rss_after = rss_kib();
  std::printf("memory over 100000 requests (16 in flight): RSS %ld KiB -> %ld KiB (%+ld KiB); new connections: %ld\n",
              rss_before, rss_after, rss_after - rss_before, nginx.accepts() - accepts_before - 1);
  std::printf("target (>= 90%% of plain libcurl at every level): %s\n", met ? "met" : "NOT met");
  rt->shutdown();
  // A missed target is only printed and does not change the exit status.
  return 0;
}

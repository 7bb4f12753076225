// Reading a large presigned-link result end to end, against what the machine
// allows. nginx serves pre-made chunk files on loopback (LZ4-framed Arrow IPC
// streams of ~8 MiB of mixed columns, written by bench/download_bench.py);
// the local warehouse service serves only the statement and its link pages.
// In one run:
//
//   H  plain libcurl on all cores: one multi handle per thread, 4 transfers
//      each, 512 KiB receive buffers, bodies into memory;
//   D  all-core LZ4 + IPC decoding of the same bytes already in memory;
//   C  = 1 / (1/H + 1/D), the ceiling when receiving and decoding share the
//      cores;
//   the pipeline: the reader factory's presigned-link reader read to its end
//      (a child process per run, for its peak RSS), at max_chunks_in_memory
//      4, 16 and 64;
//   the Python peer: a pool of 8 threads with urllib3, lz4.frame (every
//      frame) and pyarrow.ipc, batches collected in chunk order.
//
//   ./build/bench/download_bench [chunks=128] [repetitions=3] [max_chunks_in_memory list=4,16,64] [baseline]
//
// With a baseline (another build of this benchmark, e.g. one copied aside
// before a change), its pipeline runs in turn with this one's, repetition
// by repetition, and gets rows of its own: on a loaded machine the two are
// compared under the same load.
//
// Figures are MB/s of Arrow data (10^6 bytes of the uncompressed IPC
// streams), best of the repetitions; peak RSS is the largest of the runs,
// and so are the read's timeline figures: the time from the reader's
// creation to the first batch, and the longest wait between two batches.
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <boost/json.hpp>

#include "client/http/quillmarsh_http_client.h"
#include "reader/arrow_ipc.h"
#include "reader/factory/result_reader_factory.h"
#include "support/peers.h"
#include "support/reader_helpers.h"
#include "support/service_transport.h"
#include "support/warehouse_control.h"
#include "util/runtime/runtime.h"
#include "util/logging/setup.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quillmarsh;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "download_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A figure of /proc/self/status, KiB.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}
long peak_rss_kib() { return status_kib("VmHWM:"); }  // the process's peak so far
long rss_kib() { return status_kib("VmRSS:"); }

// CPU seconds (user + system) the process has used so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Chunk {
  std::string url;
  int64_t rows = 0;
  int64_t wire_bytes = 0;
  int64_t arrow_bytes = 0;
};

// ---- H: plain libcurl, one multi per thread ----

size_t into_body(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

void plain_thread(const std::vector<Chunk>* chunks, std::atomic<size_t>* next, std::atomic<int64_t>* failed) {
  constexpr int kPerThread = 4;
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  std::vector<std::string> bodies(kPerThread);
  int active = 0;
  auto start_next = [&](int slot) {
    const size_t i = next->fetch_add(1);
    if (i >= chunks->size()) return false;
    CURL* h = easies[static_cast<size_t>(slot)];
    std::string& body = bodies[static_cast<size_t>(slot)];
    body = std::string();
    body.reserve(static_cast<size_t>((*chunks)[i].wire_bytes));
    curl_easy_setopt(h, CURLOPT_URL, (*chunks)[i].url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<intptr_t>(slot)));
    curl_multi_add_handle(multi, h);
    ++active;
    return true;
  };
  for (int s = 0; s < kPerThread; ++s) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &into_body);
    easies.push_back(h);
  }
  for (int s = 0; s < kPerThread; ++s) start_next(s);
  while (active > 0) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int q = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &q)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      const int slot = static_cast<int>(reinterpret_cast<intptr_t>(priv));
      if (m->data.result != CURLE_OK || bodies[static_cast<size_t>(slot)].empty()) failed->fetch_add(1);
      curl_multi_remove_handle(multi, m->easy_handle);
      --active;
      start_next(slot);
    }
    if (active > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (CURL* h : easies) curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
}

double plain_seconds(const std::vector<Chunk>& chunks, unsigned threads) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(plain_thread, &chunks, &next, &failed);
  for (auto& t : pool) t.join();
  const double s = seconds_since(t0);
  if (failed.load() != 0) die("plain libcurl: downloads failed");
  return s;
}

// ---- D: all-core decoding of bodies in memory ----

double decode_seconds(const std::vector<std::string>& bodies, unsigned threads, int64_t expected_rows) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> rows{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < bodies.size(); i = next.fetch_add(1)) {
        auto view = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(bodies[i].data()),
                                                    static_cast<int64_t>(bodies[i].size()));
        auto decoded = reader::decode_arrow_ipc(std::move(view), types::zub::CompressionCodec::Lz4Frame);
        if (!decoded) die(decoded.error().to_string());
        for (const auto& b : decoded->batches) rows += b->num_rows();
      }
    });
  }
  for (auto& t : pool) t.join();
  const double s = seconds_since(t0);
  if (rows.load() != expected_rows) die("decode: wrong row count");
  return s;
}

// ---- the pipeline, in a child process ----

asio::awaitable<Result<reader::ResultReaderPtr>> create(std::shared_ptr<reader::factory::ResultReaderFactory> f,
                                                        client::transport::ExecuteResponse r) {
  std::string id = r.statement_id;
  co_return co_await f->create_reader(std::move(id), std::move(r));
}

int pipeline_child(const std::string& host, const std::string& sql, uint64_t max_chunks, int64_t expected_rows) {
  // QMK_BENCH_LOG=quillmarsh::sql::kernel=debug shows the pipeline's work.
  if (const char* f = std::getenv("QMK_BENCH_LOG"))
    klog::init_logging({.filter = std::string(f), .file = std::nullopt});
  client::http::ensure_curl_initialised();
  auto rt = util::runtime::Runtime::create("qmk-bench", 0);
  auto client = testing::ServiceTransport::make_client(std::chrono::seconds(120));
  auto transport = std::make_shared<testing::ServiceTransport>(host, client);
  auto response = transport->execute(sql);

  config::ResultConfig rc;
  rc.tarnwick_max_chunks_in_memory = max_chunks;
  auto settings = reader::factory::ResultReaderFactory::settings_from(rc);
  // QMK_BENCH_TRANSFERS=n caps the chunk bodies on the wire at n instead of
  // the pipeline's own choice.
  if (const char* t = std::getenv("QMK_BENCH_TRANSFERS")) {
    settings.downloads.max_transfers_in_flight = std::strtoull(t, nullptr, 10);
  }
  auto factory = reader::factory::ResultReaderFactory::create(rt, std::move(settings), transport, client);
  const long baseline = rss_kib();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto made = util::runtime::block_on_in_runtime(*rt, create(factory, std::move(response)));
  if (!made) die(made.error().to_string());
  reader::ResultReaderPtr r = std::move(*made);
  int64_t rows = 0;
  int64_t expect_id = 0;
  // The read's timeline: when the first batch reached the consumer, and the
  // longest wait between two consecutive batches.
  double first_batch = -1;
  double largest_gap = 0;
  auto last = t0;
  for (;;) {
    auto b = testing::next_now(*rt, *r);
    if (!b) die(b.error().to_string());
    if (!*b) break;
    const auto now = Clock::now();
    const double waited = std::chrono::duration<double>(now - last).count();
    if (first_batch < 0) {
      first_batch = waited;
    } else {
      largest_gap = std::max(largest_gap, waited);
    }
    last = now;
    // Order check on the id column: cheap, and it keeps the batch "used".
    auto ids = std::static_pointer_cast<arrow::Int64Array>((*b)->column(0));
    if (ids->Value(0) != expect_id) die("batches out of order");
    expect_id += (*b)->num_rows();
    rows += (*b)->num_rows();
  }
  const double s = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  r.reset();
  if (rows != expected_rows) die("pipeline: wrong row count");
  std::printf(
      "{\"seconds\": %.6f, \"rows\": %ld, \"peak_rss_kib\": %ld, \"baseline_rss_kib\": %ld, "
      "\"first_batch_s\": %.6f, \"largest_gap_s\": %.6f, \"cpu_s\": %.6f}\n",
      s, static_cast<long>(rows), peak_rss_kib(), baseline, first_batch, largest_gap, cpu);
  std::fflush(stdout);
  rt->shutdown();
  return 0;
}

// Runs argv and returns its last stdout line as JSON.
json::object run_child(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " " + argv[1] + " failed");
  const size_t start = text.rfind('{');
  if (start == std::string::npos) die("no figures from " + argv[0]);
  return json::parse(text.substr(start)).as_object();
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  if (argc == 6 && std::string(argv[1]) == "--pipeline") {
    return pipeline_child(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::atoll(argv[5]));
  }
  const int chunk_count = argc > 1 ? std::atoi(argv[1]) : 128;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<uint64_t> sizes;
  std::istringstream size_list(argc > 3 ? argv[3] : "4,16,64");
  for (std::string item; std::getline(size_list, item, ',');) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  client::http::ensure_curl_initialised();

  // The chunk files, made once.
  const fs::path data = fs::temp_directory_path() / ("qmk_download_bench_" + std::to_string(chunk_count));
  const std::string script = std::string(QMK_SOURCE_DIR) + "/bench/download_bench.py";
  if (testing::run_command({QMK_PYTHON, script, "make", data.string(), std::to_string(chunk_count)}) != 0) {
    die("could not make the chunk files");
  }
  const json::object meta = json::parse(testing::read_file(data / "chunks.json")).as_object();
  const std::string sql(meta.at("sql").as_string());

  testing::Nginx nginx(data, 4);
  std::vector<Chunk> chunks;
  json::array listed;
  int64_t total_rows = 0, total_wire = 0, total_arrow = 0;
  for (const auto& c : meta.at("chunks").as_array()) {
    Chunk k;
    k.url = nginx.url("/data/chunk_" + std::to_string(chunks.size()) + ".lz4");
    k.rows = c.at("row_count").to_number<int64_t>();
    k.wire_bytes = c.at("byte_count").to_number<int64_t>();
    k.arrow_bytes = c.at("arrow_bytes").to_number<int64_t>();
    total_rows += k.rows;
    total_wire += k.wire_bytes;
    total_arrow += k.arrow_bytes;
    listed.push_back(json::object{{"row_count", k.rows}, {"byte_count", k.wire_bytes}});
    chunks.push_back(std::move(k));
  }

  testing::WarehouseService service;
  testing::WarehouseControl control(service);
  control.add_script(
      {{"match", "qmk_download_bench"},
       {"disposition", "links"},
       {"link_http_headers", json::object{}},
       {"link_page_size", 32},
       {"external_chunks",
        {{"url_template", nginx.url("/data/chunk_{index}.lz4")}, {"chunks", listed}, {"compression", "LZ4_FRAME"}}}});

  const double arrow_mb = static_cast<double>(total_arrow) / 1e6;
  std::printf("%u CPUs; %d chunks of %.1f MB Arrow data (%.1f MB on the wire, LZ4 ratio %.2f), %d repetitions\n", cores,
              chunk_count, arrow_mb / chunk_count, static_cast<double>(total_wire) / 1e6 / chunk_count,
              static_cast<double>(total_arrow) / static_cast<double>(total_wire), reps);

  // H (the first pass also warms the page cache and nginx).
  plain_seconds(chunks, cores);
  // With each best time, the CPU seconds its run used: how much work
  // receiving and decoding take apart, against the pipeline's.
  double h_best = 1e30, h_cpu = 0;
  for (int i = 0; i < reps; ++i) {
    const double cpu0 = cpu_seconds();
    const double s = plain_seconds(chunks, cores);
    if (s < h_best) h_best = s, h_cpu = cpu_seconds() - cpu0;
  }
  const double h = arrow_mb / h_best;

  // D.
  std::vector<std::string> bodies;
  for (size_t i = 0; i < chunks.size(); ++i)
    bodies.push_back(testing::read_file(data / ("chunk_" + std::to_string(i) + ".lz4")));
  double d_best = 1e30, d_cpu = 0;
  for (int i = 0; i < reps; ++i) {
    const double cpu0 = cpu_seconds();
    const double s = decode_seconds(bodies, cores, total_rows);
    if (s < d_best) d_best = s, d_cpu = cpu_seconds() - cpu0;
  }
  bodies.clear();
  bodies.shrink_to_fit();
  const double d = arrow_mb / d_best;
  const double c = 1.0 / (1.0 / h + 1.0 / d);

  // The Python peer.
  double py_best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto o = run_child({QMK_PYTHON, script, "peer", control.host(), sql});
    if (o.at("rows").to_number<int64_t>() != total_rows) die("python peer: wrong row count");
    py_best = std::min(py_best, o.at("seconds").to_number<double>());
  }
  const double py = arrow_mb / py_best;

  std::printf("\nH  plain libcurl, %u threads x 4 transfers: %8.0f MB/s (%.2f CPU s)\n", cores, h, h_cpu);
  std::printf("D  LZ4 + IPC decoding, %u threads:          %8.0f MB/s (%.2f CPU s)\n", cores, d, d_cpu);
  std::printf("C  = 1 / (1/H + 1/D):                       %8.0f MB/s\n", c);
  std::printf("P  Python peer (8 threads, urllib3, lz4, pyarrow): %8.0f MB/s\n\n", py);
  std::printf("%-22s %10s %8s %8s %7s %12s %12s %14s %12s %12s %8s\n", "max_chunks_in_memory", "MB/s", "% of C", "x Py",
              "CPU s", "peak RSS MiB", "bound MiB", "at start MiB", "1st batch ms", "max gap ms", "targets");
  const double chunk_mib = static_cast<double>(total_arrow) / chunk_count / 1048576.0;
  std::vector<std::pair<std::string, std::string>> builds{{"", fs::read_symlink("/proc/self/exe").string()}};
  if (argc > 4) builds.emplace_back(" baseline", argv[4]);
  for (uint64_t m : sizes) {
    struct Figures {
      double best = 1e30;
      double cpu = 0;  // CPU seconds of the best run
      long rss = 0;
      long start_rss = 0;
      double first = 0;  // the worst of the runs, as the gap
      double gap = 0;
    };
    std::vector<Figures> figures(builds.size());
    for (int i = 0; i < reps; ++i) {
      for (size_t k = 0; k < builds.size(); ++k) {
        auto o = run_child(
            {builds[k].second, "--pipeline", control.host(), sql, std::to_string(m), std::to_string(total_rows)});
        Figures& f = figures[k];
        const double seconds = o.at("seconds").to_number<double>();
        if (seconds < f.best) {
          f.best = seconds;
          f.cpu = o.at("cpu_s").to_number<double>();
        }
        f.rss = std::max(f.rss, static_cast<long>(o.at("peak_rss_kib").to_number<int64_t>()));
        f.start_rss = std::max(f.start_rss, static_cast<long>(o.at("baseline_rss_kib").to_number<int64_t>()));
        f.first = std::max(f.first, o.at("first_batch_s").to_number<double>());
        f.gap = std::max(f.gap, o.at("largest_gap_s").to_number<double>());
      }
    }
    for (size_t k = 0; k < builds.size(); ++k) {
      const Figures& f = figures[k];
      const double mbps = arrow_mb / f.best;
      const double rss_mib = static_cast<double>(f.rss) / 1024.0;
      const double bound = static_cast<double>(m) * chunk_mib + 64.0;
      // A bound of 4 chunks caps how much can be in flight: it is held to a
      // lower share of C.
      const double share = m <= 4 ? 0.75 : 0.9;
      const bool met = mbps >= share * c && mbps >= 3.0 * py && rss_mib <= bound && f.gap <= 0.1;
      std::printf("%-22s %10.0f %7.1f%% %7.2fx %7.2f %12.1f %12.1f %14.1f %12.1f %12.1f %8s\n",
                  (std::to_string(m) + builds[k].first).c_str(), mbps, 100.0 * mbps / c, mbps / py, f.cpu, rss_mib,
                  bound, static_cast<double>(f.start_rss) / 1024.0, f.first * 1e3, f.gap * 1e3,
                  met ? "met" : "NOT met");
    }
  }
  return 0;
}

// Decoding throughput of result chunks: LZ4-framed Arrow IPC streams of
// mixed columns (int64, double, utf8, timestamp) of 1, 8 and 32 MiB, decoded
// by the library and, in the same run and on the same bytes, by pyarrow with
// the lz4 package (bench/decode_bench.py). Both sides run on one thread;
// pin the whole run to one core to compare like with like:
//
//   taskset -c 2 ./build/bench/decode_bench [repetitions]
//
// Then the post-processor's text rendering: rows per second for a batch of
// one million rows with a struct column (as JSON) and an interval column (as
// interval text).
//
// The parallel figures need the cores, so they run on their own, unpinned:
//
//   ./build/bench/decode_bench [repetitions] parallel
//
// One chunk decoded on 1, 2, 4 and 8 threads (the calling thread plus a
// pool of helpers it fans out to), for 8 and 32 MiB streams framed three
// ways: a frame per MiB, one frame of independent blocks, and two frames of
// linked blocks cut anywhere (as download_bench serves them: two pieces at
// most). Then the crossover: small chunks decoded on the calling thread
// alone against 2 and 8 threads, which sets where the pipeline starts to
// fan out.
//
// Figures are MB/s of uncompressed Arrow data (10^6 bytes), best of the
// repetitions; the ratio is C++ over Python.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "reader/arrow_ipc.h"
#include "reader/post_processor/post_processor.h"
#include "reader/simple_readers.h"
#include "support/peers.h"

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "decode_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename F>
double best_seconds(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

struct PythonFigure {
  int64_t plain_bytes = 0;
  double seconds = 0;
  int64_t rows = 0;
};

std::map<std::string, PythonFigure> run_python(const std::filesystem::path& dir, int reps) {
  const std::string out = (dir / "python.txt").string();
  const std::string cmd = std::string(QMK_PYTHON) + " " + QMK_SOURCE_DIR + "/bench/decode_bench.py measure " +
                          dir.string() + " " + std::to_string(reps) + " > " + out;
  if (std::system(cmd.c_str()) != 0) die("python side failed: " + cmd);
  std::map<std::string, PythonFigure> figures;
  std::istringstream in(testing::read_file(out));
  std::string name;
  PythonFigure f;
  while (in >> name >> f.plain_bytes >> f.seconds >> f.rows) figures[name] = f;
  return figures;
}

void decode_figures(const std::filesystem::path& dir, int reps) {
  const auto python = run_python(dir, reps);
  std::printf("LZ4-framed Arrow IPC decode, one thread, best of %d (MB/s of uncompressed Arrow data)\n", reps);
  std::printf("%-8s %12s %12s %10s %10s %7s\n", "chunk", "arrow bytes", "lz4 bytes", "C++", "Python", "ratio");
  for (const int mib : {1, 8, 32}) {
    const std::string name = "chunk_" + std::to_string(mib) + "mib";
    const std::string framed = testing::read_file(dir / (name + ".lz4"));
    const auto plain_bytes = static_cast<int64_t>(std::filesystem::file_size(dir / (name + ".arrows")));
    auto input = reader::buffer_from_bytes(framed);
    int64_t rows = 0;
    const double secs = best_seconds(reps, [&] {
      auto decoded = reader::decode_arrow_ipc(input, reader::CompressionCodec::Lz4Frame);
      if (!decoded) die(decoded.error().to_string());
      rows = 0;
      for (const auto& b : decoded->batches) rows += b->num_rows();
    });
    const PythonFigure& py = python.at(name);
    if (py.rows != rows || py.plain_bytes != plain_bytes) die("the two sides decoded different data for " + name);
    const double cpp_mbs = static_cast<double>(plain_bytes) / secs / 1e6;
    const double py_mbs = static_cast<double>(plain_bytes) / py.seconds / 1e6;
    std::printf("%-8s %12ld %12zu %10.0f %10.0f %7.2f\n", (std::to_string(mib) + " MiB").c_str(),
                static_cast<long>(plain_bytes), framed.size(), cpp_mbs, py_mbs, cpp_mbs / py_mbs);
  }
}

// The calling thread and threads - 1 helpers in a pool of their own.
class Helpers {
 public:
  explicit Helpers(unsigned threads) : pool_(std::max(1u, threads - 1)), threads_(threads) {}
  ~Helpers() { pool_.join(); }

  reader::ParallelDecode decode_from(size_t from_bytes) {
    reader::ParallelDecode p;
    p.from_bytes = from_bytes;
    if (threads_ > 1) {
      p.fan_out.post = [this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); };
      p.fan_out.helpers = threads_ - 1;
    }
    return p;
  }

 private:
  boost::asio::thread_pool pool_;
  unsigned threads_;
};

// Best MB/s of Arrow data decoding `framed` with `parallel`.
double decode_mbs(const std::filesystem::path& file, int64_t plain_bytes, const reader::ParallelDecode& parallel,
                  int reps) {
  const auto input = reader::buffer_from_bytes(testing::read_file(file));
  const auto decode = [&] {
    auto decoded = reader::decode_arrow_ipc(input, reader::CompressionCodec::Lz4Frame, parallel);
    if (!decoded) die(decoded.error().to_string());
  };
  decode();  // untimed: the first run maps the pages the later ones reuse
  const double secs = best_seconds(reps, decode);
  return static_cast<double>(plain_bytes) / secs / 1e6;
}

void parallel_figures(const std::filesystem::path& dir, int reps) {
  const unsigned threads[] = {1, 2, 4, 8};
  std::vector<std::unique_ptr<Helpers>> pools;
  for (unsigned t : threads) pools.push_back(std::make_unique<Helpers>(t));
  const std::pair<const char*, const char*> framings[] = {
      {"_frames", "a frame per MiB"}, {"_indep", "independent blocks"}, {"_cut", "two linked frames"}};

  std::printf("\nLZ4-framed Arrow IPC decode of one chunk on N threads, best of %d (MB/s of Arrow data)\n", reps);
  std::printf("%-8s %-20s %9s %9s %9s %9s %8s\n", "chunk", "framing", "1", "2", "4", "8", "8 vs 1");
  for (const int mib : {8, 32}) {
    const std::string name = "par_" + std::to_string(mib * 1024) + "kib";
    const auto plain_bytes = static_cast<int64_t>(std::filesystem::file_size(dir / (name + ".arrows")));
    for (const auto& [suffix, what] : framings) {
      std::printf("%-8s %-20s", (std::to_string(mib) + " MiB").c_str(), what);
      double first = 0;
      double last = 0;
      for (size_t k = 0; k < pools.size(); ++k) {
        last = decode_mbs(dir / (name + suffix + ".lz4"), plain_bytes, pools[k]->decode_from(0), reps);
        if (k == 0) first = last;
        std::printf(" %9.0f", last);
      }
      std::printf(" %7.2fx\n", last / first);
    }
  }

  std::printf("\nCrossover: one chunk of independent blocks on 1 thread against 2 and 8, best of %d (MB/s)\n",
              reps * 4);
  std::printf("%-10s %12s %9s %9s %9s %8s %8s\n", "chunk KiB", "lz4 bytes", "1", "2", "8", "2 vs 1", "8 vs 1");
  for (const int kib : {128, 256, 512, 1024, 2048, 4096}) {
    const std::string name = "par_" + std::to_string(kib) + "kib";
    const auto plain_bytes = static_cast<int64_t>(std::filesystem::file_size(dir / (name + ".arrows")));
    const auto file = dir / (name + "_indep.lz4");
    const double one = decode_mbs(file, plain_bytes, pools[0]->decode_from(0), reps * 4);
    const double two = decode_mbs(file, plain_bytes, pools[1]->decode_from(0), reps * 4);
    const double eight = decode_mbs(file, plain_bytes, pools[3]->decode_from(0), reps * 4);
    std::printf("%-10d %12ju %9.0f %9.0f %9.0f %7.2fx %7.2fx\n", kib,
                static_cast<uintmax_t>(std::filesystem::file_size(file)), one, two, eight, two / one, eight / one);
  }
}

std::shared_ptr<arrow::RecordBatch> rendering_batch(int64_t rows) {
  auto member_types = arrow::struct_(
      {arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8()), arrow::field("c", arrow::float64())});
  arrow::StructBuilder st(member_types, arrow::default_memory_pool(),
                          {std::make_shared<arrow::Int64Builder>(), std::make_shared<arrow::StringBuilder>(),
                           std::make_shared<arrow::DoubleBuilder>()});
  auto& a = static_cast<arrow::Int64Builder&>(*st.field_builder(0));
  auto& b = static_cast<arrow::StringBuilder&>(*st.field_builder(1));
  auto& c = static_cast<arrow::DoubleBuilder&>(*st.field_builder(2));
  arrow::MonthDayNanoIntervalBuilder iv;
  for (int64_t i = 0; i < rows; ++i) {
    if (!st.Append().ok() || !a.Append(i * 31).ok() || !b.Append("name-" + std::to_string(i % 1000)).ok() ||
        !c.Append(static_cast<double>(i) * 0.25 + 0.1).ok()) {
      die("building the struct column");
    }
    arrow::MonthDayNanoIntervalType::MonthDayNanos v{0, static_cast<int32_t>(i % 400),
                                                     (i % 86400) * 1'000'000'000LL + 123};
    if (!iv.Append(v).ok()) die("building the interval column");
  }
  auto schema = arrow::schema({arrow::field("s", member_types), arrow::field("i", arrow::month_day_nano_interval())});
  return arrow::RecordBatch::Make(schema, rows, {*st.Finish(), *iv.Finish()});
}

void rendering_figures(int reps) {
  constexpr int64_t kRows = 1'000'000;
  const auto batch = rendering_batch(kRows);
  std::printf("\nPost-processor text rendering, 1M rows, one thread, best of %d\n", reps);
  std::printf("%-34s %14s\n", "columns rewritten", "rows/s");
  struct Case {
    const char* what;
    std::vector<int> columns;
  };
  for (const Case& c : {Case{"struct<int64,utf8,double> as JSON", {0}}, Case{"month_day_nano interval as text", {1}},
                        Case{"both", {0, 1}}}) {
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::Array>> columns;
    for (int k : c.columns) {
      fields.push_back(batch->schema()->field(k));
      columns.push_back(batch->column(k));
    }
    auto schema = arrow::schema(fields);
    auto input = arrow::RecordBatch::Make(schema, kRows, columns);
    auto processor = reader::post_processor::ResultPostProcessor::create(std::make_unique<reader::EmptyReader>(schema),
                                                                         schema, schema, true, true);
    const double secs = best_seconds(reps, [&] {
      auto out = processor->transform(input);
      if (!out) die(out.error().to_string());
    });
    std::printf("%-34s %14.0f\n", c.what, static_cast<double>(kRows) / secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::TempDir dir;
  const std::string make =
      std::string(QMK_PYTHON) + " " + QMK_SOURCE_DIR + "/bench/decode_bench.py make " + dir.path().string();
  if (std::system(make.c_str()) != 0) die("could not write the chunks: " + make);
  if (argc > 2 && std::string(argv[2]) == "parallel") {
    parallel_figures(dir.path(), reps);
    return 0;
  }
  decode_figures(dir.path(), reps);
  rendering_figures(std::max(1, reps / 2));
  return 0;
}

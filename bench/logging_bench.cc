// Cost of a log event: dropped with nothing installed, refused by the filter
// (both should be a few nanoseconds with no formatting), and written to a log
// file. The subscriber can be installed only once per process, so the
// benchmarks run in this order and the file sink stays for the later ones.
#include <stdlib.h>

#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "support/peers.h"
#include "util/logging/klog.h"
#include "util/logging/setup.h"

namespace {

namespace klog = quillmarsh::klog;

// Holds the log file; removed when main returns.
std::optional<quillmarsh::testing::TempDir> g_dir;

void install_file_sink() {
  static const bool installed = [] {
    g_dir.emplace();
    const auto outcome = klog::init_logging({"quillmarsh::sql::kernel=info", (*g_dir / "bench.log").string()});
    return outcome.kind == klog::LoggingOutcomeKind::FileOrStderr && outcome.file_opened;
  }();
  if (!installed) std::abort();
}

void debug_event(int n) {
  klog::debug(klog::format("polling statement {} attempt {}", "01ef-abc", n), klog::kv("attempt", n),
              klog::kv("state", "RUNNING"));
}

void BM_DisabledEventNothingInstalled(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) debug_event(++n);
}
BENCHMARK(BM_DisabledEventNothingInstalled);

void BM_DisabledEventFilteredOut(benchmark::State& state) {
  install_file_sink();
  int n = 0;
  for (auto _ : state) debug_event(++n);
}
BENCHMARK(BM_DisabledEventFilteredOut);

void BM_EnabledEventToFile(benchmark::State& state) {
  install_file_sink();
  int n = 0;
  for (auto _ : state) {
    klog::info("creating session", klog::kv("host", "example.invalid"), klog::kv("warehouse_id", "abc123"),
               klog::kv("attempt", ++n));
  }
}
BENCHMARK(BM_EnabledEventToFile);

void BM_EnabledEventInSpanToFile(benchmark::State& state) {
  install_file_sink();
  const klog::SpanContext span{"kernel.session", {{"session_id", "01ef-0000-1111"}}, nullptr};
  int n = 0;
  for (auto _ : state) {
    klog::event(klog::Level::Info, klog::kTarget, &span, klog::format("fetched chunk {}", ++n), klog::kv("rows", 1024));
  }
}
BENCHMARK(BM_EnabledEventInSpanToFile);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_dir.reset();
  return 0;
}

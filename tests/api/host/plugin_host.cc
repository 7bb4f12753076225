// A host that loads the library as a plugin host does, with dlopen(), after
// registering fork handlers of its own. Those run inside the library's: its
// prepare handler after the library's, its parent and child handlers before
// the library's, all while the library holds its locks for the fork, and
// each releases a batch the library exported. The harness
// (test_api_host.py) runs it a few times.
//
//   plugin_host LIBRARY   the path of libquillmarsh_sql_kernel.so
//
// Over a few forks: every handler's release leaves its structure released,
// every child exports and releases a batch and exits, and after each fork
// the parent's exports and releases go on as before. Returns from main with
// status 7 when every check held; a hang is the harness's to catch.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <arrow/array/builder_primitive.h>
#include <arrow/c/abi.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "quillmarsh_sql_kernel_api.h"

namespace api = quillmarsh::api;

namespace {

constexpr int kExitStatus = 7;
constexpr int kForks = 4;

using ExportBatch = api::Result<void> (*)(const arrow::RecordBatch&, ArrowArray*, ArrowSchema*);
ExportBatch export_batch = nullptr;
std::shared_ptr<arrow::RecordBatch> g_batch;

// One batch handed out for each of the host's handlers to release.
struct Exported {
  ArrowArray array{};
  ArrowSchema schema{};
  bool made = false;
};
Exported g_for_prepare, g_for_parent, g_for_child;

bool export_one(Exported& e) {
  e.made = export_batch(*g_batch, &e.array, &e.schema).ok();
  return e.made;
}

void release(Exported& e) {
  if (e.array.release != nullptr) e.array.release(&e.array);
  if (e.schema.release != nullptr) e.schema.release(&e.schema);
}

bool released(const Exported& e) { return e.made && e.array.release == nullptr && e.schema.release == nullptr; }

void on_prepare() { release(g_for_prepare); }
void on_parent() { release(g_for_parent); }
void on_child() { release(g_for_child); }

bool export_and_release() {
  Exported e;
  if (!export_one(e)) return false;
  release(e);
  return released(e);
}

// The child's status, or -1 when it is still running after 20 s (killed).
int wait_for(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plugin_host LIBRARY\n");
    return 2;
  }
  // Before the library exists in the process: its handlers go in after
  // these.
  if (pthread_atfork(on_prepare, on_parent, on_child) != 0) return 3;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 4;
  }
  export_batch = reinterpret_cast<ExportBatch>(
      dlsym(library, "_ZN10quillmarsh3api12export_batchERKN5arrow11RecordBatchEP10ArrowArrayP11ArrowSchema"));
  if (export_batch == nullptr) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    return 5;
  }
  arrow::Int64Builder builder;
  for (int64_t i = 0; i < 100; ++i) {
    if (!builder.Append(i).ok()) return 6;
  }
  g_batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int64())}), 100,
                                     {builder.Finish().ValueOrDie()});

  int failures = 0;
  const auto check = [&failures](bool ok, const char* what, int fork) {
    if (!ok) {
      std::fprintf(stderr, "FAIL at fork %d: %s\n", fork, what);
      ++failures;
    }
  };
  for (int i = 0; i < kForks; ++i) {
    if (!export_one(g_for_prepare) || !export_one(g_for_parent) || !export_one(g_for_child)) {
      check(false, "export before the fork", i);
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      const bool ok = released(g_for_prepare) && released(g_for_child) && export_and_release();
      _exit(ok ? kExitStatus : 1);
    }
    check(pid > 0, "fork", i);
    if (pid < 0) break;
    check(released(g_for_prepare), "the prepare handler's release", i);
    check(released(g_for_parent), "the parent handler's release", i);
    check(wait_for(pid) == kExitStatus, "the child's exit", i);
    // The child's copy went in the child; the parent's own goes now.
    release(g_for_child);
    check(export_and_release(), "an export after the fork", i);
  }
  return failures == 0 ? kExitStatus : 1;
}

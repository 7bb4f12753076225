// A host that loads the library as a plugin host does, with dlopen(), after
// registering fork handlers of its own. Those run inside the library's: its
// prepare handler after the library's, its parent and child handlers before
// the library's, all on the thread that forks while the library holds its
// locks for the fork. The harness (test_api_host.py) runs it a few times.
//
//   plugin_host LIBRARY   the path of libquillmarsh_sql_kernel.so, with
//                         QMK_HOST=http://127.0.0.1:PORT, QMK_SQL (a result
//                         behind presigned links, in chunks of 200,000 rows)
//                         and QMK_LOG (a file for the library's trace log)
//
// Through the C interface it reads batches of QMK_SQL, whose columns are
// blocks of 256 KiB and more, and hands one to each of its handlers. Each
// handler releases its batch, exports the result's schema through the C
// interface and releases it, and exports and releases a small batch of its
// own through the C++ API. The child handler also starts a thread that makes
// the same calls on a batch of its own, and returns once the thread waits
// for the library's locks: the thread goes on once the library's child step
// let them go. Over a few forks: every fork returns, every handler's calls
// and the thread's succeed and leave their structures released, every child
// exports and releases a batch and exits, and after each fork the parent's
// exports and releases go on as before. Returns from main with status 7 when
// every check held; a hang is the harness's to catch.
//
//   plugin_host LIBRARY exit_in_prepare|exit_in_parent|exit_in_child
//               [with_a_forking_thread]
//
// Its prepare, parent (or child) handler ends the process with exit(7)
// instead, as POSIX lets a handler do, while another thread reads results
// through the library: the process ends with that status (in exit_in_child
// the parent checks the child's and returns with 7 itself). With
// with_a_forking_thread (prepare or parent), one more thread forks again and
// again meanwhile (each child _exits at once): its next fork comes while
// the exiting thread holds what its own fork's prepare steps took. Like an
// allocator's, the host's handlers hold a lock of its own across each fork
// (taken in the prepare handler, let go in the parent and child handlers):
// the exiting thread's is never let go.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <arrow/array/builder_primitive.h>
#include <arrow/c/abi.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "quillmarsh_sql_kernel.h"
#include "quillmarsh_sql_kernel_api.h"
#include "support/other_threads.h"

namespace api = quillmarsh::api;

namespace {

constexpr int kExitStatus = 7;
constexpr int kForks = 4;
// Rows that make the first column (BIGINT) a block of 256 KiB or more, a
// size the library's pool keeps on pages of its own.
constexpr int64_t kLargeRows = (int64_t{256} << 10) / 8;

// The library's calls, looked up by name: the C interface's, and the one
// C++ call a binding would use to hand its own batches on.
struct Library {
  void* handle = nullptr;
  decltype(&kernel_init_logging) init_logging = nullptr;
  decltype(&kernel_get_last_error) get_last_error = nullptr;
  decltype(&kernel_session_config_new) config_new = nullptr;
  decltype(&kernel_session_config_set_http_path) set_http_path = nullptr;
  decltype(&kernel_session_config_set_auth_pat) set_auth_pat = nullptr;
  decltype(&kernel_session_open) session_open = nullptr;
  decltype(&kernel_session_new_statement) new_statement = nullptr;
  decltype(&kernel_statement_set_sql) set_sql = nullptr;
  decltype(&kernel_statement_execute) execute = nullptr;
  decltype(&kernel_executed_statement_get_result_stream) get_result_stream = nullptr;
  decltype(&kernel_executed_statement_close) executed_close = nullptr;
  decltype(&kernel_result_stream_get_schema) get_schema = nullptr;
  decltype(&kernel_result_stream_next_batch) next_batch = nullptr;
  decltype(&kernel_result_stream_close) stream_close = nullptr;
  api::Result<void> (*export_batch)(const arrow::RecordBatch&, ArrowArray*, ArrowSchema*) = nullptr;

  template <typename F>
  bool find(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (f == nullptr) std::fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
    return f != nullptr;
  }

  bool load(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return false;
    }
    return find(init_logging, "kernel_init_logging") && find(get_last_error, "kernel_get_last_error") &&
           find(config_new, "kernel_session_config_new") &&
           find(set_http_path, "kernel_session_config_set_http_path") &&
           find(set_auth_pat, "kernel_session_config_set_auth_pat") && find(session_open, "kernel_session_open") &&
           find(new_statement, "kernel_session_new_statement") && find(set_sql, "kernel_statement_set_sql") &&
           find(execute, "kernel_statement_execute") &&
           find(get_result_stream, "kernel_executed_statement_get_result_stream") &&
           find(executed_close, "kernel_executed_statement_close") &&
           find(get_schema, "kernel_result_stream_get_schema") && find(next_batch, "kernel_result_stream_next_batch") &&
           find(stream_close, "kernel_result_stream_close") &&
           find(export_batch, "_ZN10quillmarsh3api12export_batchERKN5arrow11RecordBatchEP10ArrowArrayP11ArrowSchema");
  }
};
Library lib;

int failures = 0;

void fail(const char* what, int fork) {
  std::fprintf(stderr, "FAIL at fork %d: %s\n", fork, what);
  ++failures;
}

// A C call that must succeed; false, with the library's message, when not.
bool ok(int32_t rc, const char* what) {
  if (rc == KERNEL_OK) return true;
  KernelLastError e{};
  std::fprintf(stderr, "FAIL: %s gave %d \"%s\"\n", what, rc, lib.get_last_error(&e) ? e.message : "");
  ++failures;
  return false;
}

// A batch (with its type) the library filled.
struct Exported {
  ArrowArray array{};
  ArrowSchema schema{};
  bool made = false;
};

void release(Exported& e) {
  if (e.array.release != nullptr) e.array.release(&e.array);
  if (e.schema.release != nullptr) e.schema.release(&e.schema);
}

bool released(const Exported& e) { return e.made && e.array.release == nullptr && e.schema.release == nullptr; }

// The result the handlers export the schema of, and the large batches read
// from it and not yet handed to a handler.
KernelSession* g_session = nullptr;
KernelExecutedStatement* g_executed = nullptr;
KernelResultStream* g_stream = nullptr;
std::deque<Exported> g_read;

// Runs QMK_SQL and reads its whole result (nothing is downloading at a
// fork), keeping the large batches; the earlier result is closed.
bool read_result(int fork) {
  KernelStatement* statement = nullptr;
  KernelExecutedStatement* executed = nullptr;
  KernelResultStream* stream = nullptr;
  if (!ok(lib.new_statement(g_session, &statement), "kernel_session_new_statement") ||
      !ok(lib.set_sql(statement, std::getenv("QMK_SQL")), "kernel_statement_set_sql") ||
      !ok(lib.execute(statement, &executed), "kernel_statement_execute") ||
      !ok(lib.get_result_stream(executed, &stream), "kernel_executed_statement_get_result_stream")) {
    return false;
  }
  size_t large = 0;
  for (;;) {
    Exported e;
    if (!ok(lib.next_batch(stream, &e.array, &e.schema), "kernel_result_stream_next_batch")) return false;
    if (e.array.release == nullptr) break;
    e.made = true;
    if (e.array.length >= kLargeRows) {
      g_read.push_back(e);
      ++large;
    } else {
      release(e);
    }
  }
  if (large == 0) fail("a result without a batch of 256 KiB blocks", fork);
  if (g_stream != nullptr) ok(lib.stream_close(g_stream), "kernel_result_stream_close");
  if (g_executed != nullptr) ok(lib.executed_close(g_executed), "kernel_executed_statement_close");
  // The statement handle goes with the session: the executed one is still
  // read.
  g_executed = executed;
  g_stream = stream;
  return large > 0;
}

bool take_large(Exported& e, int fork) {
  if (g_read.empty() && !read_result(fork)) return false;
  e = g_read.front();
  g_read.pop_front();
  return true;
}

std::shared_ptr<arrow::RecordBatch> g_small;  // the host's own

bool export_small(Exported& e) {
  e.made = lib.export_batch(*g_small, &e.array, &e.schema).ok();
  return e.made;
}

bool export_and_release_small() {
  Exported e;
  if (!export_small(e)) return false;
  release(e);
  return released(e);
}

// An export through the C interface: the result's schema, released at once.
bool export_and_release_schema() {
  ArrowSchema schema{};
  if (lib.get_schema(g_stream, &schema) != KERNEL_OK || schema.release == nullptr) return false;
  schema.release(&schema);
  return schema.release == nullptr;
}

// What each handler is given and did.
struct Handler {
  Exported large;
  bool exports_held = false;
};
Handler g_prepare, g_parent, g_child, g_child_thread;

void run_handler(Handler& h) {
  release(h.large);
  h.exports_held = released(h.large) && export_and_release_schema() && export_and_release_small();
}

// The thread the child handler starts, with a handler's calls.
struct ChildThread {
  std::thread thread;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
};
ChildThread g_child_caller;

// Where a handler ends the process with exit(), if anywhere: only in a fork
// of the main thread's.
enum class ExitIn { Nowhere, Prepare, Parent, Child };
ExitIn g_exit_in = ExitIn::Nowhere;
pthread_t g_main_thread;

bool exits_here(ExitIn where) { return g_exit_in == where && pthread_equal(pthread_self(), g_main_thread) != 0; }

void exit_from_handler(const char* which) {
  // What the host holds goes first, as a host's own exit would see to.
  for (Exported& e : g_read) release(e);
  std::printf("leaving by exit() in the %s handler\n", which);
  std::fflush(stdout);
  std::exit(kExitStatus);
}

// The host's own state that a fork must find whole, as an allocator keeps.
std::mutex g_fork_lock;

void on_prepare() {
  g_fork_lock.lock();
  if (exits_here(ExitIn::Prepare)) exit_from_handler("prepare");
  if (g_exit_in == ExitIn::Nowhere) run_handler(g_prepare);
}
void on_parent() {
  if (exits_here(ExitIn::Parent)) exit_from_handler("parent");
  g_fork_lock.unlock();
  if (g_exit_in == ExitIn::Nowhere) run_handler(g_parent);
}
void on_child() {
  if (exits_here(ExitIn::Child)) exit_from_handler("child");
  g_fork_lock.unlock();
  if (g_exit_in != ExitIn::Nowhere) return;
  run_handler(g_child);
  g_child_caller.thread = std::thread([] {
    g_child_caller.tid.store(gettid());
    run_handler(g_child_thread);
    g_child_caller.done.store(true);
  });
  // Back to the library's child step once the thread waits in the kernel,
  // for the export lock its first release takes (2 s at most).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const pid_t tid = g_child_caller.tid.load();
    if (g_child_caller.done.load() || (tid != 0 && quillmarsh::testing::thread_state(tid) == 'S') ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::yield();
  }
}

// In the child: the handler's thread made its calls (10 s at most).
bool child_thread_done() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_child_caller.done.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;  // it waits for ever
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_child_caller.thread.join();
  return g_child_thread.exports_held;
}

// Under AddressSanitizer, whose allocator (GCC 12's) takes none of its
// locks around fork(): waits (2 s at most) until every other thread (the
// library's loops) sleeps, so that none is inside the allocator at the fork.
void let_other_threads_sleep() {
#if defined(__SANITIZE_ADDRESS__)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!quillmarsh::testing::other_threads_sleep() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
#endif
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

bool open_session() {
  const char* host = std::getenv("QMK_HOST");
  const char* log = std::getenv("QMK_LOG");
  if (host == nullptr || log == nullptr || std::getenv("QMK_SQL") == nullptr) {
    std::fprintf(stderr, "QMK_HOST, QMK_SQL and QMK_LOG must be set\n");
    return false;
  }
  KernelSessionConfig* config = nullptr;
  return ok(lib.init_logging("trace", log), "kernel_init_logging") &&
         ok(lib.config_new(&config), "kernel_session_config_new") &&
         ok(lib.set_http_path(config, host, "/sql/1.0/warehouses/plugin-host"), "set_http_path") &&
         ok(lib.set_auth_pat(config, "plugin-host-token"), "set_auth_pat") &&
         ok(lib.session_open(config, &g_session), "kernel_session_open");
}

// Reads QMK_SQL's result to its end, again and again, until a call fails
// (the library's exit stopped the runtime) or `stop` is set.
void read_results(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    KernelStatement* statement = nullptr;
    KernelExecutedStatement* executed = nullptr;
    KernelResultStream* stream = nullptr;
    if (lib.new_statement(g_session, &statement) != KERNEL_OK ||
        lib.set_sql(statement, std::getenv("QMK_SQL")) != KERNEL_OK || lib.execute(statement, &executed) != KERNEL_OK ||
        lib.get_result_stream(executed, &stream) != KERNEL_OK) {
      return;
    }
    Exported e;
    while (!stop.load() && lib.next_batch(stream, &e.array, &e.schema) == KERNEL_OK && e.array.release != nullptr) {
      release(e);
    }
    lib.stream_close(stream);
    lib.executed_close(executed);
  }
}

// Forks again and again until `stop` is set (or the process ends); each
// child _exits at once. Counts its forks.
void fork_repeatedly(const std::atomic<bool>& stop, std::atomic<int>& forks) {
  while (!stop.load()) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    forks.fetch_add(1);
  }
}

// One fork whose handler exits. Where the prepare or parent handler does, a
// thread reads results meanwhile: its calls take the library's locks, and
// some wait for the fork's; with `forking_thread` another thread forks all
// along. Where the child's does, nothing else runs at the fork, as in the
// forks above (an allocator without fork handlers, the sanitizers', could be
// held for ever in the child).
int fork_and_exit_in_handler(bool forking_thread) {
  Exported first;
  if (!take_large(first, 0)) return 1;
  release(first);
  std::atomic<bool> stop{false};
  std::atomic<int> forks{0};
  std::thread reader;
  std::thread forker;
  if (g_exit_in != ExitIn::Child) {
    reader = std::thread([&stop] { read_results(stop); });
    if (forking_thread) {
      forker = std::thread([&stop, &forks] { fork_repeatedly(stop, forks); });
      // Its forks are under way before this thread's.
      while (forks.load() < 3) std::this_thread::yield();
    }
  } else {
    let_other_threads_sleep();
  }
  const pid_t pid = fork();
  if (pid == 0) _exit(kExitStatus);  // exit_in_parent: the parent's status is what counts
  if (pid < 0) return 1;
  const int child = wait_for(pid);
  std::printf("the child ended with status %d\n", child);
  stop.store(true);
  if (reader.joinable()) reader.join();
  if (forker.joinable()) forker.join();
  return child == kExitStatus ? kExitStatus : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[2] : "";
  const bool forking_thread = argc == 4 && std::string(argv[3]) == "with_a_forking_thread";
  if (argc < 2 || argc > 4 ||
      (argc >= 3 && mode != "exit_in_prepare" && mode != "exit_in_parent" && mode != "exit_in_child") ||
      (argc == 4 && (!forking_thread || mode == "exit_in_child"))) {
    std::fprintf(stderr,
                 "usage: plugin_host LIBRARY [exit_in_prepare|exit_in_parent [with_a_forking_thread]|exit_in_child]\n");
    return 2;
  }
  g_main_thread = pthread_self();
  if (mode == "exit_in_prepare") g_exit_in = ExitIn::Prepare;
  if (mode == "exit_in_parent") g_exit_in = ExitIn::Parent;
  if (mode == "exit_in_child") g_exit_in = ExitIn::Child;
  // Before the library exists in the process: its handlers go in after
  // these.
  if (pthread_atfork(on_prepare, on_parent, on_child) != 0) return 3;
  if (!lib.load(argv[1])) return 4;
  arrow::Int64Builder builder;
  for (int64_t i = 0; i < 100; ++i) {
    if (!builder.Append(i).ok()) return 6;
  }
  g_small = arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int64())}), 100,
                                     {builder.Finish().ValueOrDie()});
  if (!open_session()) return 1;
  if (g_exit_in != ExitIn::Nowhere) return fork_and_exit_in_handler(forking_thread);

  for (int i = 0; i < kForks; ++i) {
    g_prepare = Handler{};
    g_parent = Handler{};
    g_child = Handler{};
    g_child_thread = Handler{};
    if (!take_large(g_prepare.large, i) || !take_large(g_parent.large, i) || !take_large(g_child.large, i) ||
        !take_large(g_child_thread.large, i)) {
      fail("a result read before the fork", i);
      break;
    }
    let_other_threads_sleep();
    const pid_t pid = fork();
    if (pid == 0) {
      const bool child_ok = g_prepare.exports_held && g_child.exports_held && child_thread_done() &&
                            export_and_release_small() && export_and_release_schema();
      _exit(child_ok ? kExitStatus : 1);
    }
    if (pid < 0) {
      fail("fork", i);
      break;
    }
    if (!g_prepare.exports_held) fail("the prepare handler's release and exports", i);
    if (!g_parent.exports_held) fail("the parent handler's release and exports", i);
    if (wait_for(pid) != kExitStatus) fail("the child's exit", i);
    // The child's copies went in the child; the parent's own go now.
    release(g_child.large);
    release(g_child_thread.large);
    if (!export_and_release_small() || !export_and_release_schema()) fail("an export after the fork", i);
  }
  while (!g_read.empty()) {
    release(g_read.front());
    g_read.pop_front();
  }
  return failures == 0 ? kExitStatus : 1;
}

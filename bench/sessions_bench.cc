// Threads of a process with many open sessions: opens sessions through the C
// interface against the local warehouse service, runs one tiny statement on
// each, and prints the process's thread count with all of them open. The
// sessions share the process runtime, so the count follows its loops, not
// the number of sessions. It also times a host's fork() (the child leaves at
// once) before the first session and with every session open, its executed
// statement held: the library's fork handler takes and releases the locks
// of every open object around each fork.
//
//   ./build/bench/sessions_bench [sessions]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quillmarsh_sql_kernel.h"
#include "support/peers.h"
#include "support/warehouse_control.h"

namespace {

using namespace quillmarsh;

[[noreturn]] void die(const std::string& what, int32_t rc) {
  KernelLastError e{};
  const char* detail = kernel_get_last_error(&e) ? e.message : "";
  std::fprintf(stderr, "sessions_bench: %s failed (%d): %s\n", what.c_str(), rc, detail);
  std::exit(1);
}

void check(int32_t rc, const std::string& what) {
  if (rc != KERNEL_OK) die(what, rc);
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

KernelSession* open_session(const std::string& host) {
  KernelSessionConfig* config = nullptr;
  check(kernel_session_config_new(&config), "kernel_session_config_new");
  check(kernel_session_config_set_http_path(config, host.c_str(), "/sql/1.0/warehouses/wh-bench"),
        "kernel_session_config_set_http_path");
  check(kernel_session_config_set_auth_pat(config, "test-token"), "kernel_session_config_set_auth_pat");
  KernelSession* session = nullptr;
  check(kernel_session_open(config, &session), "kernel_session_open");
  return session;
}

struct Open {
  KernelSession* session = nullptr;
  KernelStatement* stmt = nullptr;
  KernelExecutedStatement* executed = nullptr;
};

Open select_one(KernelSession* session) {
  Open o{session};
  check(kernel_session_new_statement(session, &o.stmt), "kernel_session_new_statement");
  check(kernel_statement_set_sql(o.stmt, "SELECT 1"), "kernel_statement_set_sql");
  check(kernel_statement_execute(o.stmt, &o.executed), "kernel_statement_execute");
  return o;
}

// The median time fork() takes to return in the parent, in ms.
double fork_ms() {
  constexpr int kForks = 21;
  std::vector<double> took;
  for (int i = 0; i < kForks; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (child < 0) {
      std::perror("fork");
      std::exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 256;
  testing::ScopedEnv no_proxy = testing::no_proxy_env();
  testing::WarehouseService service;
  testing::WarehouseControl ctl(service);
  ctl.configure({{"log_requests", false}});

  const size_t before = thread_count();
  const double fork_before = fork_ms();
  std::vector<Open> open;
  open.reserve(static_cast<size_t>(sessions));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < sessions; ++i) open.push_back(select_one(open_session(ctl.host())));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const size_t with_sessions = thread_count();
  const double fork_with = fork_ms();
  std::printf("sessions_bench: %d sessions open (each ran SELECT 1) in %.2f s\n", sessions, secs);
  std::printf("threads: %zu before the first session, %zu with %d sessions open; %u processors\n", before,
              with_sessions, sessions, std::thread::hardware_concurrency());
  std::printf(
      "fork(), median of 21: %.2f ms before the first session, %.2f ms with %d sessions open (%.1f us more "
      "per session)\n",
      fork_before, fork_with, sessions, sessions > 0 ? (fork_with - fork_before) * 1000.0 / sessions : 0.0);
  for (Open& o : open) {
    check(kernel_executed_statement_close(o.executed), "kernel_executed_statement_close");
    check(kernel_statement_close(o.stmt), "kernel_statement_close");
    check(kernel_session_close(o.session), "kernel_session_close");
  }
  std::printf("threads after closing them: %zu\n", thread_count());
  return 0;
}

/*
 * Supplies what the client's tests run against: real servers started as child processes, fork
 * trials, throwaway certificates and saved environment variables. A server fixture finds its
 * program, writes a configuration or passes arguments, spawns it through ChildProcess, and returns
 * from its constructor only once the server has answered, printed its port or accepted a
 * connection. Its destruction ends the process, so a fixture must outlive the requests a test
 * sends to it. Control and status requests go through plain_request, apart from the client under
 * test. A broken fixture aborts the whole program, so that it cannot pass for a failed test.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/peers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client/http/stack_client.h"
#include "support/other_threads.h"

// POSIX leaves this declaration to the program. run_command hands it on unchanged, while
// ChildProcess copies it to add entries.
extern char** environ;

namespace quillmarsh::testing {

namespace fs = std::filesystem;

// Does not return, which callers rely on: require_program ends in this call without a value to
// give back.
void fail_loudly(const std::string& what) {
  std::fprintf(stderr, "test fixture failure: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

// The result borrows the characters of `argv`, so that vector must stay alive and unchanged while
// the pointers are used. The closing null is what tells the exec family where the list ends.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Gives the exit code, or -1 when the program could not be started or was ended by a signal, so
// comparing with 0 is enough for success.
int run_command(const std::vector<std::string>& argv) {
  auto args = c_argv(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait. Without the retry `status` would still be 0, which reads as a
  // normal exit with code 0, and the child would stay a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// AddressSanitizer's allocator stands in for the C library's malloc and, in
// the runtime of the compiler used here (GCC 12's), takes none of its locks
// around fork(): a child forked while another thread was inside it waits for
// one of them for ever, whatever the code under test does (about one child
// in ten among threads that allocate all the time).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorKeepsLocksAtFork = true;
#else
constexpr bool kAllocatorKeepsLocksAtFork = false;
#endif

}  // namespace

// Returns the raw wait status, not an exit code, and -1 when fork fails. On Linux a body that
// returns false gives 256 (exit code 1 in the high byte) and one stopped by the alarm gives 14,
// SIGALRM; exited_cleanly tells these from success.
int run_forked(const std::function<bool()>& body, unsigned limit_seconds, ForkStart start) {
  // A thread inside the allocator runs, so the fork waits a little for the
  // others to sleep (the library's idle threads wait in the kernel).
  if (kAllocatorKeepsLocksAtFork && start == ForkStart::WhenOthersSleep) {
    (void)wait_until(other_threads_sleep, std::chrono::seconds(2));
  }
  // The child has the calling thread only. A lock that another thread held at this moment stays
  // locked in the child's copy, with nobody there to release it.
  const pid_t pid = fork();
  if (pid == 0) {
    // A pending alarm is not inherited through fork, so it is set in the child. Its default action
    // kills a body that hangs, which is what lets the waitpid below end. A limit of 0 would set no
    // alarm.
    alarm(limit_seconds);
    bool ok = false;
    try {
      // An exception counts as failure. It must not leave this function, or the child would go on
      // running the parent's test code as a second copy.
      ok = body();
    } catch (...) {
    }
    // _exit skips exit handlers, static destructors and the flushing of stdio buffers copied from
    // the parent, whose output would otherwise appear twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0) return -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Shared by the object and its thread, each through its own shared_ptr, so that it survives a
// detached thread. The mutex guards both counters and `stop`; `done` never passes `asked`, and the
// two are equal when no request is open.
struct ForkOnRequest::State {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t asked = 0;
  uint64_t done = 0;
  bool stop = false;
  std::thread thread;
};

ForkOnRequest::ForkOnRequest() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_] {
    std::unique_lock lock(s->mu);
    for (;;) {
      // Requests are counted rather than flagged, so two that arrive together get two forks, one
      // after the other.
      s->cv.wait(lock, [&] { return s->stop || s->asked > s->done; });
      if (s->stop) return;
      // The mutex is free during the fork, which may block in a fork handler. fork_within can then
      // still time out and the destructor can still set `stop`.
      lock.unlock();
      const pid_t pid = fork();
      if (pid == 0) _exit(0);
      int status = 0;
      while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      lock.lock();
      // Counted only after fork has returned and the child has been reaped, so a waiter that sees
      // its number knows that its fork is over.
      ++s->done;
      s->cv.notify_all();
    }
  });
}

ForkOnRequest::~ForkOnRequest() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  // A fork still held up (a failed check) would keep the thread: it is left
  // to end with the process.
  std::unique_lock lock(state_->mu);
  // Equal counters mean that the thread is waiting, or about to wait, on the condition variable
  // and will see `stop`, so joining is quick. Otherwise it may be stuck inside fork, and a join
  // could last for ever.
  if (state_->done == state_->asked) {
    // The thread needs this mutex to wake from its wait, so joining with it held would deadlock.
    lock.unlock();
    state_->thread.join();
  } else {
    lock.unlock();
    state_->thread.detach();
  }
}

bool ForkOnRequest::fork_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // The new count is this caller's ticket. With asked at 3 and done at 1 it becomes 4, and the
  // wait covers the two older requests as well. After a timeout the request still counts as asked,
  // which is what makes the destructor detach.
  const uint64_t mine = ++state_->asked;
  state_->cv.notify_all();
  return state_->cv.wait_for(lock, limit, [&] { return state_->done >= mine; });
}

// Takes a raw wait status. The -1 that run_forked gives for a failed fork does not decode as a
// normal exit either, so it counts as not clean.
bool exited_cleanly(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// Each trial runs in a process of its own, so its worker threads, hangs and crashes stay out of
// the test program. The first bad trial ends the run and is described in the result; an empty
// string means that all of them passed.
std::string fork_while_working(const ForkTrials& plan, const std::function<void()>& work,
                               const std::function<bool()>& child) {
  // A trial leaves with the number of its first child that did not succeed,
  // one more when that child hung.
  const auto trial = [&]() -> int {
    // `stop` ends the workers and `started` counts those that run. `holding` asks them to pause,
    // and `busy` counts those that may be inside work(); these two matter only in a sanitizer
    // build. Otherwise the workers keep going and the forks land at arbitrary points of their
    // work.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<bool> holding{false};
    std::atomic<int> busy{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < plan.workers; ++i) {
      workers.emplace_back([&] {
        started.fetch_add(1);
        while (!stop.load()) {
          if (kAllocatorKeepsLocksAtFork) {
            // Raised before `holding` is read. The other way round, a worker could see no hold,
            // the forking thread could then find `busy` at 0, and the fork would meet that worker
            // inside work().
            busy.fetch_add(1);
            if (holding.load()) {
              // Lowered before sleeping, as the forking thread waits for `busy` to reach 0 and
              // clears the hold only after its fork.
              busy.fetch_sub(1);
              holding.wait(true);  // asleep, for run_forked to see
              continue;
            }
          }
          work();
          if (kAllocatorKeepsLocksAtFork) busy.fetch_sub(1);
        }
      });
    }
    // Not before every worker runs: a thread still being set up may hold
    // the sanitizer runtime's locks, which no fork handler takes.
    while (started.load() < plan.workers) std::this_thread::yield();
    int verdict = 0;
    for (int c = 0; c < plan.children && verdict == 0; ++c) {
      if (kAllocatorKeepsLocksAtFork) {
        // Once this is set and `busy` has dropped to 0, no worker can enter work() again.
        // run_forked then waits for them to be asleep in the kernel.
        holding.store(true);
        while (busy.load() != 0) std::this_thread::yield();
      }
      const int status = run_forked(child, plan.limit_seconds);
      holding.store(false);
      // The store alone wakes nobody: a worker blocked in holding.wait needs the notification to
      // look at the value again.
      holding.notify_all();
      // Packs the child's number and the reason into one exit code: if the second child (c is 1)
      // fails the verdict is 4, if it hangs 5, and halving either gives 2 again. The smallest is
      // 2, so 0 is left for success. An exit code keeps eight bits, so the numbers fit for up to
      // 127 children.
      if (!exited_cleanly(status)) verdict = 2 * (c + 1) + (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM);
    }
    stop.store(true);
    // Every pass of the loop above has cleared `holding`, so no worker is asleep here and each
    // leaves after its current step.
    for (auto& t : workers) t.join();
    return verdict;
  };
  // Held workers make the hangs rare that the trials are repeated for.
  const int trials = kAllocatorKeepsLocksAtFork ? std::min(plan.trials, 2) : plan.trials;
  for (int t = 0; t < trials; ++t) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Its children end themselves at their limit; the trial waits for them
      // and then for its workers' current steps.
      alarm(static_cast<unsigned>(plan.children) * plan.limit_seconds + 60);
      _exit(trial());
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string where = "trial " + std::to_string(t + 1) + " of " + std::to_string(trials);
    if (pid < 0) return where + ": fork failed";
    if (!WIFEXITED(status)) return where + " ended with wait status " + std::to_string(status);
    // Undoes the packing done in the trial: 5 becomes child 2, and the odd bit says that it hung.
    if (const int verdict = WEXITSTATUS(status); verdict != 0) {
      return where + ": child " + std::to_string(verdict / 2) + " of " + std::to_string(plan.children) +
             (verdict % 2 != 0 ? " hung" : " failed");
    }
  }
  return {};
}

// The order of `candidates` comes before the order of directories: the first name is looked for
// everywhere before the second is tried. A name with a slash is taken as a path and not searched
// for.
std::string require_program(const std::vector<std::string>& candidates) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) dirs.push_back(d);
  }
  // Appended after PATH, so the user's own choice wins. The sbin directories are often not in an
  // ordinary user's PATH, though servers are installed there.
  for (const char* extra : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(extra);
  for (const auto& name : candidates) {
    if (name.find('/') != std::string::npos) {
      if (access(name.c_str(), X_OK) == 0) return name;
      continue;
    }
    for (const auto& d : dirs) {
      const std::string full = d + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
  }
  std::string names;
  for (const auto& n : candidates) names += n + " ";
  fail_loudly("required program not found (install it with scripts/setup.sh): " + names);
}

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. Nothing holds the
// port after the close, so a caller should start its server on it soon.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_loudly("bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

uint16_t closed_port() {
  // Bound and never listened on, for the life of the test program: a
  // connection to it is refused, and no other socket can take the port
  // meanwhile (a port merely free a moment ago may be some other test's
  // server by the time it is used).
  static const uint16_t port = [] {
    // The descriptor is deliberately left open, as it is what keeps the port taken. Close-on-exec
    // stops spawned servers from inheriting it and holding the port longer than this process.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_loudly("bind");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }();
  return port;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool capture_stdout,
                           const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture_stdout) {
    // Close-on-exec lets no child inherit the pipe ends themselves; the duplicate made on standard
    // output lacks the flag and is the one copy the child keeps.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail_loudly("pipe");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  // Made after the last push_back, since the pointers lead into env_strings and a later growth
  // could move the strings.
  auto envp = c_argv(env_strings);
  auto args = c_argv(argv);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    fail_loudly("could not start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (capture_stdout) {
    // While this process held a write end, read would never report end of file after the child's
    // exit, and read_line could not notice that the child had died.
    close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
  }
}

ChildProcess::~ChildProcess() {
  // SIGKILL cannot be caught or ignored, so the wait inside stop ends. After an earlier stop this
  // does nothing.
  stop(SIGKILL);
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// Sends the signal and then waits without a limit, so the signal must be one that ends the child.
void ChildProcess::stop(int signal) {
  // Makes a second stop harmless. It matters because kill with -1, the value left below, would
  // signal every process this user may signal, and 0 would signal the whole process group.
  if (pid_ <= 0) return;
  kill(pid_, signal);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Returns a line without its newline, or nothing at the limit, at end of file or on a read error.
// An unfinished line stays in buffered_, and a later call can complete it.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before polling, since one read may bring several lines. After "a\nb\n" arrives,
    // the first call returns "a" and the next returns "b" without touching the pipe.
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the limit (or with none), what has arrived is still taken.
    pollfd p{stdout_fd_, POLLIN, 0};
    // Clamped at 0 because a negative timeout makes poll wait for ever. When poll gives up early
    // or is interrupted, the loop measures the time again, so only a poll with nothing left ends
    // the call.
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      if (left.count() <= 0) return std::nullopt;
      continue;
    }
    char buf[4096];
    const ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qmk-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
  // buffer, and `tmpl` then holds the real path. The directory is open to its owner alone.
  if (mkdtemp(tmpl.data()) == nullptr) fail_loudly("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------

TlsMaterial::TlsMaterial() {
  // Creates all keys and certificates with the openssl program. The authority comes first, because
  // signed_leaf signs with its key. They are valid for two days, enough for one test run.
  const std::string openssl = require_program({"openssl"});
  auto path = [&](const char* name) { return dir / name; };
  auto must = [&](const std::vector<std::string>& argv) {
    if (run_command(argv) != 0) {
      std::string cmd;
      for (const auto& a : argv) cmd += a + " ";
      fail_loudly("command failed: " + cmd);
    }
  };
  // The temporary stream closes at the end of the statement, so the text is on disk before openssl
  // reads it.
  auto write = [&](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  // The last option leaves the private keys unencrypted; otherwise openssl would ask for a
  // passphrase and the tests would stop there.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  ca_cert = path("ca.pem");
  ca_key = path("ca.key");
  must(with(with({openssl, "req", "-x509"}, ec_key),
            {"-keyout", ca_key.string(), "-out", ca_cert.string(), "-days", "2", "-subj", "/CN=qmk test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));

  // Makes a key with a signing request and then lets the test authority sign it. The extensions go
  // in through a file at the signing step, as openssl does not by default carry them over from the
  // request. `cert` and `key` are results.
  auto signed_leaf = [&](const char* stem, const std::string& cn, const std::string& ext, fs::path& cert,
                         fs::path& key) {
    key = path((std::string(stem) + ".key").c_str());
    cert = path((std::string(stem) + ".pem").c_str());
    const fs::path csr = path((std::string(stem) + ".csr").c_str());
    const fs::path extfile = path((std::string(stem) + ".ext").c_str());
    write(extfile, ext);
    must(with(with({openssl, "req"}, ec_key), {"-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + cn}));
    must({openssl, "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey", ca_key.string(),
          "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", extfile.string()});
  };
  signed_leaf("good", "localhost",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
              good_cert, good_key);
  // Same authority and same usage as the good one, so a client that rejects it does so for the
  // name alone.
  signed_leaf("wrong", "wrong.example.invalid",
              "subjectAltName=DNS:wrong.example.invalid\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
              wrong_name_cert, wrong_name_key);
  signed_leaf("client", "qmk test client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", client_cert,
              client_key);

  // The names fit the local servers but no authority signed it, so here it is the trust check that
  // fails and not the name check.
  self_signed_cert = path("self.pem");
  self_signed_key = path("self.key");
  must(with(with({openssl, "req", "-x509"}, ec_key),
            {"-keyout", self_signed_key.string(), "-out", self_signed_cert.string(), "-days", "2", "-subj",
             "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"}));

  // Belongs to none of the certificates above, which makes it the wrong half for any of them.
  other_key = path("other.key");
  must(
      {openssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", other_key.string()});
}

// ---------------------------------------------------------------------------

WarehouseService::WarehouseService(std::vector<TlsListener> tls) {
  std::vector<std::string> argv = {QMK_PYTHON, std::string(QMK_SOURCE_DIR) + "/tests/warehouse/warehouse.py"};
  for (const auto& l : tls) {
    // The fields are joined by colons as name:cert:key, with a fourth for the client authority
    // only when the listener has one.
    std::string spec = l.name + ":" + l.cert.string() + ":" + l.key.string();
    if (l.client_ca) spec += ":" + l.client_ca->string();
    argv.push_back("--tls");
    argv.push_back(spec);
  }
  process_ = std::make_unique<ChildProcess>(argv, true);
  // The first line on standard output is a JSON object with the ports, so they are known only once
  // the service runs. Nothing is read when it exits early, and that is reported as a failed start.
  auto line = process_->read_line(std::chrono::seconds(60));
  if (!line) fail_loudly("the warehouse service did not start");
  const boost::json::object ports = boost::json::parse(*line).as_object();
  http_port_ = static_cast<uint16_t>(ports.at("http").as_int64());
  blackhole_port_ = static_cast<uint16_t>(ports.at("blackhole").as_int64());
  for (const auto& [name, port] : ports.at("tls").as_object()) {
    tls_ports_[std::string(name)] = static_cast<uint16_t>(port.as_int64());
  }
}

std::string WarehouseService::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

void WarehouseService::set_script(const std::string& id, const std::string& steps_json) const {
  const auto r = plain_request("POST", url("/_ctl/script/" + id), steps_json);
  if (r.status != 200) fail_loudly("could not set script " + id + ": " + r.body);
}

boost::json::array WarehouseService::calls(const std::string& id) const {
  const auto r = plain_request("GET", url("/_ctl/log/" + id));
  if (r.status != 200) fail_loudly("could not read log " + id);
  return boost::json::parse(r.body).as_object().at("calls").as_array();
}

// At the limit it returns what there is, which may be fewer calls than `count`, so the caller has
// to check the size. More than `count` may come back too.
boost::json::array WarehouseService::wait_for_calls(const std::string& id, size_t count,
                                                    std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto c = calls(id);
    if (c.size() >= count || std::chrono::steady_clock::now() > deadline) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int64_t WarehouseService::connections() const {
  const auto r = plain_request("GET", url("/_ctl/stats"));
  return boost::json::parse(r.body).as_object().at("connections").as_int64();
}

// ---------------------------------------------------------------------------

// Waits until a server accepts connections on 127.0.0.1:`port`, at most 30 s.
static bool await_listening(uint16_t port) {
  return wait_until(
      [port] {
        // A new socket for every try, as one whose connect has failed cannot be relied on for
        // another. The try that succeeds is a real connection to the server, and the second Nginx
        // constructor counts on that.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return up;
      },
      std::chrono::seconds(30));
}

TinyProxy::TinyProxy(std::string user, std::string password) {
  const std::string program = require_program({"tinyproxy", "/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
  port_ = free_port();
  const fs::path conf = dir_ / "tinyproxy.conf";
  // The stream is a temporary and is closed before the program starts and reads the file. The user
  // and group lines are written only for root, since no other user could switch to them.
  std::ofstream(conf) << "Port " << port_ << "\n"
                      << "Listen 127.0.0.1\n"
                      << "Timeout 30\n"
                      << "MaxClients 64\n"
                      << "LogLevel Critical\n"
                      << "Allow 127.0.0.1\n"
                      << "BasicAuth " << user << " " << password << "\n"
                      << (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
  // The -d option keeps tinyproxy in the foreground, so the pid that ChildProcess holds is the
  // proxy itself and not a parent that has already left.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{program, "-d", "-c", conf.string()}, false);
  if (!await_listening(port_)) fail_loudly("tinyproxy did not start");
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// ---------------------------------------------------------------------------

Nginx::Nginx(std::optional<fs::path> data_dir, int workers) {
  const std::string program = require_program({"/usr/sbin/nginx", "/usr/bin/nginx", "/sbin/nginx", "nginx"});
  const fs::path dir = dir_.path();
  // nginx workers run as an unprivileged user when started as root.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  port_ = free_port();
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www" / "small.json") << R"({"status":{"state":"SUCCEEDED"},"statement_id":"01ef"})";
  // With the daemon mode off, the spawned pid stays the master process, which stop() must reach.
  // The temporary paths point into the test directory because the built-in ones may not be
  // writable for an ordinary user.
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nworker_processes " << workers << ";\npid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "error.log").string() << ";\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n access_log off;\n keepalive_requests 1000000;\n keepalive_timeout 120s;\n"
      << " client_body_temp_path " << (dir / "cbt").string() << ";\n"
      << " proxy_temp_path " << (dir / "pt").string() << ";\n"
      << " fastcgi_temp_path " << (dir / "ft").string() << ";\n"
      << " uwsgi_temp_path " << (dir / "ut").string() << ";\n"
      << " scgi_temp_path " << (dir / "st").string() << ";\n"
      << " server {\n  listen 127.0.0.1:" << port_ << ";\n  root " << (dir / "www").string() << ";\n"
      << "  location = /status { stub_status; }\n"
      << (data_dir ? "  location /data/ { alias " + data_dir->string() + "/; sendfile on; tcp_nopush on; }\n" : "")
      << " }\n}\n";
  // Has to be set before the loop below, as accepts() asks this address.
  status_url_ = url("/status");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                               (dir / "error.log").string()},
      false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accepts() < 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      fail_loudly("nginx did not start; see " + (dir / "error.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Nginx::Nginx(const NginxFront& front) {
  const std::string program = require_program({"/usr/sbin/nginx", "/usr/bin/nginx", "/sbin/nginx", "nginx"});
  const fs::path dir = dir_.path();
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  port_ = free_port();
  // Two ports free a moment apart may be the same one: nginx would then
  // serve both blocks on it, the status block shadowing the proxy.
  uint16_t status_port = free_port();
  while (status_port == port_) status_port = free_port();
  // Status has its own port, since the proxy block forwards every path upstream. It also stays
  // plain HTTP when the front speaks TLS.
  status_url_ = "http://127.0.0.1:" + std::to_string(status_port) + "/status";
  std::ostringstream listen;
  listen << "  listen 127.0.0.1:" << port_;
  if (front.tls != nullptr) {
    scheme_ = "https";
    listen << " ssl" << (front.http2 ? " http2" : "") << ";\n"
           << "  ssl_certificate " << front.tls->good_cert.string() << ";\n"
           << "  ssl_certificate_key " << front.tls->good_key.string() << ";\n"
           << "  ssl_protocols " << front.tls_protocols << ";\n";
  } else {
    listen << ";\n";
  }
  // With buffering off, nginx passes response bytes on as they arrive. The empty Connection header
  // replaces the "close" that nginx would otherwise send upstream.
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "error.log").string() << ";\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n access_log off;\n keepalive_timeout " << front.keepalive_timeout.count() << "ms;\n"
      << " client_body_temp_path " << (dir / "cbt").string() << ";\n"
      << " proxy_temp_path " << (dir / "pt").string() << ";\n"
      << " fastcgi_temp_path " << (dir / "ft").string() << ";\n"
      << " uwsgi_temp_path " << (dir / "ut").string() << ";\n"
      << " scgi_temp_path " << (dir / "st").string() << ";\n"
      << " server {\n"
      << listen.str() << "  location / {\n   proxy_pass http://127.0.0.1:" << front.upstream_port << ";\n"
      << "   proxy_http_version 1.1;\n   proxy_set_header Connection \"\";\n   proxy_buffering off;\n  }\n"
      << " }\n"
      << " server {\n  listen 127.0.0.1:" << status_port << ";\n  location = /status { stub_status; }\n }\n}\n";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                               (dir / "error.log").string()},
      false);
  // Up once the connection that found it listening is counted: a count
  // taken later differs by the tests' connections only.
  if (!await_listening(port_) || !wait_until([this] { return accepts() >= 1; }, std::chrono::seconds(30))) {
    fail_loudly("nginx did not start; see " + (dir / "error.log").string());
  }
}

// A graceful stop: the master takes its workers with it.
Nginx::~Nginx() {
  // Must come before process_ is destroyed: ~ChildProcess sends SIGKILL, which gives the master no
  // chance to end its workers. After an earlier stop() it has no effect.
  if (process_) process_->stop(SIGTERM);
}

void Nginx::stop() {
  if (process_) process_->stop(SIGTERM);
}

std::string Nginx::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Connections accepted so far without the one that asks, or a negative number while the server
// gives no usable answer. If the third line reads " 7 7 9 ", the first number is taken and the
// result is 6. The counter spans all listening ports of the server.
long Nginx::accepts() const {
  const PlainResponse r = plain_request("GET", status_url_);
  if (r.status != 200) return -1;
  // "Active connections: N \nserver accepts handled requests\n A H R \n..."
  std::istringstream in(r.body);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  long a = -1;
  in >> a;
  return a - 1;  // this status request's own connection
}

// ---------------------------------------------------------------------------

RefusingHttp2Front::RefusingHttp2Front(uint16_t upstream_port, const TlsMaterial& tls,
                                       const std::string& refused_prefix) {
  const std::string node = require_program({"node", "nodejs"});
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{node, std::string(QMK_SOURCE_DIR) + "/tests/support/refusing_h2_front.js",
                               std::to_string(upstream_port), tls.good_cert.string(), tls.good_key.string(),
                               refused_prefix},
      true);
  const std::optional<std::string> line = process_->read_line(std::chrono::seconds(30));
  constexpr std::string_view kListening = "listening ";
  // The script reports its port in its first line: "listening 40123" loses its ten leading
  // characters and leaves 40123. No line within the limit, or a different one, counts as a failed
  // start.
  if (!line || !line->starts_with(kListening)) fail_loudly("the HTTP/2 front did not start");
  port_ = static_cast<uint16_t>(std::stoul(line->substr(kListening.size())));
}

std::string RefusingHttp2Front::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns everything refused since the start, because each call adds to refused_. The zero limit
// takes only what has already arrived, so a refusal printed a moment later shows up in the next
// call.
std::vector<std::string> RefusingHttp2Front::refused() {
  constexpr std::string_view kRefused = "refused ";
  while (const std::optional<std::string> line = process_->read_line(std::chrono::milliseconds(0))) {
    if (line->starts_with(kRefused)) refused_.push_back(line->substr(kRefused.size()));
  }
  return refused_;
}

namespace {

// Calls `each(rx_queue)` for every connection to 127.0.0.1:`port` that is
// open both ways, as /proc/net/tcp lists them ("  sl  local_address
// rem_address   st tx_queue:rx_queue ...", addresses as hex "IP:PORT").
template <typename F>
void for_established_to(uint16_t port, F each) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = remote.find(':');
    if (colon == std::string::npos || state != "01") continue;  // 01: ESTABLISHED
    if (remote.substr(0, colon) != "0100007F" || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
    const size_t split = queues.find(':');
    // The part after the colon is the receive queue in hex: "00000000:00000A00" means 2560 bytes.
    each(split == std::string::npos ? size_t{0} : std::stoul(queues.substr(split + 1), nullptr, 16));
  }
}

}  // namespace

size_t established_connections_to(uint16_t port) {
  size_t n = 0;
  for_established_to(port, [&](size_t) { ++n; });
  return n;
}

// Sums bytes that the kernel has received but the client's side has not read yet, over all open
// connections to the port.
size_t unread_bytes_from(uint16_t port) {
  size_t n = 0;
  for_established_to(port, [&](size_t unread) { n += unread; });
  return n;
}

// ---------------------------------------------------------------------------

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
  for (auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // Saved before the change. A variable that was unset is kept as nullopt, apart from one set to
    // an empty string, so each comes back as it was. The environment belongs to the whole process,
    // so no other thread should read it during the change.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Backwards, so that a name listed twice ends at its first value: with 1 changed to 2 and then
  // to 3, the saved values are 1 and 2, and restoring 2 and then 1 leaves 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

// A null `value` unsets the variable. The caller must keep the result in a named object, since a
// discarded one restores the old value at once.
ScopedEnv env_var(const std::string& name, const char* value) {
  return ScopedEnv({{name, value != nullptr ? std::optional<std::string>(value) : std::nullopt}});
}

ScopedEnv no_proxy_env() {
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  // Both spellings are cleared, because programs and libraries differ in which one they read.
  for (const char* n :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    vars.emplace_back(n, std::nullopt);
  }
  return ScopedEnv(std::move(vars));
}

namespace {
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // curl takes any other count as a write error and aborts the transfer.
  return size * n;
}
}  // namespace

// Makes one blocking request on a fresh handle, so no connection is reused between calls. The
// status is filled in only when the transfer succeeds; after a failure it keeps its initial value,
// and callers detect that by comparing with 200. Only "POST" sends `body`; any other method goes
// out as a GET.
PlainResponse plain_request(const std::string& method, const std::string& url, const std::string& body,
                            const std::vector<std::string>& header_lines) {
  client::http::ensure_curl_initialised();
  PlainResponse out;
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& line : header_lines) headers = curl_slist_append(headers, line.c_str());
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Ignores proxy variables, so the fixtures stay reachable while a test has set some.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  if (method == "POST") {
    // The size has to be set before the copy is made. Otherwise curl measures the body with strlen
    // and would cut it at the first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(h);
  // curl does not copy the header list, so it is freed only after the handle is gone.
  curl_slist_free_all(headers);
  return out;
}

std::shared_ptr<util::runtime::Runtime> test_runtime() {
  auto rt = util::runtime::Runtime::create("qmk-test", 2);
  // A test often ends with work still in flight (a dropped reader's
  // cancelled downloads): drain it as a session does, so no coroutine is
  // cut off mid-way when the runtime goes.
  util::runtime::Runtime* raw = rt.get();
  // The deleter holds the owning pointer and the shared_ptr just the raw one, taken before the
  // move empties `rt`. When the last user lets go, the runtime is shut down, with up to one second
  // to drain, and then destroyed.
  return std::shared_ptr<util::runtime::Runtime>(raw, [rt = std::move(rt)](util::runtime::Runtime* r) mutable {
    r->shutdown(std::chrono::seconds(1));
    rt.reset();
  });
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Asks once more after the deadline, in case the condition came true while this thread slept.
    // The predicate runs at least once even with a timeout of 0.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Blocks the calling thread until the coroutine ends, and get() rethrows what it threw. It belongs
// on a test's thread: on one of the runtime's own it would occupy a thread that the coroutine may
// need.
void run_on(util::runtime::Runtime& rt, boost::asio::awaitable<void> op) {
  boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future).get();
}

}  // namespace quillmarsh::testing

// Test peers for the tests and benchmarks: the local warehouse service (a
// Python child process), TLS material made with the openssl CLI, a tinyproxy
// instance, an nginx serving static files, and the helpers they share (child
// processes, free ports, temporary directories, environment variables, plain
// synchronous HTTP, a runtime for a test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "util/runtime/runtime.h"

namespace quillmarsh::testing {

// Runs a command to completion (argv[0] looked up on PATH); returns its exit
// status. Output goes to the test's stderr.
int run_command(const std::vector<std::string>& argv);

// Skips a test that forks a process with threads: ThreadSanitizer cannot
// follow a multi-threaded process into a fork child that starts threads
// again.
#if defined(__SANITIZE_THREAD__)
#define QMK_SKIP_UNDER_TSAN() GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer"
#else
#define QMK_SKIP_UNDER_TSAN() (void)0
#endif

// Runs `body` in a child forked from this process and returns the child's
// wait status: it leaves with 0 when `body` returned true, with 1 when it
// returned false or threw, and SIGALRM ends it after `limit_seconds` (a hang
// becomes a failure instead of holding the test up). Under AddressSanitizer
// it first waits (2 s at most) until every other thread sleeps, unless told
// to fork at once (a test whose threads run by design, allocating nothing):
// GCC 12's sanitizer allocator keeps its locks across fork().
enum class ForkStart { WhenOthersSleep, AtOnce };
int run_forked(const std::function<bool()>& body, unsigned limit_seconds, ForkStart start = ForkStart::WhenOthersSleep);
// True for the wait status of a child that left with 0.
bool exited_cleanly(int wait_status);

// Forks while other threads are at work, in fresh processes: each of
// `trials` runs in a child of its own, where `workers` threads start doing
// `work` over and over and, once all of them run, `children` children are
// forked one after another, each running `child` within `limit_seconds`:
// the first while the workers are at their first steps, the rest while they
// go on. This process's threads take no part. Empty when every child
// succeeded; else which child of which trial hung (still running at the
// limit) or failed. Under AddressSanitizer, whose allocator (GCC 12's)
// takes none of its locks around fork(), the workers are held between two
// steps at each fork, in two trials at most: the children still run
// everything under the sanitizer, and the other builds check for hangs.
struct ForkTrials {
  int trials = 1;
  int workers = 3;
  int children = 4;
  unsigned limit_seconds = 20;
};
std::string fork_while_working(const ForkTrials& plan, const std::function<void()>& work,
                               const std::function<bool()>& child);

// A thread of its own that forks when asked (the child leaves at once with
// _exit(0)), for a test that checks that what its thread does meanwhile
// (a host's callback, a destructor) holds no lock a fork waits for.
class ForkOnRequest {
 public:
  ForkOnRequest();
  ~ForkOnRequest();
  ForkOnRequest(const ForkOnRequest&) = delete;
  ForkOnRequest& operator=(const ForkOnRequest&) = delete;

  // Asks for a fork and waits, at most `limit`, for it to return in this
  // process and for its child to be reaped; false when that took longer.
  bool fork_within(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The first existing executable among the names (absolute paths or names
// looked up on PATH, /usr/sbin and /sbin included). Aborts the test program
// loudly when none exists: tests that need a peer must not silently skip.
std::string require_program(const std::vector<std::string>& candidates);

// A port that was free a moment ago.
// A test peer that cannot be set up: says what on stderr and aborts.
[[noreturn]] void fail_loudly(const std::string& what);

uint16_t free_port();
// A port with nothing listening, held so for the life of the test program.
uint16_t closed_port();

// A child process killed (SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  // Starts argv; with `capture_stdout` the child's stdout becomes readable
  // through read_line().
  ChildProcess(const std::vector<std::string>& argv, bool capture_stdout,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its stdout, waiting at most `limit` for it (a line
  // that has arrived is taken with no time left too).
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }
  // Sends `signal` and reaps the child (at once when it already ended).
  void stop(int signal);

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
};

// A temporary directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// Certificates made at test time: a CA, leaves for 127.0.0.1/localhost, for
// a wrong name and self-signed, and a client identity for mutual TLS.
struct TlsMaterial {
  TlsMaterial();

  TempDir dir;
  std::filesystem::path ca_cert, ca_key;
  std::filesystem::path good_cert, good_key;                // CA-signed, 127.0.0.1 + localhost
  std::filesystem::path wrong_name_cert, wrong_name_key;    // CA-signed, wrong.example.invalid
  std::filesystem::path self_signed_cert, self_signed_key;  // self-signed, 127.0.0.1 + localhost
  std::filesystem::path client_cert, client_key;            // CA-signed client identity
  std::filesystem::path other_key;                          // a key matching no certificate
};

// The local warehouse service.
class WarehouseService {
 public:
  struct TlsListener {
    std::string name;
    std::filesystem::path cert, key;
    std::optional<std::filesystem::path> client_ca;
  };

  explicit WarehouseService(std::vector<TlsListener> tls = {});

  uint16_t http_port() const { return http_port_; }
  uint16_t tls_port(const std::string& name) const { return tls_ports_.at(name); }
  uint16_t blackhole_port() const { return blackhole_port_; }
  std::string url(const std::string& path) const;  // http://127.0.0.1:port + path

  // Scripted responses for /s/{id}: a JSON array of steps.
  void set_script(const std::string& id, const std::string& steps_json) const;
  // The requests /s/{id} received so far.
  boost::json::array calls(const std::string& id) const;
  // Waits until /s/{id} received `count` requests (or the limit passed).
  boost::json::array wait_for_calls(const std::string& id, size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  int64_t connections() const;

 private:
  std::unique_ptr<ChildProcess> process_;
  uint16_t http_port_ = 0;
  uint16_t blackhole_port_ = 0;
  std::map<std::string, uint16_t> tls_ports_;
};

// A tinyproxy forward proxy on 127.0.0.1 with basic authentication.
class TinyProxy {
 public:
  TinyProxy(std::string user, std::string password);
  uint16_t port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:port

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// nginx as the service's front: every request passed on to the warehouse's
// plain HTTP listener at `upstream_port`, over TLS with the CA-signed leaf of
// `tls` (offering only `tls_protocols`, and HTTP/2 with `http2`) or over
// plain HTTP without, and a client connection idle for `keepalive_timeout`
// closed (over TLS with a close_notify first, as nginx does).
struct NginxFront {
  uint16_t upstream_port = 0;
  const TlsMaterial* tls = nullptr;
  std::string tls_protocols = "TLSv1.2 TLSv1.3";
  bool http2 = false;
  std::chrono::milliseconds keepalive_timeout{1000};
};

// nginx in the foreground on a free port with its own prefix in a temporary
// directory, serving /small.json (a small statement response) and its
// connection counters at /status, and with `data_dir` the files under it at
// /data/ (sent with sendfile) by `workers` worker processes; or, built from
// a NginxFront, as a service's front (its counters on a port of their own).
class Nginx {
 public:
  explicit Nginx(std::optional<std::filesystem::path> data_dir = std::nullopt, int workers = 2);
  explicit Nginx(const NginxFront& front);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // http(s)://127.0.0.1:port + path
  // Connections nginx accepted so far (its stub_status) apart from the one
  // asking, -1 when it is down. A front serves it on a plain listener of its
  // own, whose connections (one per call) count too.
  long accepts() const;
  // Stops nginx at once: its connections close, and nothing listens on its
  // port any more.
  void stop();

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::string scheme_ = "http";
  std::string status_url_;
  std::unique_ptr<ChildProcess> process_;
};

// An HTTP/2 front over TLS (node's http2 server, with the CA-signed leaf of
// `tls`) that passes every request on to the plain HTTP service at
// 127.0.0.1:`upstream_port`, but refuses the first stream for each path
// that starts with `refused_prefix`: RST_STREAM with REFUSED_STREAM, which
// by the protocol means nothing of the request was processed, and nothing
// passed on.
class RefusingHttp2Front {
 public:
  RefusingHttp2Front(uint16_t upstream_port, const TlsMaterial& tls, const std::string& refused_prefix);

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // https://127.0.0.1:port + path
  // The paths of the streams refused so far, in order. A refusal is known
  // here before the client can see it.
  std::vector<std::string> refused();

 private:
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
  std::vector<std::string> refused_;
};

// The TCP connections to 127.0.0.1:`port` that are open both ways, as this
// machine's table (/proc/net/tcp) lists them from the connecting side. A
// connection the port's side closed leaves it: a reset at once, a close when
// the connecting side closes too (until then it waits in CLOSE_WAIT).
size_t established_connections_to(uint16_t port);
// The bytes that arrived on those connections and wait to be read.
size_t unread_bytes_from(uint16_t port);

// Sets (or unsets, with nullopt) environment variables and restores them.
class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One variable for the scope; a null value unsets it.
ScopedEnv env_var(const std::string& name, const char* value);

// Clears every proxy variable for the scope, so loopback tests never go
// through a proxy from the environment.
ScopedEnv no_proxy_env();

// Plain synchronous HTTP for test set-up (libcurl easy interface).
struct PlainResponse {
  long status = 0;
  std::string body;
};
// `header_lines` as "Name: value".
PlainResponse plain_request(const std::string& method, const std::string& url, const std::string& body = {},
                            const std::vector<std::string>& header_lines = {});

// A runtime for the test with a blocking runner.
std::shared_ptr<util::runtime::Runtime> test_runtime();

// Waits (polling) until `pred` holds or `timeout` passes; returns pred().
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs an awaitable to its end on `rt` from a thread outside it.
void run_on(util::runtime::Runtime& rt, boost::asio::awaitable<void> op);

}  // namespace quillmarsh::testing

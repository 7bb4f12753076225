#include "telemetry_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include "telemetry/executor.h"

namespace quillmarsh::telemetry::testing {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void run_on(util::runtime::Runtime& rt, asio::awaitable<void> op) {
  asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}

TelemetryConfig enabled_settings(size_t batch_size, std::chrono::nanoseconds interval,
                                 std::chrono::nanoseconds close_timeout) {
  TelemetryConfig c;
  c.enabled = true;
  c.batch_size = batch_size;
  c.flush_interval = interval;
  c.close_flush_timeout = close_timeout;
  return c;
}

TelemetryFrontendLog record_with_id(const std::string& id) {
  TelemetryFrontendLog r;
  r.frontend_log_event_id = id;
  return r;
}

std::string unique_host(const std::string& stem) {
  static std::atomic<int> n{0};
  return "https://" + stem + "-" + std::to_string(n.fetch_add(1)) + ".example.test";
}

WarehouseProcess::WarehouseProcess() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string python = QMK_PYTHON;
  const std::string script = std::string(QMK_SOURCE_DIR) + "/tests/warehouse/warehouse.py";
  std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("could not start the warehouse service");
  }
  pid_ = pid;
  // The service prints one JSON line with its ports once it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  const auto ports = boost::json::parse(line.substr(0, line.find('\n')));
  port_ = static_cast<uint16_t>(ports.at("http").as_int64());
}

WarehouseProcess::~WarehouseProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string WarehouseProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string WarehouseProcess::control(const std::string& method, const std::string& path,
                                      const std::string& body) const {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach the warehouse service");
  }
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t split = response.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : response.substr(split + 4);
}

void WarehouseProcess::set_telemetry_mode(const std::string& mode, int delay_ms) const {
  control("POST", "/_ctl/telemetry/mode",
          boost::json::serialize(boost::json::object{{"mode", mode}, {"delay_ms", delay_ms}}));
}

boost::json::array WarehouseProcess::uploads() const {
  return boost::json::parse(control("GET", "/_ctl/telemetry/log", "")).at("uploads").as_array();
}

boost::json::array WarehouseProcess::wait_for_uploads(size_t count, std::chrono::milliseconds limit) const {
  boost::json::array got;
  wait_until([&] { return (got = uploads()).size() >= count; }, limit);
  return got;
}

std::vector<boost::json::value> WarehouseProcess::uploaded_logs() const {
  std::vector<boost::json::value> out;
  for (const auto& u : uploads()) {
    const auto envelope = boost::json::parse(u.at("body").as_string());
    for (const auto& text : envelope.at("protoLogs").as_array()) out.push_back(boost::json::parse(text.as_string()));
  }
  return out;
}

asio::awaitable<ExportOutcome> FakeExporter::export_request(TelemetryRequest request) {
  started_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    on_telemetry_thread_.push_back(telemetry_runtime().is_current());
  }
  {
    auto pass = co_await gate_.async_lock();  // immediate while the gate is open
  }
  const Mode mode = mode_.load();
  if (mode == Mode::Hang || mode == Mode::HangReportFailure) {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    cancelled_.fetch_add(1);
    if (mode == Mode::Hang) throw boost::system::system_error(ec);
    calls_.fetch_add(1);
    co_return ExportOutcome::failure(TelemetryExportError::export_failed("cancelled"));
  }
  calls_.fetch_add(1);
  if (mode == Mode::Fail) {
    co_return ExportOutcome::failure(TelemetryExportError::export_failed("HTTP 500"));
  }
  co_return ExportOutcome::success();
}

std::vector<TelemetryRequest> FakeExporter::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<boost::json::value> FakeExporter::logs() const {
  std::vector<boost::json::value> out;
  for (const auto& r : requests()) {
    for (const auto& text : r.proto_logs) out.push_back(boost::json::parse(text));
  }
  return out;
}

std::vector<bool> FakeExporter::on_telemetry_thread() const {
  std::lock_guard lock(mu_);
  return on_telemetry_thread_;
}

}  // namespace quillmarsh::telemetry::testing

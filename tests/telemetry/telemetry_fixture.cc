/*
 * Builds settings and records for telemetry tests, drives a local warehouse service through its
 * HTTP control paths, and implements an exporter that answers without a network. The warehouse
 * calls go through one helper that throws on any status but 200. The fake exporter records a
 * request first, then waits at the gate, and reads its mode only after that, so a test can close
 * the gate, change the mode and then open it.
 */
#include "telemetry_fixture.h"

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

// One counter serves all stems: if the first two calls pass `a` and `b`, the hosts hold `a-0` and
// `b-1`. The atomic increment keeps calls from different threads distinct.
std::string unique_host(const std::string& stem) {
  static std::atomic<int> n{0};
  return "https://" + stem + "-" + std::to_string(n.fetch_add(1)) + ".example.test";
}

WarehouseProcess::WarehouseProcess() = default;
WarehouseProcess::~WarehouseProcess() = default;

std::string WarehouseProcess::base_url() const { return service_.url(""); }

namespace {
std::string control_call(const quillmarsh::testing::WarehouseService& svc, const std::string& method,
                         const std::string& path, const std::string& body) {
  const auto r = quillmarsh::testing::plain_request(method, svc.url(path), body);
  if (r.status != 200) throw std::runtime_error("warehouse control call failed: " + path);
  return r.body;
}
}  // namespace

void WarehouseProcess::set_telemetry_mode(const std::string& mode, int delay_ms) const {
  control_call(service_, "POST", "/_ctl/telemetry/mode",
               boost::json::serialize(boost::json::object{{"mode", mode}, {"delay_ms", delay_ms}}));
}

boost::json::array WarehouseProcess::uploads() const {
  return boost::json::parse(control_call(service_, "GET", "/_ctl/telemetry/log", "")).at("uploads").as_array();
}

boost::json::array WarehouseProcess::wait_for_uploads(size_t count, std::chrono::milliseconds limit) const {
  boost::json::array got;
  // Each poll overwrites `got`, and the outcome of the wait is ignored. The caller gets the last
  // list fetched, which can be shorter than `count`, so its size must be checked.
  wait_until([&] { return (got = uploads()).size() >= count; }, limit);
  return got;
}

std::vector<boost::json::value> WarehouseProcess::uploaded_logs() const {
  std::vector<boost::json::value> out;
  for (const auto& u : uploads()) {
    // The body is itself JSON text, and so is each entry of `protoLogs`, hence the two further
    // parses.
    const auto envelope = boost::json::parse(u.at("body").as_string());
    for (const auto& text : envelope.at("protoLogs").as_array()) out.push_back(boost::json::parse(text.as_string()));
  }
  return out;
}

asio::awaitable<ExportOutcome> FakeExporter::export_request(TelemetryRequest request) {
  started_.fetch_add(1);
  {
    // Both vectors grow under one lock, so the same index in each describes the same export. The
    // block ends before the first co_await, so the mutex is not held across a suspension.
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
    // as_tuple delivers cancellation as an error code instead of an exception, so it can be
    // counted before unwinding. A cancelled Hang export leaves `calls_` unchanged, while
    // HangReportFailure raises it by one.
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

#include "telemetry/circuit_breaker.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "telemetry_fixture.h"
#include "support/log_capture.h"
#include "util/logging/klog.h"

namespace quillmarsh::telemetry {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using Mode = FakeExporter::Mode;

constexpr std::string_view kDropped = "telemetry circuit breaker open; dropping telemetry batch";

asio::awaitable<void> export_into(std::shared_ptr<TelemetryExporter> e, ExportOutcome* out) {
  *out = co_await e->export_request(TelemetryRequest{});
}

asio::awaitable<void> export_ignoring(std::shared_ptr<TelemetryExporter> e) {
  co_await e->export_request(TelemetryRequest{});
}

// An export abandoned after `limit`, as a bounded flush abandons it.
asio::awaitable<void> export_with_limit(std::shared_ptr<TelemetryExporter> e, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  co_await (export_ignoring(e) || t.async_wait(asio::use_awaitable));
}

class CircuitBreakerTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::runtime::Runtime> rt = util::runtime::Runtime::create("qmk-test", 4);

  ExportOutcome export_once(const std::shared_ptr<TelemetryExporter>& e) {
    ExportOutcome out = ExportOutcome::failure(TelemetryExportError::export_failed("not run"));
    run_on(*rt, export_into(e, &out));
    return out;
  }

  static std::shared_ptr<CircuitBreaker> breaker_of(const std::shared_ptr<TelemetryExporter>& e) {
    auto* w = dynamic_cast<CircuitBreakerTelemetryExporter*>(e.get());
    return w != nullptr ? w->breaker() : nullptr;
  }

  static TelemetryConfig settings(uint32_t threshold, std::chrono::nanoseconds timeout) {
    TelemetryConfig c;
    c.circuit_breaker_threshold = threshold;
    c.circuit_breaker_timeout = timeout;
    return c;
  }

  // Waits out the open period of the breaker.
  static void wait_open_period(const CircuitBreaker& b) {
    const CircuitState state = b.state();
    const auto* open = std::get_if<CircuitOpen>(&state);
    ASSERT_NE(open, nullptr);
    std::this_thread::sleep_until(open->since + b.timeout() + 1ms);
  }
};

TEST_F(CircuitBreakerTest, SettingsThatSwitchItOff) {
  struct Case {
    bool enabled;
    uint32_t threshold;
    std::chrono::nanoseconds timeout;
    bool wrapped;
  };
  const Case cases[] = {{false, 5, 60s, false}, {true, 0, 60s, false}, {true, 5, 0s, false}, {true, 1, 1ns, true}};
  for (const auto& c : cases) {
    auto inner = std::make_shared<FakeExporter>();
    TelemetryConfig cfg = settings(c.threshold, c.timeout);
    cfg.circuit_breaker_enabled = c.enabled;
    auto e = maybe_wrap_exporter(unique_host("off"), cfg, inner);
    EXPECT_EQ(e == inner, !c.wrapped) << c.enabled << " " << c.threshold << " " << c.timeout.count();
  }
}

TEST_F(CircuitBreakerTest, BreakersSharedByHostTimeoutAndThreshold) {
  const std::string host = unique_host("share");
  auto a = maybe_wrap_exporter(host, settings(3, 60s), std::make_shared<FakeExporter>());
  auto b = maybe_wrap_exporter(host, settings(3, 60s), std::make_shared<FakeExporter>());
  auto other_threshold = maybe_wrap_exporter(host, settings(4, 60s), std::make_shared<FakeExporter>());
  auto other_timeout = maybe_wrap_exporter(host, settings(3, 61s), std::make_shared<FakeExporter>());
  auto other_host = maybe_wrap_exporter(host + "/", settings(3, 60s), std::make_shared<FakeExporter>());
  ASSERT_NE(breaker_of(a), nullptr);
  EXPECT_EQ(breaker_of(a), breaker_of(b));
  EXPECT_NE(breaker_of(a), breaker_of(other_threshold));
  EXPECT_NE(breaker_of(a), breaker_of(other_timeout));
  EXPECT_NE(breaker_of(a), breaker_of(other_host));
}

TEST_F(CircuitBreakerTest, OpenHalfOpenClosedCycle) {
  auto inner = std::make_shared<FakeExporter>(Mode::Fail);
  const std::string host = unique_host("cycle");
  auto e = maybe_wrap_exporter(host, settings(3, 400ms), inner);
  auto breaker = breaker_of(e);
  ASSERT_NE(breaker, nullptr);

  // Two failures then a success: the count starts again.
  EXPECT_FALSE(export_once(e).ok());
  EXPECT_FALSE(export_once(e).ok());
  EXPECT_EQ(breaker->state(), CircuitState(CircuitClosed{2}));
  inner->set_mode(Mode::Succeed);
  EXPECT_TRUE(export_once(e).ok());
  EXPECT_EQ(breaker->state(), CircuitState(CircuitClosed{0}));

  // Three in a row open it; the failures reach the caller unchanged.
  inner->set_mode(Mode::Fail);
  for (int i = 0; i < 3; ++i) {
    const auto out = export_once(e);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->to_string(), "telemetry export failed: HTTP 500");
  }
  ASSERT_TRUE(std::holds_alternative<CircuitOpen>(breaker->state()));
  const auto first_open = std::get<CircuitOpen>(breaker->state()).since;

  // Within the timeout a batch is dropped, reported as success, with one
  // DEBUG event naming the host, and the inner exporter is not called.
  {
    quillmarsh::testing::LogCapture cap;
    EXPECT_TRUE(export_once(e).ok());
    EXPECT_EQ(inner->calls(), 6u);
    const auto events = cap.matching(kDropped);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, klog::Level::Debug);
    EXPECT_EQ(events[0].target, kCircuitBreakerLogTarget);
    ASSERT_NE(events[0].field("host"), nullptr);
    EXPECT_EQ(*events[0].field("host"), host);
  }

  // After the timeout one probe goes through; a failing probe re-opens it
  // with a fresh start.
  wait_open_period(*breaker);
  EXPECT_FALSE(export_once(e).ok());
  EXPECT_EQ(inner->calls(), 7u);
  ASSERT_TRUE(std::holds_alternative<CircuitOpen>(breaker->state()));
  EXPECT_GT(std::get<CircuitOpen>(breaker->state()).since, first_open);
  EXPECT_TRUE(export_once(e).ok());  // dropped again
  EXPECT_EQ(inner->calls(), 7u);

  // A succeeding probe closes it.
  wait_open_period(*breaker);
  inner->set_mode(Mode::Succeed);
  EXPECT_TRUE(export_once(e).ok());
  EXPECT_EQ(breaker->state(), CircuitState(CircuitClosed{0}));
  EXPECT_EQ(inner->calls(), 8u);
}

TEST_F(CircuitBreakerTest, ExactlyOneProbeAmongConcurrentExports) {
  auto inner = std::make_shared<FakeExporter>(Mode::Fail);
  auto e = maybe_wrap_exporter(unique_host("probe"), settings(1, 100ms), inner);
  auto breaker = breaker_of(e);
  EXPECT_FALSE(export_once(e).ok());
  wait_open_period(*breaker);

  inner->set_mode(Mode::Succeed);
  inner->close_gate();
  quillmarsh::testing::LogCapture cap;
  constexpr int kExports = 8;
  std::vector<ExportOutcome> outcomes(kExports);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kExports; ++i) {
    done.push_back(asio::co_spawn(rt->executor(), export_into(e, &outcomes[i]), asio::use_future));
  }
  // Everyone but the probe is dropped while the probe waits at the gate.
  ASSERT_TRUE(wait_until([&] { return cap.matching(kDropped).size() == kExports - 1; }));
  EXPECT_EQ(inner->started(), 2u);  // the export that opened it, then the probe
  EXPECT_EQ(breaker->state(), CircuitState(CircuitHalfOpen{}));

  inner->open_gate();
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  for (const auto& o : outcomes) EXPECT_TRUE(o.ok());
  EXPECT_EQ(inner->started(), 2u);
  EXPECT_EQ(breaker->state(), CircuitState(CircuitClosed{0}));
}

// A probe abandoned by a time limit re-opens the breaker with a fresh start,
// whether the inner export unwinds or reports the cancellation as a failure.
TEST_F(CircuitBreakerTest, AbandonedProbeReopens) {
  for (const Mode hang : {Mode::Hang, Mode::HangReportFailure}) {
    auto inner = std::make_shared<FakeExporter>(Mode::Fail);
    auto e = maybe_wrap_exporter(unique_host("abandon"), settings(1, 400ms), inner);
    auto breaker = breaker_of(e);
    EXPECT_FALSE(export_once(e).ok());
    wait_open_period(*breaker);

    inner->set_mode(hang);
    const auto before_probe = std::chrono::steady_clock::now();
    run_on(*rt, export_with_limit(e, 30ms));
    EXPECT_EQ(inner->cancelled(), 1u);
    const auto state = breaker->state();
    ASSERT_TRUE(std::holds_alternative<CircuitOpen>(state)) << static_cast<int>(hang);
    EXPECT_GE(std::get<CircuitOpen>(state).since, before_probe);
    // The next probe waits a full timeout again.
    inner->set_mode(Mode::Succeed);
    EXPECT_TRUE(export_once(e).ok());
    EXPECT_EQ(inner->started(), 2u);
  }
}

TEST_F(CircuitBreakerTest, AbandonedNonProbeChangesNothing) {
  for (const Mode hang : {Mode::Hang, Mode::HangReportFailure}) {
    auto inner = std::make_shared<FakeExporter>(Mode::Fail);
    auto e = maybe_wrap_exporter(unique_host("nonprobe"), settings(3, 60s), inner);
    auto breaker = breaker_of(e);
    EXPECT_FALSE(export_once(e).ok());
    inner->set_mode(hang);
    run_on(*rt, export_with_limit(e, 20ms));
    EXPECT_EQ(breaker->state(), CircuitState(CircuitClosed{1})) << static_cast<int>(hang);
  }
}

// An export admitted before the breaker opened does not close it when it
// finally succeeds; only the probe decides.
TEST_F(CircuitBreakerTest, LateSuccessLeavesOpenBreakerOpen) {
  const std::string host = unique_host("late");
  auto slow = std::make_shared<FakeExporter>(Mode::Succeed);
  auto failing = std::make_shared<FakeExporter>(Mode::Fail);
  auto early = maybe_wrap_exporter(host, settings(2, 60s), slow);
  auto other = maybe_wrap_exporter(host, settings(2, 60s), failing);
  ASSERT_EQ(breaker_of(early), breaker_of(other));

  slow->close_gate();
  ExportOutcome early_out;
  auto f = asio::co_spawn(rt->executor(), export_into(early, &early_out), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return slow->started() == 1; }));
  EXPECT_FALSE(export_once(other).ok());
  EXPECT_FALSE(export_once(other).ok());
  const auto opened = breaker_of(other)->state();
  ASSERT_TRUE(std::holds_alternative<CircuitOpen>(opened));

  slow->open_gate();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(early_out.ok());
  EXPECT_EQ(breaker_of(other)->state(), opened);
}

TEST_F(CircuitBreakerTest, FailureCountSaturates) {
  CircuitBreaker b(60s, UINT32_MAX);
  for (int i = 0; i < 3; ++i) b.record_failure(false);
  EXPECT_EQ(b.state(), CircuitState(CircuitClosed{3}));
  b.record_success(false);
  EXPECT_EQ(b.state(), CircuitState(CircuitClosed{0}));
}

// A probe the parent has in flight at a fork reports only in the parent. The
// child's first export is a probe of the child's own instead of every batch
// of the child being dropped for ever; the parent's probe stays the
// parent's.
TEST_F(CircuitBreakerTest, AForkedChildProbesForItselfWhileItsParentsProbeRuns) {
  using Admission = CircuitBreaker::Admission;
  CircuitBreaker b(1ms, 1);
  b.record_failure(false);
  wait_open_period(b);
  ASSERT_EQ(b.admit(), Admission::Probe);
  ASSERT_EQ(b.admit(), Admission::Rejected);

  const int status = quillmarsh::testing::run_forked(
      [&] {
        if (b.admit() != Admission::Probe || b.admit() != Admission::Rejected) return false;
        b.record_success(true);
        return b.state() == CircuitState(CircuitClosed{0});
      },
      30);
  EXPECT_TRUE(quillmarsh::testing::exited_cleanly(status)) << "child wait status " << status;

  EXPECT_EQ(b.admit(), Admission::Rejected);
  b.record_failure(true);
  EXPECT_TRUE(std::holds_alternative<CircuitOpen>(b.state()));
}

}  // namespace
}  // namespace quillmarsh::telemetry

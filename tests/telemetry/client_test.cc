/*
 * Drives a telemetry client against a fake exporter that can fail, hang or be held at a gate, to
 * see what makes queued records leave, what a failed export does and how closing ends. Records go
 * in through enqueue and come out as requests kept by the exporter, whose ids show batching and
 * order. Exports run apart from the test thread, so tests wait on the exporter's counters before
 * they read its requests. A flush interval of one hour keeps the timer out of tests about other
 * triggers.
 */
#include "telemetry/client.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "telemetry/executor.h"
#include "telemetry_fixture.h"
#include "support/log_capture.h"
#include "util/logging/klog.h"

namespace quillmarsh::telemetry {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using Mode = FakeExporter::Mode;

// ---------------------------------------------------------------- client

std::vector<std::string> ids_of(const TelemetryRequest& r) {
  // Each entry of proto_logs is the JSON text of one record, so it is parsed on its own. at()
  // throws when the id is absent, so a malformed record cannot pass as an empty id.
  std::vector<std::string> out;
  for (const auto& text : r.proto_logs) {
    const auto v = boost::json::parse(text);
    out.emplace_back(v.at("frontend_log_event_id").as_string());
  }
  return out;
}

class TelemetryClientTest : public ::testing::Test {
 protected:
  // Plays the caller's side: it queues records and drives the client's coroutines, while exports
  // set off by count or timer are expected on the telemetry thread.
  std::shared_ptr<util::runtime::Runtime> rt = util::runtime::Runtime::create("qmk-test", 2);
  std::shared_ptr<FakeExporter> exporter = std::make_shared<FakeExporter>();

  std::shared_ptr<TelemetryClient> make(const TelemetryConfig& c) {
    auto r = TelemetryClient::create(c, exporter);
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function with
    // a result.
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : nullptr;
  }
};

TEST_F(TelemetryClientTest, ZeroFlushIntervalIsAnInternalFault) {
  // The runtime turns a zero interval into a no-op before a client is made, so one that reaches
  // create is a caller's mistake and is reported as Internal.
  auto r = TelemetryClient::create(enabled_settings(10, 0s), exporter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(r.error().message,
            "TelemetryClient requires a non-zero flush interval; TelemetryRuntime should filter invalid configs");
}

// The count trigger sends every queued record in one request, on the
// telemetry executor, whichever runtime queued them.
TEST_F(TelemetryClientTest, CountTriggerFromTwoRuntimes) {
  // With a batch size of 3 the third record is the trigger.
  auto client = make(enabled_settings(3, 1h));
  auto other = util::runtime::Runtime::create("qmk-test-b", 2);
  // Each promise holds the test until one runtime has queued its records. That fixes the order a1,
  // a2, b1, which the final comparison relies on.
  std::promise<void> a, b;
  asio::post(rt->executor(), [&] {
    client->enqueue(record_with_id("a1"));
    client->enqueue(record_with_id("a2"));
    a.set_value();
  });
  a.get_future().wait();
  EXPECT_EQ(exporter->started(), 0u);
  asio::post(other->executor(), [&] {
    client->enqueue(record_with_id("b1"));
    b.set_value();
  });
  b.get_future().wait();
  ASSERT_TRUE(wait_until([&] { return exporter->calls() == 1; }));
  const auto reqs = exporter->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(ids_of(reqs[0]), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(exporter->on_telemetry_thread(), std::vector<bool>{true});
  EXPECT_EQ(client->pending_count(), 0u);
}

// While one flush runs, further count triggers find it busy; the records wait
// and the next flush sends all of them at once, never split by batch size.
TEST_F(TelemetryClientTest, CountTriggerWhileFlushRuns) {
  auto client = make(enabled_settings(2, 1h));
  // The closed gate keeps the first export open, so records 3 to 7 surely arrive during that
  // flush.
  exporter->close_gate();
  client->enqueue(record_with_id("1"));
  client->enqueue(record_with_id("2"));
  ASSERT_TRUE(wait_until([&] { return exporter->started() == 1; }));
  for (int i = 3; i <= 7; ++i) client->enqueue(record_with_id(std::to_string(i)));
  // Five records exceed the batch size of 2 more than once, yet all of them stay queued.
  EXPECT_EQ(client->pending_count(), 5u);
  exporter->open_gate();
  // More than one finished export is accepted here: whichever flush takes records 3 to 7, the
  // total must be two requests.
  ASSERT_TRUE(wait_until([&] { return exporter->calls() >= 1; }));
  run_on(*rt, client->flush_bounded());
  const auto reqs = exporter->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(ids_of(reqs[0]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ids_of(reqs[1]), (std::vector<std::string>{"3", "4", "5", "6", "7"}));
}

TEST_F(TelemetryClientTest, TimerFlushesAndEmptyCyclesSendNothing) {
  auto client = make(enabled_settings(1000, 20ms));
  // Two records are far below the batch size of 1000, so the 20 ms timer has to send them.
  client->enqueue(record_with_id("t1"));
  client->enqueue(record_with_id("t2"));
  ASSERT_TRUE(wait_until([&] { return exporter->calls() == 1; }));
  EXPECT_EQ(ids_of(exporter->requests()[0]), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(exporter->on_telemetry_thread(), std::vector<bool>{true});
  // Several empty cycles later still one request.
  std::this_thread::sleep_for(150ms);
  // The 150 ms pause spans about seven intervals of 20 ms.
  EXPECT_EQ(exporter->started(), 1u);
  // An explicit flush of an empty queue sends nothing either.
  run_on(*rt, client->flush_bounded());
  EXPECT_EQ(exporter->started(), 1u);
}

TEST_F(TelemetryClientTest, FailedBatchIsLoggedOnceAndNeverResent) {
  exporter->set_mode(Mode::Fail);
  auto client = make(enabled_settings(1000, 1h));
  for (int i = 0; i < 3; ++i) client->enqueue(record_with_id(std::to_string(i)));
  quillmarsh::testing::LogCapture cap;
  // The flush returns normally although the export fails; the failure shows up only in the log, at
  // Debug level.
  run_on(*rt, client->flush_bounded());
  EXPECT_EQ(exporter->calls(), 1u);
  EXPECT_EQ(exporter->requests()[0].proto_logs.size(), 3u);
  EXPECT_EQ(client->pending_count(), 0u);
  const auto events = cap.matching("failed to export telemetry batch");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, klog::Level::Debug);
  EXPECT_EQ(events[0].target, kExporterLogTarget);
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), "telemetry export failed: HTTP 500");

  // Had the failed batch been kept, this flush would raise the count to 2.
  run_on(*rt, client->flush_bounded());
  EXPECT_EQ(exporter->started(), 1u);
}

// With an endpoint that never answers, close returns after its time limit
// and the batch in flight is lost (its export cancelled).
TEST_F(TelemetryClientTest, CloseIsBoundedByItsTimeout) {
  exporter->set_mode(Mode::Hang);
  // The third setting is the close time limit. The record is still queued when close begins, so
  // the hanging export is started by close itself.
  auto client = make(enabled_settings(1000, 1h, 200ms));
  client->enqueue(record_with_id("x"));
  const auto start = std::chrono::steady_clock::now();
  run_on(*rt, client->close());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that close waited for the export; the upper one is wide, to allow for a
  // slow machine.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(exporter->started(), 1u);
  EXPECT_EQ(exporter->cancelled(), 1u);
  EXPECT_EQ(client->lifecycle(), ClientLifecycle::Closed);
  EXPECT_EQ(client->pending_count(), 0u);
}

// Closing aborts the timer, and with it a flush the timer has in progress.
TEST_F(TelemetryClientTest, CloseAbandonsTheTimersFlush) {
  exporter->set_mode(Mode::Hang);
  auto client = make(enabled_settings(1000, 10ms, 10s));
  client->enqueue(record_with_id("x"));
  // Close must meet an export it did not start, so the test waits until the timer's one is in
  // flight.
  ASSERT_TRUE(wait_until([&] { return exporter->started() == 1; }));
  run_on(*rt, client->close());
  EXPECT_EQ(exporter->cancelled(), 1u);
  // Close does not send again the record that the timer had already taken.
  EXPECT_EQ(exporter->started(), 1u);
  EXPECT_EQ(client->lifecycle(), ClientLifecycle::Closed);
}

TEST_F(TelemetryClientTest, SecondCloseReturnsAtOnceAndLateRecordsAreDropped) {
  auto client = make(enabled_settings(1000, 1h));
  client->enqueue(record_with_id("before"));
  // Holds the first close inside its final flush, so the Closing state lasts as long as the test
  // needs it.
  exporter->close_gate();
  auto first = asio::co_spawn(rt->executor(), client->close(), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return exporter->started() == 1; }));
  EXPECT_EQ(client->lifecycle(), ClientLifecycle::Closing);

  run_on(*rt, client->close());
  // A zero wait merely reads the state: the first close is still running, so the second returned
  // without waiting for it.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  client->enqueue(record_with_id("after"));
  EXPECT_EQ(client->pending_count(), 0u);

  exporter->open_gate();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(client->lifecycle(), ClientLifecycle::Closed);
  run_on(*rt, client->flush_bounded());
  const auto reqs = exporter->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(ids_of(reqs[0]), std::vector<std::string>{"before"});
}

// Nothing but its holders keeps a client alive: the timer holds it weakly.
TEST_F(TelemetryClientTest, DroppedClientIsGoneWithItsRecords) {
  auto client = make(enabled_settings(1000, 1h));
  client->enqueue(record_with_id("lost"));
  std::weak_ptr<TelemetryClient> weak = client;
  client.reset();
  // Expiry right after reset shows that the timer, with an hour still to wait, owns no reference.
  EXPECT_TRUE(weak.expired());
  // Destruction does not flush. A holder that wants its records sent has to flush or close first.
  EXPECT_EQ(exporter->started(), 0u);
}

}  // namespace
}  // namespace quillmarsh::telemetry

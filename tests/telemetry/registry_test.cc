#include "telemetry/registry.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "telemetry_fixture.h"

namespace quillmarsh::telemetry {
namespace {

using namespace testing;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<util::runtime::Runtime> rt = util::runtime::Runtime::create("qmk-test", 2);
  TelemetryClientManager& mgr = TelemetryClientManager::global();
  const std::string host = unique_host("registry");

  std::unique_ptr<TelemetryClientLease> lease(const TelemetryConfig& c, std::shared_ptr<TelemetryExporter> e) {
    auto r = mgr.get_or_create(host, c, std::move(e));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? std::move(*r) : nullptr;
  }
};

// The second session shares the first one's client (its own exporter and
// settings are unused); closing the first flushes and keeps the client, the
// last one flushes, closes it and removes the entry.
TEST_F(RegistryTest, TwoSessionsShareOneClientClosedByTheLast) {
  auto first_exporter = std::make_shared<FakeExporter>();
  auto second_exporter = std::make_shared<FakeExporter>();
  auto l1 = lease(enabled_settings(), first_exporter);
  auto l2 = lease(enabled_settings(1), second_exporter);
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(mgr.ref_count(host), 2u);
  EXPECT_EQ(l1->client(), l2->client());
  EXPECT_EQ(l2->client()->exporter(), first_exporter);
  EXPECT_EQ(second_exporter.use_count(), 1);
  auto client = l1->client();

  client->enqueue(record_with_id("from-2"));  // batch size 1 of the second session does not apply
  EXPECT_EQ(first_exporter->started(), 0u);
  run_on(*rt, l1->release());
  EXPECT_EQ(first_exporter->calls(), 1u);
  EXPECT_EQ(client->lifecycle(), ClientLifecycle::Active);
  EXPECT_EQ(mgr.ref_count(host), 1u);

  client->enqueue(record_with_id("last"));
  run_on(*rt, l2->release());
  EXPECT_EQ(first_exporter->calls(), 2u);
  EXPECT_EQ(client->lifecycle(), ClientLifecycle::Closed);
  EXPECT_EQ(mgr.ref_count(host), 0u);
  EXPECT_EQ(second_exporter->started(), 0u);

  // Released leases do nothing more when dropped or released again.
  run_on(*rt, l2->release());
  l1.reset();
  l2.reset();
  EXPECT_EQ(first_exporter->started(), 2u);
}

TEST_F(RegistryTest, DropAfterExplicitReleaseDoesNothing) {
  auto exporter = std::make_shared<FakeExporter>();
  auto l1 = lease(enabled_settings(), exporter);
  auto l2 = lease(enabled_settings(), exporter);
  run_on(*rt, l1->release());
  l1.reset();
  EXPECT_EQ(mgr.ref_count(host), 1u);
  l2.reset();  // outside a runtime: hand-back only
  EXPECT_EQ(mgr.ref_count(host), 0u);
}

// Dropped on a runtime worker, the last lease's flush and close run in the
// background; the drop itself does not wait.
TEST_F(RegistryTest, DropInsideRuntimeFlushesAndClosesInBackground) {
  auto exporter = std::make_shared<FakeExporter>();
  auto l = lease(enabled_settings(), exporter);
  auto client = l->client();
  client->enqueue(record_with_id("queued"));
  exporter->close_gate();
  std::promise<void> dropped;
  asio::post(rt->executor(), [&] {
    l.reset();
    dropped.set_value();
  });
  ASSERT_EQ(dropped.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(wait_until([&] { return exporter->started() == 1; }));
  EXPECT_EQ(mgr.ref_count(host), 1u);  // still flushing, not yet handed back
  exporter->open_gate();
  ASSERT_TRUE(wait_until([&] { return client->lifecycle() == ClientLifecycle::Closed; }));
  EXPECT_EQ(mgr.ref_count(host), 0u);
  EXPECT_EQ(exporter->calls(), 1u);
}

// Outside any runtime there is nowhere to flush: the hold is handed back at
// once and the queued records are lost with the client.
TEST_F(RegistryTest, DropOutsideRuntimeOnlyHandsBack) {
  auto exporter = std::make_shared<FakeExporter>();
  auto l = lease(enabled_settings(), exporter);
  std::weak_ptr<TelemetryClient> client = l->client();
  client.lock()->enqueue(record_with_id("lost"));
  l.reset();
  EXPECT_EQ(mgr.ref_count(host), 0u);
  EXPECT_TRUE(client.expired());
  EXPECT_EQ(exporter->started(), 0u);
}

TEST_F(RegistryTest, ReopenAfterLastReleaseUsesNewSettings) {
  auto old_exporter = std::make_shared<FakeExporter>();
  auto l = lease(enabled_settings(), old_exporter);
  auto old_client = l->client();
  run_on(*rt, l->release());
  EXPECT_EQ(old_client->lifecycle(), ClientLifecycle::Closed);

  auto new_exporter = std::make_shared<FakeExporter>();
  auto again = lease(enabled_settings(1), new_exporter);
  EXPECT_NE(again->client(), old_client);
  again->client()->enqueue(record_with_id("now"));  // batch size 1 triggers at once
  ASSERT_TRUE(wait_until([&] { return new_exporter->calls() == 1; }));
  run_on(*rt, again->release());
}

TEST_F(RegistryTest, ConcurrentOpensCreateOneClient) {
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<TelemetryClientLease>> leases(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = mgr.get_or_create(host, enabled_settings(), std::make_shared<FakeExporter>());
      if (r.has_value()) leases[i] = std::move(*r);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& l : leases) {
    ASSERT_TRUE(l);
    EXPECT_EQ(l->client(), leases[0]->client());
  }
  EXPECT_EQ(mgr.ref_count(host), static_cast<size_t>(kThreads));
  leases.clear();
  EXPECT_EQ(mgr.ref_count(host), 0u);
}

// A session close cut short while flushing still hands its hold back.
TEST_F(RegistryTest, AbandonedReleaseStillHandsBack) {
  auto exporter = std::make_shared<FakeExporter>(FakeExporter::Mode::Hang);
  auto l = lease(enabled_settings(), exporter);
  l->client()->enqueue(record_with_id("stuck"));
  run_on(*rt, [](TelemetryClientLease* lease) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await (lease->release() || t.async_wait(asio::use_awaitable));
  }(l.get()));
  EXPECT_EQ(exporter->cancelled(), 1u);
  EXPECT_EQ(mgr.ref_count(host), 0u);
  l.reset();
  EXPECT_EQ(mgr.ref_count(host), 0u);
}

TEST_F(RegistryTest, UnusableSettingsAndUnknownHosts) {
  TelemetryConfig bad = enabled_settings();
  bad.flush_interval = std::chrono::nanoseconds::zero();
  auto r = mgr.get_or_create(host, bad, std::make_shared<FakeExporter>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(mgr.ref_count(host), 0u);
  EXPECT_EQ(mgr.release_ref(host), nullptr);
}

// The event ids of every record of every request the exporter was given.
std::vector<std::vector<std::string>> ids_sent(const FakeExporter& e) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : e.requests()) {
    std::vector<std::string> ids;
    for (const auto& text : r.proto_logs) {
      ids.emplace_back(boost::json::parse(text).at("frontend_log_event_id").as_string());
    }
    out.push_back(std::move(ids));
  }
  return out;
}

// A forked child leaves the parent's client as it is: the batch in flight
// and the records still queued are the parent's to send. A session of the
// child gets a client of its own, whose close never waits for the parent's
// upload; a lease the child inherited is given back at once, without a
// flush, and records given to the inherited client there are dropped.
TEST_F(RegistryTest, AForkedChildLeavesTheParentsClientAndUploadAlone) {
  const TelemetryConfig config = enabled_settings(1000, 1h, 20s);
  auto exporter = std::make_shared<FakeExporter>();
  auto l = lease(config, exporter);
  auto client = l->client();
  client->enqueue(record_with_id("in-flight"));
  exporter->close_gate();
  auto uploading = asio::co_spawn(rt->executor(), client->flush_once_wait(), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return exporter->started() == 1; }));
  client->enqueue(record_with_id("queued"));

  const int status = quillmarsh::testing::run_forked(
      [&] {
        auto own_exporter = std::make_shared<FakeExporter>();
        auto own = mgr.get_or_create(host, config, own_exporter);
        if (!own.has_value() || (*own)->client() == client || mgr.ref_count(host) != 1) return false;
        (*own)->client()->enqueue(record_with_id("child"));
        client->enqueue(record_with_id("child, on the parent's client"));
        const auto start = std::chrono::steady_clock::now();
        run_on(*rt, (*own)->release());
        run_on(*rt, l->release());
        const auto took = std::chrono::steady_clock::now() - start;
        return took < 5s && ids_sent(*own_exporter) == std::vector<std::vector<std::string>>{{"child"}} &&
               exporter->started() == 1 && client->pending_count() == 1 && mgr.ref_count(host) == 0;
      },
      60);
  EXPECT_TRUE(quillmarsh::testing::exited_cleanly(status)) << "child wait status " << status;

  exporter->open_gate();
  ASSERT_EQ(uploading.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(mgr.ref_count(host), 1u);
  run_on(*rt, l->release());
  EXPECT_EQ(ids_sent(*exporter), (std::vector<std::vector<std::string>>{{"in-flight"}, {"queued"}}));
  EXPECT_EQ(client->lifecycle(), ClientLifecycle::Closed);
  EXPECT_EQ(mgr.ref_count(host), 0u);
}

}  // namespace
}  // namespace quillmarsh::telemetry

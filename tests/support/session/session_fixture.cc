/*
 * Surrounds each test with a new runtime and a reset of the one shared service. Sessions are built
 * with short waits, and coroutines are driven to completion while the test thread blocks, so test
 * bodies read as straight-line code.
 */
#include <gtest/gtest.h>

#include "support/session/session_fixture.h"

#include <arrow/record_batch.h>

namespace quillmarsh::testing {

// Never deleted, so code running at program exit can still use the reference.
WarehouseService& shared_warehouse() {
  static WarehouseService* service = new WarehouseService();
  return *service;
}

void WarehouseTest::SetUp() {
  rt = util::runtime::Runtime::create("qmk-test", 2);
  ctl = std::make_unique<WarehouseControl>(shared_warehouse());
  ctl->reset();
}

// GoogleTest calls this even when SetUp threw, in which case rt may still be null.
void WarehouseTest::TearDown() {
  if (rt) rt->shutdown(std::chrono::seconds(5));
}

// A given poll config replaces the default one whole; its fields are not merged with the 5 s and
// 20 ms set here.
session::SessionBuilder WarehouseTest::builder(std::optional<client::transport::TransportConfig> poll) const {
  client::transport::TransportConfig config;
  config.poll_timeout = std::chrono::seconds(5);
  config.poll_interval = std::chrono::milliseconds(20);
  // Quick retries, so faults the service plays out do not slow the tests.
  session::HttpConfig http;
  http.retry_min_wait = std::chrono::milliseconds(10);
  http.retry_max_wait = std::chrono::milliseconds(20);
  http.retry_overall_timeout = std::chrono::seconds(10);
  http.max_retries = 2;
  session::SessionBuilder b;
  b.http(http);
  b.http_path(ctl->host(), "/sql/1.0/warehouses/wh-test")
      .auth(config::auth_config::Pat{"test-token"})
      .transport_config_for_tests(poll.value_or(config));
  return b;
}

session::Session WarehouseTest::open(std::optional<client::transport::TransportConfig> poll) {
  return open(builder(poll));
}

session::Session WarehouseTest::open(session::SessionBuilder b) {
  Result<session::Session> s = run(session::SessionBuilder::open(std::move(b)));
  if (!s) {
    // ADD_FAILURE only records the failure. The throw is what leaves the caller, since there is no
    // session to return.
    ADD_FAILURE() << "opening a session failed: " << s.error();
    throw std::runtime_error("no session");
  }
  return std::move(*s);
}

namespace {
// Holds just a pointer, so the stream must outlive the coroutine; drain ensures that by blocking.
// A null batch marks the end, and an error discards the batches read before it.
boost::asio::awaitable<Result<std::vector<reader::BatchPtr>>> drain_stream(result_stream::ResultStream* stream) {
  std::vector<reader::BatchPtr> out;
  for (;;) {
    KERNEL_CO_ASSIGN_OR_RETURN(reader::BatchPtr b, co_await stream->next_batch());
    if (!b) co_return out;
    out.push_back(std::move(b));
  }
}
}  // namespace

Result<std::vector<reader::BatchPtr>> WarehouseTest::drain(result_stream::ResultStream& stream) {
  return run(drain_stream(&stream));
}

bool WarehouseTest::no_open_statements(std::chrono::milliseconds limit) const {
  return ctl->wait_for_counter("open_statements", 0, limit);
}

int64_t total_rows(const std::vector<reader::BatchPtr>& batches) {
  int64_t n = 0;
  for (const auto& b : batches) n += b->num_rows();
  return n;
}

}  // namespace quillmarsh::testing

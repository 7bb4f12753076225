// Sessions against the local warehouse service for the transport,
// statement and session tests: one service per test binary (reset by each
// test), sessions opened with a token and the tests' reader factory, and
// blocking helpers that drive coroutines from the test thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/transport/transport_config.h"
#include "result_stream/result_stream.h"
#include "session/session.h"
#include "support/peers.h"
#include "support/warehouse_control.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::testing {

// The service shared by the test binary, started on first use.
WarehouseService& shared_warehouse();

// A test fixture base: a runtime, the shared service (reset, database kept)
// and its control client; TearDown waits for the runtime's queued work.
class WarehouseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A builder for a session against the service: token auth, quick HTTP
  // retries (10-20 ms, 2 retries) and the given
  // poll settings (default 5 s / 20 ms).
  session::SessionBuilder builder(std::optional<client::transport::TransportConfig> poll = std::nullopt) const;
  // Opens a session or fails the test.
  session::Session open(std::optional<client::transport::TransportConfig> poll = std::nullopt);
  session::Session open(session::SessionBuilder b);

  template <typename T>
  Result<T> run(boost::asio::awaitable<Result<T>> op) {
    return util::runtime::block_on_in_runtime(*rt, std::move(op));
  }

  // Every batch to the end, or the first error.
  Result<std::vector<reader::BatchPtr>> drain(result_stream::ResultStream& stream);

  // Waits until the service has no open statement (closes run in the
  // background); false after the limit.
  bool no_open_statements(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  std::shared_ptr<util::runtime::Runtime> rt;
  std::unique_ptr<WarehouseControl> ctl;
};

int64_t total_rows(const std::vector<reader::BatchPtr>& batches);

}  // namespace quillmarsh::testing

// Giving a presigned-link result up midway: released, closed, or its stream
// closed while the executed handle is kept. Whichever way, no chunk download
// starts after the close returned, those on the wire are cut, and the close
// does not wait for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <arrow/api.h>

#include "reader/tarnwick/download_settings.h"
#include "statement/statement.h"
#include "statement_fixture.h"

namespace quillmarsh::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using statement::ExecutedStatement;

enum class Giving { Released, Closed, StreamClosed };

const char* name_of(Giving giving) {
  switch (giving) {
    case Giving::Released: return "Released";
    case Giving::Closed: return "Closed";
    case Giving::StreamClosed: return "StreamClosed";
  }
  return "Unknown";
}
void PrintTo(Giving giving, std::ostream* os) { *os << name_of(giving); }
std::string giving_name(const ::testing::TestParamInfo<Giving>& info) { return name_of(info.param); }

constexpr int kChunks = 40;

// The service stamps each request with its own monotonic clock, which on
// Linux is the steady clock's.
double monotonic_seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class ResultCloseTest : public StatementTest, public ::testing::WithParamInterface<Giving> {
 protected:
  // A loop per processor, as the front ends run: the downloads of a result
  // spread over all of them.
  void SetUp() override {
    WarehouseTest::SetUp();
    rt->shutdown();
    rt = util::runtime::Runtime::create("qmk-test");
    session_.emplace(open());
  }

  json::object downloads(const std::string& id) const {
    return ctl->statement(id).at("counters").at("downloads").as_object();
  }
  int64_t in_flight(const std::string& id) const { return downloads(id).at("in_flight").to_number<int64_t>(); }
};

// Chunk 0 arrives whole; every later body stalls after its first half. The
// service lets chunk 1 go after 3 s (a client still holding the result then
// asks for it again), the others only when the client leaves.
TEST_P(ResultCloseTest, NoDownloadStartsAfterTheCloseAndThoseOnTheWireAreCut) {
  json::object faults;
  for (int i = 1; i < kChunks; ++i) {
    faults[std::to_string(i)] =
        json::object{{"fail_first", 1000}, {"fail_with", "stall"}, {"limit_s", i == 1 ? 3 : 600}};
  }
  ctl->add_script(
      {{"match", "range(4000)"}, {"disposition", "links"}, {"rows_per_chunk", 100}, {"chunk_faults", faults}});
  auto stmt = s().statement();
  stmt->spec().set_sql("SELECT range AS id FROM range(4000)");
  auto executed = run(stmt->execute());
  ASSERT_TRUE(executed) << executed.error();
  std::unique_ptr<ExecutedStatement> ex = std::move(*executed);
  const std::string id = ex->statement_id();
  auto first = run(ex->next_batch());
  ASSERT_TRUE(first && *first);

  // Every transfer place is held by a stalled body the service has seen:
  // no request of this result is on its way to the service now.
  const auto places = static_cast<int64_t>(std::min<uint64_t>(
      {kChunks - 1, 16,
       std::max<uint64_t>(reader::tarnwick::DownloadSettings::kMinTransfers, std::thread::hardware_concurrency())}));
  ASSERT_TRUE(ctl->wait_for([&](const json::object&) { return in_flight(id) == places; }))
      << "in flight: " << in_flight(id) << ", places: " << places;

  const auto closing = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case Giving::Released: ex.reset(); break;
    case Giving::Closed: ASSERT_TRUE(run(ex->close())); break;
    case Giving::StreamClosed: ex->stream().close(); break;
  }
  const auto closed = std::chrono::steady_clock::now();
  // The stalled bodies would hold a close that waits for them for minutes.
  EXPECT_LT(closed - closing, 10s);

  const bool cut = ctl->wait_for([&](const json::object&) { return in_flight(id) == 0; }, 20s);
  EXPECT_TRUE(cut) << "downloads still on the wire: " << in_flight(id);
  if (ex && cut) {
    // Reading a closed result fails; the handle's other answers stay.
    auto after = run(ex->next_batch());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, ErrorCode::InvalidStatementHandle);
    EXPECT_EQ(after.error().message, "result stream read after it was closed");
    EXPECT_EQ(ex->statement_id(), id);
    EXPECT_NE(ex->schema(), nullptr);
  }
  // The runtime drained and stopped: nothing of the result can start now.
  settle();
  int64_t started_after_close = 0;
  for (const auto& request : ctl->log(0, "download", id)) {
    if (request.at("t").to_number<double>() > monotonic_seconds(closed)) ++started_after_close;
  }
  EXPECT_EQ(started_after_close, 0);
  const json::object counts = downloads(id);
  EXPECT_EQ(counts.at("completed_order").as_array(), json::array{0});
  // Each body on the wire at the close was cut, once.
  EXPECT_EQ(counts.at("failed").to_number<int64_t>(), places);
}

INSTANTIATE_TEST_SUITE_P(Giving, ResultCloseTest,
                         ::testing::Values(Giving::Released, Giving::Closed, Giving::StreamClosed), giving_name);

}  // namespace
}  // namespace quillmarsh::testing

// The presigned-link reader against the local warehouse service: real link
// pages, HMAC-signed expiring downloads, LZ4 frames cut anywhere, and the
// service's per-chunk faults and counters.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <arrow/api.h>
#include <boost/asio/post.hpp>

#include "reader/tarnwick/streaming_provider.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/reader_helpers.h"
#include "support/service_transport.h"
#include "support/warehouse_control.h"
#include "util/arrow/memory.h"

namespace quillmarsh::reader::tarnwick {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int64_t kRows = 12000;  // 12 chunks of 1000 rows
const std::string kQuery = "SELECT range AS id, 'name-' || range AS name FROM range(12000)";

std::vector<int64_t> ids_of(const std::vector<BatchPtr>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    auto col = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("id"));
    if (!col) return {-1};
    for (int64_t i = 0; i < col->length(); ++i) out.push_back(col->Value(i));
  }
  return out;
}

std::vector<int64_t> range_ids(int64_t from, int64_t to) {
  std::vector<int64_t> v(static_cast<size_t>(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<int64_t> as_ints(const json::value& v) {
  std::vector<int64_t> out;
  for (const auto& x : v.as_array()) out.push_back(x.to_number<int64_t>());
  return out;
}

// Every batch until the end or the first error, keeping what came before it.
struct Drained {
  std::vector<BatchPtr> batches;
  std::optional<Error> error;
};

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new quillmarsh::testing::WarehouseService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  PipelineTest() : rt_(quillmarsh::testing::test_runtime()), control_(*service_) { control_.reset(); }

  struct Opened {
    std::string statement_id;
    std::unique_ptr<TarnwickResultReader> reader;
    std::optional<int64_t> total_chunks;
  };

  // Runs the query under `script` (a links result of 12 chunks of 1000 rows
  // unless the script says otherwise) and builds its reader.
  using Wrap = std::function<std::shared_ptr<ChunkLinkFetcher>(std::shared_ptr<ChunkLinkFetcher>)>;

  Opened open(json::object script, DownloadSettings settings = fast(), std::chrono::nanoseconds read_timeout = 30s,
              Wrap wrap = {}) {
    script.emplace("match", "range(12000)");
    script.emplace("disposition", "links");
    script.emplace("rows_per_chunk", 1000);
    script.emplace("frames", 3);
    script.emplace("batch_rows", 400);
    control_.add_script(script);
    auto transport = std::make_shared<quillmarsh::testing::ServiceTransport>(
        control_.host(), quillmarsh::testing::ServiceTransport::make_client());
    auto response = transport->execute(kQuery);
    EXPECT_TRUE(response.result && response.result->external_links) << "no links in the answer";
    Opened o;
    o.statement_id = response.statement_id;
    o.total_chunks = response.manifest ? response.manifest->total_chunk_count : std::nullopt;
    auto fetcher =
        ZubChunkLinkFetcher::create(o.statement_id, transport, *response.result->external_links, o.total_chunks,
                                    static_cast<int64_t>(settings.link_prefetch_window), rt_->executor());
    auto downloader = std::make_shared<ChunkDownloader>(
        quillmarsh::testing::ServiceTransport::make_client(read_timeout), settings.slow_download_threshold_mbps,
        types::zub::compression_codec(response.manifest));
    std::shared_ptr<ChunkLinkFetcher> links = std::make_shared<ZubChunkLinkFetcherHandle>(std::move(fetcher));
    if (wrap) links = wrap(std::move(links));
    auto provider = StreamingTarnwickProvider::create(rt_->executor(), settings, std::move(links),
                                                      std::make_shared<const std::string>(o.statement_id),
                                                      std::move(downloader), o.total_chunks);
    o.reader = std::make_unique<TarnwickResultReader>(std::move(provider));
    return o;
  }

  static DownloadSettings fast() {
    DownloadSettings s;
    s.retry_delay = 20ms;
    return s;
  }

  Drained drain(ResultReader& r) {
    Drained d;
    for (;;) {
      auto b = quillmarsh::testing::next_now(*rt_, r);
      if (!b) {
        d.error = std::move(b).error();
        return d;
      }
      if (!*b) return d;
      d.batches.push_back(std::move(*b));
    }
  }

  json::object counters(const std::string& statement_id) {
    return control_.statement(statement_id).at("counters").as_object();
  }
  json::object downloads(const std::string& statement_id) { return counters(statement_id).at("downloads").as_object(); }

  static quillmarsh::testing::WarehouseService* service_;
  std::shared_ptr<util::runtime::Runtime> rt_;
  quillmarsh::testing::WarehouseControl control_;
};
quillmarsh::testing::WarehouseService* PipelineTest::service_ = nullptr;

TEST_F(PipelineTest, RowsArriveCompleteAndInOrderWithinTheMemoryBound) {
  for (uint64_t bound : {1u, 4u, 16u}) {
    SCOPED_TRACE(fmt::format("max_chunks_in_memory {}", bound));
    control_.reset();
    json::object script{{"page_size", 5}};
    // Chunks 3, 2, 1, 0 finish in that order: only parallel downloads get
    // past chunk 0.
    if (bound >= 4) script["completion_order"] = json::array{3, 2, 1, 0};
    DownloadSettings settings = fast();
    settings.max_chunks_in_memory = bound;
    settings.link_prefetch_window = 2;
    auto o = open(script, settings);
    auto schema = quillmarsh::testing::schema_now(*rt_, *o.reader);
    ASSERT_TRUE(schema) << schema.error().to_string();
    EXPECT_EQ((*schema)->field(0)->name(), "id");
    auto d = drain(*o.reader);
    ASSERT_FALSE(d.error) << d.error->to_string();
    EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));

    // The service notes a download as completed once its body has gone out,
    // which may be after the client has read it.
    ASSERT_TRUE(control_.wait_for(
        [&](const json::object&) { return downloads(o.statement_id).at("completed_order").as_array().size() == 12; }));
    const auto dl = downloads(o.statement_id);
    EXPECT_LE(dl.at("max_in_flight").to_number<int64_t>(), static_cast<int64_t>(bound));
    EXPECT_EQ(dl.at("attempts").to_number<int64_t>(), 12);
    EXPECT_EQ(dl.at("with_authorization").to_number<int64_t>(), 0);
    const auto completed = as_ints(dl.at("completed_order"));
    if (bound == 1) {
      // Strictly one after the other.
      EXPECT_EQ(dl.at("max_in_flight").to_number<int64_t>(), 1);
      EXPECT_EQ(completed, range_ids(0, 12));
    } else {
      // Chunk 0 finished only after 1 to 3 had: the client asked for them
      // without waiting for chunk 0 (which the service holds back until
      // they are done). How many the service held at once depends on when
      // the requests arrived, not only on the client.
      ASSERT_EQ(completed.size(), 12u);
      const auto pos = [&](int64_t chunk) { return std::find(completed.begin(), completed.end(), chunk); };
      EXPECT_TRUE(pos(3) < pos(2) && pos(2) < pos(1) && pos(1) < pos(0)) << ::testing::PrintToString(completed);
    }

    auto m = o.reader->metrics();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->total_chunks_present, 12);
    EXPECT_EQ(m->total_chunks_iterated, 12);
    EXPECT_TRUE(m->initial_chunk_latency.has_value());
    ASSERT_TRUE(m->slowest_chunk_latency && m->sum_chunks_download_time);
    EXPECT_LE(*m->slowest_chunk_latency, *m->sum_chunks_download_time);
    EXPECT_EQ(o.reader->provider()->chunks_in_memory(), 0u);
  }
}

TEST_F(PipelineTest, TransientFaultsAreRetriedUntilTheChunkArrives) {
  quillmarsh::testing::LogCapture logs;
  const json::array kinds{500, 503, "reset", "short", "corrupt_lz4", "garbage_ipc"};
  json::object faults;
  for (size_t k = 0; k < kinds.size(); ++k) {
    faults[std::to_string(k + 1)] = json::object{{"fail_first", 2}, {"fail_with", kinds[k]}};
  }
  auto o = open({{"chunk_faults", faults}});
  auto d = drain(*o.reader);
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));
  const auto per_chunk = downloads(o.statement_id).at("attempts_per_chunk").as_object();
  for (size_t k = 1; k <= kinds.size(); ++k) {
    EXPECT_EQ(per_chunk.at(std::to_string(k)).to_number<int64_t>(), 3) << "chunk " << k;
  }
  EXPECT_EQ(per_chunk.at("0").to_number<int64_t>(), 1);
  // Every fault but a reset reaches the client once. libcurl sends a request
  // again by itself when a reused connection is reset before any answer, on
  // another idle connection if the loop has one, so a reset may never reach
  // the client.
  for (size_t k = 1; k <= kinds.size(); ++k) {
    const size_t seen = logs.matching(fmt::format("Chunk {} download failed (attempt 1/5)", k)).size();
    if (kinds[k - 1] == "reset") {
      EXPECT_LE(seen, 1u) << "chunk " << k;
    } else {
      EXPECT_EQ(seen, 1u) << "chunk " << k;
    }
  }
  EXPECT_EQ(logs.matching("Failed to download chunk").size(), 0u);
}

TEST_F(PipelineTest, PersistentFaultFailsAtItsTurnAfterEveryAttempt) {
  quillmarsh::testing::LogCapture logs;
  auto o = open({{"chunk_faults", {{"3", {{"fail_first", 100}, {"fail_with", 500}}}}}});
  auto d = drain(*o.reader);
  // Everything before the chunk comes first.
  EXPECT_EQ(ids_of(d.batches), range_ids(0, 3000));
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->code, ErrorCode::Internal);
  // The kind once: the message does not repeat it.
  EXPECT_EQ(d.error->to_string(),
            "Internal: Chunk 3 download failed after 5 attempts, the last with: HTTP 500: injected failure "
            "[error_code InternalError]");
  // And again on every later call.
  auto again = quillmarsh::testing::next_now(*rt_, *o.reader);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, d.error->message);

  EXPECT_EQ(downloads(o.statement_id).at("attempts_per_chunk").at("3").to_number<int64_t>(), 5);
  for (int a = 1; a <= 4; ++a) {
    EXPECT_EQ(logs.matching(fmt::format("Chunk 3 download failed (attempt {}/5)", a)).size(), 1u);
  }
  EXPECT_EQ(logs.matching("Chunk 3 download failed (attempt 5/5)").size(), 0u);
  EXPECT_EQ(logs.matching("Failed to download chunk 3").size(), 1u);
}

// A chunk body that runs on past its link's byte count is refused a little
// past it: a body without end costs no more than that, and the chunk fails
// at once, as another attempt would get the same body.
TEST_F(PipelineTest, AChunkBodyStopsALittlePastItsByteCountAndIsNotTriedAgain) {
  quillmarsh::testing::LogCapture logs;
  auto o = open({{"chunk_faults", {{"2", {{"fail_first", 100}, {"fail_with", "flood"}, {"limit_bytes", 64 << 20}}}}}});
  auto d = drain(*o.reader);
  EXPECT_EQ(ids_of(d.batches), range_ids(0, 2000));
  ASSERT_TRUE(d.error.has_value());
  const int64_t limit =
      control_.statement(o.statement_id).at("result").at("chunk_bytes").at(2).to_number<int64_t>() + (1 << 20);
  EXPECT_EQ(d.error->message, fmt::format("NetworkError: HTTP request failed after 1 attempts: response body exceeds "
                                          "the limit of {} bytes",
                                          limit));
  EXPECT_EQ(downloads(o.statement_id).at("attempts_per_chunk").at("2").to_number<int64_t>(), 1);
  EXPECT_EQ(logs.matching("Chunk 2 download failed (attempt").size(), 0u);
  EXPECT_EQ(logs.matching("Failed to download chunk 2").size(), 1u);
  ASSERT_TRUE(control_.wait_for([&](const json::object&) {
    for (const auto& e : control_.log(0, "download")) {
      if (e.at("chunk_index") == 2 && e.as_object().contains("flood_bytes")) return true;
    }
    return false;
  }));
  for (const auto& e : control_.log(0, "download")) {
    if (e.at("chunk_index") != 2) continue;
    EXPECT_LT(e.at("flood_bytes").to_number<int64_t>(), limit + (32 << 20));
  }
}

TEST_F(PipelineTest, StalledBodyEndsWithinTheRequestTimeLimitAndIsRetried) {
  const auto started = std::chrono::steady_clock::now();
  auto o =
      open({{"chunk_faults", {{"1", {{"fail_first", 1}, {"fail_with", "stall"}, {"limit_s", 60}}}}}}, fast(), 1500ms);
  auto d = drain(*o.reader);
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));
  EXPECT_EQ(downloads(o.statement_id).at("attempts_per_chunk").at("1").to_number<int64_t>(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(PipelineTest, ExpiringLinksAreRenewedBeforeUseOneRefreshPerWindow) {
  quillmarsh::testing::LogCapture logs;
  // Four links of one page expire together (still valid at the service for
  // a few seconds, but inside the 30 s margin): one refresh renews them all.
  json::object faults;
  for (int i = 4; i <= 7; ++i) faults[std::to_string(i)] = json::object{{"expires_in_s", 5}};
  auto o = open({{"page_size", 100}, {"chunk_faults", faults}});
  auto d = drain(*o.reader);
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));
  const auto c = counters(o.statement_id);
  EXPECT_EQ(c.at("refreshes").to_number<int64_t>(), 1);
  EXPECT_EQ(as_ints(c.at("refreshed_chunks")).front(), 4);
  EXPECT_EQ(c.at("downloads").at("attempts").to_number<int64_t>(), 12);  // no download with a stale link
  EXPECT_EQ(logs.matching("Issuing batched link refresh from chunk 4").size(), 1u);
}

TEST_F(PipelineTest, ALinkThirtySecondsFromExpiryIsRenewedOneThirtyOneIsNot) {
  DownloadSettings serial = fast();
  serial.max_chunks_in_memory = 1;
  auto o = open({{"page_size", 100}, {"chunk_faults", {{"1", {{"expires_in_s", 31}}}, {"3", {{"expires_in_s", 30}}}}}},
                serial);
  auto d = drain(*o.reader);
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));
  const auto c = counters(o.statement_id);
  EXPECT_EQ(c.at("refreshes").to_number<int64_t>(), 1);
  EXPECT_EQ(as_ints(c.at("refreshed_chunks")).front(), 3);
}

TEST_F(PipelineTest, ARefreshHandingBackTheSameExpiredLinkFailsThatChunk) {
  auto o = open({{"page_size", 100}, {"refresh_mode", "stale"}, {"chunk_faults", {{"2", {{"expires_in_s", -5}}}}}});
  auto d = drain(*o.reader);
  EXPECT_EQ(ids_of(d.batches), range_ids(0, 2000));
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->code, ErrorCode::Internal);
  EXPECT_EQ(d.error->message,
            "Unavailable: Link for chunk 2 not refreshed by the concurrent refresh window (URL unchanged); retry "
            "would help");
  EXPECT_EQ(downloads(o.statement_id).at("attempts_per_chunk").as_object().count("2"), 0u);
}

TEST_F(PipelineTest, HostilePagesEndInAnErrorOrARecovery) {
  struct Case {
    std::string name;
    json::object pages;
    json::object extra;
    int64_t rows;  // rows delivered (in order from 0)
    std::optional<ErrorCode> code;
    std::string message_start;
    std::string cause_start = {};
  };
  const std::string missing4 =
      "No link for chunk 4 although the manifest reports total_chunk_count=12; refusing to silently truncate the "
      "result";
  const std::vector<Case> cases = {
      {"page without the requested chunk",
       {{"4", {{"links", {5, 6, 7}}}}},
       {},
       4000,
       ErrorCode::DataLoss,
       missing4,
       "Refresh response did not include chunk 4 (server returned 3 links: [5, 6, 7])"},
      {"hole in a page", {{"4", {{"links", {4, 6}}}}}, {}, kRows, std::nullopt, ""},
      {"runaway next index", {{"4", {{"next_chunk_index", 20001}}}}, {}, kRows, std::nullopt, ""},
      {"next index going back", {{"4", {{"next_chunk_index", 2}}}}, {}, kRows, std::nullopt, ""},
      {"empty page claiming more, once",
       {{"4", {{"links", json::array{}}, {"next_chunk_index", 5}, {"times", 1}}}},
       {},
       kRows,
       std::nullopt,
       ""},
      {"empty page claiming more, always",
       {{"4", {{"links", json::array{}}, {"next_chunk_index", 5}}}},
       {},
       4000,
       ErrorCode::DataLoss,
       missing4,
       "Refresh response did not include chunk 4 (server returned 0 links: [])"},
      {"links ending before the total",
       {{"4", {{"links", json::array{}}, {"next_chunk_index", nullptr}}}},
       {},
       4000,
       ErrorCode::DataLoss,
       missing4,
       "Refresh response did not include chunk 4 (server returned 0 links: [])"},
      {"failing page", {{"4", {{"status", 500}}}}, {}, 4000, ErrorCode::Internal, ""},
      {"no next index, manifest total", {}, {{"next_chunk_on", "none"}}, kRows, std::nullopt, ""},
      // Without a total nothing tells that more was to come (warned).
      {"no next index, no total",
       {},
       {{"next_chunk_on", "none"}, {"manifest_total_chunk_count", false}},
       4000,
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control_.reset();
    json::object script{{"page_size", 4}, {"pages", c.pages}};
    for (const auto& [k, v] : c.extra) script[k] = v;
    auto o = open(script);
    auto d = drain(*o.reader);
    EXPECT_EQ(ids_of(d.batches), range_ids(0, c.rows));
    if (!c.code) {
      EXPECT_FALSE(d.error) << d.error->to_string();
      continue;
    }
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->code, *c.code) << d.error->to_string();
    EXPECT_TRUE(d.error->message.starts_with(c.message_start)) << d.error->message;
    if (!c.cause_start.empty()) {
      ASSERT_NE(d.error->cause, nullptr);
      EXPECT_TRUE(d.error->cause->message.starts_with(c.cause_start)) << d.error->cause->message;
    }
  }
}

// Link pages come ahead of need: while the consumer still reads chunk 0,
// with only two chunks allowed in memory (so no pass has got near chunk 4),
// the page from chunk 4 is asked for already, two chunks ahead of the last
// download started. Pages are answered only after a delay, and each is
// asked for once, also when the pipeline reaches a page still on its way
// (16 in memory: the first pass gets to chunk 4 at once).
TEST_F(PipelineTest, LinkPagesAreFetchedBeforeTheyAreNeededAndEachOnce) {
  for (uint64_t bound : {2u, 16u}) {
    SCOPED_TRACE(fmt::format("max_chunks_in_memory {}", bound));
    control_.reset();
    DownloadSettings settings = fast();
    settings.max_chunks_in_memory = bound;
    settings.link_prefetch_window = 2;
    auto o = open({{"page_size", 4}, {"pages", {{"4", {{"delay_ms", 300}}}, {"8", {{"delay_ms", 300}}}}}}, settings);
    auto first = quillmarsh::testing::next_now(*rt_, *o.reader);
    ASSERT_TRUE(first && *first);
    const std::string id = o.statement_id;
    const auto page_starts = [&] {
      const json::object c = counters(id);
      std::vector<int64_t> out;
      for (const auto& r : c.at("page_requests").as_array()) out.push_back(r.at("chunk_index").to_number<int64_t>());
      return out;
    };
    EXPECT_TRUE(control_.wait_for([&](const json::object&) { return !page_starts().empty(); }));
    EXPECT_EQ(o.reader->provider()->consumer_index(), 1) << "the consumer is still on chunk 0";
    auto d = drain(*o.reader);
    ASSERT_FALSE(d.error) << d.error->to_string();
    d.batches.insert(d.batches.begin(), *first);
    EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));
    EXPECT_EQ(page_starts(), (std::vector<int64_t>{4, 8}));
  }
}

// Few transfers compete with the consumer's next chunk: with all twelve
// chunks allowed in memory, at most two bodies are on the wire at once, and
// a chunk that must try again (chunk 0, answered 503 at once) gets the next
// free place before the later chunks still waiting for one. Every other
// chunk holds its place for a while: between chunk 0's two attempts, later
// chunks get only the place chunk 0 gave back, one that came free while it
// paused, and one that came free with the one it got (whose request may
// reach the service first).
TEST_F(PipelineTest, FewTransfersRunAtOnceTheChunkNearestTheConsumerFirst) {
  DownloadSettings settings = fast();  // tries again after 20 ms
  settings.max_chunks_in_memory = 12;
  settings.max_transfers_in_flight = 2;
  json::object faults{{"0", {{"fail_first", 1}, {"fail_with", 503}}}};
  for (int i = 1; i < 12; ++i) faults[std::to_string(i)] = json::object{{"delay_ms", 400}};
  auto o = open({{"chunk_faults", faults}}, settings);
  auto d = drain(*o.reader);
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));
  const std::string id = o.statement_id;
  ASSERT_TRUE(control_.wait_for(
      [&](const json::object&) { return downloads(id).at("completed_order").as_array().size() == 12; }));
  EXPECT_EQ(downloads(id).at("max_in_flight").to_number<int64_t>(), 2);
  std::vector<std::pair<int64_t, int64_t>> asked;  // (chunk, attempt) as they arrived
  for (const auto& e : control_.log(0, "download", id)) {
    asked.emplace_back(e.at("chunk_index").to_number<int64_t>(), e.at("attempt").to_number<int64_t>());
  }
  const auto at = [&](std::pair<int64_t, int64_t> request) {
    return std::find(asked.begin(), asked.end(), request) - asked.begin();
  };
  ASSERT_EQ(asked.size(), 13u) << ::testing::PrintToString(asked);
  EXPECT_LE(at({0, 2}) - at({0, 1}), 4) << ::testing::PrintToString(asked);
}

// The places on the wire go to the chunks in the consumer's order, whichever
// loop a chunk's task runs on and however soon it gets going: with two
// places and twelve chunks started at once, chunks 0 and 1 go first, and
// each later one follows as a place comes free (two requests a place apart
// may reach the service in either order). Each body takes 200 ms, so a
// request sent late by a busy machine does not pass for one sent out of turn.
TEST_F(PipelineTest, TransferPlacesGoToTheChunksInTheConsumersOrder) {
  DownloadSettings settings = fast();
  settings.max_chunks_in_memory = 12;
  settings.max_transfers_in_flight = 2;
  json::object faults;
  for (int i = 0; i < 12; ++i) faults[std::to_string(i)] = json::object{{"delay_ms", 200}};
  // Which loop gets going first varies: a few reads give the later chunks
  // their chances to overtake.
  for (int read = 0; read < 3; ++read) {
    SCOPED_TRACE(fmt::format("read {}", read));
    control_.reset();
    auto o = open({{"chunk_faults", faults}}, settings);
    auto d = drain(*o.reader);
    ASSERT_FALSE(d.error) << d.error->to_string();
    EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));
    std::vector<int64_t> order;
    const json::object counted = downloads(o.statement_id);
    for (const auto& c : counted.at("first_request_order").as_array()) order.push_back(c.to_number<int64_t>());
    ASSERT_EQ(order.size(), 12u);
    EXPECT_EQ((std::set<int64_t>{order[0], order[1]}), (std::set<int64_t>{0, 1})) << ::testing::PrintToString(order);
    for (size_t p = 0; p < order.size(); ++p) {
      EXPECT_LE(std::abs(order[p] - static_cast<int64_t>(p)), 1) << ::testing::PrintToString(order);
    }
  }
}

// Holds the first fetch of links from one chunk index until the test opens
// the gate; everything else passes straight through.
class HeldFetcher final : public ChunkLinkFetcher {
 public:
  HeldFetcher(std::shared_ptr<ChunkLinkFetcher> inner, int64_t held_index)
      : inner_(std::move(inner)), held_index_(held_index) {}

  std::string debug_string() const override { return inner_->debug_string(); }
  const std::string& statement_id() const override { return inner_->statement_id(); }
  boost::asio::awaitable<Result<ChunkLinkFetchResult>> fetch_links(int64_t chunk_index, int64_t row_offset) override {
    if (chunk_index == held_index_ && !held_.exchange(true)) {
      waiting_.store(true);
      co_await gate.wait();
    }
    Result<ChunkLinkFetchResult> r = co_await inner_->fetch_links(chunk_index, row_offset);
    co_return r;
  }
  boost::asio::awaitable<Result<TarnwickLink>> refetch_link(int64_t chunk_index) override {
    return inner_->refetch_link(chunk_index);
  }
  boost::asio::awaitable<Result<std::vector<TarnwickLink>>> refetch_links_from(int64_t chunk_index,
                                                                               int64_t row_offset) override {
    return inner_->refetch_links_from(chunk_index, row_offset);
  }
  void keep_ahead_of(int64_t chunk_index) override { inner_->keep_ahead_of(chunk_index); }
  void close() noexcept override { inner_->close(); }

  bool waiting() const { return waiting_.load(); }
  util::AsyncEvent gate;

 private:
  std::shared_ptr<ChunkLinkFetcher> inner_;
  int64_t held_index_;
  std::atomic<bool> held_{false};
  std::atomic<bool> waiting_{false};
};

// A scheduling pass that waited for links while another pass started that
// chunk (and the consumer took it) must not start it again: that would skip
// the chunk after it and hold a place of the memory bound for good.
TEST_F(PipelineTest, APassThatWaitedForLinksDoesNotStartAChunkAgain) {
  std::shared_ptr<HeldFetcher> held;
  // No prefetch of link pages: a page fetched ahead in the background would
  // hand chunk 4's link over with the first one, and no pass would ask.
  DownloadSettings settings = fast();
  settings.link_prefetch_window = 0;
  auto o = open({{"page_size", 4}}, settings, 30s, [&](std::shared_ptr<ChunkLinkFetcher> inner) {
    held = std::make_shared<HeldFetcher>(std::move(inner), 4);
    return held;
  });
  // The provider's own first pass now waits for the links of chunk 4; the
  // consumer reads chunks 0 to 4 meanwhile (its passes fetch chunk 4's link
  // themselves).
  ASSERT_TRUE(quillmarsh::testing::wait_until([&] { return held->waiting(); }));
  std::vector<BatchPtr> first;
  while (ids_of(first).size() < 5000) {
    auto b = quillmarsh::testing::next_now(*rt_, *o.reader);
    ASSERT_TRUE(b && *b) << (b ? "end" : b.error().to_string());
    first.push_back(std::move(*b));
  }
  held->gate.set();
  auto d = drain(*o.reader);
  ASSERT_FALSE(d.error) << d.error->to_string();
  for (auto& b : d.batches) first.push_back(std::move(b));
  EXPECT_EQ(ids_of(first), range_ids(0, kRows));
  EXPECT_EQ(downloads(o.statement_id).at("attempts_per_chunk").at("4").to_number<int64_t>(), 1);
  // The pass let go at the gate gives its place back on its own loop, maybe
  // after the consumer has seen the end.
  EXPECT_TRUE(quillmarsh::testing::wait_until([&] { return o.reader->provider()->chunks_in_memory() == 0; }));
}

TEST_F(PipelineTest, EmptyChunksAreSkippedAndExtraRowsCut) {
  // Chunks 0 and 3 announce no rows and hold none; chunk 6 holds 7 rows more
  // than it announces.
  json::array layout{0, 1000, 1000, 0};
  for (int i = 0; i < 10; ++i) layout.push_back(1000);
  auto o = open({{"chunk_rows", layout},
                 {"chunk_faults",
                  {{"0", {{"body", "schema_only"}}},
                   {"3", {{"body", "zero_rows"}}},
                   {"6", {{"body", "extra_rows"}, {"extra_rows", 7}}}}}});
  // Chunk 0 holds no batch: its stream still names the schema.
  auto schema = quillmarsh::testing::schema_now(*rt_, *o.reader);
  ASSERT_TRUE(schema) << schema.error().to_string();
  EXPECT_EQ((*schema)->field(0)->name(), "id");
  auto d = drain(*o.reader);
  ASSERT_FALSE(d.error) << d.error->to_string();
  EXPECT_EQ(ids_of(d.batches), range_ids(0, kRows));
}

// A chunk holding fewer rows than its link announces, or links that go on
// past the manifest's chunk total, end the result in DataLoss after the
// chunks before; the error repeats.
TEST_F(PipelineTest, ShortChunksAndLinksPastTheTotalEndInDataLoss) {
  const std::string short_tail = "; refusing to silently truncate the result";
  const std::string past_tail = "; refusing to return rows the manifest does not announce";
  struct Case {
    std::string name;
    json::object script;
    int64_t rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rows missing from a chunk",
       {{"chunk_faults", {{"5", {{"body", "missing_rows"}, {"missing_rows", 300}}}}}},
       5000,
       "Chunk 5 holds 700 rows but the service announced row_count=1000 for it" + short_tail},
      {"a chunk without rows",
       {{"chunk_faults", {{"5", {{"body", "zero_rows"}}}}}},
       5000,
       "Chunk 5 holds 0 rows but the service announced row_count=1000 for it" + short_tail},
      {"a first chunk with only a schema",
       {{"chunk_faults", {{"0", {{"body", "schema_only"}}}}}},
       0,
       "Chunk 0 holds 0 rows but the service announced row_count=1000 for it" + short_tail},
      {"links past the total, in the first page",
       {{"manifest_total_chunk_count", 10}},
       10000,
       "Result links go on past the manifest's total_chunk_count=10 (a link for chunk 10)" + past_tail},
      {"links past the total, pages later",
       {{"manifest_total_chunk_count", 6}, {"page_size", 4}},
       6000,
       "Result links go on past the manifest's total_chunk_count=6 (a link for chunk 6)" + past_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control_.reset();
    auto o = open(c.script);
    auto d = drain(*o.reader);
    EXPECT_EQ(ids_of(d.batches), range_ids(0, c.rows));
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(d.error->code, ErrorCode::DataLoss);
    EXPECT_EQ(d.error->message, c.message);
    auto again = quillmarsh::testing::next_now(*rt_, *o.reader);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, c.message);
  }
}

// The DataLoss stops the downloads at once, while the reader is still held.
TEST_F(PipelineTest, DataLossStopsTheDownloads) {
  json::object faults{{"1", {{"body", "missing_rows"}, {"missing_rows", 1}}}};
  for (int i = 2; i < 12; ++i) faults[std::to_string(i)] = json::object{{"throttle_bps", 2000}};
  DownloadSettings settings = fast();
  settings.max_chunks_in_memory = 6;
  auto o = open({{"chunk_faults", faults}}, settings);
  const std::string id = o.statement_id;
  ASSERT_TRUE(
      control_.wait_for([&](const json::object&) { return downloads(id).at("in_flight").to_number<int64_t>() >= 4; }));
  auto d = drain(*o.reader);
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->code, ErrorCode::DataLoss);
  EXPECT_EQ(ids_of(d.batches), range_ids(0, 1000));
  const auto failed_at = std::chrono::steady_clock::now();
  auto token = o.reader->provider()->state()->ctx.cancel_token;
  EXPECT_TRUE(control_.wait_for(
      [&](const json::object&) { return downloads(id).at("in_flight").to_number<int64_t>() == 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 10s);
  EXPECT_TRUE(quillmarsh::testing::wait_until([&] { return token->active() == 0; }));
  // Only the two chunks that were not held back ever completed.
  std::vector<int64_t> completed = as_ints(downloads(id).at("completed_order"));
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<int64_t>{0, 1}));
}

// Releasing a reader mid-stream stops every transfer at once: the service
// sees its downloads end long before the throttled bodies could finish.
TEST_F(PipelineTest, DroppedReaderLeavesNoTransferRunning) {
  json::object faults;
  for (int i = 1; i < 12; ++i) faults[std::to_string(i)] = json::object{{"throttle_bps", 2000}};
  DownloadSettings settings = fast();
  settings.max_chunks_in_memory = 6;
  auto o = open({{"chunk_faults", faults}}, settings);
  auto first = quillmarsh::testing::next_now(*rt_, *o.reader);
  ASSERT_TRUE(first && *first);
  const std::string id = o.statement_id;
  ASSERT_TRUE(
      control_.wait_for([&](const json::object&) { return downloads(id).at("in_flight").to_number<int64_t>() >= 5; }));
  std::weak_ptr<PipelineState> state = o.reader->provider()->state();
  auto token = o.reader->provider()->state()->ctx.cancel_token;
  const auto dropped_at = std::chrono::steady_clock::now();
  o.reader.reset();
  EXPECT_TRUE(control_.wait_for(
      [&](const json::object&) { return downloads(id).at("in_flight").to_number<int64_t>() == 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 10s);
  EXPECT_TRUE(quillmarsh::testing::wait_until([&] { return token->active() == 0; }));
  EXPECT_TRUE(quillmarsh::testing::wait_until([&] { return state.expired(); }));
  EXPECT_EQ(as_ints(downloads(id).at("completed_order")), std::vector<int64_t>{0});
}

// Holds every thread of a runtime's compute pool until opened, so that the
// jobs posted meanwhile wait in the pool's queue; opening waits until every
// job queued before it has run.
class ComputePoolGate {
 public:
  explicit ComputePoolGate(util::runtime::Runtime& rt) : rt_(rt), threads_(rt.compute_threads()) {
    for (size_t i = 0; i < threads_; ++i) boost::asio::post(rt_.compute_context(), [this] { park(gate_); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return gate_.parked == threads_; });
  }
  ~ComputePoolGate() { open(); }

  void open() {
    if (opened_) return;
    opened_ = true;
    {
      std::lock_guard lock(mu_);
      gate_.open = true;
    }
    cv_.notify_all();
    // A job per thread, each kept until all are running: then every thread
    // has left what it took from the queue before them.
    for (size_t i = 0; i < threads_; ++i) boost::asio::post(rt_.compute_context(), [this] { park(behind_); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return behind_.parked == threads_; });
    behind_.open = true;
    cv_.notify_all();
    // The gate goes only once no thread touches it any more.
    cv_.wait(lock, [&] { return behind_.left == threads_; });
  }

 private:
  struct Stop {
    size_t parked = 0;
    size_t left = 0;
    bool open = false;
  };
  void park(Stop& stop) {
    std::unique_lock lock(mu_);
    ++stop.parked;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop.open; });
    ++stop.left;
    cv_.notify_all();
  }

  util::runtime::Runtime& rt_;
  const size_t threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  Stop gate_;
  Stop behind_;
  bool opened_ = false;
};

// Chunks whose bodies are in but whose decoding still waits for the compute
// pool when the reader is released are never decoded: the decoder would
// allocate result data after the result was given up.
TEST_F(PipelineTest, DroppedReaderDecodesNothingMore) {
  std::optional<ComputePoolGate> gate(std::in_place, *rt_);
  auto o = open({});
  const std::shared_ptr<ChunkDownloader> downloader = o.reader->provider()->state()->ctx.downloader;
  // Every decoding place taken: that many bodies are in, their decodes
  // queued behind the gate, and more bodies wait for a place.
  ASSERT_TRUE(quillmarsh::testing::wait_until(
      [&] { return downloader->decode_slots().free_slots() == 0 && downloader->decode_slots().waiting() > 0; }));
  const int64_t allocations = util::arrow_memory::pool()->num_allocations();
  o.reader.reset();
  gate.reset();
  EXPECT_EQ(util::arrow_memory::pool()->num_allocations() - allocations, 0);
}

TEST_F(PipelineTest, PresignedUrlsStayOutOfLogsAndErrors) {
  quillmarsh::testing::LogCapture logs;
  auto o = open({{"link_http_headers", {{"x-qmk-ok", "yes"}, {"x-bad", "a\r\nInjected: 1"}}}, {"page_size", 100}});
  auto d = drain(*o.reader);
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->code, ErrorCode::Internal);
  EXPECT_EQ(d.error->to_string(),
            "Internal: Chunk 0 download failed after 5 attempts, the last with: Failed to build download request: "
            "builder error: invalid HTTP header value for \"x-bad\"");
  EXPECT_EQ(downloads(o.statement_id).at("attempts").to_number<int64_t>(), 0);  // nothing was sent
  EXPECT_GT(logs.matching("Downloading chunk 0 from http://127.0.0.1:").size(), 0u);
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("sig="), std::string::npos) << e.message;
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("sig="), std::string::npos) << k << "=" << v;
  }
}

TEST_F(PipelineTest, OnlyHttpLinksAreFollowed) {
  auto o = open({{"external_chunks",
                  {{"url_template", "file:///etc/passwd#{index}"},
                   {"chunks", json::array{json::object{{"row_count", 5}, {"byte_count", 100}}}}}}});
  auto schema = quillmarsh::testing::schema_now(*rt_, *o.reader);
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().code, ErrorCode::Internal);
  EXPECT_EQ(schema.error().to_string(),
            "Internal: Chunk 0 download failed after 5 attempts, the last with: Failed to build download request: "
            "builder error: URL scheme is not http or https");
}

}  // namespace
}  // namespace quillmarsh::reader::tarnwick

// Table listings: one SHOW TABLES over one or all catalogs, or, for a
// catalog pattern, one query per matching catalog (at most kFanOutWidth in
// flight) merged into one sorted batch.
//
// The per-catalog queries run as child coroutines on one strand of the
// session's runtime, each with its own cancellation signal. When the call
// fails or is abandoned, every child still running is cancelled; a child
// leaving early cancels its server statement (unless it was read to the end)
// and closes it in the background, so no statement stays open on the
// service.
#include <deque>
#include <map>
#include <mutex>

#include <arrow/api.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "metadata/sql/like_matcher.h"
#include "metadata/thrift_shape/layouts.h"
#include "metadata/thrift_shape/reshape.h"
#include "metadata/thrift_shape/reshaping_reader.h"
#include "metadata_v0/metadata.h"
#include "reader/simple_readers.h"
#include "util/arrow/memory.h"
#include "util/async_event.h"
#include "util/logging/klog.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::metadata_v0 {

namespace asio = boost::asio;

// What the fan-out and one of its queries share, touched on the fan-out's
// strand only: the query's in-flight slot, whether the fan-out gave up on it,
// whether it was sent a cancellation and whether it is closing its finished
// statement.
struct ChildControl {
  std::shared_ptr<types::zub::InflightSlot> slot = std::make_shared<types::zub::InflightSlot>();
  asio::cancellation_signal signal;
  bool abandoned = false;
  bool cancelled = false;
  bool closing = false;
};

namespace {

namespace ts = metadata::thrift_shape;
using reader::BatchPtr;
using session::state::SessionPtr;
using telemetry::StatementTelemetry;

constexpr std::string_view kFanOutTarget = "quillmarsh_sql_kernel::metadata_v0";
constexpr std::chrono::milliseconds kSweepInterval{20};

using Batches = std::vector<BatchPtr>;

// Closes the statement of a per-catalog query that did not finish on its
// own, cancelling it first when the service may still be running it. The
// query disarms it once it has awaited its own close, or when the transport
// reported a failure it cleaned up after itself.
class AbandonedStatementGuard {
 public:
  AbandonedStatementGuard(SessionPtr session, std::shared_ptr<types::zub::InflightSlot> slot)
      : session_(std::move(session)), slot_(std::move(slot)) {}
  ~AbandonedStatementGuard() {
    if (disarmed_) return;
    try {
      const auto id = slot_->get();
      if (!id || id->empty()) return;
      util::runtime::spawn_background(session_->runtime(), origin_, cleanup(session_->transport(), *id, !terminal_),
                                      "close_statement");
    } catch (...) {
      // Out of memory: the session's own close reclaims the statement.
    }
  }
  AbandonedStatementGuard(const AbandonedStatementGuard&) = delete;
  AbandonedStatementGuard& operator=(const AbandonedStatementGuard&) = delete;

  // The transport returned the finished statement: no cancel is needed.
  void terminal() noexcept { terminal_ = true; }
  void disarm() noexcept { disarmed_ = true; }

 private:
  static asio::awaitable<void> cleanup(std::shared_ptr<client::transport::Transport> transport, std::string id,
                                       bool cancel_first) {
    if (cancel_first) {
      Result<void> cancelled = co_await transport->cancel_statement(id);
      if (!cancelled) {
        klog::warn("cancel of an abandoned table listing failed", klog::kv("statement_id", id),
                   klog::kv("error", cancelled.error()));
      }
    }
    Result<void> closed = co_await transport->close_statement(id);
    if (!closed) {
      klog::warn("close of an abandoned table listing failed", klog::kv("statement_id", id),
                 klog::kv("error", closed.error()));
    }
  }

  SessionPtr session_;
  std::shared_ptr<types::zub::InflightSlot> slot_;
  util::runtime::Origin origin_;
  bool terminal_ = false;
  bool disarmed_ = false;
};

Error merge_error(const arrow::Status& status) {
  return Error::data_loss().with_message(fmt::format("merge tables: {}", status.ToString()));
}

Error table_cat_not_utf8() { return Error::data_loss().with_message("TABLE_CAT is not Utf8"); }

Error abandoned_error() { return Error::make(ErrorCode::Cancelled).with_message("table listing abandoned"); }

// The fan-out's shared state. `running` is touched on the strand only;
// `finished` under its lock.
struct FanOut {
  explicit FanOut(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))), sweep_timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  std::map<size_t, std::shared_ptr<ChildControl>> running;
  bool abandoned = false;
  asio::steady_timer sweep_timer;

  std::mutex mu;
  std::deque<std::pair<size_t, Result<Batches>>> finished;
  util::AsyncEvent ready;

  void report(size_t index, Result<Batches> outcome) {
    {
      std::lock_guard lock(mu);
      finished.emplace_back(index, std::move(outcome));
    }
    ready.notify_one();
  }
};

asio::awaitable<void> run_child(std::shared_ptr<FanOut> state, size_t index, std::shared_ptr<ChildControl> control,
                                SessionPtr session, std::string catalog, std::optional<std::string> schema_pattern,
                                std::optional<std::string> table_pattern, TableTypes table_types) {
  Result<Batches> outcome =
      co_await fetch_tables_for_catalog(std::move(session), std::move(catalog), std::move(schema_pattern),
                                        std::move(table_pattern), std::move(table_types), std::move(control));
  state->report(index, std::move(outcome));
}

void start_child(const std::shared_ptr<FanOut>& state, size_t index, const SessionPtr& session, std::string catalog,
                 const std::optional<std::string>& schema_pattern, const std::optional<std::string>& table_pattern,
                 const TableTypes& table_types) {
  asio::post(state->strand, [state, index, session, catalog = std::move(catalog), schema_pattern, table_pattern,
                             table_types]() mutable {
    if (state->abandoned) return;
    auto control = std::make_shared<ChildControl>();
    state->running[index] = control;
    asio::co_spawn(state->strand,
                   run_child(state, index, control, std::move(session), std::move(catalog), std::move(schema_pattern),
                             std::move(table_pattern), std::move(table_types)),
                   asio::bind_cancellation_slot(control->signal.slot(), [state, index](std::exception_ptr) {
                     // On the strand: the query is over (a cancelled one ends
                     // with the cancellation's exception, which is dropped).
                     state->running.erase(index);
                   }));
  });
}

// On the strand: cancels every given-up query whose statement id is known.
// A query still waiting for the service to answer its POST is not cut off
// (its statement would stay open, unnamed); it is looked at again shortly,
// until the answer names the statement or the query ends by itself. A query
// already closing its finished statement is left to finish: its close may be
// on the wire, and cutting it off would leave its guard to send another.
void sweep_abandoned(const std::shared_ptr<FanOut>& s) {
  bool waiting = false;
  for (auto& [index, control] : s->running) {
    control->abandoned = true;
    if (control->cancelled || control->closing) continue;
    if (control->slot->get()) {
      control->cancelled = true;
      control->signal.emit(asio::cancellation_type::terminal);
    } else {
      waiting = true;
    }
  }
  if (!waiting) return;
  s->sweep_timer.expires_after(kSweepInterval);
  s->sweep_timer.async_wait([s](boost::system::error_code ec) {
    if (!ec) sweep_abandoned(s);
  });
}

// Gives up every query still running when the fan-out ends, however it ends.
struct AbandonChildren {
  std::shared_ptr<FanOut> state;
  ~AbandonChildren() {
    try {
      asio::post(state->strand, [s = state] {
        s->abandoned = true;
        sweep_abandoned(s);
      });
    } catch (...) {
    }
  }
};

void log_fan_out(const SessionPtr& session, const std::string& pattern, int64_t enumerated, int64_t matched) {
  klog::event(klog::Level::Debug, kFanOutTarget, session->span(), "list_tables catalog wildcard fan-out",
              klog::kv("catalog_pattern", pattern), klog::kv("catalogs_enumerated", enumerated),
              klog::kv("catalogs_matched", matched));
}

Async<StreamPtr> in_memory(reader::SchemaPtr schema, Batches batches) {
  co_return co_await ResultStream::from_reader(
      std::make_unique<reader::InMemoryReader>(std::move(schema), std::move(batches)));
}

}  // namespace

Async<StreamPtr> list_tables_single_catalog(SessionPtr session, std::optional<std::string> catalog,
                                            std::optional<std::string> schema_pattern,
                                            std::optional<std::string> table_pattern, TableTypes table_types,
                                            StatementTelemetry telemetry) {
  Result<client::transport::ExecuteResult> ran = co_await session->transport()->list_tables(
      session->session_id(), catalog, std::move(schema_pattern), std::move(table_pattern), table_types, nullptr);
  if (!ran) co_return co_await not_found_or(std::move(ran).error(), ts::GET_TABLES_SCHEMA(), std::move(telemetry));
  client::transport::ExecuteResult result = std::move(*ran);
  observe_raw_result(telemetry, result);
  std::string to_close = close_id(result);
  ts::ReshapeFn reshape = [catalog = std::move(catalog), table_types = std::move(table_types)](
                              const arrow::RecordBatch& b) { return ts::reshape_tables(b, catalog, table_types); };
  auto reshaping = std::make_unique<ts::ThriftReshapingReader>(std::move(result.reader), ts::GET_TABLES_SCHEMA(),
                                                               std::move(reshape));
  co_return co_await ResultStream::from_reader_with_close(std::move(reshaping), std::move(to_close),
                                                          std::move(session));
}

Async<Batches> fetch_tables_for_catalog(SessionPtr session, std::string catalog,
                                        std::optional<std::string> schema_pattern,
                                        std::optional<std::string> table_pattern, TableTypes table_types,
                                        std::shared_ptr<ChildControl> control) {
  const auto slot = control ? control->slot : std::make_shared<types::zub::InflightSlot>();
  const auto given_up = [&control] { return control && control->abandoned; };
  AbandonedStatementGuard guard(session, slot);
  const auto transport = session->transport();
  Result<client::transport::ExecuteResult> ran = co_await transport->list_tables(
      session->session_id(), catalog, std::move(schema_pattern), std::move(table_pattern), table_types, slot);
  if (!ran) {
    // A failed run closes its own statement, unless this query was cancelled
    // (then the guard does).
    if (!(control && control->cancelled)) guard.disarm();
    if (ts::is_object_not_found(ran.error())) co_return Batches{};
    co_return std::move(ran).error();
  }
  guard.terminal();
  client::transport::ExecuteResult result = std::move(*ran);
  if (given_up()) co_return abandoned_error();  // the guard closes the statement
  const std::string to_close = close_id(result);
  if (to_close.empty()) guard.disarm();
  Batches batches;
  std::optional<Error> failure;
  for (;;) {
    Result<BatchPtr> next = co_await result.reader->next_batch();
    if (given_up()) co_return abandoned_error();
    if (!next) {
      failure = std::move(next).error();
      break;
    }
    if (!*next) break;
    Result<BatchPtr> shaped = ts::reshape_tables(**next, catalog, table_types);
    if (!shaped) {
      failure = std::move(shaped).error();
      break;
    }
    batches.push_back(std::move(*shaped));
  }
  result.reader.reset();
  if (!to_close.empty()) {
    if (control) control->closing = true;  // from here on the sweep leaves this query alone
    Result<void> closed = co_await transport->close_statement(to_close);
    (void)closed;  // a failed close of a finished query is ignored
    guard.disarm();
  }
  if (failure) co_return std::move(*failure);
  co_return batches;
}

Async<StreamPtr> list_tables_matching_catalogs(SessionPtr session, std::string catalog_pattern,
                                               std::optional<std::string> schema_pattern,
                                               std::optional<std::string> table_pattern, TableTypes table_types,
                                               StatementTelemetry telemetry) {
  const metadata::sql::LikeMatcher matcher(catalog_pattern);
  const bool every_catalog = catalog_pattern == "*";

  std::vector<std::string> matched;
  int64_t enumerated = 0;
  {
    KERNEL_CO_ASSIGN_OR_RETURN(StreamPtr catalogs,
                               co_await list_catalogs_uninstrumented(session, StatementTelemetry::noop()));
    for (;;) {
      KERNEL_CO_ASSIGN_OR_RETURN(BatchPtr batch, co_await catalogs->next_batch());
      if (!batch) break;
      const auto names = std::dynamic_pointer_cast<arrow::StringArray>(batch->column(0));
      if (!names) co_return table_cat_not_utf8();
      for (int64_t i = 0; i < names->length(); ++i) {
        ++enumerated;
        if (names->IsNull(i)) continue;
        const std::string_view name = names->GetView(i);
        if (every_catalog || matcher.matches(name)) matched.emplace_back(name);
      }
    }
  }  // the catalog stream is released here; its guard closes the listing

  log_fan_out(session, catalog_pattern, enumerated, static_cast<int64_t>(matched.size()));

  if (matched.empty()) co_return co_await empty_result(ts::GET_TABLES_SCHEMA(), std::move(telemetry));

  auto state = std::make_shared<FanOut>(session->runtime()->executor());
  AbandonChildren abandon{state};
  size_t next = 0;
  size_t in_flight = 0;
  for (; next < matched.size() && in_flight < kFanOutWidth; ++next, ++in_flight) {
    start_child(state, next, session, matched[next], schema_pattern, table_pattern, table_types);
  }

  Batches collected;
  while (in_flight > 0) {
    std::optional<std::pair<size_t, Result<Batches>>> done;
    {
      std::lock_guard lock(state->mu);
      if (!state->finished.empty()) {
        done.emplace(std::move(state->finished.front()));
        state->finished.pop_front();
      }
    }
    if (!done) {
      co_await state->ready.wait();
      continue;
    }
    --in_flight;
    if (!done->second) co_return std::move(done->second).error();  // `abandon` cancels the others
    for (auto& b : *done->second) collected.push_back(std::move(b));
    if (next < matched.size()) {
      start_child(state, next, session, matched[next], schema_pattern, table_pattern, table_types);
      ++next;
      ++in_flight;
    }
  }

  observe_inline_result(telemetry);
  if (collected.empty()) co_return co_await in_memory(ts::GET_TABLES_SCHEMA(), Batches{});
  auto merged = arrow::ConcatenateRecordBatches(collected, util::arrow_memory::pool());
  if (!merged.ok()) co_return merge_error(merged.status());
  KERNEL_CO_ASSIGN_OR_RETURN(BatchPtr sorted, ts::sort_tables(*merged));
  Batches one;  // (no braced list: g++ 12 cannot put its array in a coroutine frame)
  one.push_back(std::move(sorted));
  co_return co_await in_memory(ts::GET_TABLES_SCHEMA(), std::move(one));
}

}  // namespace quillmarsh::metadata_v0

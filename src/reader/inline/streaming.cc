#include "reader/inline/streaming.h"

#include <exception>

#include <arrow/record_batch.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "reader/batch_rows.h"
#include "util/logging/klog.h"
#include "util/runtime/runtime.h"
#include "util/text.h"

namespace quillmarsh::reader::inline_result {

namespace asio = boost::asio;
using Message = InlineStreamingProvider::Message;
using Channel = InlineStreamingProvider::Channel;

// What the provider and its prefetch task share. The cancellation signal is
// only touched on the task's strand (Asio signals are not thread-safe).
struct InlineStreamingProvider::TaskState {
  explicit TaskState(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  std::atomic<bool> stopped{false};
};

namespace {

int64_t saturating_add(int64_t a, int64_t b) noexcept {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Sends one message, waiting for room. False when the reader is gone (the
// channel was closed or the wait cancelled).
asio::awaitable<bool> send(std::shared_ptr<Channel> channel, Message message) {
  auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(message),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Message error_message(Error e) { return Message{nullptr, std::make_unique<Error>(std::move(e))}; }

// The chunks handed over so far, against the manifest's total.
struct ChunkCount {
  int64_t seen = 0;
  std::optional<int64_t> total;

  // A next chunk the manifest does not announce is not fetched.
  bool announced(int64_t chunk_index) const noexcept { return !total || chunk_index < *total; }
};

// What follows the last chunk handed over (index `last`, naming `next`, which
// is not fetched): the end marker, or the failure of a result whose chunks
// contradict the manifest's total.
Message end_of_chunks(const ChunkCount& count, int64_t last, std::optional<int64_t> next) {
  if (next) {
    return error_message(Error::data_loss().format(
        "Inline chunk {} names next_chunk_index={} although the manifest reports total_chunk_count={}; refusing to "
        "return rows the manifest does not announce",
        last, *next, *count.total));
  }
  if (count.total && count.seen < *count.total) {
    return error_message(Error::data_loss().format(
        "Inline result ended after chunk {} ({} chunks) although the manifest reports total_chunk_count={}; refusing "
        "to silently truncate the result",
        last, count.seen, *count.total));
  }
  return Message{};
}

// A chunk's batches cut to the rows it announces; fewer rows are DataLoss.
Result<std::vector<BatchPtr>> fit_to_row_count(std::vector<BatchPtr> batches, int64_t chunk_index, int64_t row_count) {
  const int64_t rows = count_rows(batches);
  if (rows < row_count) return chunk_rows_missing(chunk_index, rows, row_count);
  return keep_rows(std::move(batches), row_count);
}

struct PrefetchPlan {
  std::string statement_id;
  int64_t next_chunk_index = 0;
  int64_t next_row_offset = 0;
  CompressionCodec codec = CompressionCodec::None;
  ChunkCount chunks;
};

// What one fetched chunk gives: the message to hand over and, when more
// follows, where the next request starts.
struct Step {
  Message message;
  bool last = true;
  int64_t index = 0;
  std::optional<int64_t> named_next;  // the chunk's next index when it is not fetched
  size_t batch_count = 0;
};

Step process(Result<InlineChunk> chunk, PrefetchPlan& plan) {
  Step step;
  if (!chunk) {
    klog::error(klog::format("inline prefetch: get_inline_chunk(chunk={}, row_offset={}) failed: {}",
                             plan.next_chunk_index, plan.next_row_offset, chunk.error()),
                klog::kv("statement_id", plan.statement_id));
    step.message = error_message(std::move(chunk).error());
    return step;
  }
  if (chunk->next_chunk_index && *chunk->next_chunk_index <= chunk->chunk_index) {
    Error e = Error::data_loss().format(
        "Server returned non-monotonic next_chunk_index: chunk={} next_chunk_index={}; refusing to spin",
        chunk->chunk_index, *chunk->next_chunk_index);
    klog::error(klog::format("inline prefetch: {}", e), klog::kv("statement_id", plan.statement_id));
    step.message = error_message(std::move(e));
    return step;
  }
  const size_t bytes = chunk->attachment.size();
  auto batches = parse_arrow_ipc(buffer_from_bytes(std::move(chunk->attachment)), plan.codec);
  if (!batches) {
    klog::error(klog::format("inline prefetch: parse_arrow_ipc(chunk={}, bytes={}) failed: {}", chunk->chunk_index,
                             bytes, batches.error()),
                klog::kv("statement_id", plan.statement_id));
    step.message = error_message(std::move(batches).error());
    return step;
  }
  auto fitted = fit_to_row_count(std::move(*batches), chunk->chunk_index, chunk->row_count);
  if (!fitted) {
    klog::error(klog::format("inline prefetch: {}", fitted.error()), klog::kv("statement_id", plan.statement_id));
    step.message = error_message(std::move(fitted).error());
    return step;
  }
  ++plan.chunks.seen;
  step.index = chunk->chunk_index;
  step.batch_count = fitted->size();
  step.last = !chunk->next_chunk_index || !plan.chunks.announced(*chunk->next_chunk_index);
  if (step.last) step.named_next = chunk->next_chunk_index;
  step.message.chunk = std::make_unique<InlineChunkEntry>(
      InlineChunkEntry{chunk->chunk_index, std::move(*fitted), chunk->next_chunk_index});
  if (!step.last) {
    plan.next_chunk_index = *chunk->next_chunk_index;
    plan.next_row_offset = saturating_add(chunk->row_offset, chunk->row_count);
  }
  return step;
}

// Fetches chunks strictly one after another, in the order the service's next
// chunk indexes give; never retries. Ends on the last chunk, on the first
// failure (which it queues behind the good chunks), or when the reader goes.
// (No temporaries inside co_await expressions: g++ 12 may destroy them twice.)
asio::awaitable<void> prefetch(std::shared_ptr<InlineStreamingProvider::TaskState> state,
                               std::shared_ptr<Channel> channel, std::shared_ptr<InlineChunkSource> source,
                               PrefetchPlan plan) {
  for (;;) {
    if (state->stopped.load()) co_return;
    Result<InlineChunk> fetched = Error::internal();
    std::exception_ptr failure;
    try {
      std::string id = plan.statement_id;
      fetched = co_await source->get_inline_chunk(std::move(id), plan.next_chunk_index, plan.next_row_offset);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (is_cancellation(failure) || state->stopped.load()) co_return;
      fetched = Error::internal().format("inline chunk fetch failed: {}", exception_text(failure));
    }
    if (state->stopped.load()) co_return;

    Step step = process(std::move(fetched), plan);
    const bool is_chunk = step.message.chunk != nullptr;
    const bool sent = co_await send(channel, std::move(step.message));
    if (!is_chunk) co_return;  // an error was queued: the task ends whether or not it arrived
    if (!sent) {
      klog::debug(klog::format("inline prefetch: consumer dropped while sending chunk {}; task exiting", step.index),
                  klog::kv("statement_id", plan.statement_id));
      co_return;
    }
    klog::debug(
        klog::format("inline prefetch: pushed chunk {} ({} batches); next_chunk_index={}", step.index, step.batch_count,
                     util::optional_int_text(step.last ? std::nullopt : std::optional<int64_t>(plan.next_chunk_index))),
        klog::kv("statement_id", plan.statement_id));
    if (step.last) {
      klog::debug(klog::format("inline prefetch: end-of-stream after chunk {}; closing channel", step.index),
                  klog::kv("statement_id", plan.statement_id));
      // An explicit end marker: a closed channel would not hand out the
      // chunks still queued in it.
      Message end = end_of_chunks(plan.chunks, step.index, step.named_next);
      co_await send(channel, std::move(end));
      co_return;
    }
  }
}

}  // namespace

size_t inline_channel_capacity(uint64_t inline_max_chunks_in_memory) noexcept {
  const uint64_t n = inline_max_chunks_in_memory > 0 ? inline_max_chunks_in_memory - 1 : 0;
  return static_cast<size_t>(std::max<uint64_t>(1, n));
}

Result<std::unique_ptr<InlineStreamingProvider>> InlineStreamingProvider::create(
    std::shared_ptr<InlineChunkSource> source, std::string statement_id, FirstChunk first, CompressionCodec codec,
    uint64_t inline_max_chunks_in_memory, SchemaPtr fallback_schema, asio::any_io_executor executor,
    std::optional<int64_t> total_chunk_count) {
  KERNEL_ASSIGN_OR_RETURN(auto decoded, parse_arrow_ipc(buffer_from_bytes(std::move(first.bytes)), codec));
  KERNEL_ASSIGN_OR_RETURN(auto batches, fit_to_row_count(std::move(decoded), first.chunk_index, first.row_count));

  QMK_ASSERT_LIVE_LOOP(executor);
  std::unique_ptr<InlineStreamingProvider> provider(new InlineStreamingProvider());
  provider->schema_ = batches.empty() ? std::move(fallback_schema) : batches.front()->schema();
  provider->statement_id_ = statement_id;
  provider->channel_ = std::make_shared<Channel>(executor, inline_channel_capacity(inline_max_chunks_in_memory));
  provider->current_ = InlineChunkEntry{first.chunk_index, std::move(batches), first.next_chunk_index};

  const ChunkCount chunks{1, total_chunk_count};
  if (!first.next_chunk_index || !chunks.announced(*first.next_chunk_index)) {
    // Nothing is fetched after the first chunk: no task, no channel traffic.
    Message end = end_of_chunks(chunks, first.chunk_index, first.next_chunk_index);
    if (end.error) provider->stored_error_ = std::move(*end.error);
    provider->ended_ = true;
    return provider;
  }
  auto state = std::make_shared<TaskState>(std::move(executor));
  PrefetchPlan plan{std::move(statement_id), *first.next_chunk_index, saturating_add(first.row_offset, first.row_count),
                    codec, chunks};
  auto on_end = [state, channel = provider->channel_, id = provider->statement_id_](std::exception_ptr e) {
    if (!e || is_cancellation(e)) return;
    // Not reached by design (the task turns its failures into messages);
    // make sure the reader does not wait forever.
    klog::error(klog::format("inline prefetch task failed: {}", exception_text(e)), klog::kv("statement_id", id));
    channel->close();
  };
  asio::co_spawn(state->strand, prefetch(state, provider->channel_, std::move(source), std::move(plan)),
                 asio::bind_cancellation_slot(state->cancel.slot(), std::move(on_end)));
  provider->task_ = std::move(state);
  return provider;
}

InlineStreamingProvider::~InlineStreamingProvider() {
  if (!task_) return;
  task_->stopped.store(true);
  // Sends fail from now on and a send waiting for room ends at once...
  channel_->close();
  channel_->cancel();
  // ...and whatever the task awaits (a chunk fetch) is cancelled on its strand.
  try {
    asio::post(task_->strand, [state = task_] { state->cancel.emit(asio::cancellation_type::terminal); });
  } catch (...) {
    // Posting fails only by allocation; the task still ends at its next step.
  }
}

asio::awaitable<Result<BatchPtr>> InlineStreamingProvider::next_batch() {
  const klog::SpanContext span{"inline_stream.next_batch", {{"statement_id", statement_id_}}, nullptr};
  for (;;) {
    if (current_) {
      if (position_ < current_->batches.size()) co_return current_->batches[position_++];
      klog::event(
          klog::Level::Debug, klog::kTarget, &span,
          klog::format("Drained inline chunk {} ({} batches)", current_->chunk_index, current_->batches.size()));
      current_.reset();
      position_ = 0;
    }
    if (stored_error_) co_return *stored_error_;
    if (ended_) co_return BatchPtr{};

    auto [ec, message] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_closed) {
      // Only a prefetch task that failed outside its own error handling
      // closes the channel.
      stored_error_ = Error::internal().with_message("inline result prefetch ended without a result");
      co_return *stored_error_;
    }
    if (ec) {
      // This wait was cancelled by the caller; the reader stays usable.
      co_return Error::make(ErrorCode::Cancelled).format("waiting for the next inline chunk ended: {}", ec.message());
    }
    if (message.chunk) {
      current_ = std::move(*message.chunk);
      continue;  // a chunk without batches is drained at once
    }
    if (message.error) {
      stored_error_ = std::move(*message.error);
      co_return *stored_error_;
    }
    ended_ = true;
  }
}

asio::awaitable<Result<SchemaPtr>> InlineStreamingReader::schema() {
  if (!schema_) {
    co_return Error::invalid_argument().with_message("Schema not available for inline-Arrow streaming result");
  }
  co_return schema_;
}

asio::awaitable<Result<BatchPtr>> InlineStreamingReader::next_batch() { co_return co_await provider_->next_batch(); }

Result<std::unique_ptr<InlineStreamingReader>> create_inline_streaming_reader(
    std::shared_ptr<InlineChunkSource> source, std::string statement_id, InlineStreamingProvider::FirstChunk first,
    CompressionCodec codec, uint64_t inline_max_chunks_in_memory, SchemaPtr fallback_schema,
    asio::any_io_executor executor, std::optional<int64_t> total_chunk_count) {
  klog::debug(klog::format("Creating inline-Arrow streaming reader: stmt={}, initial_chunk={}, next_chunk={}, "
                           "max_in_memory={}",
                           statement_id, first.chunk_index, util::optional_int_text(first.next_chunk_index),
                           inline_max_chunks_in_memory),
              klog::kv("statement_id", statement_id));
  KERNEL_ASSIGN_OR_RETURN(
      auto provider, InlineStreamingProvider::create(std::move(source), std::move(statement_id), std::move(first),
                                                     codec, inline_max_chunks_in_memory, std::move(fallback_schema),
                                                     std::move(executor), total_chunk_count));
  return std::make_unique<InlineStreamingReader>(std::move(provider));
}

}  // namespace quillmarsh::reader::inline_result

// Acting on one posted statement: status reads (with the affected-row count
// filled in from a DML result), cancel, close, and further result parts.
#include <limits>

#include <fmt/format.h>

#include "client/zub/error_body.h"
#include "client/zub/transport_internal.h"
#include "client/zub/zub_rest_transport.h"
#include "reader/result_reader.h"
#include "result_stream/result_stream.h"
#include "statement/dml_count/dml_count.h"
#include "util/logging/klog.h"

namespace quillmarsh::client::zub {
namespace {

namespace asio = boost::asio;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Two values of opposite sign cannot overflow, so on overflow the sign of `b` gives the
  // direction: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::string describe(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "None"; }

}  // namespace

// Reads the state once and converts it. A failed statement is still a successful status read: the
// state sits in the response, and turning it into an error is left to terminal_outcome.
Async<ExecuteResponse> ZubRestTransport::get_statement_status(std::string statement_id) {
  const auto self = shared_from_this();
  std::string url = statement_url(statement_id);
  klog::debug(klog::format("Getting statement status at {}", url));
  KERNEL_CO_ASSIGN_OR_RETURN(std::string text, co_await read_answer(http::Method::Get, std::move(url),
                                                                    retry::RequestType::GetStatementStatus));
  Result<types::zub::StatementExecutionResponse> parsed = types::zub::StatementExecutionResponse::from_json(text);
  if (!parsed) co_return parse_failure("status", parsed.error(), text);
  // An answer that leaves its own id out is still about the statement asked
  // for.
  if (parsed->statement_id.empty()) parsed->statement_id = statement_id;
  klog::debug(klog::format("Status response: statement_id={}, status={}", parsed->statement_id, parsed->status.state));
  KERNEL_CO_ASSIGN_OR_RETURN(ExecuteResponse response, convert_response(std::move(*parsed)));
  // The extra read happens only when the service gave no count itself, the manifest has the shape
  // of a DML count result, and a reader factory is set.
  if (!response.status.num_modified_rows && response.manifest &&
      statement::dml_count::manifest_is_dml_count(*response.manifest) && reader_factory()) {
    // The response is passed by copy because read_modified_rows gives its copy up to a reader. The
    // one returned below keeps its result data for the caller.
    response.status.num_modified_rows = co_await read_modified_rows(response);
  }
  co_return response;
}

// A missing factory, a reader or stream that cannot be built and a count that cannot be read each
// end in nullopt. The count is an addition to the status, so trouble with it must not make the
// status read fail.
asio::awaitable<std::optional<int64_t>> ZubRestTransport::read_modified_rows(ExecuteResponse response) {
  const std::shared_ptr<transport::ReaderFactory> factory = reader_factory();
  if (!factory) co_return std::nullopt;
  std::string statement_id = response.statement_id;
  Result<reader::ResultReaderPtr> reader =
      co_await factory->create_reader(std::move(statement_id), std::move(response));
  if (!reader) co_return std::nullopt;
  Result<std::unique_ptr<result_stream::ResultStream>> stream =
      co_await result_stream::ResultStream::from_reader(std::move(*reader));
  if (!stream) co_return std::nullopt;
  // Only a raw pointer is lent out; `stream` owns the object and stays in this frame until the
  // read is done.
  Result<std::optional<int64_t>> count = co_await statement::dml_count::read_dml_affected_rows(stream->get());
  if (!count) co_return std::nullopt;
  co_return *count;
}

Async<ExecuteResponse> ZubRestTransport::statement_status(std::string statement_id) {
  co_return co_await get_statement_status(std::move(statement_id));
}

// Success means the cancel request was answered, not that the statement has stopped, because no
// state is read here. A later status read shows Canceled, which terminal_outcome turns into an
// error.
Async<void> ZubRestTransport::cancel_statement(std::string statement_id) {
  const auto self = shared_from_this();
  std::string url = statement_url(statement_id) + "/cancel";
  klog::debug(klog::format("Canceling statement at {}", url));
  KERNEL_CO_TRY(co_await send(http::Method::Post, std::move(url), std::nullopt, retry::RequestType::CancelStatement));
  klog::debug(klog::format("Canceled statement: {}", statement_id));
  co_return ok();
}

// A failure is returned to the caller in each case; the inner check only decides whether a warning
// is logged as well.
Async<void> ZubRestTransport::close_statement(std::string statement_id) {
  const auto self = shared_from_this();
  std::string url = statement_url(statement_id);
  klog::debug(klog::format("Closing statement at {}", url));
  Result<std::string> sent =
      co_await send(http::Method::Delete, std::move(url), std::nullopt, retry::RequestType::CloseStatement);
  if (!sent) {
    if (!is_build_failure(sent.error())) {
      klog::warn("close_statement failed after HTTP retries; surfacing to caller (Drop fallback close will run)",
                 klog::kv("statement_id", statement_id), klog::kv("error", sent.error()));
    }
    co_return std::move(sent).error();
  }
  klog::debug(klog::format("Closed statement: {}", statement_id));
  co_return ok();
}

// Fetches one page of result links and works out where the next page starts. The caller continues
// with next_chunk_index and next_row_offset while has_more is set.
Async<ChunkLinkFetchResult> ZubRestTransport::get_result_chunks(std::string statement_id, int64_t chunk_index,
                                                                int64_t row_offset) {
  const auto self = shared_from_this();
  std::string url = fmt::format("{}/result/chunks/{}", statement_url(statement_id), chunk_index);
  // The parameter is sent only from 1 upwards; for zero or a negative offset the URL carries none.
  if (row_offset >= 1) url += fmt::format("?row_offset={}", row_offset);
  klog::debug(klog::format("Getting result chunks at {}", url));
  KERNEL_CO_ASSIGN_OR_RETURN(
      std::string text, co_await read_answer(http::Method::Get, std::move(url), retry::RequestType::GetResultChunks));
  Result<types::zub::GetChunksResponse> parsed = types::zub::GetChunksResponse::from_json(text);
  if (!parsed) co_return parse_failure("chunks", parsed.error(), text);

  ChunkLinkFetchResult page;
  if (parsed->external_links) {
    page.links.reserve(parsed->external_links->size());
    for (const types::zub::ExternalLink& link : *parsed->external_links) {
      // One link that cannot be converted fails the whole page, so the caller does not get a page
      // with a gap in its rows.
      KERNEL_CO_ASSIGN_OR_RETURN(types::tarnwick::TarnwickLink converted,
                                 types::tarnwick::TarnwickLink::from_external_link(link));
      page.links.push_back(std::move(converted));
    }
  }
  // The index given for the page as a whole wins; otherwise the last link's is used. If the page
  // gives none and its last link says 7, the next chunk is 7. If neither has one, has_more becomes
  // false.
  if (parsed->next_chunk_index) {
    page.next_chunk_index = parsed->next_chunk_index;
  } else if (parsed->external_links && !parsed->external_links->empty()) {
    page.next_chunk_index = parsed->external_links->back().next_chunk_index;
  }
  page.has_more = page.next_chunk_index.has_value();
  if (page.has_more && !page.links.empty()) {
    // The next page starts where the last link ends: offset 2000 with 500 rows gives 2500. Without
    // links, or with nothing left to fetch, the offset stays unset. Saturating keeps extreme
    // values from the service from causing signed overflow, which is undefined in C++.
    page.next_row_offset = saturating_add(page.links.back().row_offset, page.links.back().row_count);
  }
  klog::debug(klog::format("Chunks response: {} links, next_chunk_index={}, next_row_offset={}, has_more={}",
                           page.links.size(), describe(page.next_chunk_index), describe(page.next_row_offset),
                           page.has_more));
  co_return page;
}

// Uses the same endpoint as get_result_chunks, but expects the data itself in the answer and
// always sends row_offset.
Async<InlineChunk> ZubRestTransport::get_inline_chunk(std::string statement_id, int64_t chunk_index,
                                                      int64_t row_offset) {
  const auto self = shared_from_this();
  // Clamped before the URL is built, and so also before the value serves as the fallback offset
  // below.
  if (row_offset < 0) row_offset = 0;
  std::string url =
      fmt::format("{}/result/chunks/{}?row_offset={}", statement_url(statement_id), chunk_index, row_offset);
  klog::debug(klog::format("Getting inline chunk {} at {} (row_offset={})", chunk_index, url, row_offset));
  KERNEL_CO_ASSIGN_OR_RETURN(
      std::string text, co_await read_answer(http::Method::Get, std::move(url), retry::RequestType::GetResultChunks));
  Result<types::zub::GetChunksResponse> parsed = types::zub::GetChunksResponse::from_json(text);
  if (!parsed) co_return parse_failure("inline chunk", parsed.error(), text);

  InlineChunk chunk;
  // When the answer leaves out its index or offset, the requested values stand in.
  chunk.chunk_index = parsed->chunk_index.value_or(chunk_index);
  chunk.row_offset = parsed->row_offset.value_or(row_offset);
  if (!parsed->attachment) {
    co_return Error::data_loss().format(
        "Inline chunk {} response missing `attachment` field \u2014 server may have ignored the INLINE disposition "
        "and returned a Tarnwick response. Body: {}",
        chunk_index, body_for_error(text));
  }
  // A missing count is not taken as zero: the offset of the next fetch is derived from it, and a
  // wrong one would repeat or skip rows.
  if (!parsed->row_count) {
    co_return Error::data_loss().format(
        "Inline chunk {} response carries `attachment` but no `row_count` \u2014 cannot derive next-fetch row_offset "
        "safely. Body: {}",
        chunk_index, body_for_error(text));
  }
  chunk.row_count = *parsed->row_count;
  chunk.next_chunk_index = parsed->next_chunk_index;
  chunk.attachment = std::move(*parsed->attachment);
  klog::debug(klog::format("Inline chunk {} response: row_offset={}, row_count={}, next_chunk_index={}, bytes={}",
                           chunk.chunk_index, chunk.row_offset, chunk.row_count, describe(chunk.next_chunk_index),
                           chunk.attachment.size()));
  co_return chunk;
}

}  // namespace quillmarsh::client::zub

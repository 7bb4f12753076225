/*
 * Turns a statement's execute response into a reader of its result. The response is sorted by what
 * it carries: external links, an attachment that is complete or continues in further chunks, or no
 * data, where the statement's state decides between an empty reader and an error. The public
 * coroutine then waits for the chosen reader's schema, holds it against the manifest, and wraps
 * the reader in a row counter and a post-processor. Choosing a reader moves the links or the
 * attachment out of the response, so a response serves for one reader, while its manifest stays in
 * place for the later checks.
 */
#include "reader/factory/result_reader_factory.h"

#include <algorithm>

#include <arrow/type.h>

#include "metadata/type_mapping/type_mapping.h"
#include "reader/arrow_ipc.h"
#include "reader/batch_rows.h"
#include "reader/factory/manifest_checks.h"
#include "reader/inline/provider.h"
#include "reader/inline/streaming.h"
#include "reader/post_processor/post_processor.h"
#include "reader/result_reader_adapter.h"
#include "reader/simple_readers.h"
#include "reader/tarnwick/streaming_provider.h"
#include "util/logging/klog.h"
#include "util/text.h"

namespace quillmarsh::reader::factory {

namespace asio = boost::asio;
using client::transport::ExecuteResultData;
using client::transport::Transport;
using types::zub::CompressionCodec;
using types::zub::ResultManifest;
using types::zub::StatementState;

namespace {

// Keeps an absent value apart from an empty string in the log line.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", util::quote(*v)) : std::string("None");
}

Error streamed_part_missing(std::string_view what) {
  return Error::data_loss().format(
      "Inline-Arrow initial response has next_chunk_index but is missing {} \u2014 server contract violation", what);
}

// The totals a manifest gives, as its fields: "total_chunk_count=3, total_row_count=300".
std::string announced_totals(const ResultManifest& m) {
  // Absent totals are left out. Callers ask announces_rows() first, which needs a total above
  // zero, so the text has at least one part.
  std::vector<std::string> parts;
  if (m.total_chunk_count) parts.push_back(fmt::format("total_chunk_count={}", *m.total_chunk_count));
  if (m.total_row_count) parts.push_back(fmt::format("total_row_count={}", *m.total_row_count));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Either total is enough: 0 chunks with 5 rows counts as announcing rows. An absent total is
// treated as zero, so a manifest that gives neither announces nothing.
bool announces_rows(const std::optional<ResultManifest>& m) {
  return m && (m->total_row_count.value_or(0) > 0 || m->total_chunk_count.value_or(0) > 0);
}

Error data_missing(const ResultManifest& m) {
  return Error::data_loss().format(
      "The manifest reports {} but the response carries no result data; refusing to report an empty result",
      announced_totals(m));
}

// A manifest announcing no chunk at all: result data beside it contradicts
// it, unless the data holds no row either.
std::optional<Error> check_zero_chunk_data(const std::optional<ExecuteResultData>& data, CompressionCodec codec) {
  if (!data) return std::nullopt;
  // Links contradict a count of zero by their presence alone, so nothing is downloaded to find out
  // whether they lead to rows.
  if (data->external_links && !data->external_links->empty()) {
    return Error::data_loss().format(
        "The manifest reports total_chunk_count=0 but the response carries {} external links; refusing to ignore "
        "them",
        data->external_links->size());
  }
  // An empty attachment has to stop here, because the decoder reports empty input as an error, not
  // as a stream without rows.
  if (!data->attachment || data->attachment->empty()) return std::nullopt;
  // The bytes are copied into the buffer because the response is const here and keeps its
  // attachment. Decoding is needed because a valid stream may hold a schema and no rows, which
  // agrees with the manifest.
  auto decoded = parse_arrow_ipc(buffer_from_bytes(*data->attachment), codec);
  if (!decoded) return Error::internal().format("Failed to parse inline Arrow data: {}", decoded.error().to_string());
  if (const int64_t rows = count_rows(*decoded); rows > 0) {
    return Error::data_loss().format(
        "The manifest reports total_chunk_count=0 but the response's attachment holds {} rows; refusing to ignore "
        "them",
        rows);
  }
  return std::nullopt;
}

}  // namespace

// Combines fixed download values, such as five retries and a 30 second wait for a chunk, with the
// limits and switches taken from the configuration. Callers that need other fixed values can pass
// their own Settings to create().
ResultReaderFactory::Settings ResultReaderFactory::settings_from(const config::ResultConfig& config) {
  Settings s;
  s.downloads.retry_delay = std::chrono::milliseconds(1500);
  s.downloads.chunk_ready_timeout = std::chrono::seconds(30);
  s.downloads.link_prefetch_window = config.tarnwick_link_prefetch_window;
  s.downloads.max_chunks_in_memory = config.tarnwick_max_chunks_in_memory;
  s.downloads.slow_download_threshold_mbps = 0.1;
  s.downloads.merge_target_rows = 0;
  s.downloads.inline_max_chunks_in_memory = config.inline_max_chunks_in_memory;
  s.downloads.max_retries = 5;
  s.downloads.tarnwick_enabled = config.tarnwick_enabled;
  s.complex_types_as_json = config.complex_types_as_json;
  s.intervals_as_string = config.intervals_as_string;
  return s;
}

std::shared_ptr<ResultReaderFactory> ResultReaderFactory::create(
    std::shared_ptr<util::runtime::Runtime> runtime, Settings settings, std::shared_ptr<Transport> transport,
    std::shared_ptr<client::http::QuillmarshHttpClient> http_client) {
  // The transport is handed over as a weak pointer, so the factory does not keep it alive; the
  // runtime and the HTTP client are held as shared owners.
  return std::shared_ptr<ResultReaderFactory>(
      new ResultReaderFactory(std::move(runtime), std::move(settings), transport, std::move(http_client)));
}

ResultReaderFactory::ResultReaderFactory(std::shared_ptr<util::runtime::Runtime> runtime, Settings settings,
                                         std::weak_ptr<Transport> transport,
                                         std::shared_ptr<client::http::QuillmarshHttpClient> http_client)
    : runtime_(std::move(runtime)),
      settings_(std::move(settings)),
      transport_(std::move(transport)),
      http_client_(std::move(http_client)) {}

Result<std::shared_ptr<Transport>> ResultReaderFactory::transport() const {
  // The lock gives a strong reference that the caller passes on to what it builds. The streaming
  // and link paths come through here, whereas a complete attachment or an empty result can be read
  // after the transport has gone.
  if (auto t = transport_.lock()) return t;
  return Error::internal().with_message("The session's transport is no longer available");
}

// The id and the response are taken by value so that they live in the coroutine's frame;
// references could dangle while it waits for the schema.
asio::awaitable<Result<ResultReaderPtr>> ResultReaderFactory::create_reader(std::string statement_id,
                                                                            ExecuteResponse response) const {
  // The frame keeps the factory alive while it waits for the schema.
  const std::shared_ptr<const ResultReaderFactory> self = shared_from_this();
  // Asked now, on the calling loop: a loop the factory learnt of earlier may
  // be one of the parent's in a forked child, where nothing runs it.
  KERNEL_CO_ASSIGN_OR_RETURN(InnerReader built, self->inner_reader(statement_id, response, runtime_->executor()));
  ResultReaderPtr inner = std::move(built.reader);
  // Waiting for the schema here makes a reader that cannot deliver one fail at creation, before a
  // caller holds it. The schema is also needed for the column check and the post-processor below.
  Result<SchemaPtr> inner_schema = co_await inner->schema();
  if (!inner_schema) {
    inner.reset();  // stops whatever the reader had started
    co_return std::move(inner_schema).error();
  }
  const auto& manifest = response.manifest;
  // This compares pointers, not contents. A reader that answers with the very schema built from
  // the manifest has nothing to be checked against. The check could even fail wrongly there: that
  // schema follows the listing order, while check_columns() looks up fields by position, so
  // columns listed as b at 1 and a at 0 would seem swapped.
  if (manifest && *inner_schema != built.manifest_schema) {
    if (std::optional<Error> mismatch = check_columns(**inner_schema, *manifest)) {
      inner.reset();
      co_return std::move(*mismatch);
    }
  }
  // The reader's own schema and the one enriched from the manifest are kept apart, as the
  // post-processor takes both.
  SchemaPtr input_schema =
      manifest ? ResultReaderAdapter::augment_schema_with_manifest(*inner_schema, *manifest) : *inner_schema;
  // A negative total is treated as no total. Zero still gets the counter, which then rejects a
  // batch with rows. The counter sits below the post-processor, so it counts rows as the inner
  // reader delivers them.
  if (manifest && manifest->total_row_count && *manifest->total_row_count >= 0) {
    inner = std::make_unique<RowTotalReader>(std::move(inner), *manifest->total_row_count);
  }
  co_return post_processor::ResultPostProcessor::create(std::move(inner), *inner_schema, std::move(input_schema),
                                                        settings_.complex_types_as_json, settings_.intervals_as_string);
}

Result<ResultReaderPtr> ResultReaderFactory::create_inner_reader(const std::string& statement_id,
                                                                 const ExecuteResponse& response,
                                                                 const asio::any_io_executor& executor) const {
  // inner_reader() moves links and attachment out of the response it is given, so this const entry
  // point lets it consume a copy. The reader comes back bare: no column check, row counter or
  // post-processor is applied, and the manifest schema is dropped.
  ExecuteResponse copy = response;
  KERNEL_ASSIGN_OR_RETURN(InnerReader built, inner_reader(statement_id, copy, executor));
  return std::move(built.reader);
}

// The order of the tests matters: a manifest with zero chunks is settled first, then links, then a
// non-empty attachment, and the statement's state is consulted last. The manifest must stay
// intact, because create_reader() reads it again afterwards.
Result<ResultReaderFactory::InnerReader> ResultReaderFactory::inner_reader(
    const std::string& statement_id, ExecuteResponse& response, const asio::any_io_executor& executor) const {
  const auto& manifest = response.manifest;
  const CompressionCodec codec = types::zub::compression_codec(manifest);
  const auto id_field = klog::kv("statement_id", statement_id);

  if (manifest) {
    klog::debug(klog::format("Result manifest: total_chunks={}, total_rows={}, total_bytes={}, truncated={}",
                             util::optional_int_text(manifest->total_chunk_count),
                             util::optional_int_text(manifest->total_row_count),
                             util::optional_int_text(manifest->total_byte_count), manifest->truncated),
                id_field);
    // An absent count does not compare equal to 0, so a manifest without one goes on to the tests
    // below.
    if (manifest->total_chunk_count == 0) {
      if (std::optional<Error> contradiction = check_zero_chunk_data(response.result, codec)) {
        return std::move(*contradiction);
      }
      // With the chunk count at 0, this can be true only through the row total: 0 chunks but 10
      // rows is reported as missing data, not as an empty result.
      if (announces_rows(manifest)) return data_missing(*manifest);
      klog::info("Manifest reports total_chunk_count=0; short-circuiting to empty reader", id_field);
      return from_manifest(manifest);
    }
  }

  if (response.result) {
    auto& data = *response.result;
    const size_t link_count = data.external_links ? data.external_links->size() : 0;
    const size_t attachment_size = data.attachment ? data.attachment->size() : 0;
    klog::debug(klog::format("Result data present: external_links={}, inline_arrow_data={} bytes, "
                             "next_chunk_internal_link={}",
                             link_count, attachment_size, optional_text(data.next_chunk_internal_link)),
                id_field);

    if (link_count > 0) {
      KERNEL_ASSIGN_OR_RETURN(auto reader, create_tarnwick_reader(statement_id, std::move(*data.external_links),
                                                                  manifest, codec, executor));
      // The null manifest schema differs from a schema the reader delivers, so create_reader()
      // goes on to compare the columns.
      return InnerReader{std::move(reader), nullptr};
    }

    if (attachment_size > 0) {
      std::vector<uint8_t> attachment = std::move(*data.attachment);
      // A moved-from optional still counts as present, so it is reset to leave the response
      // without an attachment.
      data.attachment.reset();
      // A next chunk index means that the attachment is just the first part. Its own index, row
      // offset and row count are then required, since the provider continues from them; a guessed
      // value could skip or repeat rows.
      if (data.next_chunk_index) {
        if (!data.chunk_index) return streamed_part_missing("chunk_index");
        if (!data.row_offset) return streamed_part_missing("row_offset");
        if (!data.row_count) {
          return Error::data_loss().with_message(
              "Inline-Arrow initial response has next_chunk_index but is missing row_count \u2014 cannot derive "
              "next-fetch row_offset safely");
        }
        klog::info(klog::format("Using inline-Arrow streaming reader: {} bytes initial chunk, next_chunk_index={}",
                                attachment.size(), *data.next_chunk_index),
                   id_field);
        // Without a manifest this stays null, unlike extract_schema_from_manifest(), which would
        // give a schema without columns. The same pointer is returned as the manifest schema
        // below, so create_reader() can tell when the reader answered with this fallback.
        SchemaPtr fallback = manifest ? extract_schema_from_manifest(manifest) : nullptr;
        KERNEL_ASSIGN_OR_RETURN(auto shared_transport, transport());
        auto source =
            std::make_shared<inline_result::TransportInlineChunkSource<Transport>>(std::move(shared_transport));
        inline_result::InlineStreamingProvider::FirstChunk first{
            std::move(attachment), *data.chunk_index, *data.row_offset, *data.row_count, data.next_chunk_index};
        KERNEL_ASSIGN_OR_RETURN(auto streaming, inline_result::create_inline_streaming_reader(
                                                    std::move(source), statement_id, std::move(first), codec,
                                                    settings_.downloads.inline_max_chunks_in_memory, fallback, executor,
                                                    manifest ? manifest->total_chunk_count : std::nullopt));
        return InnerReader{std::move(streaming), std::move(fallback)};
      }
      // No continuation was given, so the attachment has to be the whole result. A total of 3
      // chunks contradicts that and fails, while a total of 1, or none, goes on to the inline
      // reader.
      if (manifest && manifest->total_chunk_count && *manifest->total_chunk_count >= 2) {
        return Error::data_loss().format(
            "Inline-Arrow response is missing per-chunk next_chunk_index but the manifest reports "
            "total_chunk_count={}. Likely cause: server has not rolled out the bounded ZUB API per-chunk "
            "continuation field. Refusing to silently truncate a multi-chunk result.",
            *manifest->total_chunk_count);
      }
      KERNEL_ASSIGN_OR_RETURN(auto reader, create_inline_reader(statement_id, std::move(attachment), manifest, codec));
      return InnerReader{std::move(reader), nullptr};
    }

    // Reached when there are neither links nor attachment bytes, so the internal link would be the
    // sole way to the data.
    if (data.next_chunk_internal_link) {
      return Error::invalid_argument().with_message("Tarnwick not available. Internal links not supported.");
    }
  }

  // From here on there is no result data; an empty link list and an empty attachment count as none
  // too. The state decides whether that is a true empty result, a loss or a failure.
  switch (response.status.state) {
    case StatementState::Succeeded:
      // Success without data is accepted as empty unless a total above zero says otherwise. With
      // no manifest there is nothing to contradict it, and the reader gets a schema without
      // columns.
      if (announces_rows(manifest)) return data_missing(*manifest);
      klog::info(klog::format("Using empty reader: no result data present for {} statement", response.status.state),
                 id_field);
      return from_manifest(manifest);
    case StatementState::Closed: {
      // Closed by someone else before its result was read: the result is
      // gone, and an empty one would be a wrong answer.
      Error gone = Error::data_loss().with_message(
          "Statement is CLOSED on the service and its response carries no result data: the result is no longer "
          "available; refusing to report an empty result");
      gone.query_id = statement_id;
      return gone;
    }
    case StatementState::Failed: {
      const auto& error = response.status.error;
      // Both the error and its message may be absent, so each is tested before use.
      const std::string message = error && error->message ? *error->message : std::string("Unknown error");
      return Error::internal().format("Statement failed: {}", message);
    }
    case StatementState::Canceled: return Error::internal().with_message("Statement was canceled");
    case StatementState::Pending:
    case StatementState::Running: break;
  }
  // Pending and Running leave the switch and end here. This function does not poll; the caller has
  // to wait for a final state first.
  return Error::invalid_argument().with_message("Statement is still executing. Poll for completion first.");
}

Result<ResultReaderPtr> ResultReaderFactory::create_inline_reader(const std::string& statement_id,
                                                                  std::vector<uint8_t> attachment,
                                                                  const std::optional<ResultManifest>& manifest,
                                                                  CompressionCodec codec) const {
  const auto id_field = klog::kv("statement_id", statement_id);
  // The total stays absent without a manifest, so the provider can tell "not announced" from an
  // announced zero.
  const std::optional<int64_t> total_rows = manifest ? manifest->total_row_count : std::nullopt;
  klog::info(klog::format("Using inline Arrow reader: {} bytes of Arrow IPC data", attachment.size()), id_field);
  klog::debug(klog::format("Creating inline Arrow reader: {} bytes, compression={}, total_row_count={}",
                           attachment.size(), codec, util::optional_int_text(total_rows)),
              id_field);
  KERNEL_ASSIGN_OR_RETURN(auto provider, inline_result::InlineArrowProvider::create(statement_id, std::move(attachment),
                                                                                    codec, total_rows));
  return std::make_unique<inline_result::InlineArrowReader>(std::move(provider));
}

Result<ResultReaderPtr> ResultReaderFactory::create_tarnwick_reader(const std::string& statement_id,
                                                                    std::vector<types::tarnwick::TarnwickLink> links,
                                                                    const std::optional<ResultManifest>& manifest,
                                                                    CompressionCodec codec,
                                                                    const asio::any_io_executor& executor) const {
  const auto id_field = klog::kv("statement_id", statement_id);
  const std::optional<int64_t> total_chunks = manifest ? manifest->total_chunk_count : std::nullopt;
  const auto& downloads = settings_.downloads;
  klog::info(klog::format("Using Tarnwick reader: {} initial external links, total_chunks={}", links.size(),
                          util::optional_int_text(total_chunks)),
             id_field);
  klog::debug(klog::format("Creating Tarnwick reader: {} initial links, prefetch_window={}, total_chunks={}",
                           links.size(), downloads.link_prefetch_window, util::optional_int_text(total_chunks)),
              id_field);
  KERNEL_ASSIGN_OR_RETURN(auto shared_transport, transport());
  // A window of 0 becomes 1. The upper bound keeps a huge unsigned setting from turning negative
  // in the signed cast.
  const auto window =
      static_cast<int64_t>(std::clamp<uint64_t>(downloads.link_prefetch_window, 1, static_cast<uint64_t>(INT64_MAX)));
  // This moves the links away, which is why their number is logged before.
  auto fetcher = tarnwick::ZubChunkLinkFetcher::create(statement_id, std::move(shared_transport), std::move(links),
                                                       total_chunks, window, executor);
  // The id has to be read before the next statement moves the fetcher into its handle.
  auto id = std::make_shared<const std::string>(fetcher->statement_id());
  auto link_fetcher = std::make_shared<tarnwick::ZubChunkLinkFetcherHandle>(std::move(fetcher));
  auto downloader =
      std::make_shared<tarnwick::ChunkDownloader>(http_client_, downloads.slow_download_threshold_mbps, codec);
  // Joins the two halves: the link fetcher finds out where chunks are, and the downloader gets
  // their bytes. The executor is the one the caller passed in, shared with the fetcher.
  auto provider = tarnwick::StreamingTarnwickProvider::create(executor, downloads, std::move(link_fetcher),
                                                              std::move(id), std::move(downloader), total_chunks);
  return std::make_unique<tarnwick::TarnwickResultReader>(std::move(provider));
}

ResultReaderFactory::InnerReader ResultReaderFactory::from_manifest(const std::optional<ResultManifest>& manifest) {
  SchemaPtr schema = extract_schema_from_manifest(manifest);
  // The reader and the manifest_schema field get the same schema object. Building it twice would
  // defeat the pointer comparison in create_reader().
  return InnerReader{std::make_unique<EmptyReader>(schema), schema};
}

// Builds a schema without touching result data, so that an empty result still shows its columns.
// Fields follow the order in which the manifest lists them; the columns' position values are not
// used.
SchemaPtr ResultReaderFactory::extract_schema_from_manifest(const std::optional<ResultManifest>& manifest) {
  if (!manifest) {
    klog::warn("No manifest available for empty result set, using empty schema");
    return arrow::schema(arrow::FieldVector{});
  }
  arrow::FieldVector fields;
  fields.reserve(manifest->schema.columns.size());
  for (const auto& column : manifest->schema.columns) {
    std::optional<std::string_view> interval;
    if (column.type_interval_type) interval = *column.type_interval_type;
    auto type = metadata::type_mapping::parse_type(column.type_text, interval, 0);
    // A type text that the parser does not recognise becomes a text column, so it does not make an
    // empty result fail.
    if (!type) type = arrow::utf8();
    // The field is marked nullable without consulting the manifest, so the schema makes no promise
    // that nulls are absent.
    fields.push_back(arrow::field(column.name, std::move(type), /*nullable=*/true));
  }
  return arrow::schema(std::move(fields));
}

}  // namespace quillmarsh::reader::factory

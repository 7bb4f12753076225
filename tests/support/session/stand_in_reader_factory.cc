/*
 * Chooses a reader from a statement's first answer: the manifest's chunk count is looked at first,
 * then the data that came along, and the statement's state only when neither settles it. Inline
 * data is read from the single attachment or, when more chunks follow, streamed through the
 * transport. The chosen reader must deliver its schema before the caller gets it.
 */
#include "support/session/stand_in_reader_factory.h"

#include <arrow/type.h>

#include "reader/inline/provider.h"
#include "reader/inline/streaming.h"
#include "reader/simple_readers.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::testing {
namespace {

using client::transport::ExecuteResponse;
using types::zub::StatementState;

// Types every column as utf8 whatever the manifest says, so only names and order carry over.
// Without a manifest the schema has no fields.
reader::SchemaPtr manifest_schema(const std::optional<types::zub::ResultManifest>& manifest) {
  arrow::FieldVector fields;
  if (manifest) {
    for (const auto& c : manifest->schema.columns) fields.push_back(arrow::field(c.name, arrow::utf8()));
  }
  return arrow::schema(fields);
}

class StandIn final : public client::transport::ReaderFactory {
 public:
  explicit StandIn(std::weak_ptr<client::transport::Transport> transport) : transport_(std::move(transport)) {}

  boost::asio::awaitable<Result<reader::ResultReaderPtr>> create_reader(std::string statement_id,
                                                                        ExecuteResponse response) override {
    KERNEL_CO_ASSIGN_OR_RETURN(reader::ResultReaderPtr r, inner(std::move(statement_id), std::move(response)));
    // Awaited here so that a schema the reader cannot produce fails create_reader, not the
    // caller's first read.
    KERNEL_CO_TRY(co_await r->schema());
    co_return r;
  }

 private:
  Result<reader::ResultReaderPtr> inner(std::string statement_id, ExecuteResponse response) {
    const types::zub::CompressionCodec codec = types::zub::compression_codec(response.manifest);
    // Comes before the state check, so a manifest with zero chunks gives an empty reader in any
    // state.
    if (response.manifest && response.manifest->total_chunk_count == 0) {
      return reader::ResultReaderPtr(std::make_unique<reader::EmptyReader>(manifest_schema(response.manifest)));
    }
    if (response.result) {
      auto& part = *response.result;
      // An empty link list is not refused; it falls through to the attachment and then the state.
      if (part.external_links && !part.external_links->empty()) {
        return Error::invalid_argument().with_message("presigned links are not read by the stand-in factory");
      }
      if (part.attachment && !part.attachment->empty()) {
        if (part.next_chunk_index) {
          // The weak pointer is locked only on this path, as later chunks need the transport. The
          // source is given the shared pointer.
          auto transport = transport_.lock();
          if (!transport) return Error::internal().with_message("transport gone");
          // Positions missing from the answer count as 0, which places this chunk at the start of
          // the result.
          reader::inline_result::InlineStreamingProvider::FirstChunk first{
              std::move(*part.attachment), part.chunk_index.value_or(0), part.row_offset.value_or(0),
              part.row_count.value_or(0), part.next_chunk_index};
          auto source = std::make_shared<reader::inline_result::TransportInlineChunkSource<client::transport::Transport>>(
              transport);
          // Needs a current runtime, whose executor is passed to the streaming reader, so
          // create_reader has to be run on one.
          KERNEL_ASSIGN_OR_RETURN(auto streaming,
                                  reader::inline_result::create_inline_streaming_reader(
                                      source, std::move(statement_id), std::move(first), codec, 4,
                                      manifest_schema(response.manifest), util::runtime::current_runtime()->executor()));
          return reader::ResultReaderPtr(std::move(streaming));
        }
        // Stays unset without a manifest, so the provider is then created with no expected total.
        std::optional<int64_t> rows;
        if (response.manifest) rows = response.manifest->total_row_count;
        KERNEL_ASSIGN_OR_RETURN(auto provider, reader::inline_result::InlineArrowProvider::create(
                                                   std::move(statement_id), std::move(*part.attachment), codec, rows));
        return reader::ResultReaderPtr(std::make_unique<reader::inline_result::InlineArrowReader>(std::move(provider)));
      }
    }
    // Reached when no usable data came along. A finished statement then reads as empty, a failed
    // or canceled one is an internal error, and one still pending or running is the caller's
    // mistake, reported as an invalid argument.
    switch (response.status.state) {
      case StatementState::Succeeded:
      case StatementState::Closed:
        return reader::ResultReaderPtr(std::make_unique<reader::EmptyReader>(manifest_schema(response.manifest)));
      case StatementState::Failed:
        return Error::internal().with_message("Statement failed");
      case StatementState::Canceled:
        return Error::internal().with_message("Statement was canceled");
      default:
        return Error::invalid_argument().with_message("Statement is still executing. Poll for completion first.");
    }
  }

  // Weak, so the factory does not prolong the transport's life.
  std::weak_ptr<client::transport::Transport> transport_;
};

}  // namespace

std::shared_ptr<client::transport::ReaderFactory> stand_in_reader_factory(
    std::weak_ptr<client::transport::Transport> transport) {
  return std::make_shared<StandIn>(std::move(transport));
}

}  // namespace quillmarsh::testing

// The session's result reader factory: turns a finished statement response
// into the reader its result is read through (empty, one inline attachment,
// inline chunks streamed by index, or presigned links downloaded in
// parallel), names and annotates its fields after the manifest and wraps it
// in the post-processor.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/transport/statement_results.h"
#include "client/transport/transport.h"
#include "config/result_config.h"
#include "reader/result_reader.h"
#include "reader/tarnwick/download_settings.h"
#include "types/zub/manifest.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::client::http {
class QuillmarshHttpClient;
}

namespace quillmarsh::reader::factory {

using client::transport::ExecuteResponse;

class ResultReaderFactory : public std::enable_shared_from_this<ResultReaderFactory> {
 public:
  struct Settings {
    tarnwick::DownloadSettings downloads;
    bool complex_types_as_json = false;
    bool intervals_as_string = false;
  };

  // The factory a session opens with: the download settings' fixed values
  // (1.5 s between attempts, 30 s wait slices, 0.1 MB/s slow-download
  // threshold, no merging, 5 attempts) and the rest from `config`.
  static Settings settings_from(const config::ResultConfig& config);

  // A reader's background tasks go where `runtime` places work when the
  // reader is made (the calling loop), never on an executor kept from
  // earlier: in a forked child the loops the factory saw in its parent are
  // not this process's. The transport is held weakly (it holds the
  // factory); each reader that needs it takes a share for its own life.
  static std::shared_ptr<ResultReaderFactory> create(std::shared_ptr<util::runtime::Runtime> runtime, Settings settings,
                                                     std::shared_ptr<client::transport::Transport> transport,
                                                     std::shared_ptr<client::http::QuillmarshHttpClient> http_client);

  ResultReaderFactory(const ResultReaderFactory&) = delete;
  ResultReaderFactory& operator=(const ResultReaderFactory&) = delete;

  // The reader of a finished statement, its schema already known (this waits
  // for it), annotated from the manifest and wrapped in the post-processor.
  // Data that contradicts the manifest (other columns, other chunk or row
  // totals, none at all although rows are announced) fails with DataLoss,
  // here or when the reader reaches the point where it shows. On an error no
  // reader exists: an inner reader already built has been released, with
  // its background work.
  boost::asio::awaitable<Result<ResultReaderPtr>> create_reader(std::string statement_id,
                                                                ExecuteResponse response) const;

  // The unwrapped reader the response calls for, its tasks on `executor`;
  // does not wait.
  Result<ResultReaderPtr> create_inner_reader(const std::string& statement_id, const ExecuteResponse& response,
                                              const boost::asio::any_io_executor& executor) const;

  // One nullable field per manifest column, in list order, named after the
  // column and typed from its type text (Utf8 when that gives no type),
  // without metadata. No manifest: the empty schema (and a warning).
  static SchemaPtr extract_schema_from_manifest(const std::optional<types::zub::ResultManifest>& manifest);

  const Settings& settings() const noexcept { return settings_; }

 private:
  ResultReaderFactory(std::shared_ptr<util::runtime::Runtime> runtime, Settings settings,
                      std::weak_ptr<client::transport::Transport> transport,
                      std::shared_ptr<client::http::QuillmarshHttpClient> http_client);

  // The inner reader and, when its schema is the one built from the
  // manifest (no data to take one from), that schema.
  struct InnerReader {
    ResultReaderPtr reader;
    SchemaPtr manifest_schema;
  };
  // The attachment may be moved out of `response`.
  Result<InnerReader> inner_reader(const std::string& statement_id, ExecuteResponse& response,
                                   const boost::asio::any_io_executor& executor) const;
  static InnerReader from_manifest(const std::optional<types::zub::ResultManifest>& manifest);
  Result<ResultReaderPtr> create_inline_reader(const std::string& statement_id, std::vector<uint8_t> attachment,
                                               const std::optional<types::zub::ResultManifest>& manifest,
                                               types::zub::CompressionCodec codec) const;
  Result<ResultReaderPtr> create_tarnwick_reader(const std::string& statement_id,
                                                 std::vector<types::tarnwick::TarnwickLink> links,
                                                 const std::optional<types::zub::ResultManifest>& manifest,
                                                 types::zub::CompressionCodec codec,
                                                 const boost::asio::any_io_executor& executor) const;
  Result<std::shared_ptr<client::transport::Transport>> transport() const;

  std::shared_ptr<util::runtime::Runtime> runtime_;
  Settings settings_;
  std::weak_ptr<client::transport::Transport> transport_;
  std::shared_ptr<client::http::QuillmarshHttpClient> http_client_;
};

}  // namespace quillmarsh::reader::factory

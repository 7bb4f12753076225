// The outermost reader of every result: turns Null-typed columns into text
// always, complex columns into JSON text and interval columns into plain text
// when the session asks for it, and puts each batch under the schema that was
// annotated from the manifest.
#pragma once

#include <vector>

#include "reader/result_reader.h"

namespace quillmarsh::reader::post_processor {

class ResultPostProcessor final : public ResultReader {
 public:
  // Decides once what each column becomes. `inner_schema` is the inner
  // reader's own schema, `input_schema` the same with the manifest's names
  // and metadata (or the inner schema itself). Never fails.
  static std::unique_ptr<ResultPostProcessor> create(ResultReaderPtr inner, const SchemaPtr& inner_schema,
                                                     SchemaPtr input_schema, bool complex_types_as_json,
                                                     bool intervals_as_string);

  // The output schema, at once; never asks the inner reader.
  boost::asio::awaitable<Result<SchemaPtr>> schema() override;
  // The inner reader's next batch, transformed; its errors pass unchanged.
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;
  std::optional<ChunkMetrics> metrics() const override { return inner_->metrics(); }

  // The per-batch work on its own (also used by benchmarks).
  Result<BatchPtr> transform(const BatchPtr& batch) const;

  enum class Mode : uint8_t { PassThrough, Relabel, Rewrite };
  Mode mode() const noexcept { return mode_; }
  const SchemaPtr& output_schema() const noexcept { return output_schema_; }

 private:
  ResultPostProcessor() = default;
  Result<BatchPtr> relabel(const BatchPtr& batch) const;
  Result<BatchPtr> build_rewritten_batch(const BatchPtr& batch) const;

  ResultReaderPtr inner_;
  SchemaPtr input_schema_;  // the advertised schema
  SchemaPtr output_schema_;
  Mode mode_ = Mode::PassThrough;
  // Ascending column positions; a position is in one list at most.
  std::vector<int> json_columns_;
  std::vector<int> interval_columns_;
  std::vector<int> null_columns_;
};

}  // namespace quillmarsh::reader::post_processor

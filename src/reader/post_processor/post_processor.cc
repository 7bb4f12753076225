/*
 * Turns the batches of an inner reader into batches that fit one output schema fixed at
 * construction. The factory sorts the input schema's fields by type, remembers the positions of
 * the columns that must become text, and from that picks a single mode. Each batch is then pulled
 * from the inner reader and, depending on the mode, returned as it is, put under the output schema
 * with the same arrays, or rebuilt with the listed columns rendered row by row through json.h. The
 * schemas, mode and position lists are written only by the factory, so the per-batch work is const
 * and no batch influences another.
 */
#include "reader/post_processor/post_processor.h"

#include <string>

#include <arrow/array.h>
#include <arrow/array/builder_binary.h>
#include <arrow/array/util.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "reader/post_processor/json.h"
#include "util/arrow/memory.h"

namespace quillmarsh::reader::post_processor {
namespace {

namespace asio = boost::asio;

// What becomes of one column. Unchanged keeps the field and its array; the other three all give a
// Utf8 column and differ only in how its values are produced.
enum class Kind : uint8_t { Unchanged, Json, Interval, Null };

// Looks at the outermost type only: a list of durations is Json or Unchanged, never Interval, even
// when intervals_as_string is set. Null-typed columns are converted whatever the two flags say,
// and types not named here pass through.
Kind classify(const arrow::DataType& type, bool complex_types_as_json, bool intervals_as_string) {
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::MAP: return complex_types_as_json ? Kind::Json : Kind::Unchanged;
    case arrow::Type::DURATION:
    case arrow::Type::INTERVAL_MONTHS:
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO: return intervals_as_string ? Kind::Interval : Kind::Unchanged;
    case arrow::Type::NA: return Kind::Null;
    default: return Kind::Unchanged;
  }
}

Error assemble_failed(std::string_view why) {
  return Error::internal().format("ResultPostProcessor: failed to assemble rewritten batch: {}", why);
}

// A Utf8 column of `rows` texts written by `render` (a null row stays null).
template <typename Render>
Result<std::shared_ptr<arrow::Array>> text_column(const arrow::Array& column, Render&& render) {
  const int64_t rows = column.length();
  arrow::StringBuilder builder(util::arrow_memory::pool());
  // Makes room for every row's slot up front, which UnsafeAppendNull below relies on because it
  // does not check capacity itself.
  if (auto st = builder.Reserve(rows); !st.ok()) return assemble_failed(st.ToString());
  // Only a starting size for the characters, 16 bytes a row (1000 rows reserve 16000 bytes);
  // Append grows the buffer when the texts are longer.
  if (auto st = builder.ReserveData(16 * rows); !st.ok()) return assemble_failed(st.ToString());
  std::string text;  // one buffer for every row
  for (int64_t row = 0; row < rows; ++row) {
    // Tested before rendering, so a null row becomes a null slot and not the four-letter JSON
    // text.
    if (column.IsNull(row)) {
      builder.UnsafeAppendNull();
      continue;
    }
    // The renderers append, so without this each row would begin with the text of the rows before
    // it.
    text.clear();
    // One row that cannot be rendered fails the whole column; the partial text and the builder are
    // dropped on return.
    KERNEL_TRY(render(text, row));
    // Utf8 offsets are 32-bit, so Append reports an error once a column's texts together pass
    // about 2 GiB.
    if (auto st = builder.Append(text); !st.ok()) return assemble_failed(st.ToString());
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return assemble_failed(st.ToString());
  return out;
}

// Both metadata empty (or absent), or the same pairs.
bool same_metadata(const std::shared_ptr<const arrow::KeyValueMetadata>& a,
                   const std::shared_ptr<const arrow::KeyValueMetadata>& b) {
  const bool a_empty = !a || a->size() == 0;
  const bool b_empty = !b || b->size() == 0;
  // Beyond this line both pointers are non-null and can be dereferenced.
  if (a_empty || b_empty) return a_empty == b_empty;
  return a->Equals(*b);
}

// Schema::Equals with metadata, field by field: Schema::Equals first builds
// both schemas' fingerprints (their whole text, metadata included), which
// costs more than the comparison for the few fields of a typical result.
bool same_schema(const arrow::Schema& a, const arrow::Schema& b) {
  // Comparing the counts first keeps b.field(i) in range in the loop below. Fields are compared by
  // position, so the same fields in another order count as different.
  if (a.num_fields() != b.num_fields() || a.endianness() != b.endianness()) return false;
  if (!same_metadata(a.metadata(), b.metadata())) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (!a.field(i)->Equals(*b.field(i), /*check_metadata=*/true)) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ResultPostProcessor> ResultPostProcessor::create(ResultReaderPtr inner, const SchemaPtr& inner_schema,
                                                                 SchemaPtr input_schema, bool complex_types_as_json,
                                                                 bool intervals_as_string) {
  std::unique_ptr<ResultPostProcessor> p(new ResultPostProcessor());
  p->inner_ = std::move(inner);

  arrow::FieldVector fields;
  fields.reserve(static_cast<size_t>(input_schema->num_fields()));
  for (int i = 0; i < input_schema->num_fields(); ++i) {
    const auto& field = input_schema->field(i);
    const Kind kind = classify(*field->type(), complex_types_as_json, intervals_as_string);
    switch (kind) {
      // This continue belongs to the for loop and skips the Utf8 field pushed after the switch,
      // while break leaves only the switch. Each pass thus pushes exactly one field, and output
      // positions equal input positions.
      case Kind::Unchanged: fields.push_back(field); continue;
      case Kind::Json: p->json_columns_.push_back(i); break;
      case Kind::Interval: p->interval_columns_.push_back(i); break;
      case Kind::Null: p->null_columns_.push_back(i); break;
    }
    // Name and metadata survive the change of type. With both flags off, (int64, list, null)
    // becomes (int64, list, utf8), null_columns_ is {2}, and the mode is Rewrite.
    fields.push_back(arrow::field(field->name(), arrow::utf8(), /*nullable=*/true, field->metadata()));
  }
  const bool rewrite = !p->json_columns_.empty() || !p->interval_columns_.empty() || !p->null_columns_.empty();
  // Without a rewrite the output schema is the very same object as the input schema, which lets
  // the pointer comparison below succeed cheaply. The move of input_schema has to come after this
  // use.
  p->output_schema_ = rewrite ? arrow::schema(std::move(fields), input_schema->metadata()) : input_schema;
  p->input_schema_ = std::move(input_schema);

  if (rewrite) {
    p->mode_ = Mode::Rewrite;
  } else if (p->output_schema_ == inner_schema || (inner_schema && same_schema(*p->output_schema_, *inner_schema))) {
    p->mode_ = Mode::PassThrough;
  } else {
    // Also chosen when inner_schema is null, as there is then nothing to compare with.
    p->mode_ = Mode::Relabel;
  }
  return p;
}

asio::awaitable<Result<SchemaPtr>> ResultPostProcessor::schema() { co_return output_schema_; }

asio::awaitable<Result<BatchPtr>> ResultPostProcessor::next_batch() {
  KERNEL_CO_ASSIGN_OR_RETURN(BatchPtr batch, co_await inner_->next_batch());
  // A null batch is handed on as null; transform dereferences its argument and must not receive
  // one.
  if (!batch) co_return BatchPtr{};
  co_return transform(batch);
}

Result<BatchPtr> ResultPostProcessor::transform(const BatchPtr& batch) const {
  switch (mode_) {
    case Mode::PassThrough:
      // A later chunk may come with other columns than the first one, whose
      // schema this reader advertised: it is held to that schema as under
      // a manifest (usually the very same schema object: nothing to do).
      if (batch->schema() == output_schema_ || same_schema(*batch->schema(), *output_schema_)) return batch;
      // Differing names or metadata are replaced by the advertised ones, while a different column
      // count or type ends in an error.
      return relabel(batch);
    case Mode::Relabel: return relabel(batch);
    case Mode::Rewrite: return build_rewritten_batch(batch);
  }
  return batch;
}

Result<BatchPtr> ResultPostProcessor::relabel(const BatchPtr& batch) const {
  auto shape_error = [](std::string_view why) {
    return Error::internal().format(
        "ResultPostProcessor: upstream batch shape disagrees with the schema it advertised: {}", why);
  };
  // RecordBatch::Make only debug-checks the column count; a short column
  // list must not get that far.
  if (batch->num_columns() != output_schema_->num_fields()) {
    return shape_error(
        fmt::format("batch has {} columns, schema has {} fields", batch->num_columns(), output_schema_->num_fields()));
  }
  // Shares the column arrays and swaps only the schema, so no values are copied.
  auto out = arrow::RecordBatch::Make(output_schema_, batch->num_rows(), batch->columns());
  if (auto st = out->Validate(); !st.ok()) return shape_error(st.ToString());
  return out;
}

Result<BatchPtr> ResultPostProcessor::build_rewritten_batch(const BatchPtr& batch) const {
  const int64_t rows = batch->num_rows();
  const int advertised = input_schema_->num_fields();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<size_t>(batch->num_columns()));
  // One cursor per position list, each moving forward only, which works because create filled the
  // lists in ascending order. With JSON positions {1,3} and null position {2}, column 0 is shared,
  // 1 is rendered and moves the JSON cursor to 3, 2 becomes nulls, and 3 is rendered.
  auto next_json = json_columns_.begin();
  auto next_interval = interval_columns_.begin();
  auto next_null = null_columns_.begin();

  for (int k = 0; k < batch->num_columns(); ++k) {
    const std::shared_ptr<arrow::Array>& column = batch->column(k);
    if (next_json != json_columns_.end() && *next_json == k) {
      ++next_json;
      if (k >= advertised) {
        return Error::internal().format(
            "ResultPostProcessor: upstream batch has {} columns but advertised schema only has {}",
            batch->num_columns(), advertised);
      }
      // Taken from the input schema and not from the batch, since its metadata decides whether
      // text is rendered raw as VARIANT.
      const arrow::Field& field = *input_schema_->field(k);
      const arrow::Array& values = *column;
      KERNEL_ASSIGN_OR_RETURN(auto text, text_column(values, [&](std::string& out, int64_t row) {
                                return append_json(out, values, row, field);
                              }));
      columns.push_back(std::move(text));
      continue;
    }
    if (next_interval != interval_columns_.end() && *next_interval == k) {
      ++next_interval;
      // The position was chosen from the input schema's type, so the type that actually arrived is
      // checked before rendering.
      const auto id = column->type_id();
      if (id != arrow::Type::DURATION && id != arrow::Type::INTERVAL_MONTHS && id != arrow::Type::INTERVAL_DAY_TIME &&
          id != arrow::Type::INTERVAL_MONTH_DAY_NANO) {
        return Error::internal().format("intervals_as_string: column {} expected Interval/Duration, got {}", k,
                                        column->type()->ToString());
      }
      const arrow::Array& values = *column;
      KERNEL_ASSIGN_OR_RETURN(auto text, text_column(values, [&](std::string& out, int64_t row) {
                                return append_interval_text(out, values, row);
                              }));
      columns.push_back(std::move(text));
      continue;
    }
    if (next_null != null_columns_.end() && *next_null == k) {
      ++next_null;
      // Built from the row count alone; the incoming column is not read.
      auto nulls = arrow::MakeArrayOfNull(arrow::utf8(), rows, util::arrow_memory::pool());
      if (!nulls.ok()) return assemble_failed(nulls.status().ToString());
      columns.push_back(std::move(*nulls));
      continue;
    }
    columns.push_back(column);
  }

  // Catches batches that are too short, whose missing positions the loop never reached, as well as
  // those with extra columns, which the loop shared unchanged.
  if (static_cast<int>(columns.size()) != output_schema_->num_fields()) {
    return assemble_failed(
        fmt::format("batch has {} columns, schema has {} fields", columns.size(), output_schema_->num_fields()));
  }
  auto out = arrow::RecordBatch::Make(output_schema_, rows, std::move(columns));
  // Checks lengths and types against the output schema, so an untouched column that arrives as
  // int32 under an int64 field is rejected here.
  if (auto st = out->Validate(); !st.ok()) return assemble_failed(st.ToString());
  return out;
}

}  // namespace quillmarsh::reader::post_processor

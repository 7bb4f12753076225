/*
 * Turns columns of a SHOW response into arrays of the exact types a result layout declares, then
 * assembles them into a checked batch. The column getters look a name up with find, supply nulls
 * or a default when it is absent, and otherwise convert through to_utf8 or to_integer. Unusable
 * single values mostly become null, while a type that Arrow cannot convert fails the whole column
 * with a data-loss error. Kernel calls share one execution context, and the getters make sure the
 * kernels are registered first. make_layout_batch is the last step and verifies the columns
 * against the schema.
 */
#include "metadata/thrift_shape/columns.h"

#include <limits>
#include <mutex>
#include <string>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <fmt/format.h>

#include "arrow_error/arrow_error.h"
#include "util/arrow/memory.h"
#include "util/text.h"

namespace quillmarsh::metadata::thrift_shape {
namespace {

namespace cp = arrow::compute;

arrow::MemoryPool* pool() { return util::arrow_memory::pool(); }

Error data_loss(std::string text) { return Error::data_loss().with_message(text); }

// Names the wanted type, the column and Arrow's own message, so a failed conversion can be traced
// to one column of the response.
Error cast_error(std::string_view type_name, std::string_view column, const arrow::Status& st) {
  return data_loss(
      fmt::format("unexpected non-{} type for SHOW response column \"{}\": {}", type_name, column, st.ToString()));
}

// Picks the types that to_integer sends through narrow_number. Booleans count as numbers, so true
// becomes 1; dates and times are left out and go to Arrow's plain cast.
bool is_number_like(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::BOOL:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL128:
    case arrow::Type::DECIMAL256: return true;
    default: return false;
  }
}

bool is_text_type(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

bool is_byte_type(arrow::Type::type id) {
  return id == arrow::Type::BINARY || id == arrow::Type::LARGE_BINARY || id == arrow::Type::BINARY_VIEW ||
         id == arrow::Type::FIXED_SIZE_BINARY;
}

// Numbers that fit and are whole keep their value, every other one becomes
// null: through Float64 (exact for every value an Int32 holds), with the
// range and wholeness tests as kernels.
arrow::Result<ArrayPtr> narrow_number(const ArrayPtr& src, const std::shared_ptr<arrow::DataType>& target, double lo,
                                      double hi) {
  // Most columns fit as they are: a plain safe cast, which refuses overflow
  // and truncation instead of nulling them.
  auto direct = cp::Cast(*src, target, cp::CastOptions::Safe(), compute_context());
  // A failure here is not reported, since one bad value is enough to cause it. Int64 values 7 and
  // 3000000000 cast to Int32 fail together, and the steps below then give 7 and null.
  if (direct.ok()) return direct.MoveValueUnsafe();
  // Unsafe, so that precision lost on very large values does not raise an error. Such values lie
  // far outside the Int16 and Int32 ranges and are nulled by the bounds anyway.
  ARROW_ASSIGN_OR_RAISE(arrow::Datum x,
                        cp::Cast(arrow::Datum(src), arrow::float64(), cp::CastOptions::Unsafe(), compute_context()));
  // NaN compares false with both bounds and so ends up null.
  ARROW_ASSIGN_OR_RAISE(arrow::Datum ge, cp::CallFunction("greater_equal", {x, arrow::Datum(lo)}, compute_context()));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum le, cp::CallFunction("less_equal", {x, arrow::Datum(hi)}, compute_context()));
  // 2.5 truncates to 2.0, differs from itself and is dropped; 2.0 is kept. Infinity equals its own
  // truncation, so it is the range test that removes it.
  ARROW_ASSIGN_OR_RAISE(arrow::Datum whole_part, cp::CallFunction("trunc", {x}, compute_context()));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum whole, cp::CallFunction("equal", {x, whole_part}, compute_context()));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum in_range, cp::CallFunction("and", {ge, le}, compute_context()));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum keep, cp::CallFunction("and", {in_range, whole}, compute_context()));
  // A null input makes keep null, and if_else answers a null condition with null, so nulls in the
  // source stay null.
  ARROW_ASSIGN_OR_RAISE(
      arrow::Datum kept,
      cp::CallFunction("if_else", {keep, x, arrow::Datum(arrow::MakeNullScalar(arrow::float64()))}, compute_context()));
  // What is left is whole and in range, so the safe cast has nothing to refuse.
  ARROW_ASSIGN_OR_RAISE(arrow::Datum out, cp::Cast(kept, target, cp::CastOptions::Safe(), compute_context()));
  return out.make_array();
}

// Decimal text of a whole number in range, else null. No kernel parses
// leniently (Arrow's string cast fails on the first bad value).
template <typename Builder>
arrow::Result<ArrayPtr> parse_integers(const arrow::StringArray& text, int64_t lo, int64_t hi) {
  // Each row appends exactly one entry, which is what makes the unchecked appends within the
  // reserved length valid.
  Builder b(pool());
  ARROW_RETURN_NOT_OK(b.Reserve(text.length()));
  for (int64_t i = 0; i < text.length(); ++i) {
    if (text.IsNull(i)) {
      b.UnsafeAppendNull();
      continue;
    }
    // Parsed as 64 bits and tested against the range before it is narrowed: 40000 for an Int16
    // column exceeds 32767 and becomes null instead of wrapping in the static_cast.
    const auto v = util::parse_i64(util::trim_ascii(text.GetView(i)));
    if (v && *v >= lo && *v <= hi) {
      b.UnsafeAppend(static_cast<typename Builder::value_type>(*v));
    } else {
      b.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> out;
  ARROW_RETURN_NOT_OK(b.Finish(&out));
  return out;
}

// Chooses the conversion by source type. Numbers and text lose only the values that do not fit,
// while types outside these groups go to the plain cast at the end, whose error fails the whole
// column.
template <typename Builder>
arrow::Result<ArrayPtr> to_integer(const ArrayPtr& src, const std::shared_ptr<arrow::DataType>& target) {
  using T = typename Builder::value_type;
  constexpr int64_t lo = std::numeric_limits<T>::min();
  constexpr int64_t hi = std::numeric_limits<T>::max();
  const auto id = src->type_id();
  // Hands back the same array without copying; arrays are immutable, so sharing is fine.
  if (src->type()->Equals(*target)) return src;
  if (id == arrow::Type::NA) return arrow::MakeArrayOfNull(target, src->length(), pool());
  if (is_number_like(id)) return narrow_number(src, target, static_cast<double>(lo), static_cast<double>(hi));
  if (is_text_type(id)) {
    ArrayPtr text = src;
    // parse_integers reads a StringArray, so the large and view variants are cast first. Without
    // that, the static_cast below would treat a different memory layout as this one.
    if (id != arrow::Type::STRING) {
      ARROW_ASSIGN_OR_RAISE(text, cp::Cast(*src, arrow::utf8(), cp::CastOptions::Safe(), compute_context()));
    }
    return parse_integers<Builder>(static_cast<const arrow::StringArray&>(*text), lo, hi);
  }
  return cp::Cast(*src, target, cp::CastOptions::Safe(), compute_context());
}

// Bytes to text, null where they are not UTF-8 (Arrow's cast refuses the
// whole column instead).
arrow::Result<ArrayPtr> binary_to_utf8(const ArrayPtr& src) {
  ArrayPtr bin = src;
  // Large, view and fixed-size bytes are brought to the plain binary layout first, for the
  // static_cast below.
  if (src->type_id() != arrow::Type::BINARY) {
    ARROW_ASSIGN_OR_RAISE(bin, cp::Cast(*src, arrow::binary(), cp::CastOptions::Safe(), compute_context()));
  }
  const auto& b = static_cast<const arrow::BinaryArray&>(*bin);
  arrow::StringBuilder out(pool());
  ARROW_RETURN_NOT_OK(out.Reserve(b.length()));
  // An upper bound: rows that become null add no bytes. The unchecked appends below rely on both
  // reservations.
  ARROW_RETURN_NOT_OK(out.ReserveData(b.total_values_length()));
  for (int64_t i = 0; i < b.length(); ++i) {
    const std::string_view v = b.GetView(i);
    if (b.IsNull(i) || !util::is_valid_utf8(v)) {
      out.UnsafeAppendNull();
    } else {
      out.UnsafeAppend(v);
    }
  }
  std::shared_ptr<arrow::Array> result;
  ARROW_RETURN_NOT_OK(out.Finish(&result));
  return result;
}

// Bytes get the lenient path; other types use Arrow's cast, which writes booleans as "true" and
// "false", the words bool_string_to_yn_with_default compares with.
arrow::Result<ArrayPtr> to_utf8(const ArrayPtr& src) {
  const auto id = src->type_id();
  if (id == arrow::Type::STRING) return src;
  if (is_byte_type(id)) return binary_to_utf8(src);
  return cp::Cast(*src, arrow::utf8(), cp::CastOptions::Safe(), compute_context());
}

// Writes the index only when the column is found. Callers use the pointer just as a presence test
// and then take the shared column by index.
const arrow::Array* find(const arrow::RecordBatch& batch, std::string_view name, int* index) {
  const auto i = column_index(*batch.schema(), name);
  if (!i) return nullptr;
  *index = *i;
  return batch.column(*i).get();
}

// For failures in building or computing arrays, as opposed to cast_error, which blames the content
// of a response column.
Result<ArrayPtr> from_arrow(arrow::Result<ArrayPtr> r) {
  if (!r.ok()) return arrow_error::from_status(r.status(), arrow_error::Site::Compute);
  return r.MoveValueUnsafe();
}

template <typename Builder>
Result<ArrayPtr> int_column(const arrow::RecordBatch& batch, std::string_view name,
                            const std::shared_ptr<arrow::DataType>& target, std::string_view type_name) {
  int i = 0;
  // A missing column is not an error: it becomes nulls of the target type, one per row of the
  // batch, so the layout keeps its shape.
  if (find(batch, name, &i) == nullptr) return from_arrow(arrow::MakeArrayOfNull(target, batch.num_rows(), pool()));
  ensure_compute_initialized();
  auto r = to_integer<Builder>(batch.column(i), target);
  if (!r.ok()) return cast_error(type_name, name, r.status());
  return r.MoveValueUnsafe();
}

}  // namespace

// May be called from several threads at once: call_once lets one of them register the kernels
// while the others wait, and later calls do nothing more.
void ensure_compute_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Failing here means the kernels are missing from the library build;
    // the first kernel call then reports that as its own error.
    (void)cp::Initialize();
  });
}

namespace {
// Done when the library is loaded, never by a first metadata call: a fork
// while a loop registered the kernels would leave the child's registry half
// made, its lock held for ever.
[[maybe_unused]] const bool g_compute_ready_at_load = (ensure_compute_initialized(), true);

// Arrow's default context would take the kernels' results from its default
// pool.
cp::ExecContext g_compute_context(util::arrow_memory::pool());
}  // namespace

// Points to a namespace-scope object that callers share and must not delete. A kernel call that
// leaves this argument out would allocate from Arrow's default pool instead.
cp::ExecContext* compute_context() { return &g_compute_context; }

// Compares names exactly, including case, and returns the first match if a name occurs twice.
std::optional<int> column_index(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return std::nullopt;
}

// Unlike utf8_column it gets the array itself, so its error carries Arrow's message without a
// column name.
Result<ArrayPtr> cast_to_utf8(const ArrayPtr& column) {
  ensure_compute_initialized();
  auto r = to_utf8(column);
  if (!r.ok()) return data_loss(r.status().ToString());
  return r.MoveValueUnsafe();
}

Result<ArrayPtr> utf8_column(const arrow::RecordBatch& batch, std::string_view name) {
  int i = 0;
  if (find(batch, name, &i) == nullptr) return null_utf8(batch.num_rows());
  ensure_compute_initialized();
  auto r = to_utf8(batch.column(i));
  if (!r.ok()) return cast_error("Utf8", name, r.status());
  return r.MoveValueUnsafe();
}

Result<ArrayPtr> int16_column(const arrow::RecordBatch& batch, std::string_view name) {
  return int_column<arrow::Int16Builder>(batch, name, arrow::int16(), "Int16");
}

Result<ArrayPtr> int32_column(const arrow::RecordBatch& batch, std::string_view name) {
  return int_column<arrow::Int32Builder>(batch, name, arrow::int32(), "Int32");
}

// Always reads the "remarks" column. Nulls are filled with the same text that a missing column
// gets, so the result holds no nulls in either case.
Result<ArrayPtr> utf8_column_or_empty(const arrow::RecordBatch& batch) {
  constexpr std::string_view kName = "remarks";
  int i = 0;
  if (find(batch, kName, &i) == nullptr) return constant_utf8(batch.num_rows(), "");
  ensure_compute_initialized();
  auto text = to_utf8(batch.column(i));
  if (!text.ok()) return cast_error("Utf8", kName, text.status());
  const ArrayPtr& col = *text;
  if (col->type_id() != arrow::Type::STRING) {
    return data_loss(fmt::format("utf8_column_or_empty: column \"{}\" cast did not yield StringArray", kName));
  }
  // Skips the kernel when there is nothing to fill and returns the converted column as it is.
  if (col->null_count() == 0) return col;
  auto filled = cp::CallFunction(
      "coalesce", {arrow::Datum(col), arrow::Datum(std::make_shared<arrow::StringScalar>(""))}, compute_context());
  if (!filled.ok()) return arrow_error::from_status(filled.status(), arrow_error::Site::Compute);
  return filled->make_array();
}

// Maps exactly "true" to YES and "false" to NO. Nulls and other spellings, such as "TRUE", get the
// default, so the result never holds a null.
Result<ArrayPtr> bool_string_to_yn_with_default(const arrow::RecordBatch& batch, std::string_view name,
                                                std::string_view default_text) {
  const int64_t rows = batch.num_rows();
  int i = 0;
  if (find(batch, name, &i) == nullptr) return constant_utf8(rows, default_text);
  ensure_compute_initialized();
  auto text = to_utf8(batch.column(i));
  if (!text.ok()) return cast_error("Utf8", name, text.status());
  const auto strings = std::dynamic_pointer_cast<arrow::StringArray>(*text);
  if (!strings) return data_loss(fmt::format("{} cast did not yield StringArray", name));
  // A lookup per row: no kernel maps values through a table like this.
  arrow::StringBuilder b(pool());
  auto st = b.Reserve(rows);
  // Room for the longest possible output in every row: 3 bytes for YES, or the default if that is
  // longer. With 10 rows and a 5-byte default this reserves 50 bytes. UnsafeAppend does not check
  // the space, so a longer replacement word would need a larger figure here.
  if (st.ok()) st = b.ReserveData(rows * static_cast<int64_t>(std::max<size_t>(3, default_text.size())));
  if (!st.ok()) return arrow_error::from_status(st);
  for (int64_t r = 0; r < rows; ++r) {
    std::string_view out = default_text;
    if (strings->IsValid(r)) {
      const std::string_view v = strings->GetView(r);
      if (v == "true") {
        out = "YES";
      } else if (v == "false") {
        out = "NO";
      }
    }
    b.UnsafeAppend(out);
  }
  std::shared_ptr<arrow::Array> result;
  st = b.Finish(&result);
  if (!st.ok()) return arrow_error::from_status(st);
  return result;
}

// An absent text gives nulls, whereas a present one, even if empty, gives that value in every row.
Result<ArrayPtr> constant_utf8(int64_t rows, std::optional<std::string_view> text) {
  if (!text) return null_utf8(rows);
  return from_arrow(arrow::MakeArrayFromScalar(arrow::StringScalar(std::string(*text)), rows, pool()));
}

Result<ArrayPtr> constant_int16(int64_t rows, int16_t value) {
  return from_arrow(arrow::MakeArrayFromScalar(arrow::Int16Scalar(value), rows, pool()));
}

Result<ArrayPtr> constant_int32(int64_t rows, int32_t value) {
  return from_arrow(arrow::MakeArrayFromScalar(arrow::Int32Scalar(value), rows, pool()));
}

Result<ArrayPtr> null_utf8(int64_t rows) { return from_arrow(arrow::MakeArrayOfNull(arrow::utf8(), rows, pool())); }
Result<ArrayPtr> null_int8(int64_t rows) { return from_arrow(arrow::MakeArrayOfNull(arrow::int8(), rows, pool())); }
Result<ArrayPtr> null_int16(int64_t rows) { return from_arrow(arrow::MakeArrayOfNull(arrow::int16(), rows, pool())); }
Result<ArrayPtr> null_int32(int64_t rows) { return from_arrow(arrow::MakeArrayOfNull(arrow::int32(), rows, pool())); }

// Checks everything by hand before building, so that the error names the column at fault, prefixed
// with the caller's label in what. Zero rows are accepted if each column is empty too.
Result<BatchPtr> make_layout_batch(const SchemaPtr& schema, std::vector<ArrayPtr> columns, int64_t rows,
                                   std::string_view what) {
  const auto fail = [&](const std::string& detail) { return data_loss(fmt::format("{}: {}", what, detail)); };
  // Has to come first: the loop below indexes columns by schema position and would run past the
  // end if one were missing.
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return fail(fmt::format("the layout has {} columns, {} were built", schema->num_fields(), columns.size()));
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = *schema->field(i);
    const auto& col = columns[static_cast<size_t>(i)];
    // Must precede the checks that follow, since they dereference the column.
    if (!col) return fail(fmt::format("column {} is missing", field.name()));
    if (!col->type()->Equals(*field.type())) {
      return fail(fmt::format("column {} has type {}, the layout declares {}", field.name(), col->type()->ToString(),
                              field.type()->ToString()));
    }
    if (col->length() != rows) {
      return fail(fmt::format("column {} has {} rows, expected {}", field.name(), col->length(), rows));
    }
    // Arrow's basic validation does not compare nulls with the field's nullable flag, so this rule
    // is enforced here.
    if (!field.nullable() && col->null_count() > 0) {
      return fail(
          fmt::format("column {} is declared non-nullable but holds {} nulls", field.name(), col->null_count()));
    }
  }
  // The columns are moved away here, so checks that read them have to stay above. Validate then
  // covers the structure of the arrays themselves.
  auto batch = arrow::RecordBatch::Make(schema, rows, std::move(columns));
  const auto st = batch->Validate();
  if (!st.ok()) return fail(st.ToString());
  return batch;
}

}  // namespace quillmarsh::metadata::thrift_shape

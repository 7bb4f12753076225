// Server batches for the reshaping tests, built column by column with Arrow's
// builders: strs({"a", null}), ints<arrow::Int64Builder>({1, null}), and
// batch({{"name", column}, ...}).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace quillmarsh::testing {

inline constexpr std::nullopt_t null = std::nullopt;

inline std::shared_ptr<arrow::Array> strs(std::initializer_list<std::optional<std::string>> values) {
  arrow::StringBuilder b;
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

template <typename Builder>
std::shared_ptr<arrow::Array> nums(std::initializer_list<std::optional<typename Builder::value_type>> values) {
  Builder b;
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> bools(std::initializer_list<std::optional<bool>> values) {
  arrow::BooleanBuilder b;
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

// All columns must have the same length; an empty list gives zero rows.
inline std::shared_ptr<arrow::RecordBatch> batch(
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns, int64_t rows = -1) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    if (rows < 0) rows = array->length();
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows < 0 ? 0 : rows, arrays);
}

// Values of one column as optional texts (Utf8 columns).
inline std::vector<std::optional<std::string>> texts(const std::shared_ptr<arrow::Array>& a) {
  std::vector<std::optional<std::string>> out;
  const auto& s = dynamic_cast<const arrow::StringArray&>(*a);
  for (int64_t i = 0; i < s.length(); ++i) {
    out.push_back(s.IsNull(i) ? std::nullopt : std::optional<std::string>(std::string(s.GetView(i))));
  }
  return out;
}

// Values of one integer column as optional int64.
inline std::vector<std::optional<int64_t>> ints(const std::shared_ptr<arrow::Array>& a) {
  std::vector<std::optional<int64_t>> out;
  for (int64_t i = 0; i < a->length(); ++i) {
    if (a->IsNull(i)) {
      out.push_back(std::nullopt);
      continue;
    }
    const auto scalar = a->GetScalar(i).ValueOrDie();
    const auto as64 = scalar->CastTo(arrow::int64()).ValueOrDie();
    out.push_back(std::static_pointer_cast<arrow::Int64Scalar>(as64)->value);
  }
  return out;
}

using Texts = std::vector<std::optional<std::string>>;
using Ints = std::vector<std::optional<int64_t>>;

// Values of the column `name` of a batch.
inline Texts col(const std::shared_ptr<arrow::RecordBatch>& b, const std::string& name) {
  return texts(b->GetColumnByName(name));
}
inline Ints num(const std::shared_ptr<arrow::RecordBatch>& b, const std::string& name) {
  return ints(b->GetColumnByName(name));
}

}  // namespace quillmarsh::testing

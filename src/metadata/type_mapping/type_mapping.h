// The service's SQL type texts (DECIMAL(10,2), ARRAY<STRING>, MAP<STRING,INT>,
// STRUCT<a: INT, b: DOUBLE>, INTERVAL DAY TO SECOND, ...) as Arrow data types.
// Pure functions: no state, no logging, no errors beyond "no type".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace arrow {
class DataType;
}

namespace quillmarsh::metadata::type_mapping {

using DataTypePtr = std::shared_ptr<arrow::DataType>;

// Nested types may reach this depth below a column's own type (depth 0).
inline constexpr uint32_t kMaxTypeDepth = 63;

// The Arrow type of a type text, or null for none: an empty text, a nested
// type that is malformed (ARRAY, MAP<STRING>, STRUCT<a INT>, ...) or too deep.
// Names are matched without regard to ASCII case by their first word; an
// unknown name (VARIANT, GEOGRAPHY, ...) is Utf8, not a failure. The interval
// hint is the column's interval type (DAY TO SECOND, ...) and applies at every
// nesting level.
DataTypePtr parse_type(std::string_view type_text, std::optional<std::string_view> interval_hint, uint32_t depth = 0);

// The pieces parse_type is made of; each takes the whole trimmed text.
DataTypePtr parse_array(std::string_view text, std::optional<std::string_view> interval_hint, uint32_t depth);
DataTypePtr parse_map(std::string_view text, std::optional<std::string_view> interval_hint, uint32_t depth);
DataTypePtr parse_struct(std::string_view text, std::optional<std::string_view> interval_hint, uint32_t depth);

// (precision, scale) from "NAME(p, s)": precision 1..38 (default 38), scale
// -38..38 (default 18); unreadable pieces take the defaults.
std::pair<int32_t, int32_t> parse_decimal_params(std::string_view text);

enum class IntervalUnit : uint8_t { YearMonth, DayTime };
// The hint decides when it names a field; otherwise the text: YEAR or MONTH
// anywhere gives YearMonth, anything else DayTime.
IntervalUnit resolve_interval_unit(std::string_view text, std::optional<std::string_view> interval_hint);

// The trimmed text between the first "<" and the last ">", if both exist in
// that order.
std::optional<std::string_view> inside_angle_brackets(std::string_view text);

// The trimmed pieces between commas outside all brackets ("(" and "<" nest,
// ")" and ">" unnest). Always at least one piece.
std::vector<std::string_view> split_top_level_commas(std::string_view text);

}  // namespace quillmarsh::metadata::type_mapping

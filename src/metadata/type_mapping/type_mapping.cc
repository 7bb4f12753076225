/*
 * Turns a SQL type text into an Arrow type by recursive descent. parse_type chooses by the leading
 * name and hands nested types to parse_array, parse_map or parse_struct, which cut out the
 * bracketed part and call parse_type again one level deeper. A null from a deeper level is passed
 * up at once, so one bad member makes the whole type null.
 */
#include "metadata/type_mapping/type_mapping.h"

#include <algorithm>
#include <string>

#include <arrow/type.h>

#include "util/text.h"

namespace quillmarsh::metadata::type_mapping {
namespace {

using util::trim_unicode;

// Changes only the bytes a to z, so multi-byte UTF-8 sequences stay intact and the length is the
// same.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Digits after one optional sign ("+" only, or "+"/"-" when signed), in
// [lo, hi]; anything else is none.
std::optional<int32_t> parse_small_int(std::string_view s, bool allow_minus, int32_t lo, int32_t hi) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stopping here also keeps v from overflowing on a long run of digits. Leading zeros do no
    // harm: "007" gives 7.
    if (v > 1000) return std::nullopt;  // far outside any range asked for
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int32_t>(v);
}

// The first ":" outside all brackets of a struct member, counted afresh.
size_t top_level_colon(std::string_view piece) {
  int depth = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    switch (piece[i]) {
      case '(':
      case '<': ++depth; break;
      case ')':
      case '>': --depth; break;
      case ':':
        // For "a: STRUCT<b: INT>" this returns 1; the colon after b sits at depth 1 and is not
        // taken for the member's own.
        if (depth == 0) return i;
        break;
      default: break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

DataTypePtr parse_type(std::string_view type_text, std::optional<std::string_view> interval_hint, uint32_t depth) {
  // Bounds the recursion on deeply nested text: depth 63 is still parsed, 64 gives null and so
  // fails the whole type.
  if (depth > kMaxTypeDepth) return nullptr;
  const std::string_view text = trim_unicode(type_text);
  if (text.empty()) return nullptr;

  // The name ends at a tab, blank or opening bracket, so "DECIMAL(10,2)" gives DECIMAL and
  // "INTERVAL DAY TO SECOND" gives INTERVAL. Without any of these, end is npos and the whole text
  // is the name.
  const size_t end = text.find_first_of("\t (<");
  const std::string base = upper_ascii(trim_unicode(text.substr(0, end)));

  if (base == "BOOLEAN" || base == "BOOL") return arrow::boolean();
  if (base == "TINYINT" || base == "BYTE") return arrow::int8();
  if (base == "SMALLINT" || base == "SHORT") return arrow::int16();
  if (base == "INT" || base == "INTEGER") return arrow::int32();
  if (base == "BIGINT" || base == "LONG") return arrow::int64();
  if (base == "FLOAT" || base == "REAL") return arrow::float32();
  if (base == "DOUBLE") return arrow::float64();
  if (base == "DECIMAL" || base == "DEC" || base == "NUMERIC") {
    const auto [precision, scale] = parse_decimal_params(text);
    return arrow::decimal128(precision, scale);
  }
  if (base == "BINARY" || base == "VARBINARY") return arrow::binary();
  if (base == "DATE") return arrow::date32();
  if (base == "TIMESTAMP" || base == "TIMESTAMP_LTZ") return arrow::timestamp(arrow::TimeUnit::MICRO, "Etc/UTC");
  if (base == "TIMESTAMP_NTZ") return arrow::timestamp(arrow::TimeUnit::MICRO);
  if (base == "INTERVAL") {
    return resolve_interval_unit(text, interval_hint) == IntervalUnit::YearMonth ? arrow::month_interval()
                                                                                 : arrow::day_time_interval();
  }
  if (base == "ARRAY") return parse_array(text, interval_hint, depth);
  if (base == "MAP") return parse_map(text, interval_hint, depth);
  if (base == "STRUCT") return parse_struct(text, interval_hint, depth);
  // STRING, VARCHAR, CHAR, TEXT, VOID and every name not known here.
  return arrow::utf8();
}

DataTypePtr parse_array(std::string_view text, std::optional<std::string_view> interval_hint, uint32_t depth) {
  const auto inner = inside_angle_brackets(text);
  // A bare "ARRAY" has no brackets and fails here; "ARRAY<>" gets past and fails in parse_type on
  // the empty text.
  if (!inner) return nullptr;
  auto element = parse_type(*inner, interval_hint, depth + 1);
  if (!element) return nullptr;
  return arrow::list(std::move(element));
}

DataTypePtr parse_map(std::string_view text, std::optional<std::string_view> interval_hint, uint32_t depth) {
  const auto inner = inside_angle_brackets(text);
  if (!inner) return nullptr;
  const auto pieces = split_top_level_commas(*inner);
  // The split ignores nested commas, so "STRING, MAP<INT,INT>" counts as two pieces; a lone piece
  // or a third one is malformed.
  if (pieces.size() != 2) return nullptr;
  auto key = parse_type(pieces[0], interval_hint, depth + 1);
  if (!key) return nullptr;
  auto value = parse_type(pieces[1], interval_hint, depth + 1);
  if (!value) return nullptr;
  // Non-nullable "entries" of a non-nullable "key" and a nullable "value",
  // keys not sorted.
  return arrow::map(std::move(key), std::move(value), /*keys_sorted=*/false);
}

DataTypePtr parse_struct(std::string_view text, std::optional<std::string_view> interval_hint, uint32_t depth) {
  const auto inner = inside_angle_brackets(text);
  if (!inner) return nullptr;
  arrow::FieldVector members;
  // Must come before the split, which returns one empty piece for empty text and would make
  // "STRUCT<>" fail instead of giving a struct without members.
  if (inner->empty()) return arrow::struct_(members);
  for (const std::string_view piece : split_top_level_commas(*inner)) {
    // Catches a doubled, leading or trailing comma, as in "a: INT,".
    if (piece.empty()) return nullptr;
    const size_t colon = top_level_colon(piece);
    if (colon == std::string_view::npos) return nullptr;
    const std::string_view name = trim_unicode(piece.substr(0, colon));
    if (name.empty()) return nullptr;
    auto type = parse_type(trim_unicode(piece.substr(colon + 1)), interval_hint, depth + 1);
    if (!type) return nullptr;
    members.push_back(arrow::field(std::string(name), std::move(type), /*nullable=*/true));
  }
  return arrow::struct_(std::move(members));
}

std::pair<int32_t, int32_t> parse_decimal_params(std::string_view text) {
  constexpr int32_t kDefaultPrecision = 38;
  constexpr int32_t kDefaultScale = 18;
  const size_t open = text.find('(');
  const size_t close = text.find(')');
  // A ")" before the "(" (never sent by the service) takes the defaults too.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return {kDefaultPrecision, kDefaultScale};
  }
  // A plain split at every comma: only the first two pieces count.
  std::vector<std::string_view> parts;
  // "DECIMAL(10,2)" has open 7 and close 12, so inner is the four characters "10,2".
  std::string_view inner = text.substr(open + 1, close - open - 1);
  // The piece after the last comma is stored before the loop ends, so parts has at least one entry
  // and parts[0] below exists even for "DECIMAL()".
  for (;;) {
    const size_t comma = inner.find(',');
    parts.push_back(trim_unicode(inner.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  // Reading and clamping act in turn: 50 is readable and clamps to 38, 0 clamps to 1, but 300 is
  // outside 0..255 and takes the default. Likewise a scale of 100 clamps to 38, while 200 gives
  // 18.
  int32_t precision = parse_small_int(parts[0], false, 0, 255).value_or(kDefaultPrecision);
  precision = std::clamp(precision, 1, 38);
  int32_t scale = kDefaultScale;
  if (parts.size() >= 2) scale = parse_small_int(parts[1], true, -128, 127).value_or(kDefaultScale);
  scale = std::clamp(scale, -38, 38);
  return {precision, scale};
}

IntervalUnit resolve_interval_unit(std::string_view text, std::optional<std::string_view> interval_hint) {
  auto has = [](const std::string& s, std::string_view word) { return s.find(word) != std::string::npos; };
  if (interval_hint) {
    const std::string hint = upper_ascii(*interval_hint);
    if (has(hint, "YEAR") || has(hint, "MONTH")) return IntervalUnit::YearMonth;
    if (has(hint, "DAY") || has(hint, "HOUR") || has(hint, "MINUTE") || has(hint, "SECOND")) {
      return IntervalUnit::DayTime;
    }
  }
  // Reached without a hint, or with one that names no field, so an unhelpful hint does not hide
  // what the text says.
  const std::string upper = upper_ascii(text);
  return (has(upper, "YEAR") || has(upper, "MONTH")) ? IntervalUnit::YearMonth : IntervalUnit::DayTime;
}

std::optional<std::string_view> inside_angle_brackets(std::string_view text) {
  const size_t open = text.find('<');
  // The last ">" is taken so that nested brackets stay inside: "ARRAY<ARRAY<INT>>" gives
  // "ARRAY<INT>".
  const size_t close = text.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return trim_unicode(text.substr(open + 1, close - open - 1));
}

std::vector<std::string_view> split_top_level_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  int64_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '(':
      case '<': ++depth; break;
      case ')':
      case '>': --depth; break;
      case ',':
        if (depth == 0) {
          // "a: DECIMAL(10,2), b: INT" gives "a: DECIMAL(10,2)" and "b: INT"; the comma at depth 1
          // is skipped.
          pieces.push_back(trim_unicode(text.substr(start, i - start)));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  // The rest after the last comma is added even when empty, so "x," gives two pieces and callers
  // can see that one is missing.
  pieces.push_back(trim_unicode(text.substr(start)));
  return pieces;
}

}  // namespace quillmarsh::metadata::type_mapping

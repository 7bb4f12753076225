/*
 * Renders one cell of an Arrow array as JSON appended to a caller's string, and offers the same
 * text for durations, intervals and decimals without quotes. append_json puts a Renderer over the
 * string; its value method picks a case by the array's type id, and lists, structs and maps call
 * value again for their children, so nesting is handled by recursion. Each child is passed with
 * its own field, since that field's metadata decides whether text is a raw variant. A failure
 * travels up as false while its Error waits in the renderer until append_json takes it, and text
 * written before the failure stays in the string.
 */
#include "reader/post_processor/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <arrow/array.h>
#include <arrow/type.h>
#include <arrow/util/decimal.h>
#include <arrow/util/key_value_metadata.h>

#include "reader/result_reader_adapter.h"
#include "util/base64.h"
#include "util/civil_date.h"

namespace quillmarsh::reader::post_processor {
namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// 128 bits wide so that products with a day count are too: 2^31 days are about 1.9e23 ns, far past
// the int64 limit of about 9.2e18.
constexpr Int128 kNanosPerDay = Int128{kSecondsPerDay} * kNanosPerSecond;

// ---- dates and times ----

void append_two(std::string& out, unsigned v) {
  // v must be below 100, as 100 would give '0' + 10, which is a colon.
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Decimal digits of an integer (std::to_chars: no locale, no allocation).
template <typename T>
void append_int(std::string& out, T v) {
  // 24 bytes hold the longest 64-bit value, 20 characters with its sign, so the conversion cannot
  // run out of room and its error code is not read.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// At least `width` digits, zero-padded (v >= 0).
void append_padded(std::string& out, uint64_t v, size_t width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<size_t>(r.ptr - buf);
  // A number longer than the width is written in full: 12345 at width 4 stays 12345.
  if (n < width) out.append(width - n, '0');
  out.append(buf, n);
}

// %Y: four digits for 0..9999, otherwise a sign and at least four digits.
void append_year(std::string& out, int64_t year) {
  // Calendar years of 64-bit day counts stay far inside the int64 range.
  if (year > 9999) out.push_back('+');
  // The sign is written apart from the digits so that the padding counts digits only: -44 gives
  // -0044 and 12345 gives +12345.
  if (year < 0) out.push_back('-');
  append_padded(out, static_cast<uint64_t>(year < 0 ? -year : year), 4);
}

// Days count from 1970-01-01 and may be negative. The text has no quotes; value adds them around
// it.
void append_date(std::string& out, int64_t days) {
  const util::CivilDate d = util::civil_from_days(days);
  append_year(out, d.year);
  out.push_back('-');
  append_two(out, d.month);
  out.push_back('-');
  append_two(out, d.day);
}

// "%Y-%m-%d %H:%M:%S%.f" of seconds since the epoch plus a nanosecond part.
void append_timestamp(std::string& out, int64_t seconds, int64_t nanos) {
  // Floor division keeps the time of day in 0..86399 before the epoch too: -1 second is day -1 and
  // second 86399, so 1969-12-31 23:59:59. Truncation would give day 0 and a negative time.
  append_date(out, util::floor_div(seconds, kSecondsPerDay));
  const auto sod = static_cast<unsigned>(util::floor_mod(seconds, kSecondsPerDay));
  out.push_back(' ');
  append_two(out, sod / 3600);
  out.push_back(':');
  append_two(out, sod / 60 % 60);
  out.push_back(':');
  append_two(out, sod % 60);
  if (nanos == 0) return;
  out.push_back('.');
  const auto n = static_cast<uint64_t>(nanos);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns gives
  // .500, 250000 ns gives .000250, and 1500 ns needs all nine as .000001500.
  if (n % 1'000'000 == 0) {
    append_padded(out, n / 1'000'000, 3);
  } else if (n % 1'000 == 0) {
    append_padded(out, n / 1'000, 6);
  } else {
    append_padded(out, n, 9);
  }
}

int64_t unit_per_second(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return 1;
    case arrow::TimeUnit::MILLI: return 1'000;
    case arrow::TimeUnit::MICRO: return 1'000'000;
    case arrow::TimeUnit::NANO: return 1'000'000'000;
  }
  // Reached only for a value outside the enum; a nonzero result keeps the callers' divisions
  // defined.
  return 1;
}

// Splits a count of units into whole seconds and a nanosecond part that is never negative: -1 ms
// becomes second -1 plus 999000000 ns, shown as 1969-12-31 23:59:59.999. Only the unit is taken
// from the type, so a time zone is neither applied nor written.
void append_timestamp_value(std::string& out, int64_t value, arrow::TimeUnit::type unit) {
  const int64_t per_second = unit_per_second(unit);
  const int64_t seconds = util::floor_div(value, per_second);
  const int64_t nanos = util::floor_mod(value, per_second) * (kNanosPerSecond / per_second);
  append_timestamp(out, seconds, nanos);
}

// ---- durations and intervals ----

void append_day_time(std::string& out, Int128 t) {
  // One sign stands for the whole value and the parts after it are magnitudes: -1.5 seconds gives
  // -0 00:00:01.500000000. The sign is needed on its own because a day count of 0 could not carry
  // it.
  if (t < 0) out.push_back('-');
  // Negating t + 1 and adding 1 back in unsigned arithmetic gives the magnitude without overflow
  // even for the lowest 128-bit value: -5 goes through 4 to 5.
  const UInt128 a = t < 0 ? static_cast<UInt128>(-(t + 1)) + 1 : static_cast<UInt128>(t);
  const UInt128 seconds = a / kNanosPerSecond;
  const auto nanos = static_cast<uint64_t>(a % kNanosPerSecond);
  // Every caller's range keeps the day count far inside 64 bits.
  append_int<uint64_t>(out, static_cast<uint64_t>(seconds / kSecondsPerDay));
  // Below 86400, so hours stay under 24 and each part fits append_two.
  const auto r = static_cast<unsigned>(seconds % kSecondsPerDay);
  out.push_back(' ');
  append_two(out, r / 3600);
  out.push_back(':');
  append_two(out, r % 3600 / 60);
  out.push_back(':');
  append_two(out, r % 60);
  out.push_back('.');
  append_padded(out, nanos, 9);
}

// Years and leftover months, neither padded, with one sign in front: 14 gives 1-2 and -14 gives
// -1-2.
void append_year_month(std::string& out, int32_t months) {
  if (months < 0) out.push_back('-');
  // Widened before it is negated, because the magnitude of the lowest int32 does not fit an int32.
  const auto a = static_cast<uint32_t>(months < 0 ? -static_cast<int64_t>(months) : months);
  append_int<uint64_t>(out, a / 12);
  out.push_back('-');
  append_int<uint64_t>(out, a % 12);
}

// Returns false, with nothing written, for an array of another type. The row must not be null: the
// slot is read without looking at its validity, which value has done before it calls here.
bool append_duration_value(std::string& out, const arrow::Array& array, int64_t row) {
  if (array.type_id() != arrow::Type::DURATION) return false;
  const auto& d = static_cast<const arrow::DurationArray&>(array);
  const auto unit = static_cast<const arrow::DurationType&>(*array.type()).unit();
  // The factor is exact, since each unit divides a second evenly: milliseconds give 1000000. The
  // product needs 128 bits, as int64 seconds times 1e9 would overflow.
  const Int128 nanos = Int128{d.Value(row)} * (kNanosPerSecond / unit_per_second(unit));
  append_day_time(out, nanos);
  return true;
}

// The same contract as append_duration_value: false and no output for other types, and a null row
// is the caller's to rule out.
bool append_interval_value(std::string& out, const arrow::Array& array, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::INTERVAL_MONTHS:
      append_year_month(out, static_cast<const arrow::MonthIntervalArray&>(array).Value(row));
      return true;
    case arrow::Type::INTERVAL_DAY_TIME: {
      const auto v = static_cast<const arrow::DayTimeIntervalArray&>(array).GetValue(row);
      // A day counts as exactly 24 hours, and the two parts are summed before the sign is taken,
      // so they may disagree: 1 day and -1 ms give 0 23:59:59.999000000.
      append_day_time(out, Int128{v.days} * kNanosPerDay + Int128{v.milliseconds} * 1'000'000);
      return true;
    }
    case arrow::Type::INTERVAL_MONTH_DAY_NANO: {
      const auto v = static_cast<const arrow::MonthDayNanoIntervalArray&>(array).GetValue(row);
      // An interval of months alone prints as years and months. One with all parts zero takes the
      // other branch and prints 0 00:00:00.000000000.
      if (v.months != 0 && v.days == 0 && v.nanoseconds == 0) {
        append_year_month(out, v.months);
      } else {
        append_day_time(out, Int128{v.days} * kNanosPerDay + Int128{v.nanoseconds});
      }
      return true;
    }
    default: return false;
  }
}

// ---- decimals ----

std::string place_decimal_point(std::string digits, int32_t scale) {
  // The digits are the unscaled integer with its sign, and the scale says how many of them are
  // decimals; at scale 0 they are the result already.
  if (scale == 0) return digits;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (scale < 0) {
    // Zero stays a single digit; other values get zeros appended, so 12 at scale -3 becomes 12000.
    if (digits == "0") return digits;
    digits.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
    return digits;
  }
  std::string_view magnitude(digits);
  // The sign must not count as a digit below: -5 at scale 2 has one digit and becomes -0.05.
  if (negative) magnitude.remove_prefix(1);
  const auto s = static_cast<size_t>(scale);
  std::string out;
  out.reserve(magnitude.size() + s + 3);
  if (negative) out.push_back('-');
  // With no digit left for the integer part, a 0 is put there and the gap is filled with zeros: 45
  // at scale 2 gives 0.45. Otherwise the last s digits go behind the point, so 12345 gives 123.45,
  // and trailing zeros are kept.
  if (magnitude.size() <= s) {
    out += "0.";
    out.append(s - magnitude.size(), '0');
    out.append(magnitude);
  } else {
    out.append(magnitude.substr(0, magnitude.size() - s));
    out.push_back('.');
    out.append(magnitude.substr(magnitude.size() - s));
  }
  return out;
}

// ---- the renderer: failures are kept aside, so the hot path returns a bool ----

class Renderer {
 public:
  // Holds a reference, so the string must outlive the renderer; text already in it is kept.
  explicit Renderer(std::string& out) : out_(out) {}

  // On false, error_ is set and the output may end in the middle of a value.
  bool value(const arrow::Array& array, int64_t row, const arrow::Field& field);
  // Call it only after value returned false: before that the optional is empty and must not be
  // dereferenced.
  Error take_error() { return std::move(*error_); }

 private:
  // Returns false so that a caller can store the error and leave in one return statement.
  bool fail(Error e) {
    error_ = std::move(e);
    return false;
  }
  bool unsupported(const arrow::DataType& type) {
    return fail(
        Error::invalid_argument().format("JSON stringification not implemented for Arrow type {}", type.ToString()));
  }
  void quoted_text(const std::string& text) {
    out_.push_back('"');
    out_ += text;
    out_.push_back('"');
  }

  template <typename ListArrayT>
  bool list(const ListArrayT& a, int64_t row);
  bool fixed_size_list(const arrow::Array& array, int64_t row);
  bool structure(const arrow::StructArray& a, int64_t row);
  bool map(const arrow::MapArray& a, int64_t row);

  std::string& out_;
  std::optional<Error> error_;
};

// Serves lists with 32-bit and 64-bit offsets alike. The offsets index the whole child array,
// which a slice of the list array does not shift, so they are used as they are. An empty list
// gives [].
template <typename ListArrayT>
bool Renderer::list(const ListArrayT& a, int64_t row) {
  const auto& item_field = *a.list_type()->value_field();
  const arrow::Array& values = *a.values();
  const int64_t begin = a.value_offset(row);
  const int64_t end = begin + a.value_length(row);
  out_.push_back('[');
  for (int64_t i = begin; i < end; ++i) {
    if (i != begin) out_.push_back(',');
    if (!value(values, i, item_field)) return false;
  }
  out_.push_back(']');
  return true;
}

bool Renderer::fixed_size_list(const arrow::Array& array, int64_t row) {
  // A checked cast, so an array whose class does not match its type id ends in an error instead of
  // a bad read.
  const auto* a = dynamic_cast<const arrow::FixedSizeListArray*>(&array);
  if (a == nullptr) return fail(Error::internal().with_message("FixedSizeList downcast failed in json encoder"));
  const auto& item_field = *a->list_type()->value_field();
  const arrow::Array& values = *a->values();
  // Computed from the row and the fixed length: with lists of 3 in an unsliced array, row 2 covers
  // children 6 to 8.
  const int64_t begin = a->value_offset(row);
  const int64_t end = begin + a->value_length(row);
  out_.push_back('[');
  for (int64_t i = begin; i < end; ++i) {
    if (i != begin) out_.push_back(',');
    if (!value(values, i, item_field)) return false;
  }
  out_.push_back(']');
  return true;
}

// The same row number serves every member, because field(k) returns the child already adjusted to
// the struct array's slice. A null member keeps its name and gets null as its value.
bool Renderer::structure(const arrow::StructArray& a, int64_t row) {
  const auto& type = *a.struct_type();
  out_.push_back('{');
  for (int k = 0; k < type.num_fields(); ++k) {
    if (k != 0) out_.push_back(',');
    const auto& member = *type.field(k);
    append_quoted(out_, member.name());
    out_.push_back(':');
    if (!value(*a.field(k), row, member)) return false;
  }
  out_.push_back('}');
  return true;
}

bool Renderer::map(const arrow::MapArray& a, int64_t row) {
  const auto& entries_type = *a.map_type()->value_type();
  // Checked before fields 0 and 1 are taken as key and value below.
  if (entries_type.id() != arrow::Type::STRUCT || entries_type.num_fields() != 2) {
    return fail(Error::internal().format("Map entries field has unexpected shape: {}", entries_type.ToString()));
  }
  const auto& key_field = *entries_type.field(0);
  const auto& value_field = *entries_type.field(1);
  const arrow::Array& keys = *a.keys();
  const arrow::Array& items = *a.items();
  const int64_t begin = a.value_offset(row);
  const int64_t end = begin + a.value_length(row);
  std::string scratch;
  out_.push_back('{');
  for (int64_t i = begin; i < end; ++i) {
    // Entries keep their stored order, and equal keys are written again rather than merged.
    if (i != begin) out_.push_back(',');
    if (keys.IsNull(i)) {
      out_ += "\"null\"";
    } else {
      scratch.clear();
      // JSON member names must be strings, so the key is rendered into a scratch string first and
      // its text decides below how it is quoted. Writing it straight to the output would leave a
      // number or an object as a name.
      Renderer key_renderer(scratch);
      // The error moves over from the key's renderer, since callers look only at this one.
      if (!key_renderer.value(keys, i, key_field)) return fail(key_renderer.take_error());
      if (scratch.empty()) {
        out_ += "\"\"";
      } else if (scratch.front() == '"') {
        out_ += scratch;
      } else if (scratch == "null") {
        const auto id = keys.type_id();
        // Stays 0 for keys that are not floating point, such as raw variant text reading null, and
        // these fall through to the plain name.
        double x = 0;
        if (id == arrow::Type::DOUBLE) x = static_cast<const arrow::DoubleArray&>(keys).Value(i);
        if (id == arrow::Type::FLOAT) x = static_cast<const arrow::FloatArray&>(keys).Value(i);
        if ((id == arrow::Type::DOUBLE || id == arrow::Type::FLOAT) && std::isnan(x)) {
          out_ += "\"NaN\"";
        } else if ((id == arrow::Type::DOUBLE || id == arrow::Type::FLOAT) && std::isinf(x)) {
          out_ += x < 0 ? "\"-Infinity\"" : "\"Infinity\"";
        } else {
          out_ += "\"null\"";
        }
      } else {
        // Numbers, booleans, decimals and nested values become string names: 42 turns into "42",
        // and the quotes inside an object are escaped.
        append_quoted(out_, scratch);
      }
    }
    out_.push_back(':');
    if (!value(items, i, value_field)) return false;
  }
  out_.push_back('}');
  return true;
}

bool Renderer::value(const arrow::Array& array, int64_t row, const arrow::Field& field) {
  // Validity comes first because the slot of a null row holds no meaningful value.
  if (array.IsNull(row)) {
    out_ += "null";
    return true;
  }
  switch (array.type_id()) {
    // A null array has no validity bitmap, so its type alone settles the case.
    case arrow::Type::NA: out_ += "null"; return true;
    case arrow::Type::BOOL:
      out_ += static_cast<const arrow::BooleanArray&>(array).Value(row) ? "true" : "false";
      return true;
    case arrow::Type::INT8: append_int(out_, static_cast<const arrow::Int8Array&>(array).Value(row)); return true;
    case arrow::Type::INT16: append_int(out_, static_cast<const arrow::Int16Array&>(array).Value(row)); return true;
    case arrow::Type::INT32: append_int(out_, static_cast<const arrow::Int32Array&>(array).Value(row)); return true;
    case arrow::Type::INT64: append_int(out_, static_cast<const arrow::Int64Array&>(array).Value(row)); return true;
    case arrow::Type::UINT8: append_int(out_, static_cast<const arrow::UInt8Array&>(array).Value(row)); return true;
    case arrow::Type::UINT16: append_int(out_, static_cast<const arrow::UInt16Array&>(array).Value(row)); return true;
    case arrow::Type::UINT32: append_int(out_, static_cast<const arrow::UInt32Array&>(array).Value(row)); return true;
    case arrow::Type::UINT64: append_int(out_, static_cast<const arrow::UInt64Array&>(array).Value(row)); return true;
    case arrow::Type::DOUBLE: append_float(out_, static_cast<const arrow::DoubleArray&>(array).Value(row)); return true;
    case arrow::Type::FLOAT:
      // Widening is exact, but the digits are then the shortest for a double: the float 0.1 prints
      // as 0.10000000149011612.
      append_float(out_, static_cast<double>(static_cast<const arrow::FloatArray&>(array).Value(row)));
      return true;
    case arrow::Type::DECIMAL128: {
      const auto& a = static_cast<const arrow::Decimal128Array&>(array);
      const auto scale = static_cast<const arrow::Decimal128Type&>(*array.type()).scale();
      // Written as a bare JSON number with all the digits of its scale, so 150 at scale 2 is 1.50.
      // A reader that parses numbers as doubles may lose digits.
      out_ += format_decimal128(arrow::Decimal128(a.GetValue(row)), scale);
      return true;
    }
    case arrow::Type::DECIMAL256: {
      const auto& a = static_cast<const arrow::Decimal256Array&>(array);
      const auto scale = static_cast<const arrow::Decimal256Type&>(*array.type()).scale();
      out_ += format_decimal256(arrow::Decimal256(a.GetValue(row)), scale);
      return true;
    }
    case arrow::Type::STRING:
      append_utf8_value(out_, static_cast<const arrow::StringArray&>(array).GetView(row), is_variant_field(field));
      return true;
    case arrow::Type::LARGE_STRING:
      append_utf8_value(out_, static_cast<const arrow::LargeStringArray&>(array).GetView(row), is_variant_field(field));
      return true;
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::FIXED_SIZE_BINARY: {
      std::string_view bytes;
      if (array.type_id() == arrow::Type::BINARY) {
        bytes = static_cast<const arrow::BinaryArray&>(array).GetView(row);
      } else if (array.type_id() == arrow::Type::LARGE_BINARY) {
        bytes = static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
      } else {
        const auto* fixed = dynamic_cast<const arrow::FixedSizeBinaryArray*>(&array);
        if (fixed == nullptr) {
          return fail(Error::internal().with_message("FixedSizeBinary downcast failed in json encoder"));
        }
        bytes = fixed->GetView(row);
      }
      out_.push_back('"');
      // Base64 has no characters that JSON must escape, so plain quotes around it are enough.
      util::append_base64(out_, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      out_.push_back('"');
      return true;
    }
    case arrow::Type::DATE32:
      out_.push_back('"');
      append_date(out_, static_cast<const arrow::Date32Array&>(array).Value(row));
      out_.push_back('"');
      return true;
    case arrow::Type::DATE64:
      out_.push_back('"');
      // Milliseconds to days, rounded down: -1 ms belongs to 1969-12-31, not to day 0.
      append_date(out_, util::floor_div(static_cast<const arrow::Date64Array&>(array).Value(row), 86'400'000));
      out_.push_back('"');
      return true;
    case arrow::Type::TIMESTAMP:
      out_.push_back('"');
      append_timestamp_value(out_, static_cast<const arrow::TimestampArray&>(array).Value(row),
                             static_cast<const arrow::TimestampType&>(*array.type()).unit());
      out_.push_back('"');
      return true;
    case arrow::Type::DURATION:
      out_.push_back('"');
      // The result needs no check, as the case label has already fixed the type; the interval call
      // below relies on the same.
      append_duration_value(out_, array, row);
      out_.push_back('"');
      return true;
    case arrow::Type::INTERVAL_MONTHS:
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO:
      out_.push_back('"');
      append_interval_value(out_, array, row);
      out_.push_back('"');
      return true;
    case arrow::Type::LIST: return list(static_cast<const arrow::ListArray&>(array), row);
    case arrow::Type::LARGE_LIST: return list(static_cast<const arrow::LargeListArray&>(array), row);
    case arrow::Type::FIXED_SIZE_LIST: return fixed_size_list(array, row);
    case arrow::Type::STRUCT: return structure(static_cast<const arrow::StructArray&>(array), row);
    case arrow::Type::MAP: return map(static_cast<const arrow::MapArray&>(array), row);
    // Types without a case above, such as time of day or dictionary arrays, end here, also when
    // nested inside a list or struct.
    default: return unsupported(*array.type());
  }
}

}  // namespace

bool is_variant_field(const arrow::Field& field) {
  const auto& metadata = field.metadata();
  if (!metadata) return false;
  const int i = metadata->FindKey(std::string(kTypeNameKey));
  // FindKey gives a negative index when the key is absent, so that is tested before the value is
  // read. The comparison is case-sensitive.
  return i >= 0 && metadata->value(i) == "VARIANT";
}

// Appends without clearing. After a failure the string may hold an unfinished value, so a caller
// that goes on using it must cut it back to its earlier length.
Result<void> append_json(std::string& out, const arrow::Array& array, int64_t row, const arrow::Field& field) {
  Renderer r(out);
  if (!r.value(array, row, field)) return r.take_error();
  return ok();
}

// The text comes without quotes, and the row must not be null, as its validity is not checked.
Result<std::string> format_duration(const arrow::Array& array, int64_t row) {
  std::string out;
  if (!append_duration_value(out, array, row)) {
    return Error::internal().format("not a duration type: {}", array.type()->ToString());
  }
  return out;
}

Result<std::string> format_interval(const arrow::Array& array, int64_t row) {
  std::string out;
  if (!append_interval_value(out, array, row)) {
    return Error::internal().format("not an interval type: {}", array.type()->ToString());
  }
  return out;
}

// Takes durations and intervals alike and appends without quotes. With any other type it fails
// before anything is written.
Result<void> append_interval_text(std::string& out, const arrow::Array& array, int64_t row) {
  if (array.type_id() == arrow::Type::DURATION) {
    append_duration_value(out, array, row);
    return ok();
  }
  if (!append_interval_value(out, array, row)) {
    return Error::internal().format("not an interval type: {}", array.type()->ToString());
  }
  return ok();
}

void append_float(std::string& out, double x) {
  // JSON numbers cannot express NaN or the infinities.
  if (std::isnan(x) || std::isinf(x)) {
    out += "null";
    return;
  }
  // Zero is settled here because the sign test further down, x < 0, is false for negative zero and
  // would lose its sign.
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus is skipped: e+08 is parsed from 08, e-07
  // from -07.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  char digits[24];
  size_t n = 0;
  for (const char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  while (n > 1 && digits[n - 1] == '0') --n;  // the shortest form has none; be safe
  const std::string_view d(digits, n);

  if (x < 0) out.push_back('-');
  // Magnitudes from 0.001 up to but not including 10000000 are written plainly, others with an
  // exponent: 0.00015 gives 1.5E-4 and 10000000 gives 1.0E7. Each form has a digit on both sides
  // of the point.
  if (exponent < -3 || exponent >= 7) {
    out.push_back(d[0]);
    out.push_back('.');
    if (n > 1) {
      out.append(d.substr(1));
    } else {
      out.push_back('0');
    }
    out.push_back('E');
    append_int(out, exponent);
  } else if (exponent < 0) {
    out += "0.";
    // The exponent is -1 to -3 here, which means 0 to 2 zeros after the point: digits 125 with
    // exponent -3 give 0.00125.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(d);
  } else if (n <= static_cast<size_t>(exponent) + 1) {
    out.append(d);
    // Zeros fill up to the units place: digits 12 with exponent 3 give 1200.0.
    out.append(static_cast<size_t>(exponent) + 1 - n, '0');
    out += ".0";
  } else {
    // More digits than the integer part needs, so the point falls among them: 12345 with exponent
    // 2 gives 123.45.
    out.append(d.substr(0, static_cast<size_t>(exponent) + 1));
    out.push_back('.');
    out.append(d.substr(static_cast<size_t>(exponent) + 1));
  }
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a signed char would make bytes from 0x80 up negative and so below 0x20. As
    // it is, UTF-8 sequences pass through unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the bytes before the one to escape, then starts the next run behind it, so ordinary
    // text is copied in blocks.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  // The run after the last escape, or the whole text when nothing was escaped.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_utf8_value(std::string& out, std::string_view text, bool raw_variant) {
  if (raw_variant) {
    // Inserted without quotes, escapes or a check, so the output is valid JSON only if the
    // variant's text is.
    out.append(text);
  } else {
    append_quoted(out, text);
  }
}

// ToIntegerString ignores the scale, which is applied to its digits afterwards as text, so no
// precision is lost to floating point.
std::string format_decimal128(const arrow::Decimal128& value, int32_t scale) {
  return place_decimal_point(value.ToIntegerString(), scale);
}

std::string format_decimal256(const arrow::Decimal256& value, int32_t scale) {
  return place_decimal_point(value.ToIntegerString(), scale);
}

}  // namespace quillmarsh::reader::post_processor

/*
 * Turns a bound typed value into the wire's pair of type name and text. The entry point visits the
 * value's variant, picks the type name per alternative and hands floats, decimals, dates and
 * date-times to text helpers. The helpers work on their arguments alone and share no state. Floats
 * get their digits from the standard library and their decimal point by hand; a decimal's type is
 * derived from its literal, while the literal itself goes out unchanged.
 */
#include "statement/params/encoding.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace quillmarsh::statement::params {
namespace {

// Instantiated per type so that a float gets a float's shortest digits: 0.1f gives "0.1", where
// widening it to double first would give "0.10000000149011612".
template <typename F>
std::string shortest_text(F v) {
  // NaN and infinities must leave here: their text has no 'e', and the split below relies on
  // finding one.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // The longest shortest-form double takes 24 characters, so the buffer suffices and this is only
  // a fallback.
  if (ec != std::errc()) return fmt::format("{}", v);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // The copy supplies the terminating null that atoi needs; atoi takes the sign and leading zeros,
  // so "-07" is -7.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  // The sign goes out first so that only digits are left to place; negative zero arrives as
  // "-0e+00" and ends as "-0".
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The decimal point sits after digit number (exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  // For 1.5e-07 the digits are "15" and point is -6, so six zeros follow "0." and the text is
  // "0.00000015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // For 1e20 there is one digit and point is 21, so twenty zeros are appended.
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // For 1.25e+01 the digits "125" are cut at point 2, giving "12.5".
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// Expects 0 to 999'999'999 and picks the shortest of the three widths that loses nothing:
// 500'000'000 gives ".500", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
std::string fraction_text(int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// The minus is written apart because the width of four would count it: year -5 must be "-0005",
// not "-005".
std::string year_text(int year) { return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year); }

}  // namespace

std::string float_text(float v) { return shortest_text(v); }
std::string double_text(double v) { return shortest_text(v); }

// Counts the digits the literal needs. When the scale is widened, the declared precision is
// replaced as well: "12.345" declared as (10,2) becomes DECIMAL(5,3).
std::string decimal_type_name(const std::string& literal, uint8_t precision, int8_t scale) {
  const std::string declared = fmt::format("DECIMAL({},{})", precision, scale);
  std::string_view rest = literal;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  int64_t exponent = 0;
  std::string_view mantissa = rest;
  if (const size_t e = rest.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = rest.substr(0, e);
    std::string_view exp_text = rest.substr(e + 1);
    // from_chars takes no leading '+', so it is dropped here; in "+-5" it stays, which makes the
    // parse fail instead of reading -5.
    if (exp_text.size() > 1 && exp_text[0] == '+' && exp_text[1] != '-') exp_text.remove_prefix(1);
    int32_t parsed = 0;
    const auto [end, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), parsed);
    // An exponent that is missing, malformed or beyond 32 bits leaves the declared type as it is.
    if (exp_text.empty() || ec != std::errc() || end != exp_text.data() + exp_text.size()) return declared;
    exponent = parsed;
  }
  std::string_view integer_digits = mantissa;
  int64_t fraction_digits = 0;
  if (const size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    integer_digits = mantissa.substr(0, dot);
    fraction_digits = static_cast<int64_t>(mantissa.size() - dot - 1);
  }
  while (!integer_digits.empty() && integer_digits.front() == '0') integer_digits.remove_prefix(1);
  // The number of decimal places once the exponent is applied: "1.5e-3" has one fraction digit and
  // exponent -3, so shift is 4, matching 0.0015.
  const int64_t shift = fraction_digits - exponent;
  const int64_t needed_scale = std::max<int64_t>(0, shift);
  const int64_t significant = static_cast<int64_t>(integer_digits.size()) + fraction_digits;
  // The precision may not be below the scale: "1.5e-3" has two significant digits but needs
  // DECIMAL(4,4).
  int64_t needed_precision = std::max(significant, needed_scale);
  // A literal such as "0" has no digits left after the zeros are stripped, yet a precision of at
  // least 1 is needed.
  if (needed_precision == 0) needed_precision = 1;
  if (shift <= 38 && needed_precision <= 38 && scale < needed_scale) {
    return fmt::format("DECIMAL({},{})", needed_precision, needed_scale);
  }
  return declared;
}

// The day must fall in the years std::chrono::year can hold, -32767 to 32767; day 0 is
// "1970-01-01".
std::string date_text(int64_t days) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{}-{:02}-{:02}", year_text(static_cast<int>(ymd.year())), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string date_time_text(const CivilDateTime& t, char separator) {
  int64_t days = t.days;
  int64_t nanos = t.nanos_of_day;
  if (nanos < 0 || nanos >= kNanosPerDay) {  // normalise a value built by hand
    // C++ division truncates toward zero, so a negative remainder takes one more day off: -1
    // nanosecond becomes 23:59:59.999999999 of the day before.
    days += nanos / kNanosPerDay - (nanos % kNanosPerDay < 0 ? 1 : 0);
    nanos = ((nanos % kNanosPerDay) + kNanosPerDay) % kNanosPerDay;
  }
  const int64_t secs = nanos / 1'000'000'000;
  return fmt::format("{}{}{:02}:{:02}:{:02}{}", date_text(days), separator, secs / 3600, (secs / 60) % 60, secs % 60,
                     fraction_text(nanos % 1'000'000'000));
}

Result<WirePayload> typed_value_to_zub_payload(const TypedValue& typed) {
  using T = TypedValue;
  // An alternative without a branch of its own falls into the last else, which compiles only if it
  // has a wkt member.
  return std::visit(
      [](const auto& v) -> Result<WirePayload> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, T::Null>) {
          // Null carries no SQL type of its own, so a fixed name accompanies the absent value.
          return WirePayload{"STRING", std::nullopt};
        } else if constexpr (std::is_same_v<V, T::Boolean>) {
          return WirePayload{"BOOLEAN", v.value ? "true" : "false"};
        } else if constexpr (std::is_same_v<V, T::Int8>) {
          return WirePayload{"TINYINT", std::to_string(v.value)};
        } else if constexpr (std::is_same_v<V, T::Int16> || std::is_same_v<V, T::UInt8>) {
          // A uint8_t reaches 255, past the range of int8_t, so it shares the next wider type.
          return WirePayload{"SMALLINT", std::to_string(v.value)};
        } else if constexpr (std::is_same_v<V, T::Int32> || std::is_same_v<V, T::UInt16>) {
          return WirePayload{"INT", std::to_string(v.value)};
        } else if constexpr (std::is_same_v<V, T::Int64> || std::is_same_v<V, T::UInt32> ||
                             std::is_same_v<V, T::UInt64>) {
          return WirePayload{"BIGINT", std::to_string(v.value)};
        } else if constexpr (std::is_same_v<V, T::Float>) {
          return WirePayload{"FLOAT", float_text(v.value)};
        } else if constexpr (std::is_same_v<V, T::Double>) {
          return WirePayload{"DOUBLE", double_text(v.value)};
        } else if constexpr (std::is_same_v<V, T::String>) {
          return WirePayload{"STRING", v.value};
        } else if constexpr (std::is_same_v<V, T::Binary>) {
          return Error::invalid_argument().with_message(
              "TypedValue::Binary cannot currently be bound through ZUB's parameters array (server-side "
              "limitation; the BINARY type itself works everywhere else \u2014 `X'cafe'` literals, CAST(... AS "
              "BINARY), BINARY result columns). Workaround: hex-encode the bytes, bind them as TypedValue::String, "
              "and wrap the marker with unhex(?) in your SQL (e.g. `INSERT INTO t VALUES (unhex(?))`).");
        } else if constexpr (std::is_same_v<V, T::Decimal>) {
          return WirePayload{decimal_type_name(v.value, v.precision, v.scale), v.value};
        } else if constexpr (std::is_same_v<V, T::Date>) {
          return WirePayload{"DATE", date_text(v.days)};
        } else if constexpr (std::is_same_v<V, T::Timestamp>) {
          return WirePayload{"TIMESTAMP", date_time_text(v.value, ' ')};
        } else if constexpr (std::is_same_v<V, T::TimestampNtz>) {
          return WirePayload{"TIMESTAMP_NTZ", date_time_text(v.value, ' ')};
        } else if constexpr (std::is_same_v<V, T::TimestampLtz>) {
          // The value is already UTC, and the "Z" says so in the text; parse_timestamp_ltz reads
          // this form back.
          return WirePayload{"TIMESTAMP_LTZ", date_time_text(v.value, 'T') + "Z"};
        } else if constexpr (std::is_same_v<V, T::Interval>) {
          return WirePayload{"INTERVAL", v.value};
        } else if constexpr (std::is_same_v<V, T::Variant>) {
          return WirePayload{"STRING", v.value};
        } else {  // Geography, Geometry: the WKT only; the SRID is not sent
          return WirePayload{"STRING", v.wkt};
        }
      },
      typed.value);
}

}  // namespace quillmarsh::statement::params

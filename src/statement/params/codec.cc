/*
 * Turns the SQL type name and text of a statement parameter into a TypedValue, or into an
 * invalid-argument error that quotes the offending text. parse_typed_value() upper-cases the type
 * name and picks a parser by it; the helpers for integers, floats, decimals and geo values check
 * the text before they build the value. They keep no state between calls. Floats are scanned
 * against a grammar of their own before the library converts them, and decimals and WKT stay text.
 */
#include "statement/params/codec.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "statement/params/codec_internal.h"
#include "util/text.h"

namespace quillmarsh::statement::params {
namespace {

using T = TypedValue;

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <typename I>
Result<TypedValue> integer(std::string_view family, std::string_view text) {
  auto parsed = parse_integer<I>(text);
  if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
    return invalid(fmt::format("invalid {} literal {}: {}", family, util::quote(text), *reason));
  }
  return TypedValue(typename IntegerAlternative<I>::type{std::get<I>(parsed)});
}

// The float grammar: an optional sign, then "inf", "infinity" or "nan" in
// any case, or digits with an optional point (at least one digit in all)
// and an optional exponent with at least one digit.
struct FloatText {
  // True only when the whole text matched the grammar; order means nothing otherwise.
  bool ok = false;
  bool special = false;  // inf, infinity, nan
  // For numbers: the base-10 order of the leading non-zero digit (to tell
  // overflow from underflow); none when every digit is zero.
  std::optional<int64_t> order;
};

// Checks the grammar and finds the order without computing the value, so it cannot overflow on
// long input. "0120.5e3" has three integer digits after the leading zero, so its order is 3 - 1 +
// 3 = 5, as in 1.205e5. "0.0025e1" has two zeros after the point, so its order is 1 - 2 - 1 = -2,
// as in 2.5e-2.
FloatText scan_float(std::string_view s) {
  FloatText out;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string lower = util::ascii_lower(s.substr(i));
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    out.ok = out.special = true;
    return out;
  }
  int64_t int_digits = 0;         // integer digits after leading zeros
  int64_t zeros_after_point = 0;  // fraction zeros before the first non-zero digit
  bool any_digit = false;
  bool nonzero_in_fraction = false;
  while (i < s.size() && is_digit(s[i])) {
    any_digit = true;
    // Leading zeros do not count, but once a non-zero digit has been seen, later zeros do.
    if (int_digits > 0 || s[i] != '0') ++int_digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      any_digit = true;
      if (!nonzero_in_fraction && s[i] == '0') {
        ++zeros_after_point;
      } else {
        nonzero_in_fraction = true;
      }
      ++i;
    }
  }
  // Refuses texts such as ".", "+" or "e5"; "5." and ".5" pass.
  if (!any_digit) return out;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || !is_digit(s[i])) return out;
    while (i < s.size() && is_digit(s[i])) {
      // Stops growing at a billion, so the value stays below ten billion and fits int64_t however
      // long the exponent is. The remaining digits are still consumed, so the grammar check goes
      // on.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  // Anything left over, even a trailing space, makes the literal invalid.
  if (i != s.size()) return out;
  out.ok = true;
  if (int_digits > 0) {
    out.order = int_digits - 1 + exponent;
  } else if (nonzero_in_fraction) {
    out.order = exponent - zeros_after_point - 1;
  }
  return out;
}

// The scan comes first because std::from_chars has different rules: it accepts forms such as
// "nan(x)" and refuses a leading plus. The text is converted straight to F, so a FLOAT is rounded
// once and not by way of double.
template <typename F>
Result<TypedValue> floating(std::string_view family, std::string_view text) {
  if (text.empty()) {
    return invalid(
        fmt::format("invalid {} literal {}: cannot parse float from empty string", family, util::quote(text)));
  }
  const FloatText scanned = scan_float(text);
  if (!scanned.ok) {
    return invalid(fmt::format("invalid {} literal {}: invalid float literal", family, util::quote(text)));
  }
  const auto non_finite = [&] { return invalid(fmt::format("non-finite {} literal {}", family, util::quote(text))); };
  if (scanned.special) return non_finite();
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus. The scan has already refused a second sign, so
  // "+-1" does not get this far.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  F v{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // This code covers both overflow and underflow and leaves v unset, so the order decides: "1e400"
  // has order 400 and is refused, while "1e-400" has order -400 and becomes zero. The sign
  // survives, so "-1e-400" becomes negative zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large is not finite; too small reads as zero.
    if (scanned.order && *scanned.order >= 0) return non_finite();
    v = (text.front() == '-') ? -F(0) : F(0);
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return invalid(fmt::format("invalid {} literal {}: invalid float literal", family, util::quote(text)));
  }
  if (!std::isfinite(v)) return non_finite();
  if constexpr (std::is_same_v<F, float>) {
    return TypedValue(T::Float{v});
  } else {
    return TypedValue(T::Double{v});
  }
}

// One decimal literal: sign, digits, optionally "." and digits, optionally
// an exponent with its own sign and digits.
bool is_decimal_literal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Consumes a run of digits and tells whether there was at least one. Because both sides of the
  // point need it, "5." and ".5" are refused here, although the float grammar takes them.
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Reads precision and scale from the type text: "DECIMAL(10, 2)" gives the inner text "10, 2", the
// parts "10" and "2", and so precision 10 and scale 2. The value is kept as text, so no digit is
// lost to binary rounding.
Result<TypedValue> decimal(std::string_view type_text, std::string_view value) {
  const std::string quoted_type = util::quote(type_text);
  const size_t open = type_text.find('(');
  const size_t close = type_text.rfind(')');
  if (close == std::string_view::npos)
    return invalid(fmt::format("DECIMAL type missing closing paren: {}", quoted_type));
  if (open == std::string_view::npos || close <= open) {
    return invalid(fmt::format("DECIMAL type has malformed parens: {}", quoted_type));
  }
  std::vector<std::string_view> parts;
  std::string_view inner = type_text.substr(open + 1, close - open - 1);
  // Runs at least once, so parts[0] exists even for empty parentheses. Without a comma, substr(0,
  // npos) takes all that is left.
  for (;;) {
    const size_t comma = inner.find(',');
    parts.push_back(util::trim_unicode(inner.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (parts.size() > 2) return invalid(fmt::format("DECIMAL type must have one or two parameters: {}", quoted_type));
  const auto precision = parse_integer<uint8_t>(parts[0]);
  if (const auto* reason = std::get_if<std::string_view>(&precision)) {
    return invalid(fmt::format("invalid DECIMAL precision {}: {}", quoted_type, *reason));
  }
  // A type with one parameter, such as DECIMAL(10), has scale 0.
  int8_t scale = 0;
  if (parts.size() == 2) {
    const auto parsed = parse_integer<int8_t>(parts[1]);
    if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
      return invalid(fmt::format("invalid DECIMAL scale {}: {}", quoted_type, *reason));
    }
    scale = std::get<int8_t>(parsed);
  }
  const uint8_t p = std::get<uint8_t>(precision);
  if (p < 1 || p > 38) return invalid(fmt::format("DECIMAL precision must be in 1..=38: {}", quoted_type));
  // The precision has passed its range check by now, so this also limits the scale to 38.
  if (scale < 0 || scale > static_cast<int>(p)) {
    return invalid(fmt::format("DECIMAL scale must be in 0..=precision: {}", quoted_type));
  }
  if (!is_decimal_literal(value)) return invalid(fmt::format("invalid DECIMAL literal {}", util::quote(value)));
  return TypedValue(T::Decimal{std::string(value), p, scale});
}

bool is_compound(std::string_view upper) {
  for (std::string_view base : {"ARRAY", "MAP", "STRUCT"}) {
    if (upper == base) return true;
    // The base must be followed by an opening bracket, so "ARRAY<INT>" counts as compound but
    // "MAPPING" does not.
    if (upper.starts_with(base) && upper.size() > base.size() &&
        (upper[base.size()] == '(' || upper[base.size()] == '<')) {
      return true;
    }
  }
  return false;
}

// Accepts the bare name or one with a parenthesised suffix, whose content is left to
// parse_ewkt_with_type_srid().
bool names_geo(std::string_view upper, std::string_view base) {
  return upper == base || (upper.starts_with(std::string(base) + "(") && upper.ends_with(")"));
}

}  // namespace

Error invalid(std::string_view message) { return Error::invalid_argument().with_message(message); }

Result<TypedValue> parse_i8(std::string_view text) { return integer<int8_t>("TINYINT", text); }
Result<TypedValue> parse_f64(std::string_view text) { return floating<double>("DOUBLE", text); }

// upper_type must begin with base, because the suffix is cut off by length without comparing. The
// SRID may come from the type, the value or both: "GEOMETRY(4326)" with "SRID=4326;POINT(1 2)"
// gives 4326 and "POINT(1 2)".
Result<GeoValue> parse_ewkt_with_type_srid(std::string_view upper_type, std::string_view base, std::string_view value) {
  std::optional<int32_t> type_srid;
  if (upper_type.size() > base.size()) {
    const std::string_view rest = upper_type.substr(base.size());
    // The length test comes first, so front and back are two different characters and size() - 2
    // below cannot wrap.
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') {
      return invalid(fmt::format("malformed {} type-name: {}", base, util::quote(upper_type)));
    }
    const std::string_view inner = rest.substr(1, rest.size() - 2);
    const auto parsed = parse_integer<int32_t>(util::trim_unicode(inner));
    if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
      return invalid(fmt::format("invalid {} SRID {}: {}", base, util::quote(inner), *reason));
    }
    type_srid = std::get<int32_t>(parsed);
  }
  std::optional<int32_t> value_srid;
  std::string_view wkt = value;
  const std::string_view lead = util::trim_unicode_start(value);
  // The prefix matches in any case and after leading whitespace. Without it the value becomes the
  // WKT as given, its leading whitespace included.
  if (util::starts_with_ascii_ci(lead, "SRID=")) {
    const std::string_view after = lead.substr(5);
    const size_t semi = after.find(';');
    if (semi == std::string_view::npos) {
      return invalid(fmt::format("malformed EWKT: missing ';' after SRID prefix: {}", util::quote(value)));
    }
    const std::string_view srid_text = util::trim_unicode(after.substr(0, semi));
    const auto parsed = parse_integer<int32_t>(srid_text);
    if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
      return invalid(fmt::format("invalid EWKT SRID {}: {}", util::quote(srid_text), *reason));
    }
    value_srid = std::get<int32_t>(parsed);
    wkt = util::trim_unicode_start(after.substr(semi + 1));
  }
  // The trimming is only for this test; trailing whitespace stays in the stored WKT.
  if (util::trim_unicode(wkt).empty()) {
    return invalid(fmt::format("{} binding has empty WKT body (value: {})", base, util::quote(value)));
  }
  if (type_srid && value_srid && *type_srid != *value_srid) {
    return invalid(fmt::format("SRID mismatch: {} type-name says {} but value EWKT prefix says {}", base, *type_srid,
                               *value_srid));
  }
  // If both SRIDs are present they are equal by now, so the choice matters only when one is
  // missing. With neither, the SRID stays empty.
  return GeoValue{std::string(wkt), type_srid ? type_srid : value_srid};
}

Result<TypedValue> parse_typed_value(std::string_view sql_type, std::optional<std::string_view> value) {
  // Comes before any look at the type, so a missing value is a null even for a type refused below.
  if (!value) return TypedValue(T::Null{});
  const std::string_view text = *value;
  // Makes type names match in any case. They are not trimmed, so " INT" is unsupported.
  const std::string upper = upper_ascii(sql_type);
  if (upper == "VOID") return TypedValue(T::Null{});
  if (upper == "BOOLEAN" || upper == "BOOL") {
    const std::string lower = util::ascii_lower(text);
    if (lower == "true" || lower == "1") return TypedValue(T::Boolean{true});
    if (lower == "false" || lower == "0") return TypedValue(T::Boolean{false});
    return invalid(fmt::format("invalid BOOLEAN literal: {}", util::quote(text)));
  }
  if (upper == "TINYINT") return parse_i8(text);
  if (upper == "SMALLINT") return integer<int16_t>("SMALLINT", text);
  if (upper == "INT" || upper == "INTEGER") return integer<int32_t>("INT", text);
  if (upper == "BIGINT" || upper == "LONG") return integer<int64_t>("BIGINT", text);
  if (upper == "FLOAT") return floating<float>("FLOAT", text);
  if (upper == "DOUBLE") return parse_f64(text);
  if (upper == "STRING" || upper == "VARCHAR" || upper == "CHAR") return TypedValue(T::String{std::string(text)});
  if (upper == "BINARY") return invalid("BINARY parameters are not supported by the ZUB wire today");
  if (upper == "DATE") return parse_date(text);
  if (upper == "TIMESTAMP") return parse_timestamp(text);
  if (upper == "TIMESTAMP_NTZ") {
    KERNEL_ASSIGN_OR_RETURN(TypedValue parsed, parse_timestamp(text));
    // Both types share one parser; the parsed value is only moved to the other alternative.
    // std::get would throw if parse_timestamp() returned anything but a Timestamp.
    return TypedValue(T::TimestampNtz{std::get<T::Timestamp>(parsed.value).value});
  }
  if (upper == "TIMESTAMP_LTZ") return parse_timestamp_ltz(text);
  if (upper == "INTERVAL") return TypedValue(T::Interval{std::string(text)});
  if (upper == "VARIANT") return TypedValue(T::Variant{std::string(text)});
  // Gets sql_type and not upper, so messages quote the caller's spelling. A bare "DECIMAL" does
  // not match and ends as unsupported.
  if (upper.starts_with("DECIMAL(")) return decimal(sql_type, text);
  for (std::string_view base : {"GEOGRAPHY", "GEOMETRY"}) {
    if (!names_geo(upper, base)) continue;
    KERNEL_ASSIGN_OR_RETURN(GeoValue geo, parse_ewkt_with_type_srid(upper, base, text));
    T::Geo g{geo.srid, std::move(geo.wkt)};
    if (base == "GEOGRAPHY") return TypedValue(T::Geography{std::move(g)});
    return TypedValue(T::Geometry{std::move(g)});
  }
  // Tested near the end only to give these types a clearer message than the general one below.
  if (is_compound(upper)) return invalid("compound parameter types (ARRAY/MAP/STRUCT) are not yet supported");
  return invalid(fmt::format("unsupported parameter SQL type: {}", util::quote(sql_type)));
}

}  // namespace quillmarsh::statement::params

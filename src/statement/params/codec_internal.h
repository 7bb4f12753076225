// Pieces the parameter text parser's source files share: integers read the
// strict way, with the reason a text is not one.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include "statement/params/typed_value.h"

namespace quillmarsh::statement::params {

inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kTooSmall = "number too small to fit in target type";

// An optional "+" (or "-" for signed types) and one or more ASCII digits,
// nothing else, within the type; otherwise the reason.
template <typename I>
std::variant<I, std::string_view> parse_integer(std::string_view s) {
  if (s.empty()) return kEmptyInteger;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+') {
    i = 1;
  } else if (s[0] == '-' && std::is_signed_v<I>) {
    negative = true;
    i = 1;
  }
  if (i == s.size()) return kInvalidDigit;
  I value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return kInvalidDigit;
    const I digit = static_cast<I>(s[i] - '0');
    if (negative) {
      if (value < (std::numeric_limits<I>::min() + digit) / 10) return kTooSmall;
      value = static_cast<I>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<I>::max() - digit) / 10) return kTooLarge;
      value = static_cast<I>(value * 10 + digit);
    }
  }
  return value;
}

template <typename I>
struct IntegerAlternative;
template <>
struct IntegerAlternative<int8_t> {
  using type = TypedValue::Int8;
};
template <>
struct IntegerAlternative<int16_t> {
  using type = TypedValue::Int16;
};
template <>
struct IntegerAlternative<int32_t> {
  using type = TypedValue::Int32;
};
template <>
struct IntegerAlternative<int64_t> {
  using type = TypedValue::Int64;
};

}  // namespace quillmarsh::statement::params

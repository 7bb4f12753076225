// A bound parameter value that carries its SQL type: the statement's native
// form of a parameter, turned into the wire's (type name, value text) pair
// only when the statement is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmarsh::statement::params {

// A calendar date and time of day, proleptic Gregorian, without zone. Held
// as days since 1970-01-01 plus nanoseconds of the day, so years far from
// 1970 (0001, 9999) fit.
struct CivilDateTime {
  int64_t days = 0;
  int64_t nanos_of_day = 0;  // 0 .. 86'399'999'999'999
  bool operator==(const CivilDateTime&) const = default;
};

inline constexpr int64_t kNanosPerDay = 86'400'000'000'000;

struct TypedValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  template <typename T>
  struct Of {
    T value{};
    bool operator==(const Of&) const = default;
  };
  struct Boolean : Of<bool> {};
  struct Int8 : Of<int8_t> {};
  struct Int16 : Of<int16_t> {};
  struct Int32 : Of<int32_t> {};
  struct Int64 : Of<int64_t> {};
  struct UInt8 : Of<uint8_t> {};
  struct UInt16 : Of<uint16_t> {};
  struct UInt32 : Of<uint32_t> {};
  struct UInt64 : Of<uint64_t> {};
  struct Float : Of<float> {};
  struct Double : Of<double> {};
  struct String : Of<std::string> {};
  struct Binary : Of<std::vector<uint8_t>> {};
  struct Decimal {
    std::string value;  // the literal exactly as bound
    uint8_t precision = 0;
    int8_t scale = 0;
    bool operator==(const Decimal&) const = default;
  };
  struct Date {
    int64_t days = 0;  // since 1970-01-01
    bool operator==(const Date&) const = default;
  };
  struct Timestamp : Of<CivilDateTime> {};
  struct TimestampNtz : Of<CivilDateTime> {};
  struct TimestampLtz : Of<CivilDateTime> {};  // the instant as UTC date and time
  struct Interval : Of<std::string> {};
  struct Variant : Of<std::string> {};  // text of a VARIANT value, sent as STRING
  struct Geo {
    std::optional<int32_t> srid;
    std::string wkt;
    bool operator==(const Geo&) const = default;
  };
  struct Geography : Geo {};
  struct Geometry : Geo {};

  using Value = std::variant<Null, Boolean, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float, Double,
                             String, Binary, Decimal, Date, Timestamp, TimestampNtz, TimestampLtz, Interval, Variant,
                             Geography, Geometry>;
  Value value;

  TypedValue() = default;
  template <typename T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, TypedValue>)
  TypedValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: every alternative converts

  bool is_null() const noexcept { return std::holds_alternative<Null>(value); }
  bool operator==(const TypedValue&) const = default;
};

}  // namespace quillmarsh::statement::params

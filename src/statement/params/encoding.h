// A bound value as the statement-execution API takes it: a wire type name
// and a value text (absent for NULL).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "kernel_error/result.h"
#include "statement/params/typed_value.h"

namespace quillmarsh::statement::params {

struct WirePayload {
  std::string type;
  std::optional<std::string> value;
};

// Only Binary is refused (the wire has no binary parameter).
Result<WirePayload> typed_value_to_zub_payload(const TypedValue& value);

// The shortest decimal text that reads back to the same number, without an
// exponent ("100000000000000000000", "0.00000015"); "-0", "NaN", "inf",
// "-inf".
std::string float_text(float v);
std::string double_text(double v);

// "DECIMAL(p,s)", widened to the literal's scale when it has more fraction
// digits than s (and the result stays within 38 digits).
std::string decimal_type_name(const std::string& literal, uint8_t precision, int8_t scale);

// "%Y-%m-%d" (the year with at least four digits).
std::string date_text(int64_t days);
// "%Y-%m-%d{sep}%H:%M:%S%.f": the fraction empty, or 3, 6 or 9 digits.
std::string date_time_text(const CivilDateTime& t, char separator);

}  // namespace quillmarsh::statement::params

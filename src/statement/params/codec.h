// Parameters given as an SQL type name and a value text (absent for NULL),
// the way the Python front end receives them, turned into typed values.
// Every malformed value is refused here, at bind time, with an
// InvalidArgument naming the type and quoting the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel_error/result.h"
#include "statement/params/typed_value.h"

namespace quillmarsh::statement::params {

// The type name is matched after ASCII upper-casing, never trimmed; an
// absent value is Null whatever the type says.
Result<TypedValue> parse_typed_value(std::string_view sql_type, std::optional<std::string_view> value);

// "%Y-%m-%d" (a year of at least four digits, month and day of two).
Result<TypedValue> parse_date(std::string_view text);
// RFC 3339 with an offset, a blank-separated date-time with a "+hh:mm"
// offset, or a date-time without zone ("T" or blank, optional fraction, one
// optional final "Z"); values with an offset are converted to UTC.
Result<TypedValue> parse_timestamp(std::string_view text);
Result<TypedValue> parse_timestamp_ltz(std::string_view text);
Result<TypedValue> parse_i8(std::string_view text);
Result<TypedValue> parse_f64(std::string_view text);

struct GeoValue {
  std::string wkt;
  std::optional<int32_t> srid;
};
// The SRID from the upper-cased type name ("GEOMETRY(4326)") and from an
// EWKT prefix of the value ("SRID=4326;POINT(1 2)"); both must agree.
Result<GeoValue> parse_ewkt_with_type_srid(std::string_view upper_type, std::string_view base, std::string_view value);

Error invalid(std::string_view message);

}  // namespace quillmarsh::statement::params

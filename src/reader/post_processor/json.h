// Text forms of Arrow values: one compact JSON value per value (recursively
// for lists, structs and maps), and the plain texts of durations and
// intervals. Stateless; output is appended to a caller-owned buffer, whose
// partial content the caller discards when a rendering fails.
//
// JSON forms: null; true/false; integers in decimal; floats in the shortest
// round-trip digits, with "E" exponents outside 1e-3..1e7 and NaN/±inf as
// null; decimals unquoted at their scale; strings quoted and escaped (raw for
// a field whose "quillmarsh.type_name" metadata is "VARIANT"); binary as
// padded Base64 strings; dates "YYYY-MM-DD" and timestamps
// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff]" of the UTC instant, years
// outside 0..9999 signed; durations and intervals as their plain text in
// quotes; lists [..], structs {"name":value,..}, maps {"key":value,..} with
// every key written as a string. No white space between tokens.
//
// Plain texts: day-time "[-]D HH:MM:SS.nnnnnnnnn"; year-month "[-]Y-M".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel_error/result.h"

namespace arrow {
class Array;
class Field;
class Decimal128;
class Decimal256;
}  // namespace arrow

namespace quillmarsh::reader::post_processor {

// Appends the JSON text of array[row]. `field` is the value's field (its
// metadata decides the raw rendering of VARIANT text); nested values use the
// fields of the array's own type. Fails with InvalidArgument "JSON
// stringification not implemented for Arrow type {}" for Float16, Time32/64,
// view, union, dictionary, Decimal32/64 and run-end-encoded values (also when
// nested), and with Internal for malformed maps.
Result<void> append_json(std::string& out, const arrow::Array& array, int64_t row, const arrow::Field& field);

// The plain text of one Duration value; Internal "not a duration type: {}"
// for any other array.
Result<std::string> format_duration(const arrow::Array& array, int64_t row);
// The plain text of one Interval value (any unit); Internal "not an interval
// type: {}" for any other array. A month-day-nano value shows its months
// only when days and nanoseconds are both zero.
Result<std::string> format_interval(const arrow::Array& array, int64_t row);
// format_duration / format_interval by the array's type, appended to `out`.
Result<void> append_interval_text(std::string& out, const arrow::Array& array, int64_t row);

// The pieces.
void append_float(std::string& out, double x);
void append_quoted(std::string& out, std::string_view text);
void append_utf8_value(std::string& out, std::string_view text, bool raw_variant);
std::string format_decimal128(const arrow::Decimal128& value, int32_t scale);
std::string format_decimal256(const arrow::Decimal256& value, int32_t scale);

// True when the field's metadata marks its text values as VARIANT.
bool is_variant_field(const arrow::Field& field);

}  // namespace quillmarsh::reader::post_processor

// Parameter texts as the Python front end hands them over: an SQL type name
// and a value text ("type\0value"; without a NUL the value is absent, SQL
// NULL). Properties: a refusal is a non-retryable InvalidArgument whose
// message carries no raw control character (caller text is quoted); an
// accepted value always has a wire form, and for numbers, booleans, text,
// dates, timestamps and decimals that wire form read again under its own
// type name gives the same value (the decimal's literal).
#include <cstring>
#include <variant>

#include "fuzz_support.h"
#include "statement/params/codec.h"
#include "statement/params/encoding.h"

using namespace quillmarsh;
using statement::params::TypedValue;

namespace {

// The type name under which the wire form reads back to the same variant.
std::optional<std::string> reread_type(const TypedValue& v, const std::string& wire_type) {
  return std::visit(
      [&](const auto& x) -> std::optional<std::string> {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, TypedValue::Boolean> || std::is_same_v<V, TypedValue::Int8> ||
                      std::is_same_v<V, TypedValue::Int16> || std::is_same_v<V, TypedValue::Int32> ||
                      std::is_same_v<V, TypedValue::Int64> || std::is_same_v<V, TypedValue::Float> ||
                      std::is_same_v<V, TypedValue::Double> || std::is_same_v<V, TypedValue::String> ||
                      std::is_same_v<V, TypedValue::Date> || std::is_same_v<V, TypedValue::Timestamp> ||
                      std::is_same_v<V, TypedValue::TimestampNtz> || std::is_same_v<V, TypedValue::TimestampLtz> ||
                      std::is_same_v<V, TypedValue::Decimal>) {
          return wire_type;
        } else {
          return std::nullopt;
        }
      },
      v.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::as_text(data, size);
  const bool has_value = in.find('\0') != std::string_view::npos;
  const auto [type, value] = fuzz::split_at_nul(in);
  const auto parsed = statement::params::parse_typed_value(
      type, has_value ? std::optional<std::string_view>(value) : std::optional<std::string_view>());
  if (!parsed) {
    QMK_FUZZ_CHECK(parsed.error().code == ErrorCode::InvalidArgument && !parsed.error().retryable);
    for (const char c : parsed.error().message) {
      QMK_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "%s", parsed.error().message.c_str());
    }
    return 0;
  }
  if (!has_value) QMK_FUZZ_CHECK(parsed->is_null());
  const auto wire = statement::params::typed_value_to_zub_payload(*parsed);
  QMK_FUZZ_CHECK(wire.has_value(), "no wire form");
  const std::optional<std::string> again_type = reread_type(*parsed, wire->type);
  if (!again_type || !wire->value) return 0;
  const auto again = statement::params::parse_typed_value(*again_type, *wire->value);
  QMK_FUZZ_CHECK(again.has_value(), "%s %s does not read back: %s", again_type->c_str(), wire->value->c_str(),
                 again.error().message.c_str());
  if (const auto* d = std::get_if<TypedValue::Decimal>(&parsed->value)) {
    QMK_FUZZ_CHECK(std::get<TypedValue::Decimal>(again->value).value == d->value);
  } else if (std::holds_alternative<TypedValue::Double>(parsed->value) ||
             std::holds_alternative<TypedValue::Float>(parsed->value)) {
    // Compared by bits: -0 and 0 differ, and the text keeps the sign.
    const auto bits = [](const TypedValue& v) {
      if (const auto* f = std::get_if<TypedValue::Float>(&v.value)) {
        uint32_t b;
        std::memcpy(&b, &f->value, sizeof b);
        return uint64_t{b};
      }
      uint64_t b;
      std::memcpy(&b, &std::get<TypedValue::Double>(v.value).value, sizeof b);
      return b;
    };
    QMK_FUZZ_CHECK(bits(*again) == bits(*parsed), "%s", wire->value->c_str());
  } else {
    QMK_FUZZ_CHECK(*again == *parsed, "%s %s", again_type->c_str(), wire->value->c_str());
  }
  return 0;
}

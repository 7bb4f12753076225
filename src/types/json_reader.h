// The strict reader of the service's JSON response records. Each record is
// described by a table of fields (key, value kind, presence, where it goes);
// one reader walks any table:
//   - keys are compared exactly; unknown members are skipped whatever they
//     hold; a known key given twice fails ("duplicate field `k`");
//   - no conversion between kinds: a text only from a string, an integer only
//     from an integer literal that fits the field, and so on;
//   - null is absence for optional fields and a type error otherwise;
//   - a required field that never came fails ("missing field `k`"), the first
//     one in table order;
//   - nesting is limited to 127 levels ("recursion limit exceeded").
// Text input is read with boost::json::basic_parser (which keeps duplicate
// keys visible, unlike boost::json::parse); failures are Internal errors (the
// server sent something unreadable) whose message ends in
// " at line L column C". An already parsed boost::json::value can be read by
// the same rules, without a position.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kernel_error/result.h"

namespace boost::json {
class value;
}

namespace quillmarsh::types::json {

// Containers deeper than this fail the read.
inline constexpr size_t kMaxNesting = 127;

enum class ValueKind : uint8_t {
  Text,        // std::string
  Int64,       // int64_t
  Int32,       // int32_t
  Bool,        // bool
  Enum,        // an enum read from its wire names
  Base64,      // std::vector<uint8_t> decoded from strict Base64; "" is absent
  Record,      // a nested record
  RecordList,  // std::vector of a record
  TextList,    // std::vector<std::string>
  TextRows,    // std::vector<std::vector<std::string>>
  TextMap,     // std::map<std::string, std::string>
};

enum class Presence : uint8_t {
  Required,   // absent: missing field; null: type error
  Optional,   // a std::optional member; absent and null leave it empty
  Defaulted,  // absent: the member keeps its default; null: type error
};

struct RecordSpec;

struct EnumSpec {
  std::span<const std::string_view> wire_names;  // position = enum value
  void (*set)(void* member, size_t position);
};

struct FieldSpec {
  std::string_view key;
  ValueKind kind;
  Presence presence;
  void* (*member)(void* record);
  const RecordSpec* record = nullptr;     // Record, RecordList
  const EnumSpec* enumeration = nullptr;  // Enum
};

struct RecordSpec {
  std::string_view expecting;  // e.g. "struct StatementStatus"
  std::span<const FieldSpec> fields;
  // Type-erased construction of the record inside its holders.
  void* (*emplace)(void* optional_record);     // std::optional<R>
  void* (*append)(void* list);                 // std::vector<R>
  void* (*emplace_list)(void* optional_list);  // std::optional<std::vector<R>>
};

// Reads one JSON text holding exactly one object into `target`, which must be
// a default-constructed record of the table's type. Failures carry the printed
// form followed by " at line L column C".
Result<void> read_text(std::string_view text, const RecordSpec& spec, void* target);
// The same rules on a parsed value, without a position.
Result<void> read_value(const boost::json::value& value, const RecordSpec& spec, void* target);

template <class R>
Result<R> read_text_as(std::string_view text, const RecordSpec& spec) {
  R record{};
  KERNEL_TRY(read_text(text, spec, &record));
  return record;
}

template <class R>
Result<R> read_value_as(const boost::json::value& value, const RecordSpec& spec) {
  R record{};
  KERNEL_TRY(read_value(value, spec, &record));
  return record;
}

// ---- building tables ----

namespace detail {
template <class T>
struct member_pointer;
template <class C, class T>
struct member_pointer<T C::*> {
  using record = C;
  using type = T;
};

template <class T>
struct optional_inner {
  using type = T;
  static constexpr bool is_optional = false;
};
template <class T>
struct optional_inner<std::optional<T>> {
  using type = T;
  static constexpr bool is_optional = true;
};

template <class T>
struct vector_element {
  using type = void;
};
template <class T>
struct vector_element<std::vector<T>> {
  using type = T;
};

template <class T>
constexpr ValueKind scalar_kind() {
  if constexpr (std::is_same_v<T, std::string>) {
    return ValueKind::Text;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ValueKind::Int64;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return ValueKind::Int32;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ValueKind::Bool;
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return ValueKind::Base64;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return ValueKind::TextList;
  } else if constexpr (std::is_same_v<T, std::vector<std::vector<std::string>>>) {
    return ValueKind::TextRows;
  } else {
    static_assert(std::is_same_v<T, std::map<std::string, std::string>>, "no JSON reading rule for this member type");
    return ValueKind::TextMap;
  }
}

template <auto M>
void* member_of(void* record) {
  using MP = member_pointer<decltype(M)>;
  return &(static_cast<typename MP::record*>(record)->*M);
}

template <auto M>
constexpr Presence presence_of(Presence when_plain) {
  using T = typename member_pointer<decltype(M)>::type;
  return optional_inner<T>::is_optional ? Presence::Optional : when_plain;
}
}  // namespace detail

// A scalar, Base64, text list, rows or map member. Optional members
// (std::optional) are Optional; others are Required unless `Defaulted` is
// passed.
template <auto M>
constexpr FieldSpec field(std::string_view key, Presence when_plain = Presence::Required) {
  using T = typename detail::member_pointer<decltype(M)>::type;
  using Inner = typename detail::optional_inner<T>::type;
  constexpr ValueKind kind = detail::scalar_kind<Inner>();
  static_assert(kind != ValueKind::Base64 || detail::optional_inner<T>::is_optional,
                "Base64 members are optional: an empty text reads as absent");
  return FieldSpec{key, kind, detail::presence_of<M>(when_plain), &detail::member_of<M>};
}

// A nested record or a list of records.
template <auto M>
constexpr FieldSpec field(std::string_view key, const RecordSpec& nested, Presence when_plain = Presence::Required) {
  using T = typename detail::member_pointer<decltype(M)>::type;
  using Inner = typename detail::optional_inner<T>::type;
  using Element = typename detail::vector_element<Inner>::type;
  constexpr ValueKind kind = std::is_void_v<Element> ? ValueKind::Record : ValueKind::RecordList;
  static_assert(std::is_class_v<Inner>);
  return FieldSpec{key, kind, detail::presence_of<M>(when_plain), &detail::member_of<M>, &nested, nullptr};
}

// A required enum member.
template <auto M>
constexpr FieldSpec field(std::string_view key, const EnumSpec& enumeration) {
  using T = typename detail::member_pointer<decltype(M)>::type;
  static_assert(std::is_enum_v<T>, "enum fields are plain (required) enum members");
  return FieldSpec{key, ValueKind::Enum, Presence::Required, &detail::member_of<M>, nullptr, &enumeration};
}

template <class R, size_t N>
constexpr RecordSpec record_spec(std::string_view expecting, const std::array<FieldSpec, N>& fields) {
  static_assert(N <= 64, "the reader tracks the fields met in a 64-bit set");
  return RecordSpec{
      expecting,
      fields,
      [](void* o) -> void* { return &static_cast<std::optional<R>*>(o)->emplace(); },
      [](void* l) -> void* { return &static_cast<std::vector<R>*>(l)->emplace_back(); },
      [](void* o) -> void* { return &static_cast<std::optional<std::vector<R>>*>(o)->emplace(); },
  };
}

template <class E>
constexpr EnumSpec enum_spec(std::span<const std::string_view> wire_names) {
  return EnumSpec{wire_names, [](void* m, size_t position) { *static_cast<E*>(m) = static_cast<E>(position); }};
}

}  // namespace quillmarsh::types::json

/*
 * Fills C++ records from JSON by walking field tables, starting from text or from an already
 * parsed value. For text, basic_parser calls ParseHandler, which joins split tokens and passes
 * them to RecordBuilder; for a parsed value, replay sends the builder the same kind of events. The
 * builder keeps a stack of the containers being filled, asks current_slot what the next value must
 * be, checks its kind, and only then has obtain supply the storage. Containers under unknown
 * members are counted but get no stack entry. The first failure message is kept, and the false
 * return stops the parser or the replay.
 */
#include "types/json_reader.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/base64.h"

namespace quillmarsh::types::json {
namespace {

// Both markers are negative, so the single test pending < 0 in current_slot covers them. Values
// from zero up are positions in the record's field table.
constexpr int kNoField = -1;
constexpr int kSkipField = -2;

// Supplies the words after "expected" in an error message. The record pointer is read for the
// Record kind alone, so it may be null for the others.
std::string_view expected_text(ValueKind kind, const RecordSpec* record) {
  switch (kind) {
    case ValueKind::Text: return "a string";
    case ValueKind::Int64: return "i64";
    case ValueKind::Int32: return "i32";
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Enum: return "variant identifier";
    case ValueKind::Base64: return "a Base64 string";
    case ValueKind::Record: return record->expecting;
    case ValueKind::RecordList:
    case ValueKind::TextList:
    case ValueKind::TextRows: return "a sequence";
    case ValueKind::TextMap: return "a map";
  }
  return "a value";
}

// What the next value must be and where it goes.
struct Slot {
  enum class Role : uint8_t { Root, Field, Element, MapValue, Skip } role;
  // A Skip slot is built from its role alone and leaves these defaults in place, so the role must
  // be tested before kind or place is used.
  ValueKind kind = ValueKind::Record;
  Presence presence = Presence::Required;
  const RecordSpec* record = nullptr;
  const EnumSpec* enumeration = nullptr;
  void* place = nullptr;  // Root/Field: the member; Element: the list; MapValue: the map
};

// Consumes the events of one JSON document and fills a record. Every event
// returns false once the read has failed; error() then says why.
class RecordBuilder {
 public:
  // The table is held by reference and the target by pointer, so both must outlive the builder.
  RecordBuilder(const RecordSpec& spec, void* target) : root_spec_(spec), root_(target) {}

  const std::string& error() const { return error_; }
  bool touched() const { return touched_; }

  bool object_begin() {
    Slot slot{Slot::Role::Skip};
    if (!open_container(slot)) return false;
    if (slot.role == Slot::Role::Skip) return true;
    if (slot.kind == ValueKind::Record) {
      // The frame keeps a raw pointer to the storage obtain has just supplied. For a list element
      // it stays valid while the record is filled, because the list grows again only after this
      // frame is popped.
      stack_.push_back(Frame{Frame::Type::Record, slot.record, obtain(slot)});
      return true;
    }
    if (slot.kind == ValueKind::TextMap) {
      stack_.push_back(Frame{Frame::Type::TextMap, nullptr, obtain(slot)});
      return true;
    }
    return invalid_type("map", slot);
  }

  bool object_end() {
    // Undone before the skip test because open_container counts the level for skipped containers
    // too.
    --depth_;
    if (skip_depth_ > 0) return leave_skipped();
    const Frame& frame = stack_.back();
    if (frame.type == Frame::Type::Record) {
      // With three required fields and seen equal to binary 101, the bit for i = 1 is clear, so
      // the second field is reported missing. Optional and defaulted fields are passed over and
      // keep what the target already held.
      for (size_t i = 0; i < frame.spec->fields.size(); ++i) {
        const FieldSpec& f = frame.spec->fields[i];
        if (f.presence == Presence::Required && (frame.seen & (uint64_t{1} << i)) == 0) {
          return fail(fmt::format("missing field `{}`", f.key));
        }
      }
    }
    // The pop must come before value_done, which works on the top frame: that is now the holder of
    // the finished record, or nothing if the root object has just closed.
    stack_.pop_back();
    value_done();
    return true;
  }

  bool array_begin() {
    Slot slot{Slot::Role::Skip};
    if (!open_container(slot)) return false;
    if (slot.role == Slot::Role::Skip) return true;
    switch (slot.kind) {
      case ValueKind::RecordList:
        stack_.push_back(Frame{Frame::Type::RecordList, slot.record, obtain(slot)});
        return true;
      case ValueKind::TextList: stack_.push_back(Frame{Frame::Type::TextList, nullptr, obtain(slot)}); return true;
      case ValueKind::TextRows: stack_.push_back(Frame{Frame::Type::TextRows, nullptr, obtain(slot)}); return true;
      default:
        // Records are objects only; the positional array form is not read.
        return invalid_type("sequence", slot);
    }
  }

  bool array_end() {
    --depth_;
    if (skip_depth_ > 0) return leave_skipped();
    // An empty array is accepted. array_begin has already created the list, so an optional list
    // member ends up present but empty, unlike one that was absent or null.
    stack_.pop_back();
    value_done();
    return true;
  }

  bool key(std::string_view k) {
    // The top of the stack is still the record holding the unknown member, so a key from inside
    // the skipped value must not be looked up there.
    if (skip_depth_ > 0) return true;
    Frame& frame = stack_.back();
    if (frame.type == Frame::Type::TextMap) {
      // Copied because the view points into the input or the handler's buffer, while the key is
      // needed again when its value arrives.
      frame.map_key.assign(k);
      return true;
    }
    const auto& fields = frame.spec->fields;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k) continue;
      const uint64_t bit = uint64_t{1} << i;
      // The bit is set when the key is met, not when a value is stored, so a null for an optional
      // field followed by the same key with a value still fails as a duplicate.
      if (frame.seen & bit) return fail(fmt::format("duplicate field `{}`", fields[i].key));
      frame.seen |= bit;
      frame.pending = static_cast<int>(i);
      return true;
    }
    // An unknown key sets no bit, so it may be repeated without failing.
    frame.pending = kSkipField;
    return true;
  }

  bool string(std::string_view s) {
    return scalar([&](const Slot& slot) {
      switch (slot.kind) {
        case ValueKind::Text: *static_cast<std::string*>(obtain(slot)) = std::string(s); return true;
        case ValueKind::Enum: {
          const auto names = slot.enumeration->wire_names;
          const auto it = std::find(names.begin(), names.end(), s);
          if (it == names.end()) {
            std::string list;
            for (size_t i = 0; i < names.size(); ++i) list += fmt::format("{}`{}`", i > 0 ? ", " : "", names[i]);
            return fail(fmt::format("unknown variant `{}`, expected one of {}", s, list));
          }
          // The position in the name table becomes the enum value: a match on the third name
          // stores 2. Reordering the names without the enum would store wrong values.
          slot.enumeration->set(obtain(slot), static_cast<size_t>(it - names.begin()));
          return true;
        }
        case ValueKind::Base64: {
          // An empty attachment is no attachment.
          if (s.empty()) return true;
          // Decoding comes before obtain, so invalid Base64 fails without giving the optional
          // member a value.
          Result<std::vector<uint8_t>> bytes = util::decode_base64_strict(s);
          if (!bytes) return fail(std::move(bytes).error().message);
          *static_cast<std::vector<uint8_t>*>(obtain(slot)) = std::move(*bytes);
          return true;
        }
        default: return invalid_type("string", slot);
      }
    });
  }

  bool int64(int64_t v, std::string_view literal) {
    return scalar([&](const Slot& slot) {
      if (slot.kind == ValueKind::Int64) {
        *static_cast<int64_t*>(obtain(slot)) = v;
        return true;
      }
      // The range is checked before narrowing. 3000000000 fits int64_t but exceeds 2147483647, so
      // an Int32 field reports "invalid value: integer `3000000000`, expected i32", whereas a Text
      // field reports an invalid type.
      if (slot.kind == ValueKind::Int32 && v >= std::numeric_limits<int32_t>::min() &&
          v <= std::numeric_limits<int32_t>::max()) {
        *static_cast<int32_t*>(obtain(slot)) = static_cast<int32_t>(v);
        return true;
      }
      // The parser passes the number as it was written; replay has no source text and passes an
      // empty literal, so the value itself is printed.
      const std::string found = literal.empty() ? fmt::format("integer `{}`", v) : fmt::format("integer `{}`", literal);
      return slot.kind == ValueKind::Int32 ? invalid_value(found, slot) : invalid_type(found, slot);
    });
  }

  bool uint64(uint64_t v, std::string_view literal) {
    // A parsed value can hold a small number such as 5 as unsigned, and it must then follow the
    // same rules as a signed one. Above 9223372036854775807 no integer field can take it.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return int64(static_cast<int64_t>(v), literal);
    }
    return scalar([&](const Slot& slot) {
      const std::string found = fmt::format("integer `{}`", v);
      const bool int_field = slot.kind == ValueKind::Int64 || slot.kind == ValueKind::Int32;
      return int_field ? invalid_value(found, slot) : invalid_type(found, slot);
    });
  }

  // Any other number: a fraction, an exponent, or an integer literal too
  // large for 64 bits (which the parser hands over as a double).
  bool floating(double v, std::string_view literal) {
    return scalar([&](const Slot& slot) {
      // A literal such as 123456789012345678901234567890 has no point or exponent, so an integer
      // field calls it an invalid value. 1.0 is an invalid type there, even though it is a whole
      // number. Replayed doubles have no literal and are reported as floating point.
      const bool integral = !literal.empty() && literal.find_first_of(".eE") == std::string_view::npos;
      const bool int_field = slot.kind == ValueKind::Int64 || slot.kind == ValueKind::Int32;
      if (integral && int_field) return invalid_value(fmt::format("integer `{}`", literal), slot);
      const std::string shown = literal.empty() ? fmt::format("{}", v) : std::string(literal);
      return invalid_type(fmt::format("floating point `{}`", shown), slot);
    });
  }

  bool boolean(bool b) {
    return scalar([&](const Slot& slot) {
      if (slot.kind != ValueKind::Bool) return invalid_type(fmt::format("boolean `{}`", b), slot);
      *static_cast<bool*>(obtain(slot)) = b;
      return true;
    });
  }

  // Accepting null without calling obtain leaves the optional member empty. List elements and map
  // values do not have the Field role, so a null among them fails.
  bool null() {
    return scalar([&](const Slot& slot) {
      // Absence for optional fields; a type error anywhere else.
      if (slot.role == Slot::Role::Field && slot.presence == Presence::Optional) return true;
      return invalid_type("null", slot);
    });
  }

  // A later message never replaces the first one. The result is false in either case, so callers
  // can return it directly.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

 private:
  // One container being filled. The type decides which of the later members are in use.
  struct Frame {
    enum class Type : uint8_t { Record, RecordList, TextList, TextRows, TextMap } type;
    const RecordSpec* spec = nullptr;
    void* target = nullptr;  // the record, list or map being filled
    uint64_t seen = 0;       // Record: fields already met (tables hold at most 64)
    int pending = kNoField;  // Record: the field whose value comes next
    std::string map_key;     // TextMap: the key whose value comes next
  };

  // A value without nesting: written by `write` unless it is being skipped.
  template <class Write>
  bool scalar(Write&& write) {
    // Set even for a value that is skipped or rejected: read_text uses it to tell text in which no
    // value was met from a syntax error further on.
    touched_ = true;
    if (skip_depth_ > 0) return true;
    const Slot slot = current_slot();
    // A Skip slot writes nothing but still goes on to value_done, which clears the kSkipField
    // marker. A failed write returns at once.
    if (slot.role != Slot::Role::Skip && !write(slot)) return false;
    value_done();
    return true;
  }

  // Common start of an object or array: depth check, then the slot it fills.
  // Inside a skipped value (or for an unknown member) the container is only
  // counted, and the slot comes back with the Skip role.
  bool open_container(Slot& slot) {
    touched_ = true;
    if (!enter()) return false;
    // For an unknown member holding [{}], the array raises skip_depth_ to 1 and the object to 2;
    // their ends bring it back to 1 and 0. While it is above zero the stack is not consulted.
    slot = skip_depth_ > 0 ? Slot{Slot::Role::Skip} : current_slot();
    if (slot.role == Slot::Role::Skip) ++skip_depth_;
    return true;
  }

  bool enter() {
    // Skipped containers count as well, so unknown members cannot nest deeper than known ones. The
    // 127th open container passes; the 128th fails.
    if (++depth_ > kMaxNesting) return fail("recursion limit exceeded");
    return true;
  }

  bool leave_skipped() {
    // At zero the whole value of the unknown member has been read, and the record on top of the
    // stack can expect its next key.
    if (--skip_depth_ == 0) value_done();
    return true;
  }

  Slot current_slot() const {
    // With no frame open, the value is the document itself. Its kind is Record, so an array or a
    // scalar at the top level fails as an invalid type.
    if (stack_.empty())
      return Slot{Slot::Role::Root, ValueKind::Record, Presence::Required, &root_spec_, nullptr, root_};
    const Frame& frame = stack_.back();
    switch (frame.type) {
      case Frame::Type::Record: {
        if (frame.pending < 0) return Slot{Slot::Role::Skip};
        const FieldSpec& f = frame.spec->fields[static_cast<size_t>(frame.pending)];
        // For an optional field the place is the address of the std::optional, not of a value
        // inside it; obtain turns one into the other.
        return Slot{Slot::Role::Field, f.kind, f.presence, f.record, f.enumeration, f.member(frame.target)};
      }
      case Frame::Type::RecordList:
        return Slot{Slot::Role::Element, ValueKind::Record, Presence::Required, frame.spec, nullptr, frame.target};
      case Frame::Type::TextRows:
        // Each row is a list of its own: array_begin has obtain append an empty row, then pushes a
        // TextList frame that fills it.
        return Slot{Slot::Role::Element, ValueKind::TextList, Presence::Required, nullptr, nullptr, frame.target};
      case Frame::Type::TextList:
        return Slot{Slot::Role::Element, ValueKind::Text, Presence::Required, nullptr, nullptr, frame.target};
      case Frame::Type::TextMap:
        return Slot{Slot::Role::MapValue, ValueKind::Text, Presence::Required, nullptr, nullptr, frame.target};
    }
    return Slot{Slot::Role::Skip};
  }

  // The storage the value of `slot` is written into, created as needed.
  void* obtain(const Slot& slot) {
    // Call this once per value, after its kind has been accepted: for a list element each call
    // appends, and for an optional field each call discards the earlier content. Callers deal with
    // the Skip role first, so they do not write through the null result.
    switch (slot.role) {
      case Slot::Role::Root: return slot.place;
      case Slot::Role::MapValue: {
        auto& map = *static_cast<std::map<std::string, std::string>*>(slot.place);
        // A key repeated inside a map keeps its later value.
        return &map[stack_.back().map_key];
      }
      case Slot::Role::Element:
        switch (slot.kind) {
          case ValueKind::Record: return slot.record->append(slot.place);
          case ValueKind::TextList:
            return &static_cast<std::vector<std::vector<std::string>>*>(slot.place)->emplace_back();
          default: return &static_cast<std::vector<std::string>*>(slot.place)->emplace_back();
        }
      case Slot::Role::Field:
        if (slot.presence != Presence::Optional) return slot.place;
        return emplace_optional(slot);
      case Slot::Role::Skip: break;
    }
    return nullptr;
  }

  static void* emplace_optional(const Slot& slot) {
    void* p = slot.place;
    // The casts are valid only if the kind matches the member's real type. The field templates
    // derive the kind from the member, and a table written by hand must keep the same match.
    switch (slot.kind) {
      case ValueKind::Text: return &static_cast<std::optional<std::string>*>(p)->emplace();
      case ValueKind::Int64: return &static_cast<std::optional<int64_t>*>(p)->emplace();
      case ValueKind::Int32: return &static_cast<std::optional<int32_t>*>(p)->emplace();
      case ValueKind::Bool: return &static_cast<std::optional<bool>*>(p)->emplace();
      case ValueKind::Base64: return &static_cast<std::optional<std::vector<uint8_t>>*>(p)->emplace();
      case ValueKind::Record: return slot.record->emplace(p);
      case ValueKind::RecordList: return slot.record->emplace_list(p);
      case ValueKind::TextList: return &static_cast<std::optional<std::vector<std::string>>*>(p)->emplace();
      case ValueKind::TextRows:
        return &static_cast<std::optional<std::vector<std::vector<std::string>>>*>(p)->emplace();
      case ValueKind::TextMap: return &static_cast<std::optional<std::map<std::string, std::string>>*>(p)->emplace();
      case ValueKind::Enum: break;  // enum fields are never optional
    }
    return nullptr;
  }

  // A value has been read completely: its holder expects the next one.
  void value_done() {
    if (stack_.empty()) return;
    Frame& frame = stack_.back();
    // Lists and maps need no reset: a list takes any number of elements, and a map's next key
    // overwrites map_key.
    if (frame.type == Frame::Type::Record) frame.pending = kNoField;
  }

  // Used when the JSON kind is wrong, for example "invalid type: boolean `true`, expected i64".
  bool invalid_type(std::string_view found, const Slot& slot) {
    return fail(fmt::format("invalid type: {}, expected {}", found, expected_text(slot.kind, slot.record)));
  }
  // Used when an integer meets an integer field but does not fit its range.
  bool invalid_value(std::string_view found, const Slot& slot) {
    return fail(fmt::format("invalid value: {}, expected {}", found, expected_text(slot.kind, slot.record)));
  }

  const RecordSpec& root_spec_;
  void* root_;
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  // Open containers within the value being skipped, its outermost one included; zero when nothing
  // is being skipped.
  size_t skip_depth_ = 0;
  bool touched_ = false;
  std::string error_;
};

// Adapts basic_parser's callbacks to the builder, joining split keys,
// strings and numbers.
class ParseHandler {
 public:
  // basic_parser takes these limits from its handler. The largest size_t value means that sizes
  // are in effect not limited here.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  // basic_parser builds the handler from the arguments that follow its options, which is how the
  // table and target given in read_text arrive here.
  ParseHandler(const RecordSpec& spec, void* target) : builder(spec, target) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return check(builder.array_begin(), ec); }
  bool on_array_end(std::size_t, error_code& ec) { return check(builder.array_end(), ec); }
  bool on_object_begin(error_code& ec) { return check(builder.object_begin(), ec); }
  bool on_object_end(std::size_t, error_code& ec) { return check(builder.object_end(), ec); }
  // Keys, strings and numbers can share one buffer because a token is completed, and the buffer
  // emptied by joined, before the next token begins.
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) { return check(builder.string(joined(s)), ec); }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) { return check(builder.key(joined(s)), ec); }
  bool on_number_part(string_view s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, string_view s, error_code& ec) { return check(builder.int64(v, joined(s)), ec); }
  bool on_uint64(uint64_t v, string_view s, error_code& ec) { return check(builder.uint64(v, joined(s)), ec); }
  bool on_double(double v, string_view s, error_code& ec) { return check(builder.floating(v, joined(s)), ec); }
  bool on_bool(bool b, error_code& ec) { return check(builder.boolean(b), ec); }
  bool on_null(error_code& ec) { return check(builder.null(), ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  RecordBuilder builder;

 private:
  // The complete text of a token: earlier parts plus the last one.
  std::string_view joined(string_view last) {
    // A token that came in one piece is passed on without a copy.
    if (part_.empty()) return std::string_view(last.data(), last.size());
    part_.append(last.data(), last.size());
    // With "ab" already stored and "cd" arriving last, joined_ becomes "abcd" and part_ is left
    // empty for the next token. The returned view lasts until another split token is joined, so
    // the builder must copy what it keeps.
    joined_.swap(part_);
    part_.clear();
    return joined_;
  }

  static bool check(bool ok, error_code& ec) {
    // The parser needs an error code to stop; the text is the builder's.
    if (!ok) ec = boost::json::error::exception;
    return ok;
  }

  std::string part_;
  std::string joined_;
};

std::string position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return fmt::format(" at line {} column {}", line, offset - line_start + 1);
}

// Walks a parsed value depth first and sends the builder the events its text would have caused.
// The recursion is bounded because array_begin and object_begin fail past the nesting limit before
// any child is visited.
bool replay(const boost::json::value& v, RecordBuilder& b) {
  switch (v.kind()) {
    case boost::json::kind::null: return b.null();
    case boost::json::kind::bool_: return b.boolean(v.get_bool());
    case boost::json::kind::int64: return b.int64(v.get_int64(), {});
    case boost::json::kind::uint64: return b.uint64(v.get_uint64(), {});
    case boost::json::kind::double_: return b.floating(v.get_double(), {});
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return b.string(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      if (!b.array_begin()) return false;
      for (const auto& e : v.get_array()) {
        if (!replay(e, b)) return false;
      }
      return b.array_end();
    case boost::json::kind::object:
      if (!b.object_begin()) return false;
      for (const auto& member : v.get_object()) {
        if (!b.key(std::string_view(member.key().data(), member.key().size()))) return false;
        if (!replay(member.value(), b)) return false;
      }
      return b.object_end();
  }
  return b.fail("unknown JSON value kind");
}

Error read_failure(std::string message) { return Error::internal().with_message(message); }

}  // namespace

// A failure can leave the target partly filled, so callers must discard it, as read_text_as does
// by returning the error instead of its record.
Result<void> read_text(std::string_view text, const RecordSpec& spec, void* target) {
  try {
    boost::json::parse_options options;
    // The handler enforces the nesting limit with its own message.
    options.max_depth = kMaxNesting + 16;
    boost::json::basic_parser<ParseHandler> parser(options, spec, target);
    boost::system::error_code ec;
    // The false argument says that no more text will follow, so a document that is cut off is
    // reported as incomplete instead of waiting for another call.
    const size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec) {
      // The parser stops after one complete document without raising an error, so leftover text
      // has to be detected by comparing the lengths.
      if (consumed < text.size()) return read_failure("trailing characters" + position(text, consumed));
      return ok();
    }
    const RecordBuilder& builder = parser.handler().builder;
    std::string message;
    // The builder's message is tried first because a stop it asked for reaches the parser only as
    // a generic error code. The remaining branches cover syntax errors: text that ends early, text
    // in which no value was met, and the library's own message for the rest.
    if (!builder.error().empty()) {
      message = builder.error();
    } else if (ec == boost::json::error::incomplete) {
      message = "EOF while parsing a value";
    } else if (!builder.touched()) {
      message = "expected value";
    } else {
      message = ec.message();
    }
    return read_failure(message + position(text, consumed));
  } catch (const std::exception& e) {
    return read_failure(fmt::format("JSON reader failed: {}", e.what()));
  }
}

Result<void> read_value(const boost::json::value& value, const RecordSpec& spec, void* target) {
  try {
    RecordBuilder builder(spec, target);
    // The builder applies the same checks as for text, but there is no source text here, so its
    // message is returned without a position.
    if (!replay(value, builder)) return read_failure(builder.error());
    return ok();
  } catch (const std::exception& e) {
    return read_failure(fmt::format("JSON reader failed: {}", e.what()));
  }
}

}  // namespace quillmarsh::types::json

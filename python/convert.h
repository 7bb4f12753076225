// Converting Python arguments to C++ values. Every converter returns false
// with the Python error set; convert_arg adds the note "while processing
// '{name}'" to that error. A value of the wrong type raises TypeError
// "'{type}' object is not an instance of '{expected}'" ("'None' is not an
// instance of '{expected}'" for None).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call.h"

namespace quillmarsh::python {

// Adds "while processing '{name}'" to the pending exception (add_note);
// when the note cannot be added the exception stays as it was.
void add_argument_note(const char* name);

template <typename F>
bool convert_arg(const char* name, F&& convert) {
  if (std::forward<F>(convert)()) return true;
  add_argument_note(name);
  return false;
}

// Sets the TypeError for a value that is not an instance of `expected`.
bool wrong_type(PyObject* value, const char* expected);

// str (subclasses too) as UTF-8; a string that cannot be encoded raises the
// interpreter's encoding error.
bool to_text(PyObject* value, std::string& out);
// None (or null: not passed) leaves `out` absent.
bool to_opt_text(PyObject* value, std::optional<std::string>& out);

// True and False, and numpy's boolean scalars; ints are refused.
bool to_flag(PyObject* value, bool& out);

// Integers through the index protocol (a float is refused with the
// interpreter's TypeError). Out of range: OverflowError, for the 16- and
// 32-bit kinds "out of range integral type conversion attempted", for the
// 64-bit kinds the interpreter's own message.
bool to_i64(PyObject* value, int64_t& out);
bool to_u16(PyObject* value, uint16_t& out);
bool to_u32(PyObject* value, uint32_t& out);
bool to_u64(PyObject* value, uint64_t& out);
bool to_f64(PyObject* value, double& out);

// bytes and bytearray as they are; any other sequence item by item (each an
// integer 0-255); str refused.
bool to_bytes(PyObject* value, std::vector<uint8_t>& out);

// Sequences (not str) of texts, of ports, of (str, str) tuples.
bool to_text_list(PyObject* value, std::vector<std::string>& out);
bool to_u16_list(PyObject* value, std::vector<uint16_t>& out);
bool to_header_list(PyObject* value, std::vector<std::pair<std::string, std::string>>& out);

// dict of str to str; dict of str to str-or-None.
bool to_text_map(PyObject* value, std::map<std::string, std::string>& out);
bool to_tag_map(PyObject* value, std::map<std::string, std::optional<std::string>>& out);

// Optional forms: None or null leave `out` absent.
template <typename T, typename F>
bool to_opt(PyObject* value, std::optional<T>& out, F&& convert) {
  if (value == nullptr || value == Py_None) return true;
  T v{};
  if (!std::forward<F>(convert)(value, v)) return false;
  out = std::move(v);
  return true;
}

}  // namespace quillmarsh::python

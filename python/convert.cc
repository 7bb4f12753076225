/*
 * Turns Python objects into C++ values under one convention: true with the output filled, or false
 * with a Python exception pending. Scalar converters assign their output only on success, while
 * the list and dict converters clear it and fill it as they go, so after a failure it may hold the
 * items converted so far. Sequences pass through each_item, which hands every item to a callback
 * built on the scalar converters. The interpreter lock must be held throughout.
 */
#include "convert.h"

#include <limits>

namespace quillmarsh::python {
namespace {

std::string type_qualname(PyObject* value) {
  std::string out = "?";
  if (PyObject* qn = PyType_GetQualName(Py_TYPE(value))) {
    // The text belongs to `qn`, so it is copied before the reference is released.
    if (const char* s = PyUnicode_AsUTF8(qn)) out = s;
    Py_DECREF(qn);
  }
  // Drops an error from a failed lookup, leaving "?" as the name. It would also drop an exception
  // that was already pending, so call this before setting one.
  PyErr_Clear();
  return out;
}

bool out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

// An int (new reference) through the index protocol, or null with the
// interpreter's TypeError.
PyObject* as_index(PyObject* value) { return PyNumber_Index(value); }

// Converts within [0, max] for the narrow unsigned kinds.
bool to_narrow_unsigned(PyObject* value, unsigned long long max, unsigned long long& out) {
  PyObject* i = as_index(value);
  if (i == nullptr) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
  Py_DECREF(i);
  // -1 is both a valid result and the error mark. An int too large for long long sets `overflow`
  // without raising, so it goes on to the range check.
  if (v == -1 && PyErr_Occurred()) return false;
  // With max 255, the values 256, -1 and 2**70 all get the same OverflowError, and 255 passes.
  if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max) return out_of_range();
  out = static_cast<unsigned long long>(v);
  return true;
}

bool refuse_str_as_list(PyObject* value) {
  // A str is itself a sequence of one-character strs, so "abc" would otherwise be taken as the
  // list "a", "b", "c".
  if (!PyUnicode_Check(value)) return true;
  PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list");
  return false;
}

// Walks a sequence (not str) item by item.
template <typename F>
bool each_item(PyObject* value, F&& item) {
  if (!refuse_str_as_list(value)) return false;
  if (!PySequence_Check(value)) return wrong_type(value, "Sequence");
  // The length is read once. If converting an item runs Python code that shortens the sequence,
  // the next fetch raises IndexError and the walk fails.
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PySequence_GetItem(value, i);
    if (it == nullptr) return false;
    // The reference is released right after the callback, which must copy what it needs and not
    // keep the pointer.
    const bool ok = item(it);
    Py_DECREF(it);
    if (!ok) return false;
  }
  return true;
}

bool is_numpy_bool(PyObject* value) {
  PyTypeObject* tp = Py_TYPE(value);
  // The type is recognised by its names alone, so numpy need not be imported or linked.
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  const char* m = PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
  bool yes = false;
  if (m != nullptr && std::string_view(m) == "numpy") {
    // The name after the module's, as _PyType_Name gives it (a private name).
    std::string_view name = tp->tp_name;
    // "numpy.bool_" is cut to "bool_". Both spellings are accepted because numpy releases differ
    // in the name.
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    yes = name == "bool_" || name == "bool";
  }
  Py_DECREF(module);
  PyErr_Clear();
  return yes;
}

}  // namespace

void add_argument_note(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Takes the pending exception out of the interpreter, because add_note must not be called with
  // an error set; the restore at the end puts it back and gives up the three references.
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  // The fetched value may still be a bare message, and add_note needs a real exception instance.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    const std::string note = std::string("while processing '") + name + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    // Where exceptions have no add_note the call fails; that second error is dropped so the first
    // one survives.
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  }
  PyErr_Restore(type, value, tb);
}

bool wrong_type(PyObject* value, const char* expected) {
  if (value == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_qualname(value).c_str(), expected);
  }
  return false;
}

bool to_text(PyObject* value, std::string& out) {
  // A null pointer is reported as None.
  if (value == nullptr || !PyUnicode_Check(value)) return wrong_type(value ? value : Py_None, "str");
  Py_ssize_t n = 0;
  // Asking for the size keeps text with embedded null characters whole.
  const char* s = PyUnicode_AsUTF8AndSize(value, &n);
  if (s == nullptr) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
}

bool to_opt_text(PyObject* value, std::optional<std::string>& out) {
  return to_opt<std::string>(value, out, [](PyObject* v, std::string& s) { return to_text(v, s); });
}

bool to_flag(PyObject* value, bool& out) {
  // True and False are single objects, so comparing pointers is enough, and 1 does not pass as
  // True.
  if (value == Py_True || value == Py_False) {
    out = value == Py_True;
    return true;
  }
  if (value != Py_None && is_numpy_bool(value)) {
    const int t = PyObject_IsTrue(value);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  return wrong_type(value, "bool");
}

bool to_i64(PyObject* value, int64_t& out) {
  PyObject* i = as_index(value);
  if (i == nullptr) return false;
  const long long v = PyLong_AsLongLong(i);
  Py_DECREF(i);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_u16(PyObject* value, uint16_t& out) {
  unsigned long long v = 0;
  if (!to_narrow_unsigned(value, std::numeric_limits<uint16_t>::max(), v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool to_u32(PyObject* value, uint32_t& out) {
  unsigned long long v = 0;
  if (!to_narrow_unsigned(value, std::numeric_limits<uint32_t>::max(), v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool to_u64(PyObject* value, uint64_t& out) {
  PyObject* i = as_index(value);
  if (i == nullptr) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  // 2**64 - 1 is a valid value equal to the error mark, so only the pending exception tells them
  // apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_f64(PyObject* value, double& out) {
  // Takes more than floats: an int 3 gives 3.0.
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_bytes(PyObject* value, std::vector<uint8_t>& out) {
  if (PyBytes_Check(value)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value));
    out.assign(p, p + PyBytes_GET_SIZE(value));
    return true;
  }
  if (PyByteArray_Check(value)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(value));
    out.assign(p, p + PyByteArray_GET_SIZE(value));
    return true;
  }
  // For [1, 256] the 1 is stored before 256 is refused, so `out` is left holding one byte.
  out.clear();
  return each_item(value, [&](PyObject* it) {
    unsigned long long v = 0;
    if (!to_narrow_unsigned(it, 255, v)) return false;
    out.push_back(static_cast<uint8_t>(v));
    return true;
  });
}

bool to_text_list(PyObject* value, std::vector<std::string>& out) {
  out.clear();
  return each_item(value, [&](PyObject* it) {
    std::string s;
    if (!to_text(it, s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

bool to_u16_list(PyObject* value, std::vector<uint16_t>& out) {
  out.clear();
  return each_item(value, [&](PyObject* it) {
    uint16_t v = 0;
    if (!to_u16(it, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool to_header_list(PyObject* value, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  return each_item(value, [&](PyObject* it) {
    // A two-item list is refused, while tuple subclasses such as named tuples pass.
    if (!PyTuple_Check(it)) return wrong_type(it, "tuple");
    if (PyTuple_GET_SIZE(it) != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(it));
      return false;
    }
    std::pair<std::string, std::string> header;
    if (!to_text(PyTuple_GET_ITEM(it, 0), header.first) || !to_text(PyTuple_GET_ITEM(it, 1), header.second))
      return false;
    // Pairs in a vector keep the caller's order and repeated header names.
    out.push_back(std::move(header));
    return true;
  });
}

bool to_text_map(PyObject* value, std::map<std::string, std::string>& out) {
  if (!PyDict_Check(value)) return wrong_type(value, "dict");
  out.clear();
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  // The key and value are borrowed references, and the dict must not change during the walk;
  // to_text runs none of the caller's Python code.
  while (PyDict_Next(value, &pos, &k, &v)) {
    std::string key, val;
    if (!to_text(k, key) || !to_text(v, val)) return false;
    // The result is ordered by key, not by insertion. Keys of a str subclass can differ as dict
    // keys yet hold equal text, and then the later one wins.
    out.insert_or_assign(std::move(key), std::move(val));
  }
  return true;
}

bool to_tag_map(PyObject* value, std::map<std::string, std::optional<std::string>>& out) {
  if (!PyDict_Check(value)) return wrong_type(value, "dict");
  out.clear();
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &k, &v)) {
    std::string key;
    // Must be a fresh variable for each entry: to_opt_text leaves its output untouched for None,
    // so a reused one would carry the previous tag's value over. {"a": None} yields key "a" with
    // no value.
    std::optional<std::string> val;
    if (!to_text(k, key) || !to_opt_text(v, val)) return false;
    out.insert_or_assign(std::move(key), std::move(val));
  }
  return true;
}

}  // namespace quillmarsh::python

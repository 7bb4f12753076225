#include "errors.h"

#include <optional>
#include <string>

namespace quillmarsh::python {
namespace {

constexpr size_t kDetailsLimit = 65536;

// Held for the life of the process: every import and every raise uses the
// one class.
PyObject* g_kernel_error = nullptr;

// A new str for an optional text, None when absent.
PyObject* opt_str(const std::optional<std::string>& v) {
  if (!v) return none();
  return to_py_str(*v);
}

template <typename T>
PyObject* opt_int(const std::optional<T>& v) {
  if (!v) return none();
  return PyLong_FromLongLong(static_cast<long long>(*v));
}

struct Attrs {
  std::string code;
  std::string message;
  std::optional<std::string> sql_state;
  std::optional<std::string> error_code;
  std::optional<int32_t> vendor_code;
  std::optional<uint16_t> http_status;
  bool retryable = false;
  std::optional<std::string> query_id;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  std::optional<std::string> error_details_json;
};

// Sets one attribute from a new reference (consumed); false with the
// Python error set on failure.
bool set_attr(PyObject* inst, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyObject_SetAttrString(inst, name, value);
  Py_DECREF(value);
  return rc == 0;
}

// The eleven attributes in their fixed order; stops at the first failure.
bool attach_attrs(PyObject* inst, const Attrs& a) {
  return set_attr(inst, "code", to_py_str(a.code)) && set_attr(inst, "message", to_py_str(a.message)) &&
         set_attr(inst, "sql_state", opt_str(a.sql_state)) && set_attr(inst, "error_code", opt_str(a.error_code)) &&
         set_attr(inst, "vendor_code", opt_int(a.vendor_code)) &&
         set_attr(inst, "http_status", opt_int(a.http_status)) &&
         set_attr(inst, "retryable", PyBool_FromLong(a.retryable)) && set_attr(inst, "query_id", opt_str(a.query_id)) &&
         set_attr(inst, "display_message", opt_str(a.display_message)) &&
         set_attr(inst, "diagnostic_info", opt_str(a.diagnostic_info)) &&
         set_attr(inst, "error_details_json", opt_str(a.error_details_json));
}

// A KernelError instance with `text` as its single argument.
PyObject* new_instance(std::string_view text) {
  PyObject* cls = kernel_error_type();
  if (cls == nullptr) return nullptr;
  PyObject* msg = to_py_str(text);
  if (msg == nullptr) return nullptr;
  PyObject* inst = PyObject_CallOneArg(cls, msg);
  Py_DECREF(msg);
  return inst;
}

// The pending exception as a normalised instance (new reference), clearing
// it; null when none is pending.
PyObject* fetch_instance() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// "{qualified type name}: {str}" of an exception instance.
std::string describe(PyObject* exc) {
  std::string out = "<unknown>";
  if (PyObject* qn = PyType_GetQualName(Py_TYPE(exc))) {
    if (const char* s = PyUnicode_AsUTF8(qn)) out = s;
    Py_DECREF(qn);
  }
  PyErr_Clear();
  PyObject* text = PyObject_Str(exc);
  const char* s = text ? PyUnicode_AsUTF8(text) : nullptr;
  if (s != nullptr) {
    out += ": ";
    out += s;
  } else {
    out += ": <exception str() failed>";
  }
  Py_XDECREF(text);
  PyErr_Clear();
  return out;
}

}  // namespace

PyObject* kernel_error_type() {
  if (g_kernel_error == nullptr) {
    g_kernel_error = PyErr_NewException("quillmarsh_sql_kernel.KernelError", PyExc_Exception, nullptr);
  }
  return g_kernel_error;
}

std::string truncated_details(std::string_view text) {
  if (text.size() <= kDetailsLimit) return std::string(text);
  size_t cut = kDetailsLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6[truncated ";
  out += std::to_string(text.size() - cut);
  out += " bytes]";
  return out;
}

PyObject* to_py_err(const api::Error& error) {
  log_debug("mapping kernel error to KernelError: " + error.message);
  PyObject* inst = new_instance(error.message);
  if (inst == nullptr) return nullptr;
  Attrs a;
  a.code = api::error_code_name(error.code);
  a.message = error.message;
  a.sql_state = error.sql_state;
  a.error_code = error.error_code;
  a.vendor_code = error.vendor_code;
  a.http_status = error.http_status;
  a.retryable = error.retryable;
  a.query_id = error.query_id;
  a.display_message = error.display_message;
  a.diagnostic_info = error.diagnostic_info;
  if (error.error_details_json) a.error_details_json = truncated_details(*error.error_details_json);
  if (attach_attrs(inst, a)) return inst;

  // Drop the half-filled instance; report the failure in a plain one.
  Py_DECREF(inst);
  PyObject* failure = fetch_instance();
  std::string text = "failed to attach kernel error attributes (original kernel error: " + error.message + "): ";
  text += failure ? describe(failure) : std::string("<unknown>: <exception str() failed>");
  PyObject* fallback = new_instance(text);
  if (fallback != nullptr && failure != nullptr) {
    PyException_SetCause(fallback, failure);  // steals
    failure = nullptr;
  }
  Py_XDECREF(failure);
  return fallback;
}

PyObject* raise_instance(PyObject* instance) {
  if (instance == nullptr) return nullptr;  // the error is set already
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
  Py_DECREF(instance);
  return nullptr;
}

PyObject* raise_kernel_error(const api::Error& error) { return raise_instance(to_py_err(error)); }

PyObject* closed_err(std::string_view name) {
  const std::string text = std::string(name) + " is closed";
  PyObject* inst = new_instance(text);
  if (inst == nullptr) return nullptr;
  Attrs a;
  a.code = "InvalidStatementHandle";
  a.message = text;
  if (attach_attrs(inst, a)) return inst;
  Py_DECREF(inst);
  return fetch_instance();
}

PyObject* raise_closed(std::string_view name) { return raise_instance(closed_err(name)); }

void raise_internal_fault(std::string_view what) {
  api::Error e;
  e.code = api::ErrorCode::Internal;
  e.message = "internal fault in quillmarsh_sql_kernel: " + std::string(what);
  // A fault while an exception is pending replaces it: the fault is the
  // more useful report.
  PyErr_Clear();
  raise_kernel_error(e);
}

}  // namespace quillmarsh::python

// The extension module quillmarsh_sql_kernel: multi-phase initialisation
// with one execution step that registers the version, KernelError, the seven
// classes and the two logging functions, then installs the log bridge.
//
// The exception class and the type objects exist once per process (the
// module keeps no state of its own), so the module refuses to load into a
// second interpreter of the same process.
#include "errors.h"
#include "objects.h"

namespace quillmarsh::python {

PyTypeObject* type_once(PyObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = PyType_FromSpec(&spec);
  return reinterpret_cast<PyTypeObject*>(slot);
}

namespace {

// Adds a new reference under `name` (consumed); false on failure.
bool add(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return rc == 0;
}

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return false;
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

int exec_steps(PyObject* module) {
  {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'module'", Py_TYPE(module)->tp_name);
      return -1;
    }
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError, "quillmarsh_sql_kernel cannot be loaded into a subinterpreter");
      return -1;
    }
    if (!add(module, "__version__", PyUnicode_FromString(QMK_VERSION))) return -1;
    PyObject* kernel_error = kernel_error_type();
    if (kernel_error == nullptr) {
      PyErr_Clear();
      PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
      return -1;
    }
    if (PyModule_AddObjectRef(module, "KernelError", kernel_error) < 0) return -1;
    if (!add_type(module, "Session", session_type()) || !add_type(module, "Statement", statement_type()) ||
        !add_type(module, "ExecutedStatement", executed_statement_type()) ||
        !add_type(module, "StatementCanceller", canceller_type()) ||
        !add_type(module, "ExecutedAsyncStatement", async_statement_type()) ||
        !add_type(module, "Metadata", metadata_type()) || !add_type(module, "ResultStream", result_stream_type()))
      return -1;
    if (!add(module, "init_logging", init_logging_function(module)) ||
        !add(module, "reset_logging", reset_logging_function(module)))
      return -1;
    // Whether the bridge is installed now, was installed earlier, or cannot
    // be installed, the import succeeds.
    install_log_bridge();
    PyErr_Clear();
    return 0;
  }
}

// A C++ fault during the execution step fails the import with SystemError,
// never crossing into the interpreter.
int exec_module(PyObject* module) {
  try {
    return exec_steps(module);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal fault in quillmarsh_sql_kernel: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal fault in quillmarsh_sql_kernel: unknown exception");
  }
  return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quillmarsh_sql_kernel", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quillmarsh::python

PyMODINIT_FUNC PyInit_quillmarsh_sql_kernel() { return PyModuleDef_Init(&quillmarsh::python::module_def); }

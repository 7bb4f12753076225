// KernelError, the module's one exception class, and the mapping of a kernel
// error to it: the message as the single argument, the eleven structured
// fields as instance attributes.
#pragma once

#include "call.h"

namespace quillmarsh::python {

// The class, created once per process on first use (borrowed reference;
// null with the Python error set when it cannot be made).
PyObject* kernel_error_type();

// The instance to raise for a kernel error (new reference): a KernelError
// with its attributes, or, when an attribute cannot be set, a KernelError
// naming that failure (its __cause__). Null only when not even that could
// be made (the Python error is then set).
PyObject* to_py_err(const api::Error& error);

// Raises to_py_err(error); returns null for `return raise(...)`.
PyObject* raise_kernel_error(const api::Error& error);

// The instance to raise for a method called on a closed object of class
// `name`: KernelError "{name} is closed" with code InvalidStatementHandle
// (or the exception the failed attribute assignment raised).
PyObject* closed_err(std::string_view name);
PyObject* raise_closed(std::string_view name);

// Raises an exception instance as the current error; returns null.
PyObject* raise_instance(PyObject* instance);

// The text kept of an error_details_json: at most 65536 bytes, cut at a
// character boundary, with "…[truncated {n} bytes]" appended when cut.
std::string truncated_details(std::string_view text);

}  // namespace quillmarsh::python

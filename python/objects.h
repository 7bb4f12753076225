// The C++ state behind each of the module's seven classes, the instance
// layout they share, and the functions that make the type objects (once per
// process) and wrap kernel objects in new instances.
//
// An instance holds only C++ values (no Python objects), so the classes need
// no garbage-collector support. Every field struct declares the runtime
// share before the kernel object: members are destroyed in reverse order,
// so the kernel object goes first and the runtime share after it. Releasing
// either never blocks (the library hands a last runtime to a thread of its
// own), which is what lets tp_dealloc run with the interpreter lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "call.h"

namespace quillmarsh::python {

struct SessionFields {
  std::optional<api::Runtime> runtime;
  std::optional<api::Session> session;  // present until close
};

struct StatementFields {
  std::optional<api::Runtime> runtime;
  std::optional<api::Statement> statement;  // present until close
};

struct CancellerFields {
  api::Runtime runtime;
  api::StatementCanceller canceller;
};

// Batches whose hand-over to pyarrow failed wait here for the next fetch, so
// a failed hand-over loses no rows.
using PendingBatches = std::deque<api::BatchPtr>;

struct ExecutedFields {
  std::optional<int64_t> num_modified_rows;
  std::optional<api::Runtime> runtime;
  std::optional<api::ExecutedStatement> executed;  // present until close
  bool exhausted = false;
  std::string statement_id;
  api::SchemaPtr schema;
  PendingBatches pending;
};

struct AsyncFields {
  std::string statement_id;
  std::optional<api::Runtime> runtime;
  std::optional<api::AsyncStatement> handle;  // present until close
};

struct MetadataFields {
  api::Runtime runtime;
  api::Metadata metadata;
};

struct StreamFields {
  std::optional<api::Runtime> runtime;
  // The submitted statement whose result this is: a share keeps the server
  // statement open while the stream reads it, even once the Python handle
  // that owned it has been collected (`st.submit().await_result()`).
  std::optional<api::AsyncStatement> source;
  std::optional<api::ResultStream> stream;  // present until close
  bool exhausted = false;
  api::SchemaPtr schema;
  PendingBatches pending;
};

template <typename F>
struct Instance {
  PyObject_HEAD BorrowCell borrow;  // see Borrow
  F* fields;
};

template <typename F>
F& fields_of(PyObject* self) {
  return *reinterpret_cast<Instance<F>*>(self)->fields;
}

template <typename F>
BorrowCell& borrow_of(PyObject* self) {
  return reinterpret_cast<Instance<F>*>(self)->borrow;
}

// A new instance of `type` holding `value`; null with the Python error set
// when it cannot be allocated (the value is then released).
template <typename F>
PyObject* make_instance(PyTypeObject* type, F&& value) {
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* inst = reinterpret_cast<Instance<std::remove_cvref_t<F>>*>(self);
  inst->borrow = BorrowCell{0, api::fork_generation()};
  try {
    inst->fields = new std::remove_cvref_t<F>(std::forward<F>(value));
  } catch (...) {
    inst->fields = nullptr;
    Py_DECREF(self);
    PyErr_NoMemory();
    return nullptr;
  }
  return self;
}

template <typename F>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Instance<F>*>(self)->fields;
  type->tp_free(self);
  Py_DECREF(type);
}

// The type objects, each made once per process on first use (borrowed
// references; null with the Python error set on failure).
PyTypeObject* session_type();
PyTypeObject* statement_type();
PyTypeObject* executed_statement_type();
PyTypeObject* canceller_type();
PyTypeObject* async_statement_type();
PyTypeObject* metadata_type();
PyTypeObject* result_stream_type();

// Makes a type from its PyType_Spec once; `slot` keeps it for the process.
PyTypeObject* type_once(PyObject*& slot, PyType_Spec& spec);

// New instances over kernel objects (new references, null on failure).
PyObject* wrap_statement(api::Runtime runtime, api::Statement statement);
PyObject* wrap_canceller(api::Runtime runtime, api::StatementCanceller canceller);
PyObject* wrap_executed(api::Runtime runtime, api::ExecutedStatement executed);
PyObject* wrap_async(api::Runtime runtime, api::AsyncStatement handle);
PyObject* wrap_metadata(api::Runtime runtime, api::Metadata metadata);
PyObject* wrap_stream(api::Runtime runtime, api::ResultStream stream,
                      std::optional<api::AsyncStatement> source = std::nullopt);

// Module functions of the logging bridge.
PyObject* init_logging_function(PyObject* module);
PyObject* reset_logging_function(PyObject* module);
// The install operation (also run by the module's execution step).
bool install_log_bridge();

}  // namespace quillmarsh::python

/*
 * Turns Arrow schemas and batches into pyarrow objects and runs the fetch logic of the result
 * classes. Data crosses through the Arrow C data interface: a struct on the C++ stack is exported,
 * its address is handed to pyarrow's _import_from_c, and whatever was not taken is released.
 * fetch_next and fetch_all share the caller's pending queue and exhausted flag; batches that could
 * not be converted go back to the queue, so a Python failure loses no rows.
 */
#include "fetch.h"

#include <arrow/c/abi.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "errors.h"

namespace quillmarsh::python {
namespace {

PyObject* address_of(const void* p) { return PyLong_FromVoidPtr(const_cast<void*>(p)); }

// Calls cls._import_from_c(address of the struct) or, given a second
// struct, cls._import_from_c(address, address of the second).
PyObject* import_from_c(PyObject* cls, const void* c_struct, const void* c_type = nullptr) {
  // The address is passed as a Python int, so the struct must stay alive in the caller's frame
  // until the import returns.
  PyObject* address = address_of(c_struct);
  if (address == nullptr) return nullptr;
  PyObject* type_address = c_type != nullptr ? address_of(c_type) : nullptr;
  PyObject* out = nullptr;
  // When a second struct was given but its address object could not be made, neither branch runs
  // and out stays null with that error set.
  if (c_type == nullptr) {
    out = PyObject_CallMethod(cls, "_import_from_c", "O", address);
  } else if (type_address != nullptr) {
    out = PyObject_CallMethod(cls, "_import_from_c", "OO", address, type_address);
  }
  Py_DECREF(address);
  Py_XDECREF(type_address);
  return out;
}

// Sets pyarrow.ArrowException (or RuntimeError when pyarrow has none) with
// the text of an export's failure.
PyObject* raise_arrow(const api::Error& error) {
  PyObject* exc_type = PyExc_RuntimeError;
  PyObject* module = PyImport_ImportModule("pyarrow");
  PyObject* cls = module ? PyObject_GetAttrString(module, "ArrowException") : nullptr;
  Py_XDECREF(module);
  // Drops a failed import or attribute lookup, so the export's own message is what gets raised.
  PyErr_Clear();
  if (cls != nullptr) exc_type = cls;
  PyErr_SetString(exc_type, error.message.c_str());
  Py_XDECREF(cls);
  return nullptr;
}

}  // namespace

// Accepts null members, so a load() that stopped halfway is released correctly too.
PyArrow::~PyArrow() {
  Py_XDECREF(schema);
  Py_XDECREF(record_batch);
  Py_XDECREF(table);
}

// Each lookup runs only if the one before succeeded, so the first error stays pending and testing
// table alone covers all three.
bool PyArrow::load() {
  PyObject* module = PyImport_ImportModule("pyarrow");
  if (module == nullptr) return false;
  schema = PyObject_GetAttrString(module, "Schema");
  if (schema != nullptr) record_batch = PyObject_GetAttrString(module, "RecordBatch");
  if (record_batch != nullptr) table = PyObject_GetAttrString(module, "Table");
  Py_DECREF(module);
  return table != nullptr;
}

// Imports pyarrow itself because callers such as arrow_schema have no loaded PyArrow. The export
// comes first, so every later path must reach the release check at the end.
PyObject* schema_to_pyarrow(const api::SchemaPtr& schema) {
  struct ArrowSchema c_schema{};
  if (api::Result<void> r = api::export_schema(*schema, &c_schema); !r) return raise_arrow(r.error());
  PyObject* out = nullptr;
  PyObject* module = PyImport_ImportModule("pyarrow");
  PyObject* cls = module ? PyObject_GetAttrString(module, "Schema") : nullptr;
  Py_XDECREF(module);
  if (cls != nullptr) {
    out = import_from_c(cls, &c_schema);
    Py_DECREF(cls);
  }
  // Not consumed (the import failed before taking it): release it here.
  if (c_schema.release != nullptr) c_schema.release(&c_schema);
  return out;
}

PyObject* batch_to_pyarrow(PyArrow& pa, const api::BatchPtr& batch) {
  struct ArrowArray c_array{};
  struct ArrowSchema c_schema{};
  if (api::Result<void> r = api::export_batch(*batch, &c_array, &c_schema); !r) return raise_arrow(r.error());
  PyObject* out = import_from_c(pa.record_batch, &c_array, &c_schema);
  // What the import did not take (it failed first): release it here.
  if (c_array.release != nullptr) c_array.release(&c_array);
  // A completed import marks a struct as taken by setting its release to null, so each is checked
  // on its own and nothing is freed twice.
  if (c_schema.release != nullptr) c_schema.release(&c_schema);
  return out;
}

PyObject* batches_to_pyarrow_table(PyArrow& pa, const api::SchemaPtr& schema,
                                   const std::vector<api::BatchPtr>& batches) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& b : batches) {
    PyObject* py_batch = batch_to_pyarrow(pa, b);
    if (py_batch == nullptr || PyList_Append(list, py_batch) < 0) {
      // Reached with py_batch null when conversion failed, or non-null when the append failed;
      // Py_XDECREF handles both.
      Py_XDECREF(py_batch);
      Py_DECREF(list);
      return nullptr;
    }
    // The list holds its own reference after the append.
    Py_DECREF(py_batch);
  }
  PyObject* py_schema = schema_to_pyarrow(schema);
  if (py_schema == nullptr) {
    Py_DECREF(list);
    return nullptr;
  }
  // The explicit schema lets an empty list still produce a table, with the right columns and no
  // rows.
  PyObject* out = PyObject_CallMethod(pa.table, "from_batches", "OO", list, py_schema);
  Py_DECREF(list);
  Py_DECREF(py_schema);
  return out;
}

// Serves queued batches before pulling, so the order of rows is kept. Once exhausted with nothing
// queued, it returns None without importing pyarrow or calling the server.
PyObject* fetch_next(PendingBatches& pending, bool& exhausted,
                     const std::function<api::Result<api::BatchPtr>()>& pull) {
  if (pending.empty() && exhausted) return none();
  PyArrow pa;
  if (!pa.load()) return nullptr;
  if (!pending.empty()) {
    PyObject* out = batch_to_pyarrow(pa, pending.front());
    // Removed only after a successful conversion; on failure the same batch is tried again at the
    // next call.
    if (out != nullptr) pending.pop_front();
    return out;
  }
  if (!may_block()) return nullptr;
  api::Result<api::BatchPtr> r = blocking(pull);
  if (!r) return raise_kernel_error(r.error());
  // A successful result holding a null batch marks the end of the stream.
  if (!r.value()) {
    exhausted = true;
    return none();
  }
  PyObject* out = batch_to_pyarrow(pa, r.value());
  // The queue is empty here, so the pulled batch becomes its front and is the next one served.
  if (out == nullptr) pending.push_back(std::move(r.value()));
  return out;
}

// Loads pyarrow before draining, so a missing package is reported while the stream is still
// unread.
PyObject* fetch_all(PendingBatches& pending, bool& exhausted, const api::SchemaPtr& schema,
                    const std::function<api::Result<std::vector<api::BatchPtr>>()>& drain) {
  PyArrow pa;
  if (!pa.load()) return nullptr;
  if (!may_block()) return nullptr;
  api::Result<std::vector<api::BatchPtr>> r = blocking(drain);
  if (!r) return raise_kernel_error(r.error());
  // Queued batches were pulled earlier, so they go first: one queued and two drained give a table
  // of three in stream order.
  std::vector<api::BatchPtr> all(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  pending.clear();
  for (auto& b : r.value()) all.push_back(std::move(b));
  PyObject* table = batches_to_pyarrow_table(pa, schema, all);
  if (table == nullptr) {
    // Puts the whole set back, drained batches included, since they cannot be pulled again;
    // exhausted is left unchanged.
    pending.assign(std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
    return nullptr;
  }
  exhausted = true;
  return table;
}

}  // namespace quillmarsh::python

// ResultStream: the batches of a submitted statement's result or of a
// catalog call, handed to pyarrow one at a time or as one table.
#include "errors.h"
#include "fetch.h"
#include "objects.h"

namespace quillmarsh::python {
namespace {

using Fields = StreamFields;
constexpr const char* kName = "ResultStream";

// Reads the schema that wrap_stream stored in the fields, not the stream itself, so there is no
// closed check and the call still answers after close.
PyObject* arrow_schema(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    return schema_to_pyarrow(fields_of<Fields>(self).schema);
  });
}

// Takes the exclusive borrow because a fetch can change pending and exhausted. A closed stream
// raises before either is used.
PyObject* fetch_next_batch(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    Fields& f = fields_of<Fields>(self);
    if (!f.stream) return raise_closed(kName);
    api::ResultStream stream = *f.stream;
    api::Runtime runtime = *f.runtime;  // kept alive for the call
    // pending and exhausted are passed by both fetch methods, so a batch left over from a failed
    // hand-over in one is there for the other.
    return fetch_next(f.pending, f.exhausted, [&] { return stream.next_batch(); });
  });
}

PyObject* fetch_all_arrow(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    Fields& f = fields_of<Fields>(self);
    if (!f.stream) return raise_closed(kName);
    api::ResultStream stream = *f.stream;
    api::Runtime runtime = *f.runtime;
    // The schema goes along because a result without batches has nothing else to tell its columns.
    return fetch_all(f.pending, f.exhausted, f.schema, [&] { return stream.drain(); });
  });
}

// There is no check for an earlier close: resetting an empty optional and clearing an empty deque
// do nothing, so a second call returns None as well. The schema is left in place for arrow_schema.
PyObject* close(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    Fields& f = fields_of<Fields>(self);
    // Releasing the kernel stream stops its reader and queues the close of
    // its server statement (as does the last share of a submitted
    // statement); none of it waits, so the lock stays held.
    f.stream.reset();
    // Stream, source, runtime is also the order in which StreamFields destroys them; keep it, so
    // that the runtime share goes last.
    f.source.reset();
    f.runtime.reset();
    // Batches still waiting are dropped; no later fetch could reach them, because the closed check
    // comes first.
    f.pending.clear();
    return none();
  });
}

PyObject* repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    return PyUnicode_FromString(fields_of<Fields>(self).stream ? "ResultStream(state=open)"
                                                               : "ResultStream(state=closed)");
  });
}

PyMethodDef methods[] = {
    {"arrow_schema", arrow_schema, METH_NOARGS,
     "arrow_schema($self)\n--\n\nResult schema as a `pyarrow.Schema`. Available even after `close()`."},
    {"fetch_next_batch", fetch_next_batch, METH_NOARGS,
     "fetch_next_batch($self)\n--\n\nPull the next batch as a `pyarrow.RecordBatch`, or `None` when\nexhausted."},
    {"fetch_all_arrow", fetch_all_arrow, METH_NOARGS,
     "fetch_all_arrow($self)\n--\n\nDrain the full result and return a single `pyarrow.Table`."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\nRelease client-side resources. Idempotent. Subsequent calls\non this handle raise "
     "`KernelError`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Fields>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Python-facing borrowed result stream.")},
    {0, nullptr},
};

// Python code cannot call this type, so there is no Py_tp_new slot; instances come from
// wrap_stream.
PyType_Spec spec = {"quillmarsh_sql_kernel.ResultStream", sizeof(Instance<Fields>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// Stays null when type creation fails, so the next call tries again.
PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* result_stream_type() { return type_once(g_type, spec); }

PyObject* wrap_stream(api::Runtime runtime, api::ResultStream stream, std::optional<api::AsyncStatement> source) {
  Fields f;
  // Must come before the stream is moved into the fields below.
  f.schema = stream.schema();
  f.runtime.emplace(std::move(runtime));
  f.source = std::move(source);
  f.stream.emplace(std::move(stream));
  return make_instance(result_stream_type(), std::move(f));
}

}  // namespace quillmarsh::python

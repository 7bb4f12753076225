// ExecutedAsyncStatement: a submitted statement (owned) or one re-attached
// by id (read-only): status, await, fetch, cancel, close.
#include "errors.h"
#include "objects.h"

namespace quillmarsh::python {
namespace {

using Fields = AsyncFields;
// The class name raise_closed puts into its message, giving "ExecutedAsyncStatement is closed".
constexpr const char* kName = "ExecutedAsyncStatement";

// Shared borrow, closed check; the handle and a runtime share for the call.
struct Open {
  // Both members stay empty unless open_handle returns true, so callers dereference them only
  // after that check.
  std::optional<api::AsyncStatement> handle;
  std::optional<api::Runtime> runtime;
};

// The caller must already hold a borrow on self, since this reads the fields without taking one.
// On false the KernelError is already set and the caller just returns null.
bool open_handle(PyObject* self, Open& out) {
  Fields& f = fields_of<Fields>(self);
  if (!f.handle) {
    raise_closed(kName);
    return false;
  }
  // The call then works through the copies in out instead of the object's own fields.
  out.handle = *f.handle;
  out.runtime = *f.runtime;
  return true;
}

// Uses the id stored by wrap_async, so it needs no open handle and works after close().
PyObject* statement_id(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    return to_py_str(fields_of<Fields>(self).statement_id);
  });
}

// Makes one server read and returns a (state, failure) pair. A failed status request raises,
// whereas a statement that itself failed is a normal return value.
PyObject* status(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    Open o;
    // The order matters: a closed handle is reported before may_block is consulted, and the short
    // circuit keeps a second check from running with an error already set.
    if (!open_handle(self, o) || !may_block()) return nullptr;
    api::Result<api::StatementStatus> r = blocking([&] { return o.handle->status(); });
    if (!r) return raise_kernel_error(r.error());
    const api::StatementStatus& st = r.value();
    PyObject* failure = nullptr;
    // Both conditions are needed: a Failed state without failure details gives ("Failed", None),
    // and details on any other state are ignored.
    if (st.state == api::StatementState::Failed && st.failure) {
      failure = to_py_err(*st.failure);
      // Null here means not even the fallback exception could be made; the Python error is already
      // set.
      if (failure == nullptr) return nullptr;
    } else {
      failure = none();
    }
    // From here failure is an owned reference, either the exception or None, so each exit below
    // has to release it.
    PyObject* state = PyUnicode_FromString(api::statement_state_name(st.state));
    if (state == nullptr) {
      Py_DECREF(failure);
      return nullptr;
    }
    // PyTuple_Pack takes its own references, so both locals are released whether or not the tuple
    // was made.
    PyObject* out = PyTuple_Pack(2, state, failure);
    Py_DECREF(state);
    Py_DECREF(failure);
    return out;
  });
}

// await_result and fetch_result: a new ResultStream over the statement's
// result, holding the runtime share taken for the call.
template <typename Call>
PyObject* result_stream_call(PyObject* self, Call call) {
  // Borrows shared, like status and cancel, so a long wait in await_result does not hold the
  // exclusive borrow that close asks for.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    Open o;
    if (!open_handle(self, o) || !may_block()) return nullptr;
    // The call goes to the handle copy in o, not to the object's field, and runs inside blocking,
    // so it must not touch Python objects.
    api::Result<api::ResultStream> r = blocking([&] { return call(*o.handle); });
    if (!r) return raise_kernel_error(r.error());
    // The runtime share moves into the stream, so o.runtime must not be used after this. The
    // stream thus has its own share and does not depend on this object's f.runtime, which close()
    // resets.
    return wrap_stream(std::move(*o.runtime), std::move(r).value(), *o.handle);
  });
}

// Differs from fetch_result only in the handle method called; the borrow, closed check and error
// mapping are shared in result_stream_call.
PyObject* await_result(PyObject* self, PyObject*) {
  return result_stream_call(self, [](const api::AsyncStatement& h) { return h.await_result(); });
}

PyObject* fetch_result(PyObject* self, PyObject*) {
  return result_stream_call(self, [](const api::AsyncStatement& h) { return h.fetch_result(); });
}

// Shared, so it can be called while another thread is blocked in await_result on the same object.
// The handle stays in place afterwards, and close() is still needed to empty it.
PyObject* cancel(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    Open o;
    if (!open_handle(self, o) || !may_block()) return nullptr;
    api::Result<void> r = blocking([&] { return o.handle->cancel(); });
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

// The one method here that takes the exclusive borrow, because it empties fields the others read.
// Calling it on a closed object returns None without blocking.
PyObject* close(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    Fields& f = fields_of<Fields>(self);
    if (!f.handle) return none();
    if (!may_block()) return nullptr;
    // Holds a runtime share past f.runtime.reset(), until the handle has been closed and
    // destroyed.
    api::Runtime runtime = *f.runtime;
    api::Result<void> r = blocking([&] { return f.handle->close(); });
    // Both resets happen before the result is tested, so the object ends closed even when the
    // close request failed and the error is raised.
    f.handle.reset();
    f.runtime.reset();
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

// Reports local state only: "open" means the handle has not been closed here, even if the
// statement has already finished on the server.
PyObject* repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    const Fields& f = fields_of<Fields>(self);
    return to_py_str("ExecutedAsyncStatement(statement_id=" + python::quoted(f.statement_id) +
                     ", state=" + (f.handle ? "open" : "closed") + ")");
  });
}

PyGetSetDef getset[] = {
    {"statement_id", statement_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static because the type keeps pointers into this table after creation; the null entry marks its
// end.
PyMethodDef methods[] = {
    {"status", status, METH_NOARGS,
     "status($self)\n--\n\nOne status read. Returns a tuple ``(state, failure)``: ``state`` is\none of \"Pending\", "
     "\"Running\", \"Succeeded\", \"Failed\", \"Cancelled\",\n\"Closed\"; ``failure`` is a `KernelError` when the "
     "state is\n\"Failed\" and ``None`` otherwise.\n\nThe failure carries the structured fields ``code``, "
     "``message``,\n``sql_state``, ``error_code``, ``vendor_code``, ``http_status``,\n``retryable`` and "
     "``query_id`` as plain attributes. It is returned,\nnot raised, so polling callers can branch on terminal and\n"
     "non-terminal states without a try/except block; the connector\nre-raises it as the matching database-API "
     "exception when it needs\nto."},
    {"await_result", await_result, METH_NOARGS,
     "await_result($self)\n--\n\nBlock until the statement reaches a terminal state, then\nreturn a `ResultStream` "
     "over the results.\n\nDrives polling on the session runtime; the kernel applies the\nsession-configured "
     "`poll_interval` / `poll_timeout` cadence.\n`Failed` / `Cancelled` raise `KernelError`."},
    {"fetch_result", fetch_result, METH_NOARGS,
     "fetch_result($self)\n--\n\nFetch the result of a statement that has already finished,\nwithout polling. "
     "Raises `KernelError` when the statement is not\nyet in a terminal state; call it once `status()` reports\n"
     "Succeeded or Closed."},
    {"cancel", cancel, METH_NOARGS,
     "cancel($self)\n--\n\nCancel the in-flight statement on the server. Refused with\n`KernelError` (code "
     "\"InvalidArgument\") on a handle from\n`Session.attach_async_statement()`: the statement belongs to\nwhoever "
     "submitted it."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\nClose the statement (server-side `CloseStatement`). Idempotent.\nOn a handle from "
     "`Session.attach_async_statement()` nothing\nis sent: the statement belongs to whoever submitted it; nor in a\n"
     "process forked after the submission: it is the parent's."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Fields>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Not constructible from Python, so every instance comes through wrap_async with its id, runtime
// and handle set.
PyType_Spec spec = {"quillmarsh_sql_kernel.ExecutedAsyncStatement", sizeof(Instance<Fields>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* async_statement_type() { return type_once(g_type, spec); }

// The id is read before the handle is moved into the fields, since the moved-from handle must not
// be queried. That stored copy serves statement_id and repr after close().
PyObject* wrap_async(api::Runtime runtime, api::AsyncStatement handle) {
  Fields f;
  f.statement_id = handle.statement_id();
  f.runtime.emplace(std::move(runtime));
  f.handle.emplace(std::move(handle));
  return make_instance(async_statement_type(), std::move(f));
}

}  // namespace quillmarsh::python

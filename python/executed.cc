// ExecutedStatement (the result of Statement.execute) and StatementCanceller
// (cancels a running execute from another thread).
#include "errors.h"
#include "fetch.h"
#include "objects.h"

namespace quillmarsh::python {
namespace {

// ---------------------------------------------------------------- ExecutedStatement

using EF = ExecutedFields;
// Goes to raise_closed, so fetching from or cancelling a closed object raises "ExecutedStatement
// is closed".
constexpr const char* kExecuted = "ExecutedStatement";

// Reads the id stored by wrap_executed without looking at f.executed, so it stays readable after
// close(). Nothing is written, so a shared borrow is enough.
PyObject* ex_statement_id(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<EF>(self), BorrowKind::Shared)) return nullptr;
    return to_py_str(fields_of<EF>(self).statement_id);
  });
}

// An empty optional gives None, while a stored count of 0 gives the int 0; the two must stay
// distinct for callers.
PyObject* ex_num_modified_rows(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<EF>(self), BorrowKind::Shared)) return nullptr;
    const auto& rows = fields_of<EF>(self).num_modified_rows;
    if (!rows) return none();
    return PyLong_FromLongLong(*rows);
  });
}

// Builds a new pyarrow.Schema on each call from the stored schema. It needs neither the server
// handle nor the runtime.
PyObject* ex_arrow_schema(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<EF>(self), BorrowKind::Shared)) return nullptr;
    return schema_to_pyarrow(fields_of<EF>(self).schema);
  });
}

// Needs the exclusive borrow because fetch_next changes both pending and exhausted. The closed
// check comes first, so a statement read to its end and then closed raises here instead of
// returning None.
PyObject* ex_fetch_next_batch(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<EF>(self), BorrowKind::Exclusive)) return nullptr;
    EF& f = fields_of<EF>(self);
    if (!f.executed) return raise_closed(kExecuted);
    // The locals hold the handle and a runtime share until the call returns. The lambda below
    // refers to the local handle, so it must not be kept beyond this call.
    api::ExecutedStatement executed = *f.executed;
    api::Runtime runtime = *f.runtime;
    return fetch_next(f.pending, f.exhausted, [&] { return executed.next_batch(); });
  });
}

// Passes f.pending so that batches left over from a failed conversion still reach the table, ahead
// of the drained ones, and f.schema so that a result without batches still has its columns.
PyObject* ex_fetch_all_arrow(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<EF>(self), BorrowKind::Exclusive)) return nullptr;
    EF& f = fields_of<EF>(self);
    if (!f.executed) return raise_closed(kExecuted);
    api::ExecutedStatement executed = *f.executed;
    api::Runtime runtime = *f.runtime;
    return fetch_all(f.pending, f.exhausted, f.schema, [&] { return executed.drain(); });
  });
}

// Settles what it can locally before asking the server: a closed statement raises and an exhausted
// one returns None. The exhausted flag turns true when fetch_next pulls a null batch or fetch_all
// has built its table, so a partly read result still sends the cancel.
PyObject* ex_cancel(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<EF>(self), BorrowKind::Exclusive)) return nullptr;
    EF& f = fields_of<EF>(self);
    if (!f.executed) return raise_closed(kExecuted);
    if (f.exhausted) return none();  // read to its end: nothing left to cancel
    if (!may_block()) return nullptr;
    api::ExecutedStatement executed = *f.executed;
    api::Runtime runtime = *f.runtime;
    // The GIL is released while this runs, so the lambda makes no Python calls; an error becomes a
    // KernelError only after blocking has returned.
    api::Result<void> r = blocking([&] { return executed.cancel(); });
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

// Exclusive, because it empties the fields the other methods read. A second close() finds
// f.executed empty and returns None without a server call.
PyObject* ex_close(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<EF>(self), BorrowKind::Exclusive)) return nullptr;
    EF& f = fields_of<EF>(self);
    if (!f.executed) return none();
    if (!may_block()) return nullptr;
    // This share outlives f.runtime.reset() below, so the runtime is held while the handle is
    // closed and destroyed.
    api::Runtime runtime = *f.runtime;
    api::Result<void> r = blocking([&] { return f.executed->close(); });
    // Closed whatever the outcome; a failed server close is retried by the
    // library in the background when the handle goes.
    f.executed.reset();
    f.runtime.reset();
    // Drops batches kept back by a failed conversion. The id, row count and schema are left in
    // place for use after close.
    f.pending.clear();
    // Tested only after the resets: a failed close raises once, and calling close() again then
    // returns None.
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

// The state is derived from whether f.executed holds a handle, so there is no separate flag to
// keep in step. A statement read to its end but not closed still shows as open.
PyObject* ex_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<EF>(self), BorrowKind::Shared)) return nullptr;
    const EF& f = fields_of<EF>(self);
    const std::string text = "ExecutedStatement(statement_id=" + quoted(f.statement_id) +
                             ", state=" + (f.executed ? "open" : "closed") + ")";
    return to_py_str(text);
  });
}

// The null setters make both attributes read-only from Python. The all-null entry ends the table
// and must stay last.
PyGetSetDef ex_getset[] = {
    {"statement_id", ex_statement_id, nullptr, nullptr, nullptr},
    {"num_modified_rows", ex_num_modified_rows, nullptr,
     "Rows modified by the statement (DML), or `None` for SELECT /\nwarehouses that don't report it. The connector "
     "maps this to\n`cursor.rowcount` (falling back to -1 when `None`). Available\nafter `close()` (cached at "
     "construction).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each docstring opens with a signature line and "--", the form from which CPython derives the
// text signature shown by help() and inspect. The null entry ends the table.
PyMethodDef ex_methods[] = {
    {"arrow_schema", ex_arrow_schema, METH_NOARGS,
     "arrow_schema($self)\n--\n\nResult schema as a `pyarrow.Schema`. Available even after\n`close()`."},
    {"fetch_next_batch", ex_fetch_next_batch, METH_NOARGS,
     "fetch_next_batch($self)\n--\n\nPull the next batch as a `pyarrow.RecordBatch`, or `None` if\nthe stream is "
     "exhausted."},
    {"fetch_all_arrow", ex_fetch_all_arrow, METH_NOARGS,
     "fetch_all_arrow($self)\n--\n\nDrain the full result and return a single `pyarrow.Table`."},
    {"cancel", ex_cancel, METH_NOARGS,
     "cancel($self)\n--\n\nCancel the in-flight statement on the server. Local validity\nflag short-circuits if the "
     "parent `Statement` was re-executed\nor dropped."},
    {"close", ex_close, METH_NOARGS,
     "close($self)\n--\n\nClose the statement (server-side `CloseStatement`). Idempotent.\nSubsequent calls on this "
     "handle raise `KernelError`."},
    {nullptr, nullptr, 0, nullptr},
};

// The EF in dealloc_instance must match the Instance<EF> size given in ex_spec, since both
// describe the same object layout.
PyType_Slot ex_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<EF>)},
    {Py_tp_repr, reinterpret_cast<void*>(ex_repr)},
    {Py_tp_methods, ex_methods},
    {Py_tp_getset, ex_getset},
    {Py_tp_doc, const_cast<char*>("Python-facing executed statement handle. Owns the kernel\n`ExecutedStatement` and "
                                  "serves the result stream lazily.")},
    {0, nullptr},
};

// Python code cannot construct this type or change its attributes; instances are made in
// wrap_executed, so methods can rely on its fields being filled.
PyType_Spec ex_spec = {"quillmarsh_sql_kernel.ExecutedStatement", sizeof(Instance<EF>), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, ex_slots};

// Null until the type is first needed. Use executed_statement_type() instead of reading this
// directly.
PyObject* g_executed_type = nullptr;

// ---------------------------------------------------------------- StatementCanceller

using CF = CancellerFields;

// Works on its own canceller handle and never touches the Statement's borrow, so it can run while
// execute() blocks in another thread. There is no closed check because these fields are not
// optional.
PyObject* cn_cancel(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<CF>(self), BorrowKind::Shared)) return nullptr;
    if (!may_block()) return nullptr;
    CF& f = fields_of<CF>(self);
    api::StatementCanceller canceller = f.canceller;
    api::Runtime runtime = f.runtime;
    // The bool in a successful result is not passed on: true and false both return None to Python,
    // and only an error raises.
    api::Result<bool> r = blocking([&] { return canceller.cancel(); });
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

// Asks the canceller on each call instead of caching, because the id may appear later: the same
// object can return None first and a string once the server has issued one.
PyObject* cn_statement_id(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<CF>(self), BorrowKind::Shared)) return nullptr;
    std::optional<std::string> id = fields_of<CF>(self).canceller.statement_id();
    if (!id) return none();
    return to_py_str(*id);
  });
}

PyMethodDef cn_methods[] = {
    {"cancel", cn_cancel, METH_NOARGS,
     "cancel($self)\n--\n\nServer-side cancel of the in-flight statement.\n\nNo-op if nothing has executed yet, or "
     "the query is still in its\ninitial submit round-trip (no statement id observed). Idempotent\nagainst a server "
     "already in a terminal state. Releases the GIL\nwhile the cancel RPC is in flight."},
    {"statement_id", cn_statement_id, METH_NOARGS,
     "statement_id($self)\n--\n\nThe server-issued statement id this canceller targets, if one\nhas been observed yet "
     "(`None` before the server issues it)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CF>)},
    {Py_tp_methods, cn_methods},
    {Py_tp_doc, const_cast<char*>(
                    "Detached canceller for the statement in flight on a `Statement`.\n\nObtained from "
                    "`Statement.canceller()` before the blocking `execute()`,\nso that a second Python thread can "
                    "cancel a running synchronous\nquery (the database API's cancel-from-another-thread pattern). "
                    "It\nholds no borrow on the `Statement` and is safe to call concurrently\nwith the `execute()` "
                    "it targets.")},
    {0, nullptr},
};

// As with ex_spec, instances come only from C++, here through wrap_canceller.
PyType_Spec cn_spec = {"quillmarsh_sql_kernel.StatementCanceller", sizeof(Instance<CF>), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, cn_slots};

PyObject* g_canceller_type = nullptr;

}  // namespace

PyTypeObject* executed_statement_type() { return type_once(g_executed_type, ex_spec); }
PyTypeObject* canceller_type() { return type_once(g_canceller_type, cn_spec); }

// Copies the row count, id and schema out before the handle is moved into f.executed; reading them
// from executed after that move would read a moved-from object. These copies are what the getters
// use after close().
PyObject* wrap_executed(api::Runtime runtime, api::ExecutedStatement executed) {
  EF f;
  f.num_modified_rows = executed.num_modified_rows();
  f.statement_id = executed.statement_id();
  f.schema = executed.schema();
  f.runtime.emplace(std::move(runtime));
  f.executed.emplace(std::move(executed));
  return make_instance(executed_statement_type(), std::move(f));
}

// The braces fill CancellerFields by position, so the runtime must stay ahead of the canceller as
// in the struct.
PyObject* wrap_canceller(api::Runtime runtime, api::StatementCanceller canceller) {
  return make_instance(canceller_type(), CF{std::move(runtime), std::move(canceller)});
}

}  // namespace quillmarsh::python

// Statement: SQL text, parameters, row limit and query tags of the next
// run; interruptible synchronous execution, submission, cancellers, close.
// Also the two classes a statement hands out: ExecutedStatement (the result
// of execute) and StatementCanceller (cancels a running execute from
// another thread).
#include <chrono>
#include <map>

#include "convert.h"
#include "errors.h"
#include "fetch.h"
#include "objects.h"

namespace quillmarsh::python {
namespace {

using Fields = StatementFields;
constexpr const char* kName = "Statement";

// How long execute waits with the lock released before it looks at pending
// signals (Ctrl-C) again.
constexpr std::chrono::milliseconds kExecuteSlice{100};

// Takes the exclusive or shared borrow, converts nothing, checks closed.
// Returns the statement or null with the error set.
api::Statement* open_statement(PyObject* self) {
  // The callers here take their borrow before calling in; this body only reads the optional. None
  // of the setters, binds, execute or submit goes on past a null from here.
  Fields& f = fields_of<Fields>(self);
  if (!f.statement) {
    raise_closed(kName);
    return nullptr;
  }
  // The pointer leads into the instance's own optional, so it is good only while the caller holds
  // its borrow and until close resets that optional.
  return &*f.statement;
}

// Turns a library result into what CPython expects of a method: null with an exception set on
// failure, a reference to None on success. The binds, set_query_tags and close end through it.
PyObject* result_none(const api::Result<void>& r) {
  if (!r) return raise_kernel_error(r.error());
  return none();
}

// The order here is the one the other setters follow: parse, borrow, convert, check for closed,
// then change the statement. An argument that does not convert is therefore reported even on a
// closed statement, and a failure at any step leaves the statement as it was.
PyObject* set_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The body runs inside guarded because a C++ exception, such as a failed allocation in
  // std::string, must not travel through the interpreter's C frames.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"sql", nullptr};
    PyObject* sql_obj = nullptr;
    // The "O" format checks no type and gives a borrowed reference, which args or kwargs keep
    // alive during the call, so nothing is released here. The text after the colon is the method
    // name used in argument errors.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_sql", const_cast<char**>(kw), &sql_obj)) return nullptr;
    // Being a local of the lambda, the borrow lasts through conversion and the library call and
    // ends on whichever return is taken.
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    std::string sql;
    if (!convert_arg("sql", [&] { return to_text(sql_obj, sql); })) return nullptr;
    api::Statement* st = open_statement(self);
    if (st == nullptr) return nullptr;
    st->set_sql(std::move(sql));
    return none();
  });
}

// The three arguments every bind takes after its name or ordinal.
struct BindValue {
  // An empty optional stands for SQL NULL (Python None) and is distinct from an empty string,
  // which is an ordinary value.
  std::optional<std::string> value;
  std::string sql_type;
};

// The && stops at the first failure, so a bad value_str is reported and sql_type is not looked at.
// On false, out may be half filled; both callers return at once and drop it.
bool convert_bind_value(PyObject* value_obj, PyObject* type_obj, BindValue& out) {
  return convert_arg("value_str", [&] { return to_opt_text(value_obj, out.value); }) &&
         convert_arg("sql_type", [&] { return to_text(type_obj, out.sql_type); });
}

// Binds by position. The ordinal is only converted to a 64-bit integer here, and its range is left
// to the library. For example, bind_param(1, "42", "INT") passes ordinal 1, value "42" and type
// "INT", all still as text but the ordinal.
PyObject* bind_param(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"ordinal", "value_str", "sql_type", nullptr};
    PyObject *ordinal_obj = nullptr, *value_obj = nullptr, *type_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:bind_param", const_cast<char**>(kw), &ordinal_obj, &value_obj,
                                     &type_obj))
      return nullptr;
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    int64_t ordinal = 0;
    BindValue v;
    // Converted in argument order, ordinal first, and all of it before the statement is touched,
    // so a bad third argument cannot leave a partial binding.
    if (!convert_arg("ordinal", [&] { return to_i64(ordinal_obj, ordinal); }) ||
        !convert_bind_value(value_obj, type_obj, v))
      return nullptr;
    api::Statement* st = open_statement(self);
    if (st == nullptr) return nullptr;
    // Unlike set_sql, a bind can be refused by the library, so its result must be passed through
    // result_none; dropping it would hide an unsupported type or bad literal until execute.
    return result_none(st->bind_param(ordinal, std::move(v.value), std::move(v.sql_type)));
  });
}

// Follows the same path as bind_param with a text name in place of the ordinal. The name goes on
// as given: nothing here adds or strips the colon that the SQL text uses.
PyObject* bind_named_param(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"name", "value_str", "sql_type", nullptr};
    PyObject *name_obj = nullptr, *value_obj = nullptr, *type_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:bind_named_param", const_cast<char**>(kw), &name_obj,
                                     &value_obj, &type_obj))
      return nullptr;
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    std::string name;
    BindValue v;
    if (!convert_arg("name", [&] { return to_text(name_obj, name); }) || !convert_bind_value(value_obj, type_obj, v))
      return nullptr;
    api::Statement* st = open_statement(self);
    if (st == nullptr) return nullptr;
    return result_none(st->bind_named_param(std::move(name), std::move(v.value), std::move(v.sql_type)));
  });
}

PyObject* set_row_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"row_limit", nullptr};
    PyObject* limit_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_row_limit", const_cast<char**>(kw), &limit_obj))
      return nullptr;
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    // Stays empty for None, which clears the cap. A limit of 0 is a set optional holding 0 and so
    // is not the same as None; neither zero nor a negative number is singled out here.
    std::optional<int64_t> limit;
    // None has to be sorted out before to_i64, since it is a valid argument here but not an
    // integer.
    if (limit_obj != Py_None) {
      int64_t v = 0;
      if (!convert_arg("row_limit", [&] { return to_i64(limit_obj, v); })) return nullptr;
      limit = v;
    }
    api::Statement* st = open_statement(self);
    if (st == nullptr) return nullptr;
    st->set_row_limit(limit);
    return none();
  });
}

PyObject* set_query_tags(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"tags", nullptr};
    PyObject* tags_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_query_tags", const_cast<char**>(kw), &tags_obj))
      return nullptr;
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    // A std::map is ordered by key, so the insertion order of the Python dict is not kept. An
    // empty optional as the value marks a bare key, as opposed to a key with an empty text.
    std::map<std::string, std::optional<std::string>> tags;
    if (!convert_arg("tags", [&] { return to_tag_map(tags_obj, tags); })) return nullptr;
    api::Statement* st = open_statement(self);
    if (st == nullptr) return nullptr;
    // The library may refuse the tags, for instance when query_tags was already set through the
    // statement conf, so the outcome is passed on and not assumed.
    return result_none(st->set_query_tags(tags));
  });
}

// Must be called before execute starts: execute holds the exclusive borrow for its whole run, so
// the shared borrow needed here cannot be had meanwhile. The object returned keeps no borrow,
// which lets another thread use it during that run.
PyObject* canceller(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
    api::Statement* st = open_statement(self);
    if (st == nullptr) return nullptr;
    // The canceller gets its own copy of the runtime, so it does not depend on the statement's
    // fields, which a later close empties.
    return wrap_canceller(*fields_of<Fields>(self).runtime, st->canceller());
  });
}

// Runs the execution in slices of kExecuteSlice with the lock released,
// looking at pending signals between slices. A handler that raises (Ctrl-C)
// abandons the execution: the library cancels the server statement in the
// background when the service had assigned its id, and the handler's
// exception is raised once the operation has unwound.
PyObject* execute(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    // The borrow is held across every slice. The interpreter lock is released during the waits, so
    // this borrow is what keeps other Python threads from changing or closing the statement under
    // the running execution.
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    api::Statement* st = open_statement(self);
    if (st == nullptr) return nullptr;
    // Asked before start_execute, so that a refusal leaves nothing started that would then have to
    // be abandoned.
    if (!may_block()) return nullptr;
    // A copy, later moved into the ExecutedStatement. The statement keeps its own runtime in place
    // and can be run again.
    api::Runtime runtime = *fields_of<Fields>(self).runtime;
    log_debug("Statement.execute: running statement synchronously (GIL released, interruptible)");
    api::PendingExecute pending = st->start_execute();
    for (;;) {
      // True means the execution has ended, well or badly; false means only that the slice ran
      // out. A run of 250 ms gives false at about 100 and 200 ms, with a signal check after each,
      // and true at about 250 ms.
      const bool done = blocking([&] { return pending.wait_for(kExecuteSlice); });
      // Tested before the signals, so a run that has finished hands over its result even if a
      // signal arrived in the last slice; the interpreter deals with that signal afterwards.
      if (done) break;
      // Needs the interpreter lock, so it sits outside blocking. Python runs signal handlers only
      // in the main thread; in other threads this returns 0 and the loop simply goes on waiting. A
      // handler that returns normally does not end the wait either.
      if (PyErr_CheckSignals() < 0) {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        // The handler's exception is set aside so that no error is pending while the lock is
        // released and the execution unwinds. Fetch gives the three references to these locals and
        // Restore takes them back, so they need no release of their own.
        PyErr_Fetch(&type, &value, &tb);
        blocking([&] { pending.abandon(); });
        PyErr_Restore(type, value, tb);
        return nullptr;
      }
    }
    // Reached only once wait_for has reported the end. A failed execution shows up here as an
    // error result, not in the loop above.
    api::Result<api::ExecutedStatement> r = pending.take();
    if (!r) return raise_kernel_error(r.error());
    return wrap_executed(std::move(runtime), std::move(r).value());
  });
}

// Same checks as execute, in the same order, but with one blocking call in place of the sliced
// wait, since the server is asked to answer without waiting for the query. Signals are not looked
// at until that call returns.
PyObject* submit(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    api::Statement* st = open_statement(self);
    if (st == nullptr) return nullptr;
    if (!may_block()) return nullptr;
    // Copied for the async handle, as in execute; the statement keeps its own.
    api::Runtime runtime = *fields_of<Fields>(self).runtime;
    log_debug("Statement.submit: submitting statement async (GIL released)");
    api::Result<api::AsyncStatement> r = blocking([&] { return st->submit(); });
    if (!r) return raise_kernel_error(r.error());
    return wrap_async(std::move(runtime), std::move(r).value());
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Exclusive)) return nullptr;
    Fields& f = fields_of<Fields>(self);
    // A second close ends here with None, before may_block is asked, so it succeeds even where
    // blocking would be refused.
    if (!f.statement) return none();
    // Comes before the fields are emptied: if blocking is refused, the statement is still open and
    // close can be called again later.
    if (!may_block()) return nullptr;
    // Closed from here on, whatever the library reports.
    api::Statement statement = std::move(*f.statement);
    // Moving out of an optional leaves it engaged with a moved-from value. Without this reset,
    // open_statement would still find a statement and hand it out.
    f.statement.reset();
    // Held in a local so that the runtime outlasts the close call below, although the instance no
    // longer has it.
    api::Runtime runtime = std::move(*f.runtime);
    f.runtime.reset();
    api::Result<void> r = blocking([&] { return statement.close(); });
    return result_none(r);
  });
}

// CPython reads the first line, up to the "--" line, as the signature shown by inspect and help;
// the rest becomes __doc__. Changing that layout would make the signature appear as plain text.
// The other method texts keep the same form.
const char* kBindParamDoc =
    "bind_param($self, ordinal, value_str, sql_type)\n--\n\n"
    "Bind a positional parameter.\n\n"
    "``ordinal`` is 1-based. ``value_str`` is the connector's string-serialised\n"
    "value, or ``None`` for SQL NULL. ``sql_type`` is the service's SQL type\n"
    "name, accepted case-insensitively: VOID, BOOLEAN (BOOL), TINYINT,\n"
    "SMALLINT, INT (INTEGER), BIGINT (LONG), FLOAT, DOUBLE, STRING (VARCHAR,\n"
    "CHAR), DATE, TIMESTAMP, TIMESTAMP_NTZ, TIMESTAMP_LTZ, INTERVAL,\n"
    "DECIMAL(p,s) and DECIMAL(p) (scale 0), GEOGRAPHY or GEOGRAPHY(srid),\n"
    "GEOMETRY or GEOMETRY(srid).\n\n"
    "A geography or geometry value is EWKT (\"SRID=4326;POINT(1 2)\") or bare\n"
    "WKT (\"POINT(1 2)\"); an SRID given both in the type name and in the\n"
    "value must agree.\n\n"
    "The connector already serialises every value to text, so the kernel\n"
    "takes that text directly. ARRAY, MAP, STRUCT and BINARY are not\n"
    "supported; they and bad literals raise\n"
    "``KernelError(code='InvalidArgument')`` at bind time, before\n"
    "``execute()``.";

// Functions that take keywords have three parameters, not the two of PyCFunction. The step through
// void (*)() keeps compilers from warning about the mismatch, and METH_KEYWORDS tells the
// interpreter to call with three. A flag that does not match the function's real signature would
// make the call undefined.
PyMethodDef methods[] = {
    {"set_sql", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_sql)), METH_VARARGS | METH_KEYWORDS,
     "set_sql($self, sql)\n--\n\nSet the SQL text to execute. Replaces any previously-set SQL."},
    {"bind_param", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_param)),
     METH_VARARGS | METH_KEYWORDS, kBindParamDoc},
    {"bind_named_param", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_named_param)),
     METH_VARARGS | METH_KEYWORDS,
     "bind_named_param($self, name, value_str, sql_type)\n--\n\nBind a named parameter.\n\nThe SQL must reference "
     "the binding as ``:name``. The service's API requires\n``StatementParameter.name``, so named binding is the\n"
     "form it takes as given. ``value_str`` and ``sql_type`` "
     "follow the same\nconventions as ``bind_param``."},
    {"set_row_limit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_row_limit)),
     METH_VARARGS | METH_KEYWORDS,
     "set_row_limit($self, row_limit)\n--\n\nSet the server-side row cap for this statement. ``None`` clears it."},
    {"set_query_tags", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_query_tags)),
     METH_VARARGS | METH_KEYWORDS,
     "set_query_tags($self, tags)\n--\n\nSet per-statement query tags.\n\n``tags`` is a ``dict[str, str | None]`` — "
     "a ``None`` value emits\na bare key (no colon) on the wire, matching the connector's\n"
     "``Dict[str, Optional[str]]`` contract. The kernel serialises to\nthe ZUB ``query_tags`` conf shape and merges "
     "it into the\nper-statement conf overlay.\n\nRaises ``KernelError(code='InvalidArgument')`` if a "
     "``query_tags``\nentry was already set explicitly via the statement conf (the\nkernel refuses an ambiguous "
     "double-definition). An empty ``tags``\ndict is a no-op."},
    {"canceller", canceller, METH_NOARGS,
     "canceller($self)\n--\n\nProduce a detached [`StatementCanceller`] for the statement\nabout to run (or running) "
     "on this `Statement`.\n\nThe sync `execute()` blocks and consumes the statement, so a\nsecond thread can't reach "
     "an `ExecutedStatement` to cancel a\n*running* query (the default PEP-249 `cursor.cancel()` shape).\nObtain a "
     "canceller **before** calling `execute()`; once the\nserver issues the statement id mid-execute, "
     "`canceller.cancel()`\nreaches it. Cheap; safe to call from another thread."},
    {"execute", execute, METH_NOARGS,
     "execute($self)\n--\n\nWait-for-result execution. Blocks until the kernel finishes\npolling and returns "
     "an `ExecutedStatement` with the result\nstream ready to drain.\n\nThe blocking drive is interruptible: "
     "a `KeyboardInterrupt`\n(Ctrl-C) raised while this is running aborts the query — the\nin-flight future "
     "is dropped, firing the kernel's mid-execute\ncancel guard so the server-side statement is cancelled "
     "too.\n\nOnce the request may have reached the service, the `KernelError` has\n``retryable`` False, "
     "whatever ended the call, as the statement may\nhave run: the connection reset or closed before an "
     "answer\n(\"connection lost before an answer; the request is not sent again,\nas the server may have "
     "received it\" on a kept-alive one; the request\nis never sent twice), the answer cut short or over its "
     "size limit,\nthe time limit reached while waiting, and, after the service\naccepted the statement, "
     "status polls that kept failing or the wait\nfor its end running out. When the request never left "
     "(connection\nrefused, name resolution, TLS handshake, a proxy refusing the\ntunnel), a network error "
     "has ``retryable`` True. A request is never\nwritten into a kept-alive HTTP/1.1 connection, plain or "
     "TLS, direct\nor through a proxy, on which anything waits but TLS session tickets\nand key updates (read "
     "through the connection's TLS; through an\nhttps:// proxy, the proxy's own, while anything of the "
     "service's\ncounts): the service's close (the end of the stream, a reset, a TLS\nclose_notify), any "
     "other TLS alert or handshake message (a\nuser_canceled alert, a certificate request), an answer nobody "
     "asked\nfor, part of a TLS record or of a handshake message, bytes that are\nno TLS. (Where libcurl's "
     "TLS library is not the OpenSSL this library\nlinks, nothing may wait, and a connection through an "
     "https:// proxy\nis not reused.) It goes out on a new connection instead, and until\nit does it counts "
     "as never sent, so a failure to get one keeps\n``retryable`` True; only what arrives after the request "
     "went out can\nbe taken for its answer. HTTP/2 connections are left to libcurl: a\nrequest that meets "
     "the server's close within a few milliseconds\nthere can fail with \"Error in the HTTP2 framing layer\", "
     "not\nretryable, though it never reached the service.\n\nA statement of a closed `Session` is not "
     "refused here: it goes to\nthe service with the deleted session's id and fails there\n(`KernelError` "
     "code \"NotFound\", ``http_status`` 404)."},
    {"submit", submit, METH_NOARGS,
     "submit($self)\n--\n\nSubmit-and-return. Sends `ExecuteStatement` with\n`wait_timeout=0s` so the server returns "
     "immediately with a\n`statement_id`; the kernel does not poll. Returns an\n`ExecutedAsyncStatement` the caller "
     "drives via `status()` /\n`await_result()` / `fetch_result()`.\n\nLong-running queries that would blow past "
     "`execute()`'s sync\npolling budget belong on this path."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\nLet go of the executed handle this statement still tracks (its\nserver statement is "
     "closed in the background, unless a process\nforked after that run closes it: the run is the parent's), then "
     "drop\nthe statement. An `ExecutedStatement` or `ExecutedAsyncStatement`\n"
     "still held becomes invalid. A second `close()` is a no-op."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no constructor slot: instances come from wrap_statement. The dealloc entry is needed
// because the C++ members inside the instance have to be destroyed, which the interpreter cannot
// do by itself.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Fields>)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>(
                    "Python-facing mutable statement.\n\nSpec mutation is collapsed into simple `set_*` / `bind_*` "
                    "methods\nfor now. The full `Statement::spec()` API surface lands in later\nphases (named params, "
                    "statement_conf, result_format).")},
    {0, nullptr},
};

// The size must be that of Instance for the same Fields type that the dealloc slot names. The part
// of the name before the last dot becomes __module__. The flags stop Python code from calling the
// type or changing its attributes.
PyType_Spec spec = {"quillmarsh_sql_kernel.Statement", sizeof(Instance<Fields>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* statement_type() { return type_once(g_type, spec); }

// Fills runtime and statement together, and close empties them together. The methods rely on this
// pairing: they test only the statement and then dereference the runtime.
PyObject* wrap_statement(api::Runtime runtime, api::Statement statement) {
  Fields f;
  f.runtime.emplace(std::move(runtime));
  f.statement.emplace(std::move(statement));
  return make_instance(statement_type(), std::move(f));
}

}  // namespace quillmarsh::python

namespace quillmarsh::python {
namespace {

// ---------------------------------------------------------------- ExecutedStatement

constexpr const char* kExecuted = "ExecutedStatement";

// Reads the copy made by wrap_executed and does not test for closed, so the id can still be read
// after close.
PyObject* ex_statement_id(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<ExecutedFields>(self), BorrowKind::Shared)) return nullptr;
    return to_py_str(fields_of<ExecutedFields>(self).statement_id);
  });
}

PyObject* ex_num_modified_rows(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<ExecutedFields>(self), BorrowKind::Shared)) return nullptr;
    const auto& rows = fields_of<ExecutedFields>(self).num_modified_rows;
    // An empty optional means no count was reported and gives None; a statement that changed no
    // rows but reported it gives 0.
    if (!rows) return none();
    return PyLong_FromLongLong(*rows);
  });
}

// Served from the cached schema, which ex_close leaves alone, so no open handle and no blocking
// call to the library is needed.
PyObject* ex_arrow_schema(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<ExecutedFields>(self), BorrowKind::Shared)) return nullptr;
    return schema_to_pyarrow(fields_of<ExecutedFields>(self).schema);
  });
}

// Exclusive, because pending and exhausted are the read position shared with ex_fetch_all_arrow;
// two fetches at once would disturb each other's place in the stream.
PyObject* ex_fetch_next_batch(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<ExecutedFields>(self), BorrowKind::Exclusive)) return nullptr;
    ExecutedFields& f = fields_of<ExecutedFields>(self);
    if (!f.executed) return raise_closed(kExecuted);
    // The lambda works on this copy of the handle, and the runtime copy next to it is there to
    // keep the runtime alive until the fetch returns.
    api::ExecutedStatement executed = *f.executed;
    api::Runtime runtime = *f.runtime;
    return fetch_next(f.pending, f.exhausted, [&] { return executed.next_batch(); });
  });
}

// Shares pending and exhausted with ex_fetch_next_batch, so the two can be mixed on one result.
// The schema goes along because a result without batches has nothing else to give the table its
// columns.
PyObject* ex_fetch_all_arrow(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<ExecutedFields>(self), BorrowKind::Exclusive)) return nullptr;
    ExecutedFields& f = fields_of<ExecutedFields>(self);
    if (!f.executed) return raise_closed(kExecuted);
    api::ExecutedStatement executed = *f.executed;
    api::Runtime runtime = *f.runtime;
    return fetch_all(f.pending, f.exhausted, f.schema, [&] { return executed.drain(); });
  });
}

// Needs the exclusive borrow, so it cannot run while another thread is inside a fetch on the same
// object. A successful cancel leaves the handle open, and ex_close is still the way to let go of
// it.
PyObject* ex_cancel(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<ExecutedFields>(self), BorrowKind::Exclusive)) return nullptr;
    ExecutedFields& f = fields_of<ExecutedFields>(self);
    // Tested before exhausted, so cancel on a closed handle raises even if the result had been
    // read to its end.
    if (!f.executed) return raise_closed(kExecuted);
    if (f.exhausted) return none();  // read to its end: nothing left to cancel
    if (!may_block()) return nullptr;
    api::ExecutedStatement executed = *f.executed;
    api::Runtime runtime = *f.runtime;
    api::Result<void> r = blocking([&] { return executed.cancel(); });
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

PyObject* ex_close(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<ExecutedFields>(self), BorrowKind::Exclusive)) return nullptr;
    ExecutedFields& f = fields_of<ExecutedFields>(self);
    if (!f.executed) return none();
    // Refusing here leaves every field in place, so the handle stays open and can be closed later.
    if (!may_block()) return nullptr;
    // This copy keeps the runtime alive to the end of the function, past the reset of the
    // instance's own one below.
    api::Runtime runtime = *f.runtime;
    // The handle is closed in place and the fields are cleared only afterwards; the exclusive
    // borrow keeps other calls from seeing the state in between. The result is looked at last, so
    // that an error cannot skip the clearing.
    api::Result<void> r = blocking([&] { return f.executed->close(); });
    // Closed whatever the outcome; a failed server close is retried by the
    // library in the background when the handle goes.
    f.executed.reset();
    f.runtime.reset();
    // Drops batches that were held but not yet handed out. The id, row count and schema stay, as
    // their getters promise them after close.
    f.pending.clear();
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

// The state depends only on whether the handle is still held: a result read to its end still shows
// state=open, and state=closed appears after ex_close.
PyObject* ex_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<ExecutedFields>(self), BorrowKind::Shared)) return nullptr;
    const ExecutedFields& f = fields_of<ExecutedFields>(self);
    const std::string text = "ExecutedStatement(statement_id=" + python::quoted(f.statement_id) +
                             ", state=" + (f.executed ? "open" : "closed") + ")";
    return to_py_str(text);
  });
}

// The null setters make both attributes read-only, so assigning to them raises AttributeError. The
// row of nulls ends the table.
PyGetSetDef ex_getset[] = {
    {"statement_id", ex_statement_id, nullptr, nullptr, nullptr},
    {"num_modified_rows", ex_num_modified_rows, nullptr,
     "Rows modified by the statement (DML), or `None` for SELECT /\nwarehouses that don't report it. The connector "
     "maps this to\n`cursor.rowcount` (falling back to -1 when `None`). Available\nafter `close()` (cached at "
     "construction).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// All of these take no arguments and already have the PyCFunction signature, so they need none of
// the casts used in the Statement table.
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
     "handle raise `KernelError`. In a process\nforked after the execution it sends nothing: the server statement\nis "
     "the parent's."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ex_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ExecutedFields>)},
    {Py_tp_repr, reinterpret_cast<void*>(ex_repr)},
    {Py_tp_methods, ex_methods},
    {Py_tp_getset, ex_getset},
    {Py_tp_doc, const_cast<char*>("Python-facing executed statement handle. Owns the kernel\n`ExecutedStatement` and "
                                  "serves the result stream lazily.")},
    {0, nullptr},
};

// As with Statement, the size and the dealloc slot must name the same fields type, here
// ExecutedFields. Instances come from wrap_executed.
PyType_Spec ex_spec = {"quillmarsh_sql_kernel.ExecutedStatement", sizeof(Instance<ExecutedFields>), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, ex_slots};

PyObject* g_executed_type = nullptr;

// ---------------------------------------------------------------- StatementCanceller

PyObject* cn_cancel(PyObject* self, PyObject*) {
  // Takes a shared borrow, so several threads may call cancel or statement_id on one canceller
  // together. There is no closed check because the fields are plain values, not optionals, and
  // last as long as the object.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<CancellerFields>(self), BorrowKind::Shared)) return nullptr;
    if (!may_block()) return nullptr;
    CancellerFields& f = fields_of<CancellerFields>(self);
    api::StatementCanceller canceller = f.canceller;
    api::Runtime runtime = f.runtime;
    // Only the error side is reported. The bool is dropped, so Python sees None whichever value
    // the library returned.
    api::Result<bool> r = blocking([&] { return canceller.cancel(); });
    if (!r) return raise_kernel_error(r.error());
    return none();
  });
}

PyObject* cn_statement_id(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Borrow borrow;
    if (!borrow.take(borrow_of<CancellerFields>(self), BorrowKind::Shared)) return nullptr;
    // Asked of the library on each call and not cached, because the id turns up while execute is
    // running: the same canceller can give None first and the id a moment later.
    std::optional<std::string> id = fields_of<CancellerFields>(self).canceller.statement_id();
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

// There is no close method; what the canceller holds is released when the Python object is
// deallocated.
PyType_Slot cn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CancellerFields>)},
    {Py_tp_methods, cn_methods},
    {Py_tp_doc,
     const_cast<char*>("Detached canceller for the statement in flight on a `Statement`.\n\nObtained from "
                       "`Statement.canceller()` before the blocking `execute()`,\nso that a second Python thread can "
                       "cancel a running synchronous\nquery (the database API's cancel-from-another-thread pattern). "
                       "It\nholds no borrow on the `Statement` and is safe to call concurrently\nwith the `execute()` "
                       "it targets.")},
    {0, nullptr},
};

PyType_Spec cn_spec = {"quillmarsh_sql_kernel.StatementCanceller", sizeof(Instance<CancellerFields>), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, cn_slots};

PyObject* g_canceller_type = nullptr;

}  // namespace

// Each type has its own pointer and spec, and the two must stay paired: sharing a pointer between
// types would mix up their instance layouts.
PyTypeObject* executed_statement_type() { return type_once(g_executed_type, ex_spec); }
PyTypeObject* canceller_type() { return type_once(g_canceller_type, cn_spec); }

// The row count, id and schema are copied out before executed is moved into the fields, as it must
// not be read after the move. These copies are what the getters use once the handle is closed.
PyObject* wrap_executed(api::Runtime runtime, api::ExecutedStatement executed) {
  ExecutedFields f;
  f.num_modified_rows = executed.num_modified_rows();
  f.statement_id = executed.statement_id();
  f.schema = executed.schema();
  f.runtime.emplace(std::move(runtime));
  f.executed.emplace(std::move(executed));
  return make_instance(executed_statement_type(), std::move(f));
}

// The initialisers must stay in the order runtime, then canceller. Both are held by value, so the
// object stays usable whatever happens to the Statement it came from.
PyObject* wrap_canceller(api::Runtime runtime, api::StatementCanceller canceller) {
  return make_instance(canceller_type(), CancellerFields{std::move(runtime), std::move(canceller)});
}

}  // namespace quillmarsh::python

// Metadata: the ten catalog calls, keyword-only, each answered as a new
// ResultStream. The texts reach the library unchanged; its identifier and
// LIKE-pattern rules decide what they mean.
#include <vector>

#include "convert.h"
#include "errors.h"
#include "objects.h"

namespace quillmarsh::python {
namespace {

using Fields = MetadataFields;
using Text = std::optional<std::string>;

// Runs one catalog call with the lock released and wraps its stream.
template <typename Call>
PyObject* run(PyObject* self, Call call) {
  // Declared before the other locals, so it is destroyed after them: the shared borrow of `self`
  // covers the whole call, the part without the interpreter lock included.
  Borrow borrow;
  if (!borrow.take(borrow_of<Fields>(self), BorrowKind::Shared)) return nullptr;
  // Asked before anything is copied or sent, so a refusal leaves the handle as it was. Like the
  // other early returns, null tells Python that an exception is set.
  if (!may_block()) return nullptr;
  Fields& f = fields_of<Fields>(self);
  // Both handles are copied while the interpreter lock is still held. From here on the work uses
  // these locals and not the fields of the Python object.
  api::Metadata md = f.metadata;
  api::Runtime runtime = f.runtime;
  // `call` runs without the interpreter lock, so it must not touch a Python object or raise a
  // Python exception. That is why the callers turn every argument into C++ strings before they
  // come here.
  api::Result<api::ResultStream> r = blocking([&] { return call(md); });
  // The failure travels out of the unlocked part as a value and becomes a Python exception only
  // here, where the lock is held again.
  if (!r) return raise_kernel_error(r.error());
  // The runtime copy moves into the new stream object, which so has a handle of its own and does
  // not need `self` for it.
  return wrap_stream(std::move(runtime), std::move(r).value());
}

// `o` is null when the caller left the keyword out, because the argument parser does not touch the
// variable of a missing optional argument. The conversion therefore has to take null as well as
// None and a string.
bool opt_text(const char* name, PyObject* o, Text& out) {
  return convert_arg(name, [&] { return to_opt_text(o, out); });
}

// Here `o` must not be null: primary_keys gets that from its format string, foreign_keys from its
// own loop over the required arguments.
bool req_text(const char* name, PyObject* o, std::string& out) {
  return convert_arg(name, [&] { return to_text(o, out); });
}

PyObject* list_catalogs(PyObject* self, PyObject*) {
  return guarded<PyObject*>(
      nullptr, [&]() -> PyObject* { return run(self, [](const api::Metadata& md) { return md.list_catalogs(); }); });
}

PyObject* list_schemas(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The return type is spelled out because the body returns both `nullptr` and a `PyObject*`, from
  // which a lambda cannot deduce one type.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The order of the names must match the order of the pointers given to the parser, and the
    // null entry ends the list.
    static const char* kw[] = {"catalog", "schema_pattern", nullptr};
    PyObject *c = nullptr, *s = nullptr;
    // In the format, `|` makes what follows optional and `$` makes it keyword-only, so
    // `list_schemas("main")` raises TypeError. The text after the colon is the function name in
    // such messages. The `O` results are borrowed from the call's arguments, hence no Py_DECREF on
    // any path.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:list_schemas", const_cast<char**>(kw), &c, &s)) return nullptr;
    Text catalog, schema;
    // The first conversion that fails ends the chain: with a bad `catalog`, `schema_pattern` is
    // not looked at and the error already set stays the one reported.
    if (!opt_text("catalog", c, catalog) || !opt_text("schema_pattern", s, schema)) return nullptr;
    // The lambda moves the texts out of this frame's variables, so it may run only once. Capturing
    // by reference works because run() finishes the call before it returns.
    return run(self, [&](const api::Metadata& md) { return md.list_schemas(std::move(catalog), std::move(schema)); });
  });
}

PyObject* list_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"catalog", "schema_pattern", "table_pattern", "table_types", nullptr};
    PyObject *c = nullptr, *s = nullptr, *t = nullptr, *tt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:list_tables", const_cast<char**>(kw), &c, &s, &t, &tt))
      return nullptr;
    Text catalog, schema, table;
    // The optional keeps "no list given" apart from a list with no entries.
    std::optional<std::vector<std::string>> types;
    if (!opt_text("catalog", c, catalog) || !opt_text("schema_pattern", s, schema) ||
        !opt_text("table_pattern", t, table) || !convert_arg("table_types", [&] {
          // to_opt deals with the absent case and leaves a present object to this lambda, which
          // fills the vector.
          return to_opt(tt, types, [](PyObject* o, std::vector<std::string>& v) { return to_text_list(o, v); });
        }))
      return nullptr;
    return run(self, [&](const api::Metadata& md) {
      return md.list_tables(std::move(catalog), std::move(schema), std::move(table), std::move(types));
    });
  });
}

PyObject* list_columns(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"catalog", "schema_pattern", "table_pattern", "column_pattern", nullptr};
    PyObject *c = nullptr, *s = nullptr, *t = nullptr, *col = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:list_columns", const_cast<char**>(kw), &c, &s, &t, &col))
      return nullptr;
    Text catalog, schema, table, column;
    if (!opt_text("catalog", c, catalog) || !opt_text("schema_pattern", s, schema) ||
        !opt_text("table_pattern", t, table) || !opt_text("column_pattern", col, column))
      return nullptr;
    return run(self, [&](const api::Metadata& md) {
      return md.list_columns(std::move(catalog), std::move(schema), std::move(table), std::move(column));
    });
  });
}

PyObject* primary_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"catalog", "schema", "table", nullptr};
    PyObject *c = nullptr, *s = nullptr, *t = nullptr;
    // Without `|` all three are required: the parser itself raises TypeError for a missing one,
    // and past this point no pointer is null. An explicit None still gets through the parser and
    // is left to req_text.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "$OOO:primary_keys", const_cast<char**>(kw), &c, &s, &t))
      return nullptr;
    std::string catalog, schema, table;
    if (!req_text("catalog", c, catalog) || !req_text("schema", s, schema) || !req_text("table", t, table))
      return nullptr;
    return run(self, [&](const api::Metadata& md) {
      return md.primary_keys(std::move(catalog), std::move(schema), std::move(table));
    });
  });
}

PyObject* foreign_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"parent_catalog", "parent_schema", "parent_table", "foreign_catalog",
                               "foreign_schema", "foreign_table", nullptr};
    // Zeroed so that an omitted keyword can be recognised afterwards. Indexes agree with `kw`: 0
    // to 2 are the parent side, 3 to 5 the foreign side.
    PyObject* v[6] = {};
    // Optional keywords cannot precede required ones in a format string, so
    // the three required ones are checked here.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOO:foreign_keys", const_cast<char**>(kw), &v[0], &v[1], &v[2],
                                     &v[3], &v[4], &v[5]))
      return nullptr;
    // With only `foreign_catalog` and `foreign_table` given, v[4] is still null and the message
    // names kw[4], 'foreign_schema'. When several are missing, the first in `kw` order is
    // reported. None counts as given here.
    for (int i = 3; i < 6; ++i) {
      if (v[i] == nullptr) {
        PyErr_Format(PyExc_TypeError, "foreign_keys() missing required keyword-only argument: '%s'", kw[i]);
        return nullptr;
      }
    }
    // The types follow the same split: the parent texts can be absent, the foreign ones cannot.
    Text pc, ps, pt;
    std::string fc, fs, ft;
    if (!opt_text("parent_catalog", v[0], pc) || !opt_text("parent_schema", v[1], ps) ||
        !opt_text("parent_table", v[2], pt) || !req_text("foreign_catalog", v[3], fc) ||
        !req_text("foreign_schema", v[4], fs) || !req_text("foreign_table", v[5], ft))
      return nullptr;
    return run(self, [&](const api::Metadata& md) {
      return md.foreign_keys(std::move(pc), std::move(ps), std::move(pt), std::move(fc), std::move(fs), std::move(ft));
    });
  });
}

// functions and procedures share their arguments.
template <typename Call>
PyObject* routines(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, Call call) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kw[] = {"catalog", "schema_pattern", "name_pattern", nullptr};
    PyObject *c = nullptr, *s = nullptr, *n = nullptr;
    // `format` comes from the caller, but it must hold exactly three `O` units, since three
    // pointers are passed and nothing checks this at compile time.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kw), &c, &s, &n)) return nullptr;
    Text catalog, schema, name;
    if (!opt_text("catalog", c, catalog) || !opt_text("schema_pattern", s, schema) ||
        !opt_text("name_pattern", n, name))
      return nullptr;
    // `call` takes its texts by value, so each is moved into the parameter here and moved once
    // more into the library call.
    return run(self, [&](const api::Metadata& md) {
      return call(md, std::move(catalog), std::move(schema), std::move(name));
    });
  });
}

PyObject* functions(PyObject* self, PyObject* args, PyObject* kwargs) {
  return routines(self, args, kwargs, "|$OOO:functions", [](const api::Metadata& md, Text c, Text s, Text n) {
    return md.functions(std::move(c), std::move(s), std::move(n));
  });
}

PyObject* procedures(PyObject* self, PyObject* args, PyObject* kwargs) {
  return routines(self, args, kwargs, "|$OOO:procedures", [](const api::Metadata& md, Text c, Text s, Text n) {
    return md.procedures(std::move(c), std::move(s), std::move(n));
  });
}

// Takes the same path through run() as the calls that do reach the server, with the same borrow
// and may_block() check.
PyObject* type_info(PyObject* self, PyObject*) {
  return guarded<PyObject*>(
      nullptr, [&]() -> PyObject* { return run(self, [](const api::Metadata& md) { return md.type_info(); }); });
}

PyObject* table_types(PyObject* self, PyObject*) {
  return guarded<PyObject*>(
      nullptr, [&]() -> PyObject* { return run(self, [](const api::Metadata& md) { return md.table_types(); }); });
}

template <typename F>
PyCFunction kw_method(F f) {
  // A function with three parameters is stored in a slot typed for two. The step through `void
  // (*)()` keeps compilers from warning about mismatched function types. The entry must carry
  // METH_KEYWORDS, which makes Python call it with all three arguments; without the flag the call
  // would not match the function.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// CPython reads the part of each text before `--` as the signature shown by help() and inspect. It
// is separate from the format strings, so a changed argument has to be edited in both places.
PyMethodDef methods[] = {
    {"list_catalogs", list_catalogs, METH_NOARGS, "list_catalogs($self)\n--\n\nAll catalogs visible to the session."},
    {"list_schemas", kw_method(list_schemas), METH_VARARGS | METH_KEYWORDS,
     "list_schemas($self, *, catalog=None, schema_pattern=None)\n--\n\n"
     "Schemas filtered by catalog (exact) and schema name pattern. An empty\n"
     "catalog matches nothing; non-empty catalogs remain exact identifiers."},
    {"list_tables", kw_method(list_tables), METH_VARARGS | METH_KEYWORDS,
     "list_tables($self, *, catalog=None, schema_pattern=None, table_pattern=None, table_types=None)\n--\n\n"
     "Tables filtered by catalog (**pattern**), schema (pattern),\n"
     "table (pattern). The catalog is an ODBC/JDBC LIKE pattern\n"
     "(`%` / `_`), matching Thrift `getTables`; a literal catalog name\n"
     "still works and takes the fast exact path. `catalog=None`\n"
     "(the default) means \"all catalogs\", while `catalog=\"\"` means\n"
     "\"match nothing\" (zero rows) — pass `None`, not `\"\"`, for all\n"
     "catalogs. The catalog pattern is validated (whitespace-only / NUL\n"
     "/ >255 bytes raise `InvalidArgument`). `table_types` is advisory —\n"
     "Quillmarsh does not honour it server-side; wrappers filter the\n"
     "returned `tableType` column themselves."},
    {"list_columns", kw_method(list_columns), METH_VARARGS | METH_KEYWORDS,
     "list_columns($self, *, catalog=None, schema_pattern=None, table_pattern=None, column_pattern=None)\n--\n\n"
     "Columns of tables matching the filter. `catalog = None` emits\n"
     "`SHOW COLUMNS IN ALL CATALOGS`; an empty catalog matches nothing;\n"
     "otherwise the catalog is exact. Schema / table / column patterns are\n"
     "SQL LIKE."},
    {"primary_keys", kw_method(primary_keys), METH_VARARGS | METH_KEYWORDS,
     "primary_keys($self, *, catalog, schema, table)\n--\n\n"
     "Primary keys for the given table. All identifiers are exact."},
    {"foreign_keys", kw_method(foreign_keys), METH_VARARGS | METH_KEYWORDS,
     "foreign_keys($self, *, parent_catalog=None, parent_schema=None, parent_table=None, foreign_catalog, "
     "foreign_schema, foreign_table)\n--\n\n"
     "Foreign-key relationships. The foreign side must be fully\n"
     "specified (catalog + schema + table); the parent side is\n"
     "optional."},
    {"functions", kw_method(functions), METH_VARARGS | METH_KEYWORDS,
     "functions($self, *, catalog=None, schema_pattern=None, name_pattern=None)\n--\n\n"
     "Functions visible to the session."},
    {"procedures", kw_method(procedures), METH_VARARGS | METH_KEYWORDS,
     "procedures($self, *, catalog=None, schema_pattern=None, name_pattern=None)\n--\n\n"
     "Procedures visible to the session."},
    {"type_info", type_info, METH_NOARGS,
     "type_info($self)\n--\n\nSQL data types supported by the workspace. No filters; no\n"
     "wire call (static in-memory result)."},
    {"table_types", table_types, METH_NOARGS, "table_types($self)\n--\n\nAll table types. No wire call."},
    {nullptr, nullptr, 0, nullptr},
};

// dealloc_instance must be given the same Fields as the size in `spec` and the instances made by
// wrap_metadata().
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Fields>)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Python-facing metadata handle.\n\nConstructed via `Session.metadata()`. Cheap to "
                                  "construct and\nthrow away — the underlying kernel `Metadata` is a thin "
                                  "wrapper\naround the shared session state.")},
    {0, nullptr},
};

// Calling the type from Python raises TypeError, so instances come from wrap_metadata(), and
// attributes of the type cannot be reassigned. Without Py_TPFLAGS_BASETYPE it cannot be subclassed
// either.
PyType_Spec spec = {"quillmarsh_sql_kernel.Metadata", sizeof(Instance<Fields>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// Starts null; metadata_type() hands it to type_once together with `spec`.
PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* metadata_type() { return type_once(g_type, spec); }

// Takes both handles by value and moves them into the instance. The braces fill Fields by
// position, so the order must stay runtime, then metadata.
PyObject* wrap_metadata(api::Runtime runtime, api::Metadata metadata) {
  return make_instance(metadata_type(), Fields{std::move(runtime), std::move(metadata)});
}

}  // namespace quillmarsh::python

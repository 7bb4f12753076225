"""SQL execution on duckdb: parameter binding, DML counts, error mapping.

Parameters arrive as {name | ordinal, type, value} with the value as text.
Placeholders are rewritten outside string literals, quoted identifiers,
comments and "::" casts: the k-th "?" binds ordinal k and ":name" binds the
named parameter. Each placeholder becomes a duckdb named parameter wrapped
in a CAST to the wire type, so "SELECT ?" bound as TINYINT yields a TINYINT
column, as it would on the real service:
  BOOLEAN ("true"/"false"), TINYINT, SMALLINT, INT, BIGINT (Python int),
  FLOAT, DOUBLE (float; "NaN", "inf", "-inf" accepted), DECIMAL(p,s)
  (decimal.Decimal), DATE, TIMESTAMP, TIMESTAMP_NTZ (naive), TIMESTAMP_LTZ
  (with zone) bound as their text and cast by duckdb, which accepts years
  outside 1..9999 that Python's datetime cannot hold; STRING as text;
  INTERVAL and any other type name as plain text without a cast.
"""
import decimal
import re
import warnings

import duckdb
import pyarrow as pa


class SqlFailure(Exception):
    """A statement failure, reported as a FAILED status with this error."""

    def __init__(self, error_code, message, sql_state=None):
        super().__init__(message)
        self.error = {"error_code": error_code, "message": message}
        if sql_state:
            self.error["sql_state"] = sql_state


class Cancelled(Exception):
    pass


# ---------------------------------------------------------------------------
# Placeholders

_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def _scan(sql):
    """Yields (kind, start, end, name) for each placeholder: kind "?" or ":"."""
    i, n = 0, len(sql)
    count = 0
    while i < n:
        c = sql[i]
        if c == "'" or c == '"':
            j = i + 1
            while j < n:
                if sql[j] == c:
                    if j + 1 < n and sql[j + 1] == c:
                        j += 2
                        continue
                    break
                j += 1
            i = j + 1
        elif c == "-" and sql.startswith("--", i):
            j = sql.find("\n", i)
            i = n if j < 0 else j + 1
        elif c == "/" and sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c == ":":
            if i + 1 < n and sql[i + 1] == ":":
                i += 2
                continue
            m = _IDENT.match(sql, i + 1)
            if m and (i == 0 or sql[i - 1] != ":"):
                yield ":", i, m.end(), m.group(0)
                i = m.end()
            else:
                i += 1
        elif c == "?":
            count += 1
            yield "?", i, i + 1, count
            i += 1
        else:
            i += 1


_INT_TYPES = {"TINYINT": "TINYINT", "BYTE": "TINYINT", "SMALLINT": "SMALLINT", "SHORT": "SMALLINT",
              "INT": "INTEGER", "INTEGER": "INTEGER", "BIGINT": "BIGINT", "LONG": "BIGINT"}
_TEXT_CAST = {"DATE": "DATE", "TIMESTAMP": "TIMESTAMP", "TIMESTAMP_NTZ": "TIMESTAMP",
              "TIMESTAMP_LTZ": "TIMESTAMPTZ", "STRING": "VARCHAR", "VARCHAR": "VARCHAR"}


def _bad_value(ptype, value, why=""):
    return SqlFailure("INVALID_PARAMETER_VALUE",
                      "[INVALID_PARAMETER_VALUE] Parameter value %r is not a valid %s%s" % (value, ptype, why),
                      "22023")


def convert_parameter(ptype, value):
    """(Python value, duckdb cast type or None) for one wire parameter."""
    t = (ptype or "STRING").strip().upper()
    base = re.match(r"[A-Z_]*", t).group(0)
    if base in _INT_TYPES:
        cast = _INT_TYPES[base]
        if value is None:
            return None, cast
        try:
            return int(value, 10), cast
        except (TypeError, ValueError):
            raise _bad_value(ptype, value)
    if base in ("FLOAT", "REAL", "DOUBLE"):
        cast = "DOUBLE" if base == "DOUBLE" else "FLOAT"
        if value is None:
            return None, cast
        try:
            return float(value), cast
        except (TypeError, ValueError):
            raise _bad_value(ptype, value)
    if base in ("DECIMAL", "DEC", "NUMERIC"):
        m = re.fullmatch(r"[A-Z]+\s*(?:\(\s*(\d+)\s*(?:,\s*(-?\d+)\s*)?\))?", t)
        if not m:
            raise _bad_value(ptype, value, " (bad DECIMAL type)")
        p = int(m.group(1) or 10)
        s = int(m.group(2) or 0)
        if not (1 <= p <= 38) or not (0 <= s <= p):
            raise _bad_value(ptype, value, " (precision or scale out of range)")
        cast = "DECIMAL(%d,%d)" % (p, s)
        if value is None:
            return None, cast
        try:
            d = decimal.Decimal(value)
        except decimal.InvalidOperation:
            raise _bad_value(ptype, value)
        if not d.is_finite():
            raise _bad_value(ptype, value)
        return d, cast
    if base in ("BOOLEAN", "BOOL"):
        if value is None:
            return None, "BOOLEAN"
        v = value.strip().lower()
        if v not in ("true", "false"):
            raise _bad_value(ptype, value)
        return v == "true", "BOOLEAN"
    if base in _TEXT_CAST:
        return value, _TEXT_CAST[base]
    # INTERVAL, VARIANT, BINARY and unknown names: plain text, no cast.
    return value, None


def bind_parameters(sql, parameters):
    """Rewrites placeholders; returns (sql, dict of duckdb named values)."""
    positional, named = {}, {}
    for p in parameters or []:
        if p.get("name") is not None:
            named[p["name"]] = p
        elif p.get("ordinal") is not None:
            positional[int(p["ordinal"])] = p
    if not positional and not named:
        return sql, {}
    out, values, pos = [], {}, 0
    for kind, start, end, key in _scan(sql):
        if kind == "?":
            p = positional.get(key)
            if p is None:
                raise SqlFailure("BAD_REQUEST",
                                 "[UNBOUND_SQL_PARAMETER] Found the unbound parameter: %d. SQLSTATE: 42P02" % key,
                                 "42P02")
            var = "__p%d" % key
        else:
            p = named.get(key)
            if p is None:
                raise SqlFailure("BAD_REQUEST",
                                 "[UNBOUND_SQL_PARAMETER] Found the unbound parameter: %s. SQLSTATE: 42P02" % key,
                                 "42P02")
            var = "n_" + key
        value, cast = convert_parameter(p.get("type"), p.get("value"))
        values[var] = value
        out.append(sql[pos:start])
        out.append("CAST($%s AS %s)" % (var, cast) if cast else "$" + var)
        pos = end
    out.append(sql[pos:])
    return "".join(out), values


# ---------------------------------------------------------------------------
# Execution

_DML = re.compile(r"^\s*(?:--[^\n]*\n\s*|/\*.*?\*/\s*)*(INSERT|UPDATE|DELETE|MERGE)\b", re.I | re.S)
_ANY_KEYWORD = re.compile(r"^\s*(?:--[^\n]*\n\s*|/\*.*?\*/\s*)*([A-Za-z]+)", re.S)
_QUERY_KEYWORDS = {"SELECT", "WITH", "FROM", "VALUES", "TABLE", "SHOW", "DESCRIBE", "SUMMARIZE", "PIVOT",
                   "UNPIVOT", "EXPLAIN", "CALL", "PRAGMA"}

_ERRORS = [
    # duckdb exception class -> (error class, SQLSTATE)
    (duckdb.CatalogException, "TABLE_OR_VIEW_NOT_FOUND", "42P01"),
    (duckdb.ParserException, "PARSE_SYNTAX_ERROR", "42601"),
    (duckdb.BinderException, "UNRESOLVED_COLUMN", "42703"),
    (duckdb.ConversionException, "CAST_INVALID_INPUT", "22018"),
    (duckdb.ConstraintException, "CONSTRAINT_VIOLATION", "23505"),
    (duckdb.OutOfRangeException, "NUMERIC_VALUE_OUT_OF_RANGE", "22003"),
    (duckdb.InvalidInputException, "INVALID_PARAMETER_VALUE", "22023"),
    (duckdb.TransactionException, "TRANSACTION_ERROR", "25000"),
]


def failure_from_exception(e):
    msg = str(e).strip().replace("\n", " ")
    for cls, name, state in _ERRORS:
        if isinstance(e, cls):
            return SqlFailure("BAD_REQUEST", "[%s] %s SQLSTATE: %s" % (name, msg, state), state)
    return SqlFailure("INTERNAL_ERROR", "[INTERNAL_ERROR] %s SQLSTATE: XX000" % msg, "XX000")


def execute(conn, sql, parameters):
    """Runs one statement text; returns (table, dml_kind or None). A DML
    answer carries num_affected_rows (and num_inserted_rows for INSERT);
    other statements without a result set give a table without columns."""
    text, values = bind_parameters(sql, parameters)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            cur = conn.execute(text, values) if values else conn.execute(text)
            desc = cur.description
            table = cur.to_arrow_table() if desc else None
        except duckdb.InterruptException:
            raise Cancelled()
        except duckdb.Error as e:
            raise failure_from_exception(e)
    m = _DML.match(sql)
    if m and table is not None and table.num_columns == 1 and table.schema.names == ["Count"]:
        n = table.column(0).cast(pa.int64())
        cols, names = [n], ["num_affected_rows"]
        if m.group(1).upper() == "INSERT":
            cols.append(n)
            names.append("num_inserted_rows")
        return pa.Table.from_arrays(cols, names=names), m.group(1).upper()
    kw = _ANY_KEYWORD.match(sql)
    if table is None or (kw and kw.group(1).upper() not in _QUERY_KEYWORDS and table.schema.names == ["Count"]):
        return pa.table({}), None
    return table, None


def quote_ident(name):
    return '"' + name.replace('"', '""') + '"'

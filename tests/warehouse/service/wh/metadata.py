"""The service's catalog dialect: SHOW commands and information_schema
queries, answered from duckdb's own catalog.

Recognised texts (the whole statement, surrounding blanks aside, must be
exactly one of them; {c} {s} {t} are backtick-quoted names with inner
backticks doubled, {p} are single-quoted literals in which '' stands for '
and \\\\ for \\):
  SHOW CATALOGS
  SHOW SCHEMAS IN ALL CATALOGS [LIKE {p}]        SHOW SCHEMAS IN {c} [LIKE {p}]
  SHOW TABLES IN ALL CATALOGS|CATALOG {c} [SCHEMA LIKE {p}] [LIKE {p}]
  SHOW COLUMNS IN ALL CATALOGS|CATALOG {c} [SCHEMA LIKE {p}] [TABLE LIKE {p}] [LIKE {p}]
  SHOW KEYS IN CATALOG {c} IN SCHEMA {s} IN TABLE {t}
  SHOW FOREIGN KEYS IN CATALOG {c} IN SCHEMA {s} IN TABLE {t}
  the routines and parameters SELECTs over system.information_schema or
  {c}.information_schema, with their optional "AND ... LIKE {p}" clauses
  COMMIT, ROLLBACK, SET AUTOCOMMIT = TRUE|FALSE (SUCCEEDED, no rows).

SHOW patterns: "*" matches any run of characters, "." exactly one, every
other character itself; the whole name must match, ignoring case (the real
dialect's further rules are not modelled). information_schema patterns are
LIKE patterns ("%", "_", backslash escape), case-sensitive.

Catalogs are duckdb's databases without the internal ones ("system",
"temp"); views whose comment is "METRIC_VIEW" are listed with that table
type. Routines come from a table of fake routines (see the control API).
ordinalPosition in SHOW COLUMNS counts from 0.

Errors: an unknown catalog, schema or table gives FAILED with
[NO_SUCH_CATALOG_EXCEPTION], [SCHEMA_NOT_FOUND] (both SQLSTATE 42704) or
[TABLE_OR_VIEW_NOT_FOUND] (42P01). With the config member
metadata.not_found_style = "invalid_parameter" they come as error_code
INVALID_PARAMETER_VALUE without SQLSTATE instead. Catalogs listed in
metadata.permission_denied fail every command that names them with
PERMISSION_DENIED / [INSUFFICIENT_PERMISSIONS] (42501), which is no
not-found error. A statement sent with the synchronous-metadata header
whose text is none of the above fails with [PARSE_SYNTAX_ERROR].
"""
import re

import pyarrow as pa

from .engine import SqlFailure

_ID = r"`(?:[^`]|``)*`"
_LIT = r"'(?:[^'\\]|''|\\\\)*'"

_SHOW_SCHEMAS = re.compile(r"SHOW SCHEMAS IN (?:ALL CATALOGS|(?P<c>%s))(?: LIKE (?P<s>%s))?" % (_ID, _LIT))
_SHOW_TABLES = re.compile(
    r"SHOW TABLES IN (?:ALL CATALOGS|CATALOG (?P<c>%s))(?: SCHEMA LIKE (?P<s>%s))?(?: LIKE (?P<t>%s))?"
    % (_ID, _LIT, _LIT))
_SHOW_COLUMNS = re.compile(
    r"SHOW COLUMNS IN (?:ALL CATALOGS|CATALOG (?P<c>%s))(?: SCHEMA LIKE (?P<s>%s))?(?: TABLE LIKE (?P<t>%s))?"
    r"(?: LIKE (?P<col>%s))?" % (_ID, _LIT, _LIT, _LIT))
_SHOW_KEYS = re.compile(r"SHOW (?P<fk>FOREIGN )?KEYS IN CATALOG (?P<c>%s) IN SCHEMA (?P<s>%s) IN TABLE (?P<t>%s)"
                        % (_ID, _ID, _ID))
_PREFIX = r"(?P<pfx>system|%s)" % _ID
_ROUTINES = re.compile(
    r"SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM %s\.information_schema"
    r"\.routines WHERE routine_type = '(?P<kind>FUNCTION|PROCEDURE)'(?: AND routine_schema LIKE (?P<s>%s))?"
    r"(?: AND routine_name LIKE (?P<n>%s))? ORDER BY routine_catalog, routine_schema, routine_name"
    % (_PREFIX, _LIT, _LIT))
_PARAMETERS = re.compile(
    r"SELECT p\.specific_catalog, p\.specific_schema, p\.specific_name, p\.parameter_name, p\.parameter_mode, "
    r"p\.is_result, p\.data_type, p\.numeric_precision, p\.numeric_scale, p\.character_octet_length, "
    r"p\.ordinal_position, p\.comment FROM %s\.information_schema\.parameters p JOIN (?P=pfx)\.information_schema"
    r"\.routines r ON p\.specific_catalog = r\.specific_catalog AND p\.specific_schema = r\.specific_schema AND "
    r"p\.specific_name = r\.specific_name WHERE r\.routine_type = 'PROCEDURE'(?: AND p\.specific_schema LIKE "
    r"(?P<s>%s))?(?: AND p\.specific_name LIKE (?P<n>%s))?(?: AND p\.parameter_name LIKE (?P<col>%s))? ORDER BY "
    r"p\.specific_catalog, p\.specific_schema, p\.specific_name, p\.ordinal_position" % (_PREFIX, _LIT, _LIT, _LIT))
_TXN = re.compile(r"COMMIT|ROLLBACK|SET AUTOCOMMIT = (?:TRUE|FALSE)")


def _ident(text):
    return None if text is None else text[1:-1].replace("``", "`")


def _literal(text):
    if text is None:
        return None
    out, i, body = [], 0, text[1:-1]
    while i < len(body):
        if body.startswith("''", i) or body.startswith("\\\\", i):
            out.append(body[i])
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def show_matcher(pattern):
    if pattern is None:
        return lambda name: True
    rx = "".join(".*" if ch == "*" else "." if ch == "." else re.escape(ch) for ch in pattern)
    compiled = re.compile(rx, re.I | re.S)
    return lambda name: compiled.fullmatch(name) is not None


def like_matcher(pattern):
    if pattern is None:
        return lambda name: True
    parts, i = [], 0
    while i < len(pattern):
        ch = pattern[i]
        if ch == "\\" and i + 1 < len(pattern):
            parts.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        parts.append(".*" if ch == "%" else "." if ch == "_" else re.escape(ch))
        i += 1
    compiled = re.compile("".join(parts), re.S)
    return lambda name: name is not None and compiled.fullmatch(name) is not None


def parse(sql):
    """(kind, arguments) when the text is one recognised command, else None."""
    text = sql.strip()
    if text == "SHOW CATALOGS":
        return "catalogs", {}
    if _TXN.fullmatch(text):
        return "transaction", {"text": text}
    m = _SHOW_SCHEMAS.fullmatch(text)
    if m:
        return "schemas", {"catalog": _ident(m["c"]), "schema": _literal(m["s"])}
    m = _SHOW_TABLES.fullmatch(text)
    if m:
        return "tables", {"catalog": _ident(m["c"]), "schema": _literal(m["s"]), "table": _literal(m["t"])}
    m = _SHOW_COLUMNS.fullmatch(text)
    if m:
        return "columns", {"catalog": _ident(m["c"]), "schema": _literal(m["s"]), "table": _literal(m["t"]),
                           "column": _literal(m["col"])}
    m = _SHOW_KEYS.fullmatch(text)
    if m:
        return ("foreign_keys" if m["fk"] else "primary_keys"), {
            "catalog": _ident(m["c"]), "schema": _ident(m["s"]), "table": _ident(m["t"])}
    m = _ROUTINES.fullmatch(text)
    if m:
        return "routines", {"catalog": None if m["pfx"] == "system" else _ident(m["pfx"]), "kind": m["kind"],
                            "schema": _literal(m["s"]), "name": _literal(m["n"])}
    m = _PARAMETERS.fullmatch(text)
    if m:
        return "parameters", {"catalog": None if m["pfx"] == "system" else _ident(m["pfx"]),
                              "schema": _literal(m["s"]), "name": _literal(m["n"]), "column": _literal(m["col"])}
    return None


_ANSWER_TYPES = {"string": pa.string(), "large_string": pa.large_string(), "binary": pa.binary(),
                 "int16": pa.int16(), "int32": pa.int32(), "int64": pa.int64(), "float64": pa.float64(),
                 "bool": pa.bool_(), "date32": pa.date32()}


def tamper(table, opts):
    """Bad answers on request, for the driver's tests: script members
    answer_drop [names], answer_nulls [names] (every row null, type kept),
    answer_cast {name: type}, answer_add {name: {"type": t, "values": [...]}}
    (types: string, large_string, binary, int16, int32, int64, float64, bool,
    date32; binary values are given as hex texts)."""
    for name in opts.get("answer_drop") or []:
        if name in table.column_names:
            table = table.drop_columns([name])
    for name in opts.get("answer_nulls") or []:
        i = table.column_names.index(name)
        table = table.set_column(i, name, pa.nulls(table.num_rows, table.schema.field(i).type))
    for name, ty in (opts.get("answer_cast") or {}).items():
        i = table.column_names.index(name)
        table = table.set_column(i, name, table.column(i).cast(_ANSWER_TYPES[ty]))
    for name, spec in (opts.get("answer_add") or {}).items():
        values = spec["values"]
        if spec["type"] == "binary":
            values = [None if v is None else bytes.fromhex(v) for v in values]
        table = table.append_column(name, pa.array(values, _ANSWER_TYPES[spec["type"]]))
    return table


def syntax_error(sql):
    return SqlFailure("BAD_REQUEST",
                      "[PARSE_SYNTAX_ERROR] Syntax error: not a recognised catalog command: %s SQLSTATE: 42601"
                      % sql[:200], "42601")


# ---------------------------------------------------------------------------
# Service type texts for duckdb's column type texts

_DUCK_SIMPLE = {
    "BOOLEAN": "BOOLEAN", "TINYINT": "TINYINT", "SMALLINT": "SMALLINT", "INTEGER": "INT", "BIGINT": "BIGINT",
    "FLOAT": "FLOAT", "DOUBLE": "DOUBLE", "VARCHAR": "STRING", "BLOB": "BINARY", "DATE": "DATE",
    "TIMESTAMP WITH TIME ZONE": "TIMESTAMP", "TIMESTAMP": "TIMESTAMP_NTZ", "INTERVAL": "INTERVAL",
    "UTINYINT": "SMALLINT", "USMALLINT": "INT", "UINTEGER": "BIGINT", "UBIGINT": "DECIMAL(20,0)",
    "HUGEINT": "DECIMAL(38,0)", "TIMESTAMP_S": "TIMESTAMP_NTZ", "TIMESTAMP_MS": "TIMESTAMP_NTZ",
    "TIMESTAMP_NS": "TIMESTAMP_NTZ", '"NULL"': "VOID",
}


def _split_top(text):
    out, depth, cur = [], 0, []
    for ch in text:
        if ch in "(<[":
            depth += 1
        elif ch in ")>]":
            depth -= 1
        if ch == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(ch)
    out.append("".join(cur).strip())
    return out


def service_type(duck):
    t = duck.strip()
    if t.endswith("[]"):
        return "ARRAY<%s>" % service_type(t[:-2])
    up = t.upper()
    if up.startswith("STRUCT(") and t.endswith(")"):
        members = []
        for piece in _split_top(t[7:-1]):
            name, _, ty = piece.partition(" ")
            members.append("%s: %s" % (name.strip('"'), service_type(ty)))
        return "STRUCT<%s>" % ", ".join(members)
    if up.startswith("MAP(") and t.endswith(")"):
        k, v = _split_top(t[4:-1])
        return "MAP<%s, %s>" % (service_type(k), service_type(v))
    if up.startswith("DECIMAL"):
        return up.replace(" ", "")
    return _DUCK_SIMPLE.get(up, up)


_SIZES = {"TINYINT": (3, 0, 10), "SMALLINT": (5, 0, 10), "INT": (10, 0, 10), "BIGINT": (19, 0, 10),
          "FLOAT": (7, 7, 10), "DOUBLE": (15, 15, 10), "BOOLEAN": (1, None, None), "DATE": (10, None, None),
          "TIMESTAMP": (29, 6, None), "TIMESTAMP_NTZ": (29, 6, None), "STRING": (2147483647, None, None),
          "BINARY": (2147483647, None, None)}


def _sizes(stype):
    m = re.fullmatch(r"DECIMAL\((\d+),(\d+)\)", stype)
    if m:
        return int(m.group(1)), int(m.group(2)), 10
    return _SIZES.get(stype, (None, None, None))


# ---------------------------------------------------------------------------
# Answering


class Catalog:
    """Reads duckdb's catalog through a cursor of the shared database."""

    def __init__(self, conn, config, routines):
        self.conn = conn
        self.style = (config.get("metadata") or {}).get("not_found_style", "standard")
        self.denied = set((config.get("metadata") or {}).get("permission_denied") or [])
        self.routine_table = routines

    def rows(self, sql, params=None):
        return self.conn.execute(sql, params or []).fetchall()

    # -- errors
    def _not_found(self, cls, what, state):
        if self.style == "invalid_parameter":
            return SqlFailure("INVALID_PARAMETER_VALUE", "INVALID_PARAMETER_VALUE: %s does not exist." % what)
        return SqlFailure("BAD_REQUEST", "[%s] The %s cannot be found. Verify the spelling and correctness of "
                          "the name. SQLSTATE: %s" % (cls, what, state), state)

    def check_catalog(self, catalog):
        if catalog is None:
            return
        if catalog in self.denied:
            raise SqlFailure("PERMISSION_DENIED", "[INSUFFICIENT_PERMISSIONS] Insufficient privileges: User does "
                             "not have USE CATALOG on Catalog '%s'. SQLSTATE: 42501" % catalog, "42501")
        if catalog not in self.catalogs():
            raise self._not_found("NO_SUCH_CATALOG_EXCEPTION", "catalog '%s'" % catalog, "42704")

    def catalogs(self):
        return [r[0] for r in self.rows(
            "SELECT database_name FROM duckdb_databases() WHERE NOT internal ORDER BY database_name")]

    def schemas(self, catalog=None):
        cats = [catalog] if catalog else [c for c in self.catalogs() if c not in self.denied]
        out = []
        for c in cats:
            for (s,) in self.rows("SELECT schema_name FROM duckdb_schemas() WHERE database_name = ? AND schema_name "
                                  "NOT IN ('information_schema', 'pg_catalog') ORDER BY schema_name", [c]):
                out.append((c, s))
        return out

    def tables(self, catalog=None):
        cats = [catalog] if catalog else [c for c in self.catalogs() if c not in self.denied]
        out = []
        for c in cats:
            for s, t, comment in self.rows("SELECT schema_name, table_name, comment FROM duckdb_tables() WHERE "
                                           "database_name = ? AND NOT internal", [c]):
                out.append((c, s, t, "TABLE", comment))
            for s, t, comment in self.rows("SELECT schema_name, view_name, comment FROM duckdb_views() WHERE "
                                           "database_name = ? AND NOT internal", [c]):
                out.append((c, s, t, "METRIC_VIEW" if comment == "METRIC_VIEW" else "VIEW", comment))
        out.sort(key=lambda r: (r[0], r[1], r[2]))
        return out

    # -- commands
    def answer(self, kind, a):
        if kind == "transaction":
            return pa.table({})
        if kind == "catalogs":
            return pa.table({"catalog": pa.array(self.catalogs(), pa.string())})
        self.check_catalog(a.get("catalog"))
        return getattr(self, "_" + kind)(a)

    def _schemas(self, a):
        match = show_matcher(a["schema"])
        rows = [(c, s) for c, s in self.schemas(a["catalog"]) if match(s)]
        cols = {"databaseName": pa.array([s for _, s in rows], pa.string())}
        if a["catalog"] is None:
            cols["catalog"] = pa.array([c for c, _ in rows], pa.string())
        return pa.table(cols)

    def _tables(self, a):
        ms, mt = show_matcher(a["schema"]), show_matcher(a["table"])
        rows = [r for r in self.tables(a["catalog"]) if ms(r[1]) and mt(r[2])]
        return pa.table({
            "catalogName": pa.array([r[0] for r in rows], pa.string()),
            "namespace": pa.array([r[1] for r in rows], pa.string()),
            "tableName": pa.array([r[2] for r in rows], pa.string()),
            "tableType": pa.array([r[3] for r in rows], pa.string()),
            "remarks": pa.array([r[4] for r in rows], pa.string()),
        })

    def _columns(self, a):
        ms, mt, mc = show_matcher(a["schema"]), show_matcher(a["table"]), show_matcher(a["column"])
        cats = [a["catalog"]] if a["catalog"] else [c for c in self.catalogs() if c not in self.denied]
        out = []
        for c in cats:
            for s, t, col, idx, dtype, nullable, comment, default in self.rows(
                    "SELECT schema_name, table_name, column_name, column_index, data_type, is_nullable, comment, "
                    "column_default FROM duckdb_columns() WHERE database_name = ? AND NOT internal "
                    "ORDER BY schema_name, table_name, column_index", [c]):
                if ms(s) and mt(t) and mc(col):
                    out.append((c, s, t, col, idx, dtype, nullable, comment, default))
        stypes = [service_type(r[5]) for r in out]
        sizes = [_sizes(st) for st in stypes]
        i32 = pa.int32()
        return pa.table({
            "catalogName": pa.array([r[0] for r in out], pa.string()),
            "namespace": pa.array([r[1] for r in out], pa.string()),
            "tableName": pa.array([r[2] for r in out], pa.string()),
            "col_name": pa.array([r[3] for r in out], pa.string()),
            "columnType": pa.array(stypes, pa.string()),
            "columnSize": pa.array([z[0] for z in sizes], i32),
            "decimalDigits": pa.array([z[1] for z in sizes], i32),
            "radix": pa.array([z[2] for z in sizes], i32),
            "ordinalPosition": pa.array([r[4] - 1 for r in out], i32),
            "isNullable": pa.array(["true" if r[6] else "false" for r in out], pa.string()),
            "remarks": pa.array([r[7] for r in out], pa.string()),
            "isAutoIncrement": pa.array(["true" if (r[8] or "").startswith("nextval(") else "false" for r in out],
                                        pa.string()),
        })

    def _check_table(self, c, s, t):
        if not self.rows("SELECT 1 FROM duckdb_schemas() WHERE database_name = ? AND schema_name = ?", [c, s]):
            raise self._not_found("SCHEMA_NOT_FOUND", "schema `%s`.`%s`" % (c, s), "42704")
        if not self.rows("SELECT 1 FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? AND "
                         "table_name = ? UNION ALL SELECT 1 FROM duckdb_views() WHERE database_name = ? AND "
                         "schema_name = ? AND view_name = ?", [c, s, t, c, s, t]):
            raise self._not_found("TABLE_OR_VIEW_NOT_FOUND", "table or view `%s`.`%s`.`%s`" % (c, s, t), "42P01")

    def _constraints(self, c, s, t, kind):
        return self.rows("SELECT constraint_name, constraint_column_names, referenced_table, referenced_column_names "
                         "FROM duckdb_constraints() WHERE database_name = ? AND schema_name = ? AND table_name = ? "
                         "AND constraint_type = ? ORDER BY constraint_index", [c, s, t, kind])

    def _primary_keys(self, a):
        c, s, t = a["catalog"], a["schema"], a["table"]
        self._check_table(c, s, t)
        rows = []
        for name, cols, _, _ in self._constraints(c, s, t, "PRIMARY KEY"):
            for i, col in enumerate(cols):
                rows.append((col, i + 1, name))
        n = len(rows)
        return pa.table({
            "catalogName": pa.array([c] * n, pa.string()), "namespace": pa.array([s] * n, pa.string()),
            "tableName": pa.array([t] * n, pa.string()), "col_name": pa.array([r[0] for r in rows], pa.string()),
            "keySeq": pa.array([r[1] for r in rows], pa.int32()),
            "constraintName": pa.array([r[2] for r in rows], pa.string()),
        })

    def _foreign_keys(self, a):
        c, s, t = a["catalog"], a["schema"], a["table"]
        self._check_table(c, s, t)
        rows = []
        for name, cols, ref_table, ref_cols in self._constraints(c, s, t, "FOREIGN KEY"):
            for i, (col, ref) in enumerate(zip(cols, ref_cols)):
                rows.append((ref_table, ref, col, i + 1, name))
        n = len(rows)
        s_arr = lambda v: pa.array(v, pa.string())  # noqa: E731
        return pa.table({
            "parentCatalogName": s_arr([c] * n), "parentNamespace": s_arr([s] * n),
            "parentTableName": s_arr([r[0] for r in rows]), "parentColName": s_arr([r[1] for r in rows]),
            "catalogName": s_arr([c] * n), "namespace": s_arr([s] * n), "tableName": s_arr([t] * n),
            "col_name": s_arr([r[2] for r in rows]), "keySeq": pa.array([r[3] for r in rows], pa.int32()),
            "constraintName": s_arr([r[4] for r in rows]), "deferrability": pa.array([7] * n, pa.int32()),
        })

    def _routine_rows(self, a, kind):
        ms, mn = like_matcher(a["schema"]), like_matcher(a["name"])
        known = set(self.catalogs())
        out = []
        for r in self.routine_table:
            if r.get("type", "FUNCTION") != kind or r.get("catalog") not in known or r.get("catalog") in self.denied:
                continue
            if a["catalog"] is not None and r.get("catalog") != a["catalog"]:
                continue
            if ms(r.get("schema")) and mn(r.get("name")):
                out.append(r)
        out.sort(key=lambda r: (r.get("catalog"), r.get("schema"), r.get("name")))
        return out

    def _routines(self, a):
        rows = self._routine_rows(a, a["kind"])
        s_arr = lambda key, default=None: pa.array([r.get(key, default) for r in rows], pa.string())  # noqa: E731
        return pa.table({
            "routine_catalog": s_arr("catalog"), "routine_schema": s_arr("schema"), "routine_name": s_arr("name"),
            "comment": s_arr("comment"),
            "specific_name": pa.array([r.get("specific_name") or r.get("name") for r in rows], pa.string()),
        })

    def _parameters(self, a):
        mc = like_matcher(a["column"])
        rows = []
        for r in self._routine_rows(a, "PROCEDURE"):
            for p in sorted(r.get("parameters") or [], key=lambda p: p.get("ordinal_position", 0)):
                if mc(p.get("name")):
                    rows.append((r, p))
        s_arr = lambda v: pa.array(v, pa.string())  # noqa: E731
        i_arr = lambda key: pa.array([p.get(key) for _, p in rows], pa.int32())  # noqa: E731
        return pa.table({
            "specific_catalog": s_arr([r.get("catalog") for r, _ in rows]),
            "specific_schema": s_arr([r.get("schema") for r, _ in rows]),
            "specific_name": s_arr([r.get("specific_name") or r.get("name") for r, _ in rows]),
            "parameter_name": s_arr([p.get("name") for _, p in rows]),
            "parameter_mode": s_arr([p.get("mode") for _, p in rows]),
            "is_result": s_arr([p.get("is_result", "NO") for _, p in rows]),
            "data_type": s_arr([p.get("data_type") for _, p in rows]),
            "numeric_precision": i_arr("numeric_precision"), "numeric_scale": i_arr("numeric_scale"),
            "character_octet_length": i_arr("character_octet_length"),
            "ordinal_position": i_arr("ordinal_position"), "comment": s_arr([p.get("comment") for _, p in rows]),
        })

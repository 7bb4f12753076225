"""The catalog dialect: SHOW commands and information_schema queries
answered from duckdb's catalog, with exact server column names, not-found
and permission errors, and refusal of anything that is not exactly one
recognised command."""
import pyarrow as pa
import pytest

from conftest import SYNC


def ident(name):
    return "`" + name.replace("`", "``") + "`"


def show_lit(pattern):
    """A SHOW pattern literal as the driver renders it."""
    return "'" + pattern.replace("\\", "\\\\").replace("'", "''") + "'"


def like_lit(pattern):
    """An information_schema LIKE literal as the driver renders it."""
    return "'" + pattern.replace("\\", "\\\\").replace("'", "''") + "'"


HOSTILE = "we`ird'na\\me %_*.|"


@pytest.fixture
def catalog(ctl):
    ctl.sql(f"""
        ATTACH ':memory:' AS cat_a; ATTACH ':memory:' AS cat_b;
        CREATE SCHEMA cat_a.sales; CREATE SCHEMA cat_a.staff; CREATE SCHEMA cat_b.other;
        CREATE TABLE cat_a.sales.parent (id INTEGER PRIMARY KEY, code VARCHAR NOT NULL,
                                         price DECIMAL(12,3), made TIMESTAMP WITH TIME ZONE);
        CREATE TABLE cat_a.sales.child (a INTEGER, b INTEGER, parent_id INTEGER REFERENCES cat_a.sales.parent (id),
                                        note VARCHAR, PRIMARY KEY (b, a));
        CREATE VIEW cat_a.sales.v AS SELECT 1 AS x;
        CREATE VIEW cat_a.sales.mv AS SELECT 2 AS y;
        COMMENT ON VIEW cat_a.sales.mv IS 'METRIC_VIEW';
        COMMENT ON TABLE cat_a.sales.parent IS 'parents';
        CREATE TABLE cat_a.staff.people (name VARCHAR);
        CREATE TABLE cat_b.other.t (x INTEGER);
        ATTACH ':memory:' AS "{HOSTILE.replace('"', '""')}";
        CREATE SCHEMA "{HOSTILE}".main2;
        CREATE TABLE "{HOSTILE}".main2."{HOSTILE}" ("{HOSTILE}" INTEGER PRIMARY KEY);
    """)
    ctl.routines([
        {"catalog": "cat_a", "schema": "sales", "name": "f_one", "type": "FUNCTION", "comment": "first"},
        {"catalog": "cat_a", "schema": "sa_es", "name": "f_two", "type": "FUNCTION"},
        {"catalog": "cat_b", "schema": "other", "name": "p_one", "type": "PROCEDURE", "specific_name": "p_one_1",
         "parameters": [
             {"name": "out_v", "mode": "OUT", "is_result": "NO", "data_type": "DOUBLE", "ordinal_position": 1},
             {"name": "in_v", "mode": "IN", "is_result": "NO", "data_type": "DECIMAL(10,2)",
              "numeric_precision": 10, "numeric_scale": 2, "ordinal_position": 0}]},
        {"catalog": "gone", "schema": "x", "name": "dangling", "type": "FUNCTION"},
    ])
    return ctl


def meta(client, session, sql):
    answer = client.execute(session, sql, headers=SYNC)
    if answer["status"]["state"] != "SUCCEEDED":
        return answer["status"]
    table = client.fetch_table(answer)
    if table is None:
        names = [c["name"] for c in answer["manifest"]["schema"]["columns"]]
        table = pa.table({n: pa.array([], pa.string()) for n in names})
    return table


def test_catalogs_and_schemas(client, session, catalog):
    cats = meta(client, session, "SHOW CATALOGS")
    assert cats.schema.names == ["catalog"]
    assert cats.column("catalog").to_pylist() == sorted(["cat_a", "cat_b", "memory", HOSTILE])
    every = meta(client, session, "SHOW SCHEMAS IN ALL CATALOGS LIKE 's*'")
    assert every.schema.names == ["databaseName", "catalog"]
    assert sorted(zip(every.column("catalog").to_pylist(), every.column("databaseName").to_pylist())) == [
        ("cat_a", "sales"), ("cat_a", "staff")]
    one = meta(client, session, "SHOW SCHEMAS IN `cat_a` LIKE 'SAL.S'")
    assert one.schema.names == ["databaseName"] and one.column(0).to_pylist() == ["sales"]
    assert meta(client, session, "SHOW SCHEMAS IN `cat_b`").column(0).to_pylist() == ["main", "other"]


def test_tables(client, session, catalog):
    t = meta(client, session, "SHOW TABLES IN CATALOG `cat_a` SCHEMA LIKE 'sales'")
    assert t.schema.names == ["catalogName", "namespace", "tableName", "tableType", "remarks"]
    rows = list(zip(t.column("tableName").to_pylist(), t.column("tableType").to_pylist()))
    assert rows == [("child", "TABLE"), ("mv", "METRIC_VIEW"), ("parent", "TABLE"), ("v", "VIEW")]
    assert t.column("remarks").to_pylist()[2] == "parents"
    star = meta(client, session, "SHOW TABLES IN ALL CATALOGS LIKE '*t'")
    assert sorted(zip(star.column("catalogName").to_pylist(), star.column("tableName").to_pylist())) == [
        ("cat_a", "parent"), ("cat_b", "t")]


def test_columns(client, session, catalog):
    c = meta(client, session, "SHOW COLUMNS IN CATALOG `cat_a` SCHEMA LIKE 'sales' TABLE LIKE 'parent'")
    assert c.schema.names == ["catalogName", "namespace", "tableName", "col_name", "columnType", "columnSize",
                              "decimalDigits", "radix", "ordinalPosition", "isNullable", "remarks",
                              "isAutoIncrement"]
    rows = c.select(["col_name", "columnType", "columnSize", "decimalDigits", "radix", "ordinalPosition",
                     "isNullable"]).to_pylist()
    assert [tuple(r.values()) for r in rows] == [
        ("id", "INT", 10, 0, 10, 0, "false"), ("code", "STRING", 2147483647, None, None, 1, "false"),
        ("price", "DECIMAL(12,3)", 12, 3, 10, 2, "true"), ("made", "TIMESTAMP", 29, 6, None, 3, "true")]
    only = meta(client, session, "SHOW COLUMNS IN ALL CATALOGS LIKE 'PAR*'")
    assert only.column("col_name").to_pylist() == ["parent_id"]


def test_keys(client, session, catalog):
    pk = meta(client, session, "SHOW KEYS IN CATALOG `cat_a` IN SCHEMA `sales` IN TABLE `child`")
    assert pk.schema.names == ["catalogName", "namespace", "tableName", "col_name", "keySeq", "constraintName"]
    assert list(zip(pk.column("col_name").to_pylist(), pk.column("keySeq").to_pylist())) == [("b", 1), ("a", 2)]
    fk = meta(client, session, "SHOW FOREIGN KEYS IN CATALOG `cat_a` IN SCHEMA `sales` IN TABLE `child`")
    assert fk.schema.names == ["parentCatalogName", "parentNamespace", "parentTableName", "parentColName",
                               "catalogName", "namespace", "tableName", "col_name", "keySeq", "constraintName",
                               "deferrability"]
    assert fk.select(["parentTableName", "parentColName", "tableName", "col_name", "keySeq"]).to_pylist() == [
        {"parentTableName": "parent", "parentColName": "id", "tableName": "child", "col_name": "parent_id",
         "keySeq": 1}]
    none = meta(client, session, "SHOW FOREIGN KEYS IN CATALOG `cat_a` IN SCHEMA `sales` IN TABLE `parent`")
    assert none.num_rows == 0


ROUTINES = ("SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM {p}.information_schema"
            ".routines WHERE routine_type = '{k}'{extra} ORDER BY routine_catalog, routine_schema, routine_name")
PARAMS = ("SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, p.parameter_mode, "
          "p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, p.character_octet_length, "
          "p.ordinal_position, p.comment FROM {p}.information_schema.parameters p JOIN {p}.information_schema"
          ".routines r ON p.specific_catalog = r.specific_catalog AND p.specific_schema = r.specific_schema AND "
          "p.specific_name = r.specific_name WHERE r.routine_type = 'PROCEDURE'{extra} ORDER BY "
          "p.specific_catalog, p.specific_schema, p.specific_name, p.ordinal_position")


def test_routines_and_parameters(client, session, catalog):
    every = meta(client, session, ROUTINES.format(p="system", k="FUNCTION", extra=""))
    assert every.schema.names == ["routine_catalog", "routine_schema", "routine_name", "comment", "specific_name"]
    assert every.column("routine_name").to_pylist() == ["f_two", "f_one"]  # sa_es < sales; "gone" is no catalog
    escaped = meta(client, session, ROUTINES.format(
        p="`cat_a`", k="FUNCTION", extra=" AND routine_schema LIKE " + like_lit("sa\\_es")))
    assert escaped.column("routine_name").to_pylist() == ["f_two"]
    case = meta(client, session, ROUTINES.format(p="`cat_a`", k="FUNCTION",
                                                 extra=" AND routine_name LIKE 'F%'"))
    assert case.num_rows == 0  # LIKE is case-sensitive here
    procs = meta(client, session, ROUTINES.format(p="system", k="PROCEDURE", extra=""))
    assert procs.column("specific_name").to_pylist() == ["p_one_1"]
    params = meta(client, session, PARAMS.format(p="`cat_b`", extra=" AND p.parameter_name LIKE '%v'"))
    assert params.column("parameter_name").to_pylist() == ["in_v", "out_v"]
    assert params.schema.field("numeric_precision").type == pa.int32()
    assert params.column("numeric_scale").to_pylist() == [2, None]


@pytest.mark.parametrize("sql,token,state", [
    ("SHOW SCHEMAS IN `nope`", "[NO_SUCH_CATALOG_EXCEPTION]", "42704"),
    ("SHOW TABLES IN CATALOG `nope`", "[NO_SUCH_CATALOG_EXCEPTION]", "42704"),
    ("SHOW COLUMNS IN CATALOG `nope`", "[NO_SUCH_CATALOG_EXCEPTION]", "42704"),
    ("SHOW KEYS IN CATALOG `cat_a` IN SCHEMA `nope` IN TABLE `t`", "[SCHEMA_NOT_FOUND]", "42704"),
    ("SHOW KEYS IN CATALOG `cat_a` IN SCHEMA `sales` IN TABLE `nope`", "[TABLE_OR_VIEW_NOT_FOUND]", "42P01"),
    (ROUTINES.format(p="`nope`", k="FUNCTION", extra=""), "[NO_SUCH_CATALOG_EXCEPTION]", "42704"),
])
def test_not_found(client, session, catalog, sql, token, state):
    st = meta(client, session, sql)
    assert st["state"] == "FAILED"
    assert token in st["error"]["message"] and st["sql_state"] == state


def test_not_found_as_invalid_parameter_and_permission_errors(client, session, catalog):
    catalog.config(metadata={"not_found_style": "invalid_parameter", "permission_denied": ["cat_b"]})
    st = meta(client, session, "SHOW TABLES IN CATALOG `nope`")
    assert st["error"]["error_code"] == "INVALID_PARAMETER_VALUE"
    assert "INVALID_PARAMETER_VALUE" in st["error"]["message"] and "sql_state" not in st
    denied = meta(client, session, "SHOW TABLES IN CATALOG `cat_b`")
    assert denied["error"]["error_code"] == "PERMISSION_DENIED" and denied["sql_state"] == "42501"
    for word in ("NO_SUCH_CATALOG", "SCHEMA_NOT_FOUND", "TABLE_OR_VIEW_NOT_FOUND", "INVALID_PARAMETER_VALUE"):
        assert word not in denied["error"]["message"]
    every = meta(client, session, "SHOW TABLES IN ALL CATALOGS")
    assert "cat_b" not in every.column("catalogName").to_pylist()


def test_hostile_names_stay_names(client, session, catalog):
    c, s = ident(HOSTILE), ident("main2")
    tables = meta(client, session, "SHOW TABLES IN CATALOG %s SCHEMA LIKE 'main2' LIKE %s" % (c, show_lit(HOSTILE)))
    assert tables.column("tableName").to_pylist() == [HOSTILE]
    assert meta(client, session, "SHOW TABLES IN CATALOG %s LIKE %s" % (c, show_lit("we"))).num_rows == 0
    keys = meta(client, session, "SHOW KEYS IN CATALOG %s IN SCHEMA %s IN TABLE %s" % (c, s, ident(HOSTILE)))
    assert keys.column("col_name").to_pylist() == [HOSTILE]
    # '.' and '*' are the SHOW wildcards; '%', '_' and '|' are literal there.
    assert meta(client, session, "SHOW CATALOGS").num_rows == 4
    assert meta(client, session, "SHOW SCHEMAS IN ALL CATALOGS LIKE 's%'").num_rows == 0
    assert meta(client, session, "SHOW SCHEMAS IN ALL CATALOGS LIKE 'sales|staff'").num_rows == 0


@pytest.mark.parametrize("sql", [
    "SHOW TABLES IN CATALOG `cat_a`; DROP TABLE cat_a.sales.parent",
    "SHOW TABLES IN CATALOG `cat_a` LIKE 'x' OR 1=1",
    "SHOW TABLES IN CATALOG `cat`_a`",
    "SHOW TABLES IN CATALOG `cat_a` LIKE 'it's'",
    "SHOW TABLES IN CATALOG `cat_a` LIKE 'a\\'",
    "show tables in catalog `cat_a`",
    "SHOW  CATALOGS",
    "SHOW CATALOGS -- comment",
    "SELECT * FROM cat_a.sales.parent",
    ROUTINES.format(p="`cat_a`", k="FUNCTION", extra="") + " UNION SELECT 1,2,3,4,5",
    PARAMS.format(p="system", extra="").replace("JOIN system.", "JOIN `cat_a`."),
])
def test_anything_else_is_refused_with_the_metadata_header(client, session, catalog, sql):
    st = meta(client, session, sql)
    assert st["state"] == "FAILED"
    assert "[PARSE_SYNTAX_ERROR]" in st["error"]["message"] and st["sql_state"] == "42601"
    assert catalog.sql("SELECT count(*) FROM cat_a.sales.parent")["rows"] == [[0]]


def test_tampered_answers_and_parsed_command_record(client, session, catalog):
    catalog.script(match="SHOW TABLES IN CATALOG `cat_b`", answer_drop=["tableType", "remarks"],
                   answer_nulls=["namespace"], answer_cast={"tableName": "large_string"},
                   answer_add={"extra": {"type": "int64", "values": [7]}})
    t = meta(client, session, "SHOW TABLES IN CATALOG `cat_b` LIKE 't'")
    assert t.schema.names == ["catalogName", "namespace", "tableName", "extra"]
    assert t.column("namespace").to_pylist() == [None]
    assert t.column("extra").to_pylist() == [7]
    assert t.schema.field("tableName").type in (pa.large_string(), pa.string_view())
    records = [s for s in catalog.statements() if s["sql"].startswith("SHOW TABLES")]
    assert records[-1]["catalog_command"] == {"kind": "tables", "args": {"catalog": "cat_b", "schema": None,
                                                                          "table": "t"}}

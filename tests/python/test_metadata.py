"""Metadata: the ten catalog calls against the sample catalog of the local
warehouse (catalog "sample", schema "shop"), their keyword rules, and which
calls reach the service."""
import threading

import pytest

import quillmarsh_sql_kernel as qmk


def rows(stream):
    return stream.fetch_all_arrow().to_pylist()


def executes(ctl):
    return len(ctl.log(kind="execute"))


def test_catalogs_schemas_tables_columns(session):
    md = session.metadata()
    assert "sample" in [r["TABLE_CAT"] for r in rows(md.list_catalogs())]
    assert "shop" in [r["TABLE_SCHEM"] for r in rows(md.list_schemas(catalog="sample"))]
    tables = rows(md.list_tables(catalog="sample", schema_pattern="shop"))
    assert {(r["TABLE_NAME"], r["TABLE_TYPE"]) for r in tables} >= {
        ("customers", "TABLE"), ("orders", "TABLE"), ("products", "TABLE"), ("order_totals", "VIEW")}
    # A pattern catalog, and a type filter that ignores ASCII case.
    only_tables = rows(md.list_tables(catalog="samp%", schema_pattern="shop", table_types=("table",)))
    assert {r["TABLE_NAME"] for r in only_tables} == {"customers", "orders", "products"}
    assert rows(md.list_tables(catalog="sample", schema_pattern="shop", table_types=[])) == []
    cols = rows(md.list_columns(catalog="sample", schema_pattern="shop", table_pattern="customers"))
    assert [r["COLUMN_NAME"] for r in cols] == ["customer_id", "name", "city", "joined"]


def test_keys(session):
    md = session.metadata()
    pk = rows(md.primary_keys(catalog="sample", schema="shop", table="orders"))
    assert [r["COLUMN_NAME"] for r in pk] == ["order_id"]
    fk = rows(md.foreign_keys(foreign_catalog="sample", foreign_schema="shop", foreign_table="orders"))
    assert {(r["PKTABLE_NAME"], r["FKCOLUMN_NAME"]) for r in fk} == {("customers", "customer_id"),
                                                                      ("products", "product_id")}


def test_routines(session):
    md = session.metadata()
    assert "price_with_tax" in [r["FUNCTION_NAME"] for r in rows(md.functions(catalog="sample"))]
    assert "restock" in [r["PROCEDURE_NAME"] for r in rows(md.procedures(catalog="sample", schema_pattern="shop"))]


def test_fixed_results_send_nothing_and_outlive_the_session(service, ctl):
    from conftest import open_session
    s = open_session(service)
    md = s.metadata()
    s.close()
    before = executes(ctl)
    assert [r["TABLE_TYPE"] for r in rows(md.table_types())] == ["SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"]
    assert len(rows(md.type_info())) > 0
    assert executes(ctl) == before


@pytest.mark.parametrize("call", [
    lambda md: md.list_tables(catalog=""),
    lambda md: md.list_schemas(catalog="", schema_pattern="   "),
    lambda md: md.list_columns(catalog="sample", table_pattern=""),
    lambda md: md.list_columns(catalog=""),
])
def test_empty_results_without_a_query(session, ctl, call):
    before = executes(ctl)
    stream = call(session.metadata())
    assert stream.fetch_all_arrow().num_rows == 0
    assert len(stream.arrow_schema()) > 0  # still the call's layout
    assert executes(ctl) == before


@pytest.mark.parametrize("call,text", [
    (lambda md: md.list_schemas(schema_pattern="   "),
     'LIKE pattern must not be all whitespace (pass None for "match all")'),
    (lambda md: md.functions(catalog=""), "identifier must not be empty"),
    (lambda md: md.primary_keys(catalog=" ", schema="shop", table="orders"), "identifier must not be all whitespace"),
    (lambda md: md.foreign_keys(parent_catalog="", foreign_catalog="sample", foreign_schema="shop",
                                foreign_table="orders"), "identifier must not be empty"),
    (lambda md: md.list_tables(table_pattern="x" * 256), "LIKE pattern exceeds 255-byte limit (256 bytes)"),
    (lambda md: md.primary_keys(catalog="sample", schema="sh`op", table="orders"),
     "identifier must not contain a backtick character"),
])
def test_refused_names_send_nothing(session, ctl, call, text):
    before = executes(ctl)
    with pytest.raises(qmk.KernelError) as info:
        call(session.metadata())
    assert info.value.code == "InvalidArgument" and text in str(info.value)
    assert executes(ctl) == before


@pytest.mark.parametrize("call,name", [
    (lambda md: md.list_tables("sample"), None),
    (lambda md: md.list_catalogs(1), None),
    (lambda md: md.type_info(catalog="x"), None),
    (lambda md: md.primary_keys(catalog="sample", schema="shop"), None),
    (lambda md: md.primary_keys(catalog=None, schema="shop", table="orders"), "catalog"),
    (lambda md: md.foreign_keys(foreign_catalog="sample", foreign_schema="shop"), None),
    (lambda md: md.list_tables(table_types="TABLE"), "table_types"),
    (lambda md: md.list_schemas(catalog=5), "catalog"),
])
def test_argument_errors(session, call, name):
    with pytest.raises(TypeError) as info:
        call(session.metadata())
    if name:
        assert info.value.__notes__ == ["while processing '%s'" % name]


def test_one_instance_from_two_threads(session):
    md = session.metadata()
    out = []
    threads = [threading.Thread(target=lambda: out.append(rows(md.list_schemas(catalog="sample"))))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(out) == 2 and out[0] == out[1]

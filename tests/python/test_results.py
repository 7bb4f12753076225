"""Results as pyarrow: whole tables and batches compared with duckdb's own
answer for the same SQL, schemas with their field metadata, the
ResultStream class, and batches kept when their hand-over to pyarrow fails."""
import os
import time

import duckdb
import pyarrow as pa
import pytest

import quillmarsh_sql_kernel as qmk
from conftest import run, wait_until
from service.wh import sample

QUERIES = [
    "SELECT * FROM sample.shop.customers ORDER BY customer_id",
    "SELECT * FROM sample.shop.products ORDER BY product_id",
    "SELECT order_id, customer_id, quantity, ordered_at FROM sample.shop.orders ORDER BY order_id",
    "SELECT * FROM sample.shop.order_totals ORDER BY order_id",
    "SELECT i, i * 2.5 AS d, 'row ' || i AS s, i % 3 = 0 AS b, DATE '2000-01-01' + i::INTEGER AS dt "
    "FROM range(5000) t(i) ORDER BY i",
    "SELECT NULL::INTEGER AS n, '' AS e, '\u00e9\u2713' AS u",
    "SELECT * FROM range(0) t(i)",
]


@pytest.fixture(scope="module")
def reference():
    con = duckdb.connect()
    con.execute("SET TimeZone = 'UTC'")
    sample.load(con)
    return con


@pytest.mark.parametrize("sql", QUERIES)
def test_tables_match_duckdb(session, reference, sql):
    got = run(session, sql)
    want = reference.sql(sql).arrow()
    if hasattr(want, "read_all"):
        want = want.read_all()
    assert got.column_names == want.column_names
    assert got.to_pylist() == want.to_pylist()
    got.validate(full=True)


def test_streamed_batches_match_duckdb(session, ctl, reference):
    ctl.config(inline_chunk_rows=700)  # streamed inline chunks
    sql = "SELECT i, md5(i::VARCHAR) AS h FROM range(5000) t(i) ORDER BY i"
    st = session.statement()
    st.set_sql(sql)
    ex = st.execute()
    batches = []
    while (b := ex.fetch_next_batch()) is not None:
        b.validate(full=True)
        batches.append(b)
    assert len(batches) > 1
    got = pa.Table.from_batches(batches)
    assert got.to_pylist() == reference.sql(sql).arrow().read_all().to_pylist()


LINKS_SQL = ("SELECT i, 'row ' || i::VARCHAR AS label, i * 0.5 AS d, i % 7 = 0 AS b "
             "FROM range(200000) t(i) ORDER BY i")


def links_result(session, ctl, kind):
    """(handle, statement id) of LINKS_SQL behind presigned links: several
    chunks of several LZ4 frames each, three links per page."""
    ctl.config(chunk_target_bytes=256 * 1024, link_page_size=3, frames=3)
    st = session.statement()
    st.set_sql(LINKS_SQL)
    try:
        if kind == "executed":
            h = st.execute()
            return h, h.statement_id
        # The submitted handle is collected on return: the stream alone must
        # keep the server statement open until it is read or closed.
        submitted = st.submit()
        return submitted.await_result(), submitted.statement_id
    except qmk.KernelError as e:
        if e.message.startswith("Presigned-link results cannot be read yet"):
            pytest.skip("the presigned-link reader is not built in yet")
        raise


@pytest.mark.parametrize("kind", ["executed", "stream"])
def test_presigned_results_match_duckdb(session, ctl, reference, kind):
    h, sid = links_result(session, ctl, kind)
    result = ctl.statement(sid)["result"]  # the service forgets it once the statement is closed
    assert result["disposition"] == "links" and result["chunks"] > 6  # more than two link pages
    first = h.fetch_next_batch()
    rest = h.fetch_all_arrow()
    got = pa.Table.from_batches([first]).to_pylist() + rest.to_pylist()
    assert got == reference.sql(LINKS_SQL).arrow().read_all().to_pylist()
    assert h.fetch_next_batch() is None

    downloads = ctl.log(kind="download", statement_id=sid)
    assert sorted(d["chunk_index"] for d in downloads) == list(range(result["chunks"]))
    assert {d["status"] for d in downloads} == {200}
    assert ctl.counters()["downloads_with_authorization"] == 0
    h.close()
    wait_until(lambda: ctl.counters()["open_statements"] == 0, what="the statement's close")


@pytest.mark.parametrize("kind", ["executed", "stream"])
def test_closing_a_presigned_result_midway_stops_and_closes(session, ctl, kind):
    h, sid = links_result(session, ctl, kind)
    assert h.fetch_next_batch().num_rows > 0
    h.close()
    wait_until(lambda: ctl.statement(sid)["closed"], what="the statement's close")
    wait_until(lambda: ctl.counters()["downloads_in_flight"] == 0, what="the downloads to stop")


@pytest.mark.parametrize("kind", ["executed", "stream"])
def test_closing_over_stalled_downloads_cuts_them_and_starts_none(session, ctl, kind):
    # Every chunk after the first stalls after half its body until the
    # client leaves: a close that waited for them would not return.
    ctl.script(match="-- stalled chunks", disposition="links", rows_per_chunk=100,
               chunk_faults={str(i): {"fail_first": 1000, "fail_with": "stall", "limit_s": 600} for i in range(1, 40)})
    st = session.statement()
    st.set_sql("SELECT range AS id FROM range(4000) -- stalled chunks")
    h, sid = stalled_result(st, kind)
    assert h.fetch_next_batch().num_rows == 100
    downloads = lambda: ctl.statement(sid)["counters"]["downloads"]  # noqa: E731
    # Every transfer place the reader has (the processors, four at least) is
    # held by a body the service has seen: nothing of the result is on its
    # way when the close starts.
    places = min(16, max(4, os.cpu_count()))
    wait_until(lambda: downloads()["in_flight"] == places, what="the transfers to stall")
    h.close()
    closed = time.monotonic()  # the service's clock too
    wait_until(lambda: downloads()["in_flight"] == 0, what="the stalled downloads to be cut")
    assert downloads()["failed"] == places
    st.close()
    wait_until(lambda: ctl.statement(sid)["closed"], what="the statement's close")
    assert [r["chunk_index"] for r in ctl.log(kind="download", statement_id=sid) if r["t"] > closed] == []


def stalled_result(st, kind):
    if kind == "executed":
        h = st.execute()
        return h, h.statement_id
    # The submitted handle goes at once: the stream alone holds the result.
    submitted = st.submit()
    return submitted.await_result(), submitted.statement_id


def test_schema_keeps_field_metadata(session):
    st = session.statement()
    st.set_sql("SELECT 1::DECIMAL(10,2) AS d, 'x' AS s")
    ex = st.execute()
    schema = ex.arrow_schema()
    assert schema.field("d").metadata[b"quillmarsh.type_name"] == b"DECIMAL"
    assert schema.field("s").metadata[b"quillmarsh.type_name"] == b"STRING"
    assert ex.fetch_next_batch().schema.field("d").metadata == schema.field("d").metadata
    assert ex.fetch_all_arrow().schema.equals(schema, check_metadata=True)


def submitted_stream(session, sql):
    st = session.statement()
    st.set_sql(sql)
    return st.submit().await_result()


def test_result_stream(session, ctl):
    ctl.script(match="four_batches", batch_rows=1)
    rs = submitted_stream(session, "SELECT i, 'four_batches' AS tag FROM range(4) t(i) ORDER BY i")
    schema = rs.arrow_schema()
    assert repr(rs) == "ResultStream(state=open)"
    first, second = rs.fetch_next_batch(), rs.fetch_next_batch()
    assert [first.column(0)[0].as_py(), second.column(0)[0].as_py()] == [0, 1]
    rest = rs.fetch_all_arrow()
    assert rest.column("i").to_pylist() == [2, 3] and rest.schema.equals(schema)
    assert rs.fetch_next_batch() is None
    assert rs.fetch_all_arrow().num_rows == 0
    assert repr(rs) == "ResultStream(state=open)"  # the end does not close it
    assert rs.close() is None and rs.close() is None
    assert repr(rs) == "ResultStream(state=closed)"
    assert rs.arrow_schema().equals(schema)
    for call in (rs.fetch_next_batch, rs.fetch_all_arrow):
        with pytest.raises(qmk.KernelError, match="^ResultStream is closed$"):
            call()


def test_empty_result_stream(session):
    rs = submitted_stream(session, "SELECT i FROM range(0) t(i)")
    assert rs.fetch_next_batch() is None
    t = rs.fetch_all_arrow()
    assert t.num_rows == 0 and t.schema.equals(rs.arrow_schema())


class FailingBatch:
    """Stands in for pyarrow.RecordBatch: the first `failures` hand-overs
    fail (before taking the C structs), the others go to the real class."""
    real = pa.RecordBatch

    def __init__(self, failures):
        self.failures = failures

    def _import_from_c(self, address, schema_address):
        if self.failures > 0:
            self.failures -= 1
            raise RuntimeError("pyarrow refused the batch")
        return self.real._import_from_c(address, schema_address)


def fetchers(session, ctl, kind):
    ctl.script(match="kept_batches", batch_rows=3)
    st = session.statement()
    st.set_sql("SELECT i, 'kept_batches' AS tag FROM range(9) t(i) ORDER BY i")
    if kind == "executed":
        return st.execute()
    return st.submit().await_result()


@pytest.mark.parametrize("kind", ["executed", "stream"])
def test_batch_whose_hand_over_fails_is_kept(session, ctl, monkeypatch, kind):
    h = fetchers(session, ctl, kind)
    monkeypatch.setattr(pa, "RecordBatch", FailingBatch(1))
    with pytest.raises(RuntimeError, match="pyarrow refused the batch"):
        h.fetch_next_batch()
    rows = []
    while (b := h.fetch_next_batch()) is not None:
        rows += b.column("i").to_pylist()
    assert rows == list(range(9))


@pytest.mark.parametrize("kind", ["executed", "stream"])
def test_table_whose_hand_over_fails_is_kept(session, ctl, monkeypatch, kind):
    h = fetchers(session, ctl, kind)
    first = h.fetch_next_batch()
    monkeypatch.setattr(pa, "RecordBatch", FailingBatch(1))
    with pytest.raises(RuntimeError, match="pyarrow refused the batch"):
        h.fetch_all_arrow()
    # Nothing was lost, and the stream was not marked exhausted.
    rest = h.fetch_all_arrow()
    assert first.column("i").to_pylist() + rest.column("i").to_pylist() == list(range(9))


def test_missing_pyarrow_class_fails_before_a_batch_is_pulled(session, ctl, monkeypatch):
    h = fetchers(session, ctl, "executed")
    monkeypatch.delattr(pa, "Table")
    with pytest.raises(AttributeError):
        h.fetch_next_batch()
    monkeypatch.undo()
    assert h.fetch_all_arrow().column("i").to_pylist() == list(range(9))


def test_kernel_error_mid_fetch(service, ctl):
    from conftest import open_session
    s = open_session(service, retry_max_attempts=1)
    try:
        ctl.config(inline_chunk_rows=100)
        st = s.statement()
        st.set_sql("SELECT * FROM range(1000) t(i)")
        ex = st.execute()
        ctl.fault(kind="chunks", status=500, count=1)
        with pytest.raises(qmk.KernelError):
            ex.fetch_all_arrow()
        assert repr(ex).endswith("state=open)")
    finally:
        s.close()


@pytest.mark.parametrize("fetch", ["batches", "table"])
def test_result_short_of_its_manifest_raises(session, ctl, fetch):
    ctl.script(match="-- short inline chunk", disposition="inline_chunks", rows_per_chunk=100,
               chunk_faults={"2": {"body": "missing_rows", "missing_rows": 30}})
    st = session.statement()
    st.set_sql("SELECT * FROM range(1000) t(i) -- short inline chunk")
    ex = st.execute()
    sid = ex.statement_id
    message = ("Chunk 2 holds 70 rows but the service announced row_count=100 for it; "
               "refusing to silently truncate the result")
    if fetch == "batches":
        assert [ex.fetch_next_batch().num_rows for _ in range(2)] == [100, 100]
    with pytest.raises(qmk.KernelError) as info:
        ex.fetch_next_batch() if fetch == "batches" else ex.fetch_all_arrow()
    assert info.value.code == "DataLoss"
    assert info.value.message == message
    with pytest.raises(qmk.KernelError, match="^Chunk 2 holds 70 rows"):
        ex.fetch_next_batch()
    wait_until(lambda: ctl.statement(sid)["closed"], what="the statement's close")
    ex.close()
    assert ctl.statement(sid)["closes"] == 1

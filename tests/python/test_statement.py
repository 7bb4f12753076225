"""Statement: what a run sends, parameters of every type (compared with what
duckdb itself makes of the same text), interruptible execution (Ctrl-C in
the main thread, a canceller in another thread), borrow conflicts, close;
ExecutedStatement and StatementCanceller."""
import _thread
import datetime
import decimal
import json
import threading
import time

import pytest

import quillmarsh_sql_kernel as qmk
from conftest import HTTP_PATH, established_connections_to, open_session, run, wait_until


def bodies(ctl):
    return [json.loads(r["body"]) for r in ctl.log(kind="execute")]


def run_bound(session, sql, binds):
    st = session.statement()
    st.set_sql(sql)
    for b in binds:
        st.bind_param(*b)
    return st.execute().fetch_all_arrow()


# ---- SQL, parameter and setting setters ----

def test_what_a_run_sends(session, ctl):
    st = session.statement()
    st.set_row_limit(2)
    st.set_query_tags({"team": "data", "flag": None})
    st.set_query_tags({})  # no-op
    st.set_sql("SELECT ? AS a, ? AS b, ? AS c")
    st.bind_param(3, "7", "INT")
    t = st.execute().fetch_all_arrow()
    assert t.to_pylist() == [{"a": None, "b": None, "c": 7}]
    sent = bodies(ctl)[-1]
    assert sent["row_limit"] == 2
    assert [p.get("value") for p in sent["parameters"]] == [None, None, "7"]
    assert ctl.statements()[-1]["query_tags"]
    # set_sql drops the bound values; row limit and tags stay.
    st.set_sql("SELECT 1 AS one")
    st.execute().fetch_all_arrow()
    sent = bodies(ctl)[-1]
    assert not sent.get("parameters") and sent["row_limit"] == 2
    with pytest.raises(qmk.KernelError) as info:
        st.set_query_tags({"again": "x"})
    assert info.value.code == "InvalidArgument"
    assert str(info.value) == 'cannot supply both `queryTags` and `statementConf["query_tags"]` — pick one'
    st.set_row_limit(None)
    st.execute().fetch_all_arrow()
    assert "row_limit" not in bodies(ctl)[-1]
    # No range check: -1 is sent as it is (and this service refuses it).
    st.set_row_limit(-1)
    with pytest.raises(qmk.KernelError):
        st.execute()
    assert bodies(ctl)[-1]["row_limit"] == -1


@pytest.mark.parametrize("call,exc,text", [
    (lambda st: st.set_sql(123), TypeError, "'int' object is not an instance of 'str'"),
    (lambda st: st.bind_param(1.5, "1", "INT"), TypeError, "float"),
    (lambda st: st.bind_param(2 ** 63, "1", "INT"), OverflowError, ""),
    (lambda st: st.bind_param(1, 5, "INT"), TypeError, "'int' object is not an instance of 'str'"),
    (lambda st: st.set_row_limit("10"), TypeError, ""),
    (lambda st: st.set_query_tags({"k": 1}), TypeError, "'int' object is not an instance of 'str'"),
    (lambda st: st.set_query_tags([("k", "v")]), TypeError, "'list' object is not an instance of 'dict'"),
])
def test_argument_errors(session, call, exc, text):
    with pytest.raises(exc) as info:
        call(session.statement())
    assert text in str(info.value)


# ---- parameters ----

# (sql type, value text, the value duckdb gives back)
PARAMETERS = [
    ("BOOLEAN", "true", True),
    ("BOOL", "0", False),
    ("TINYINT", "-128", -128),
    ("SMALLINT", "32767", 32767),
    ("INT", "-2147483648", -2147483648),
    ("INTEGER", "42", 42),
    ("BIGINT", "9223372036854775807", 9223372036854775807),
    ("LONG", "-1", -1),
    ("FLOAT", "1.5", 1.5),
    ("DOUBLE", "-2.5e-300", -2.5e-300),
    ("DOUBLE", "1e308", 1e308),
    ("STRING", "h\u00e9llo \u2713", "h\u00e9llo \u2713"),
    ("STRING", "", ""),
    ("VARCHAR", "it's", "it's"),
    ("CHAR", "x", "x"),
    ("DECIMAL(38,10)", "1234567890123456789012345678.0123456789",
     decimal.Decimal("1234567890123456789012345678.0123456789")),
    ("decimal(5)", "-12345", decimal.Decimal("-12345")),
    ("DATE", "1969-07-20", datetime.date(1969, 7, 20)),
    ("DATE", "9999-12-31", datetime.date(9999, 12, 31)),
    ("TIMESTAMP_NTZ", "2024-05-02 09:15:00.123456", datetime.datetime(2024, 5, 2, 9, 15, 0, 123456)),
    ("TIMESTAMP_NTZ", "1900-01-01T00:00:00", datetime.datetime(1900, 1, 1)),
    ("TIMESTAMP", "2024-05-02T09:15:00Z", None),
    ("TIMESTAMP_LTZ", "2024-05-02 09:15:00+02:00", None),
    ("INTERVAL", "1 day", None),
    ("GEOGRAPHY", "SRID=4326;POINT(1 2)", "POINT(1 2)"),
    ("GEOMETRY(4326)", "POINT(1 2)", "POINT(1 2)"),
    ("VOID", "ignored", None),
    ("STRING", None, None),
    ("NOT_A_TYPE", None, None),  # a NULL binds whatever the type name
]


@pytest.mark.parametrize("sql_type,text,expected", PARAMETERS)
def test_parameter_round_trip(session, ctl, sql_type, text, expected):
    import duckdb
    t = run_bound(session, "SELECT ? AS v", [(1, text, sql_type)])
    got = t.column("v").to_pylist()[0]
    if sql_type in ("TIMESTAMP", "TIMESTAMP_LTZ", "INTERVAL"):
        # What duckdb makes of the text the service received.
        (param,) = bodies(ctl)[-1]["parameters"]
        cast = {"TIMESTAMP": "TIMESTAMP", "TIMESTAMP_LTZ": "TIMESTAMPTZ", "INTERVAL": None}[sql_type]
        con = duckdb.connect()
        con.execute("SET TimeZone = 'UTC'")
        sql = "SELECT CAST($v AS %s)" % cast if cast else "SELECT $v"
        expected = con.execute(sql, {"v": param["value"]}).fetchone()[0]
    assert got == expected


def test_named_parameters(session, ctl):
    st = session.statement()
    st.set_sql("SELECT :a AS a, :b AS b")
    st.bind_named_param("a", "5", "INT")
    st.bind_named_param(name="b", value_str="x", sql_type="STRING")
    st.bind_named_param("a", "6", "INT")  # replaces
    assert st.execute().fetch_all_arrow().to_pylist() == [{"a": 6, "b": "x"}]
    assert sorted(p["name"] for p in bodies(ctl)[-1]["parameters"]) == ["a", "b"]


@pytest.mark.parametrize("bind,text", [
    (lambda st: st.bind_param(0, "1", "INT"), "positional parameter ordinal must be >= 1 (1-based)"),
    (lambda st: st.bind_param(-5, "1", "NOT_A_TYPE"), "positional parameter ordinal must be >= 1 (1-based)"),
    (lambda st: st.bind_param(65537, "1", "INT"), "65536"),
    (lambda st: st.bind_param(1, "abc", "INT"), 'invalid INT literal "abc"'),
    (lambda st: st.bind_param(1, "NaN", "DOUBLE"), 'non-finite DOUBLE literal "NaN"'),
    (lambda st: st.bind_param(1, "-inf", "FLOAT"), 'non-finite FLOAT literal "-inf"'),
    (lambda st: st.bind_param(1, "1", "NOT_A_TYPE"), 'unsupported parameter SQL type: "NOT_A_TYPE"'),
    (lambda st: st.bind_param(1, "00", "BINARY"), "BINARY parameters are not supported by the ZUB wire today"),
    (lambda st: st.bind_param(1, "[1]", "ARRAY<INT>"),
     "compound parameter types (ARRAY/MAP/STRUCT) are not yet supported"),
    (lambda st: st.bind_param(1, "1", "DECIMAL(40,2)"), "DECIMAL precision must be in 1..=38"),
    (lambda st: st.bind_named_param("", "abc", "INT"), 'invalid INT literal "abc"'),
    (lambda st: st.bind_named_param("", "5", "INT"), "named parameter name must not be empty"),
])
def test_bind_refusals(session, bind, text):
    st = session.statement()
    with pytest.raises(qmk.KernelError) as info:
        bind(st)
    assert info.value.code == "InvalidArgument"
    assert text in str(info.value)


def test_mixed_parameter_kinds_are_refused_at_execute(session):
    st = session.statement()
    st.set_sql("SELECT ?, :a")
    st.bind_param(1, "1", "INT")
    st.bind_named_param("a", "2", "INT")
    with pytest.raises(qmk.KernelError, match="positional and named parameters are mutually exclusive"):
        st.execute()


# ---- execution, cancellation, interruption ----

def test_execute_without_sql(session):
    with pytest.raises(qmk.KernelError, match=r"^StatementSpec.sql must be set before execute\(\)$"):
        session.statement().execute()


def cancels(ctl):
    return len(ctl.log(kind="cancel"))


def test_ctrl_c_during_execute_cancels_the_statement_once(session, ctl):
    ctl.script(match="slow_ctrl_c", running_ms=20000, times=1)
    st = session.statement()
    st.set_sql("SELECT 'slow_ctrl_c' AS s")
    canceller = st.canceller()
    fired = []

    def interrupt():
        wait_until(lambda: canceller.statement_id(), what="the statement id")
        time.sleep(0.3)  # well inside the execution
        fired.append(time.monotonic())
        _thread.interrupt_main()
    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        st.execute()
    raised = time.monotonic()
    t.join()
    assert raised - fired[0] < 1.0  # a slice is 100 ms
    sid = canceller.statement_id()
    wait_until(lambda: ctl.statement(sid)["cancels"] == 1, what="the background cancel")
    # The same statement runs again.
    assert st.execute().fetch_all_arrow().to_pylist() == [{"s": "slow_ctrl_c"}]
    assert cancels(ctl) == 1


def test_ctrl_c_before_the_statement_id_cancels_nothing(session, ctl):
    ctl.script(match="slow_post", post_delay_ms=1500, times=1)
    st = session.statement()
    st.set_sql("SELECT 'slow_post' AS s")

    def interrupt():
        wait_until(lambda: any("slow_post" in (s.get("sql") or "") for s in ctl.statements()),
                   what="the statement to exist on the service")
        _thread.interrupt_main()
    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        st.execute()
    t.join()
    (sid,) = [s["statement_id"] for s in ctl.statements() if "slow_post" in s["sql"]]
    wait_until(lambda: ctl.statement(sid)["state"] in ("SUCCEEDED", "CLOSED"), what="the POST to finish")
    assert cancels(ctl) == 0
    assert st.execute().fetch_all_arrow().to_pylist() == [{"s": "slow_post"}]


def test_cancel_from_another_thread(session, ctl):
    ctl.script(match="slow_cancel", running_ms=20000)
    st = session.statement()
    st.set_sql("SELECT 'slow_cancel'")
    canceller = st.canceller()
    assert canceller.statement_id() is None
    assert canceller.cancel() is None  # nothing running: no request
    assert cancels(ctl) == 0

    def cancel():
        wait_until(lambda: canceller.statement_id(), what="the statement id")
        canceller.cancel()
    t = threading.Thread(target=cancel)
    t.start()
    with pytest.raises(qmk.KernelError) as info:
        st.execute()
    t.join()
    assert info.value.code == "Cancelled"
    # The canceller's, then the background one of the run that came back
    # cancelled.
    wait_until(lambda: cancels(ctl) == 2, what="the background cancel")
    assert ctl.statement(canceller.statement_id())["cancels"] == 2


def test_borrow_conflicts_while_execute_runs(session, ctl):
    ctl.script(match="slow_borrow", running_ms=1500)
    st = session.statement()
    st.set_sql("SELECT 'slow_borrow' AS s")
    canceller = st.canceller()
    out = []
    t = threading.Thread(target=lambda: out.append(st.execute().fetch_all_arrow()))
    t.start()
    wait_until(lambda: canceller.statement_id(), what="the execution to start")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        st.set_sql("SELECT 2")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        st.close()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        st.canceller()
    t.join()
    assert out[0].to_pylist() == [{"s": "slow_borrow"}]


def test_statement_close(session, ctl):
    st = session.statement()
    st.set_sql("SELECT 1 AS one")
    canceller = st.canceller()
    ex = st.execute()
    sid = canceller.statement_id()
    assert sid == ex.statement_id
    assert st.close() is None and st.close() is None
    with pytest.raises(qmk.KernelError, match="^Statement is closed$"):
        st.execute()
    with pytest.raises(TypeError):
        st.set_sql(123)  # conversion comes before the closed check
    assert canceller.statement_id() == sid
    # The execution was invalidated, and its server statement closed.
    with pytest.raises(qmk.KernelError) as info:
        ex.cancel()
    assert info.value.code == "InvalidStatementHandle"
    wait_until(lambda: ctl.statement(sid)["closed"], what="the server statement to be closed")


# ---- ExecutedStatement ----

def test_batches_then_none(session, ctl):
    ctl.script(match="three_batches", batch_rows=2)
    st = session.statement()
    st.set_sql("SELECT i, 'three_batches' AS tag FROM range(6) t(i)")
    ex = st.execute()
    assert ex.num_modified_rows is None
    schema = ex.arrow_schema()
    batches = [ex.fetch_next_batch() for _ in range(3)]
    assert [b.num_rows for b in batches] == [2, 2, 2]
    assert all(b.schema.equals(schema) for b in batches)
    for b in batches:
        b.validate(full=True)
    assert ex.fetch_next_batch() is None and ex.fetch_next_batch() is None
    empty = ex.fetch_all_arrow()
    assert empty.num_rows == 0 and empty.schema.equals(schema)
    before = cancels(ctl)
    assert ex.cancel() is None  # read to its end: nothing sent
    assert cancels(ctl) == before
    wait_until(lambda: ctl.statement(ex.statement_id)["closed"], what="the close at the end of the data")


def test_dml_count_survives_close(session, ctl):
    ctl.sql("CREATE TABLE IF NOT EXISTS t_dml (i INTEGER)")
    st = session.statement()
    st.set_sql("INSERT INTO t_dml SELECT * FROM range(5)")
    ex = st.execute()
    assert ex.num_modified_rows == 5
    sid = ex.statement_id
    assert ex.close() is None and ex.close() is None
    assert (ex.num_modified_rows, ex.statement_id) == (5, sid)
    assert repr(ex) == 'ExecutedStatement(statement_id="%s", state=closed)' % sid
    assert ex.arrow_schema() is not None
    for call in (ex.fetch_next_batch, ex.fetch_all_arrow, ex.cancel):
        with pytest.raises(qmk.KernelError, match="^ExecutedStatement is closed$"):
            call()


def test_reexecute_invalidates_the_earlier_handle(session):
    st = session.statement()
    st.set_sql("SELECT * FROM range(100000)")
    first = st.execute()
    first_id = first.statement_id
    st.execute()
    with pytest.raises(qmk.KernelError) as info:
        first.cancel()
    assert info.value.code == "InvalidStatementHandle"
    assert str(info.value) == "executed-statement handle has been invalidated by a re-execute on its parent Statement"
    assert first.statement_id == first_id


def test_failed_close_still_closes(service, ctl):
    s = open_session(service, retry_max_attempts=1)
    st = s.statement()
    st.set_sql("SELECT * FROM range(100000)")
    ex = st.execute()
    ctl.fault(kind="close", status=500, count=1)
    with pytest.raises(qmk.KernelError):
        ex.close()
    assert repr(ex).endswith("state=closed)")
    with pytest.raises(qmk.KernelError, match="^ExecutedStatement is closed$"):
        ex.fetch_next_batch()
    assert ex.close() is None
    # The library retries the server close in the background.
    wait_until(lambda: ctl.statement(ex.statement_id)["closed"], what="the close to be retried")
    s.close()


def test_fetch_borrow_conflicts(session, ctl):
    ctl.config(inline_chunk_rows=100)  # streamed inline chunks, fetched one by one
    st = session.statement()
    st.set_sql("SELECT * FROM range(1000) t(i)")
    ex = st.execute()
    ctl.fault(kind="chunks", action="delay", delay_ms=1500)
    out = []
    t = threading.Thread(target=lambda: out.append(ex.fetch_all_arrow()))
    t.start()

    def fetching():
        try:
            ex.arrow_schema()
            return False
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            return True
    wait_until(fetching, what="the fetch to hold its borrow")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        ex.cancel()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        ex.fetch_next_batch()
    t.join()
    assert out[0].num_rows == 1000


def test_a_statement_after_the_service_closed_the_idle_connection_runs_once(ctl, tls_front):
    """The front closed the kept-alive connection while the session was idle:
    each statement goes out once, on a new connection, at the first try."""
    s = qmk.Session(tls_front.url, HTTP_PATH, access_token="test-token", tls_ca_cert=tls_front.ca_pem,
                    retry_max_attempts=1)
    try:
        for n in (1, 2):
            assert established_connections_to(tls_front.port) >= 1
            wait_until(lambda: established_connections_to(tls_front.port) == 0, what="the idle connection closed")
            since = ctl.log()[-1]["seq"]
            assert run(s, "SELECT %d AS n" % n).to_pylist() == [{"n": n}]
            assert len(ctl.log(since, kind="execute")) == 1
    finally:
        s.close()

"""Sessions and statements: authorisation, scripted states and waits,
cancel, close, unknown ids, failures, request faults and the records the
tests of the driver rely on (request log, tags, counters)."""
import threading

import pytest
import urllib3

from conftest import SYNC


def test_authorization_is_required(client, service, ctl):
    r = client.request("POST", "/sessions", {"warehouse_id": "wh"}, auth=False)
    assert r.status == 401
    assert b"UNAUTHENTICATED" in r.data
    ctl.config(tokens=["good"])
    other = service.rest(token="bad")
    assert other.request("POST", "/sessions", {"warehouse_id": "wh"}).status == 401
    assert service.rest(token="good").create_session("wh")
    assert ctl.counters()["auth_failures"] == 2


def test_sessions_open_and_delete_once(client, ctl):
    ctl.config(warehouses=["wh"])
    assert client.request("POST", "/sessions", {"warehouse_id": "nope"}).status == 404
    ctl.sql("ATTACH ':memory:' AS cat; CREATE SCHEMA cat.s; CREATE TABLE cat.s.t AS SELECT 7 AS v")
    sid = client.create_session("wh", catalog="cat", schema="s", session_confs={"ansi_mode": "true"})
    assert client.fetch_table(client.execute(sid, "SELECT v FROM t")).to_pylist() == [{"v": 7}]
    s = ctl.sessions()[0]
    assert (s["catalog"], s["schema"], s["session_confs"], s["open"]) == ("cat", "s", {"ansi_mode": "true"}, True)
    assert ctl.counters()["open_sessions"] == 1
    assert client.delete_session(sid).status == 200
    assert client.delete_session(sid).status == 404
    assert ctl.counters()["open_sessions"] == 0
    r = client.request("POST", "/statements", {"warehouse_id": "wh", "statement": "SELECT 1", "session_id": sid})
    assert r.status == 404
    bad = client.request("POST", "/sessions", {"warehouse_id": "wh", "catalog": "nope"})
    assert bad.status == 400 and b"NO_SUCH_CATALOG_EXCEPTION" in bad.data


def test_sessions_keep_their_own_connection(client, ctl):
    a, b = client.create_session("wh"), client.create_session("wh")
    client.execute(a, "CREATE TEMP TABLE mine AS SELECT 1 AS x")
    assert client.execute(a, "SELECT x FROM mine")["status"]["state"] == "SUCCEEDED"
    failed = client.execute(b, "SELECT x FROM mine")
    assert failed["status"]["state"] == "FAILED"
    assert failed["status"]["sql_state"] == "42P01"
    assert failed["status"]["error"]["message"].startswith("[TABLE_OR_VIEW_NOT_FOUND]")


def test_poll_counted_states(client, session, ctl):
    ctl.script(match="SELECT 1", pending_polls=2, running_polls=2)
    answer = client.execute(session, "SELECT 1 AS one", wait_timeout="0s", on_wait_timeout="CONTINUE")
    sid = answer["statement_id"]
    states = [answer["status"]["state"]] + [client.status(sid)["status"]["state"] for _ in range(4)]
    assert states == ["PENDING", "PENDING", "RUNNING", "RUNNING", "SUCCEEDED"]
    final = client.status(sid)
    assert client.fetch_table(final).to_pylist() == [{"one": 1}]


def test_timed_states_and_waits(client, session, ctl):
    ctl.script(match="SELECT 2 ", pending_ms=100, running_ms=60_000)
    quick = client.execute(session, "SELECT 2 AS v", wait_timeout="0s")
    assert quick["status"]["state"] == "PENDING"
    ctl.wait_until(lambda: client.status(quick["statement_id"])["status"]["state"] == "RUNNING",
                   what="RUNNING after pending_ms")
    ctl.script(match="SELECT 22", running_ms=300)
    waited = client.execute(session, "SELECT 22", wait_timeout="5s")
    assert waited["status"]["state"] == "SUCCEEDED"
    ctl.config(default_wait_timeout_ms=5000)
    assert client.execute(session, "SELECT 22")["status"]["state"] == "SUCCEEDED"
    ctl.script(match="SELECT 3", running_ms=60_000)
    cancelled = client.execute(session, "SELECT 3", wait_timeout="1s", on_wait_timeout="CANCEL")
    assert cancelled["status"]["state"] == "CANCELED"
    sync = client.execute(session, "SHOW CATALOGS", wait_timeout="0s", headers=SYNC)
    assert sync["status"]["state"] == "SUCCEEDED"
    bad = client.request("POST", "/statements", {"warehouse_id": "wh", "statement": "SELECT 1",
                                                  "wait_timeout": "soon"})
    assert bad.status == 400


def test_cancel_from_another_thread_while_running(client, session, ctl):
    ctl.script(match="SELECT 4", running_ms=60_000)
    answer = client.execute(session, "SELECT 4", wait_timeout="0s")
    sid = answer["statement_id"]
    threading.Timer(0.2, lambda: client.cancel(sid)).start()
    final = client.wait(answer, timeout=10)
    assert final["status"]["state"] == "CANCELED"
    assert "manifest" not in final
    assert client.cancel(sid).status == 200  # a finished statement is left alone
    st = ctl.statement(sid)
    assert st["cancels"] == 2 and st["state"] == "CANCELED"


def test_cancel_interrupts_running_sql(client, session, ctl):
    ctl.config(execution_wait_ms=100)
    answer = client.execute(session, "SELECT count(*) FROM range(100000000000)", wait_timeout="0s")
    assert answer["status"]["state"] == "RUNNING"
    client.cancel(answer["statement_id"])
    assert client.wait(answer, timeout=10)["status"]["state"] == "CANCELED"
    # The session's connection is usable again once duckdb has stopped.
    ctl.wait_until(lambda: client.execute(session, "SELECT 5 AS v")["status"]["state"] == "SUCCEEDED",
                   what="the session to run again")


def test_concurrent_requests_are_counted(client, session, ctl):
    ctl.script(match="SELECT 12", running_ms=300)
    threads = [threading.Thread(target=client.execute, args=(session, "SELECT 12"), kwargs={"wait_timeout": "5s"})
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    c = ctl.wait_until(lambda: (lambda c: c if c["in_flight"]["execute"] == 0 else None)(ctl.counters()),
                       what="the POSTs to end")
    assert c["max_in_flight"]["execute"] >= 2
    assert c["running_statements"] == 0 and c["open_statements"] == 4


def test_close_and_unknown_ids(client, session, ctl):
    answer = client.execute(session, "SELECT 6")
    sid = answer["statement_id"]
    assert ctl.counters()["open_statements"] == 1
    assert client.close(sid).status == 200
    assert client.status(sid)["status"] == {"state": "CLOSED"}
    assert ctl.counters()["open_statements"] == 0
    assert client.close(sid).status == 200
    assert ctl.statement(sid)["closes"] == 2
    for method, path in [("GET", "/statements/nope"), ("DELETE", "/statements/nope"),
                         ("POST", "/statements/nope/cancel"), ("GET", "/statements/a%2F..%2Fb"),
                         ("GET", "/statements/nope/result/chunks/0")]:
        r = client.request(method, path)
        assert r.status == 404, path
        assert b"RESOURCE_DOES_NOT_EXIST" in r.data


def test_scripted_outcomes(client, session, ctl):
    ctl.script(match="SELECT 7", final_state="FAILED", sql_state="22012", display_message="shown",
               error={"error_code": "DIVIDE_BY_ZERO", "message": "[DIVIDE_BY_ZERO] Division by zero."})
    failed = client.execute(session, "SELECT 7")
    assert failed["status"]["state"] == "FAILED"
    assert failed["status"]["error"]["error_code"] == "DIVIDE_BY_ZERO"
    assert (failed["status"]["sql_state"], failed["status"]["display_message"]) == ("22012", "shown")
    ctl.script(match="SELECT 8", final_state="CLOSED")
    assert client.execute(session, "SELECT 8")["status"] == {"state": "CLOSED"}
    ctl.script(match="SELECT 9", final_state="CLOSED", closed_with_result=True)
    closed = client.execute(session, "SELECT 9 AS n")
    assert closed["status"]["state"] == "CLOSED" and client.fetch_table(closed).to_pylist() == [{"n": 9}]
    ctl.script(match="SELECT 10", raw_state="FINISHED", omit_statement_id=True)
    odd = client.execute(session, "SELECT 10")
    assert odd["status"]["state"] == "FINISHED" and "statement_id" not in odd
    ctl.script(match="SELECT 11", times=1, final_state="CANCELED")
    assert client.execute(session, "SELECT 11")["status"]["state"] == "CANCELED"
    assert client.execute(session, "SELECT 11")["status"]["state"] == "SUCCEEDED"


@pytest.mark.parametrize("fault,expect", [
    ({"kind": "execute", "count": 2, "status": 503, "retry_after": 2}, (503, "2")),
    ({"kind": "execute", "status": 429, "wrapped": True, "message": "slow down"}, (429, None)),
    ({"kind": "any", "status": 500, "body": "not json", "content_type": "text/plain"}, (500, None)),
])
def test_request_faults(client, session, ctl, fault, expect):
    ctl.fault(**fault)
    r = client.request("POST", "/statements", {"warehouse_id": "wh", "statement": "SELECT 1",
                                                "session_id": session})
    assert (r.status, r.headers.get("Retry-After")) == expect
    for _ in range(fault.get("count", 1) - 1):
        assert client.request("POST", "/statements", {"warehouse_id": "wh", "statement": "SELECT 1"}).status == 503
    assert client.execute(session, "SELECT 1")["status"]["state"] == "SUCCEEDED"
    assert ctl.counters()["statements_created"] == 1  # a fault before the handler creates nothing
    assert ctl.faults()[0]["hits"] == fault.get("count", 1)


def test_fault_after_the_handler_loses_the_answer(client, session, ctl):
    ctl.fault(kind="execute", phase="after", status=500)
    r = client.request("POST", "/statements", {"warehouse_id": "wh", "statement": "SELECT 1",
                                                "session_id": session})
    assert r.status == 500
    st = ctl.statements()
    assert len(st) == 1 and st[0]["state"] == "SUCCEEDED" and not st[0]["closed"]


def test_connection_faults(client, session, ctl):
    # A reset on arrival: the request is logged with its body unread and runs nothing.
    ctl.fault(kind="execute", phase="arrival", action="reset")
    with pytest.raises(urllib3.exceptions.ProtocolError):
        client.request("POST", "/statements", {"warehouse_id": "wh", "statement": "SELECT 1", "session_id": session})
    entry = ctl.log(kind="execute")[-1]
    assert entry["unread"] is True and entry["body"] == "" and entry["fault"]["action"] == "reset"
    assert ctl.counters()["statements_created"] == 0
    # A close on arrival: the connection ends without a byte of an answer.
    ctl.fault(kind="execute", phase="arrival", action="close")
    with pytest.raises(urllib3.exceptions.ProtocolError, match="without response"):
        client.request("POST", "/statements", {"warehouse_id": "wh", "statement": "SELECT 1", "session_id": session})
    assert ctl.log(kind="execute")[-1]["fault"]["action"] == "close"
    assert ctl.counters()["statements_created"] == 0
    # An answer on arrival closes the connection: the body was never read.
    ctl.fault(kind="execute", phase="arrival", status=503)
    r = client.request("POST", "/statements", {"warehouse_id": "wh", "statement": "SELECT 1", "session_id": session})
    assert r.status == 503 and r.headers.get("Connection") == "close"
    assert client.execute(session, "SELECT 1")["status"]["state"] == "SUCCEEDED"
    # A flood: a chunked body without end, here ended at its limit.
    ctl.fault(kind="status", action="flood", limit_bytes=100000)
    r = client.request("GET", "/statements/none")
    assert r.status == 200 and r.data == b" " * 100000
    # Recorded once the handler has closed the connection, maybe after the
    # client has read the last byte.
    ctl.wait_until(lambda: "flood_bytes" in ctl.log(kind="status")[-1], what="the flood recorded")
    assert ctl.log(kind="status")[-1]["flood_bytes"] == 100000
    # Requests on one kept-alive connection share their client port.
    first, second = client.request("GET", "/statements/a"), client.request("GET", "/statements/b")
    assert first.status == second.status == 404
    ports = [e["client_port"] for e in ctl.log(kind="status")[-2:]]
    assert ports[0] == ports[1]


def test_request_log_tags_and_headers(client, session, ctl):
    tags = [{"key": "team", "value": "data"}, {"key": "flag"}]
    params = [{"name": "x", "type": "INT", "value": "1"}]
    answer = client.execute(session, "SELECT :x AS x", query_tags=tags, parameters=params, row_limit=5,
                            headers={"X-Custom": "c"})
    st = ctl.statement(answer["statement_id"])
    assert st["query_tags"] == tags and st["parameters"] == params
    assert st["sync_metadata"] is False
    assert ["X-Custom", "c"] in st["headers"]
    meta = client.execute(session, "SHOW CATALOGS", headers=SYNC)
    assert ctl.statement(meta["statement_id"])["sync_metadata"] is True
    log = ctl.log(kind="execute")
    assert [e["statement_id"] for e in log] == [answer["statement_id"], meta["statement_id"]]
    entry = log[0]
    assert entry["method"] == "POST" and entry["path"] == "/api/2.0/sql/statements" and entry["status"] == 200
    assert '"query_tags"' in entry["body"]
    assert any(k == "Authorization" and v == "Bearer test-token" for k, v in entry["headers"])
    assert ctl.log(since=log[-1]["seq"], kind="execute") == []


def test_transactions_are_accepted(client, session, ctl):
    for text in ["SET AUTOCOMMIT = FALSE", "COMMIT", "ROLLBACK"]:
        answer = client.execute(session, text)
        assert answer["status"]["state"] == "SUCCEEDED", text
        assert answer["manifest"]["schema"]["column_count"] == 0
    assert ctl.sessions()[0]["autocommit"] is False

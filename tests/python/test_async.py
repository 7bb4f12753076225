"""ExecutedAsyncStatement: submit, status, await, fetch, cancel, close, and
re-attaching by id from another session."""
import _thread
import gc
import threading
import time

import pytest

import quillmarsh_sql_kernel as qmk
from conftest import open_session, wait_until


def submit(session, sql):
    st = session.statement()
    st.set_sql(sql)
    return st, st.submit()


def test_submit_status_fetch_await(session, ctl):
    ctl.script(match="slow_async", running_ms=800)
    st, h = submit(session, "SELECT 'slow_async' AS s")
    state, failure = h.status()
    assert state in ("Pending", "Running") and failure is None
    with pytest.raises(qmk.KernelError) as info:
        h.fetch_result()
    assert info.value.code == "InvalidArgument"
    assert str(info.value).startswith("Statement %s is not terminal yet (status: " % h.statement_id)
    assert "call await_result() to block until done" in str(info.value)
    assert h.await_result().fetch_all_arrow().to_pylist() == [{"s": "slow_async"}]
    assert h.status() == ("Succeeded", None)
    assert h.fetch_result().fetch_all_arrow().to_pylist() == [{"s": "slow_async"}]
    assert repr(h) == 'ExecutedAsyncStatement(statement_id="%s", state=open)' % h.statement_id


def test_failed_statement_status_returns_the_failure(session, ctl):
    ctl.script(match="async_fail", final_state="FAILED",
               error={"error_code": "BAD_THING", "message": "it broke", "sql_state": "42000"})
    _, h = submit(session, "SELECT 'async_fail'")
    state, failure = wait_until(lambda: (lambda s: s if s[0] != "Pending" and s[0] != "Running" else None)(h.status()),
                                what="a terminal state")
    assert state == "Failed"
    assert isinstance(failure, qmk.KernelError)
    assert (failure.sql_state, failure.error_code) == ("42000", "BAD_THING") and "it broke" in failure.message
    with pytest.raises(qmk.KernelError) as info:
        h.await_result()
    assert info.value.error_code == "BAD_THING"


def test_await_ends_cancelled_when_cancelled_from_another_thread(session, ctl):
    ctl.script(match="cancel_async", running_ms=20000)
    _, h = submit(session, "SELECT 'cancel_async'")
    t = threading.Timer(0.3, h.cancel)  # shared borrows: cancel runs beside await
    t.start()
    with pytest.raises(qmk.KernelError) as info:
        h.await_result()
    t.join()
    assert info.value.code == "Cancelled"
    assert str(info.value) == "Statement %s was cancelled" % h.statement_id
    assert h.status() == ("Cancelled", None)


def test_attach_from_another_session(service, ctl, session):
    ctl.script(match="attach_me", running_ms=500)
    _, owned = submit(session, "SELECT 'attach_me' AS s")
    other = open_session(service)
    try:
        attached = other.attach_async_statement(owned.statement_id)
        assert attached.statement_id == owned.statement_id
        assert attached.await_result().fetch_all_arrow().to_pylist() == [{"s": "attach_me"}]
        with pytest.raises(qmk.KernelError) as info:
            attached.cancel()
        assert info.value.code == "InvalidArgument"
        assert str(info.value) == ("cancel() is not permitted on an attached (read-only) ExecutedAsyncStatement; "
                                   "the statement is owned by whoever submitted it")
        # Closes of other tests' statements may still be on their way: only
        # this statement's count.
        def closes():
            return len(ctl.log(kind="close", statement_id=owned.statement_id))

        before = closes()
        assert attached.close() is None
        assert closes() == before  # an attached handle never closes
    finally:
        other.close()


def test_parent_reexecute_invalidates(session):
    st, h = submit(session, "SELECT 1")
    sid = h.statement_id
    st.execute()
    for call in (h.status, h.await_result, h.fetch_result, h.cancel):
        with pytest.raises(qmk.KernelError) as info:
            call()
        assert info.value.code == "InvalidStatementHandle"
    assert h.statement_id == sid
    assert h.close() is None


def test_borrows_and_close(session, ctl):
    ctl.script(match="borrow_async", running_ms=1500)
    _, h = submit(session, "SELECT 'borrow_async' AS s")
    results = []
    waiter = threading.Thread(target=lambda: results.append(h.await_result().fetch_all_arrow()))
    waiter.start()
    wait_until(lambda: ctl.counters()["in_flight"].get("status") or len(ctl.log(kind="status")) > 0,
               what="the await to poll")
    assert h.status()[0] in ("Pending", "Running")  # two shared borrows at once
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        h.close()
    waiter.join()
    assert results[0].to_pylist() == [{"s": "borrow_async"}]
    assert h.close() is None and h.close() is None
    assert repr(h).endswith("state=closed)")
    for call in (h.status, h.await_result, h.fetch_result, h.cancel):
        with pytest.raises(qmk.KernelError, match="^ExecutedAsyncStatement is closed$"):
            call()
    wait_until(lambda: ctl.statement(h.statement_id)["closed"], what="the close")


def test_signal_during_await_is_handled_after_it_returns(session, ctl):
    ctl.script(match="await_signal", running_ms=1000)
    _, h = submit(session, "SELECT 'await_signal' AS s")
    t = threading.Timer(0.2, _thread.interrupt_main)
    start = time.monotonic()
    # A collection on this thread right after the call may run a finalizer,
    # which would take the pending KeyboardInterrupt and lose it (Python
    # reports an exception in a finalizer and goes on).
    gc.disable()
    try:
        t.start()
        with pytest.raises(KeyboardInterrupt):
            h.await_result()
            for _ in range(3000):  # (the pending signal is raised right after the call)
                time.sleep(0.01)
            pytest.fail("the interrupt that came during the call was never raised")
    finally:
        gc.enable()
    t.join()
    # The interrupt came 0.2 s in; the wait went on until the statement ended.
    assert time.monotonic() - start >= 0.9
    assert ctl.statement(h.statement_id)["cancels"] == 0
    assert ctl.statement(h.statement_id)["state"] == "SUCCEEDED"

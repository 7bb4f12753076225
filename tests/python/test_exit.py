"""An interpreter that uses the module exits with its own status whatever the
library still does, and a forked child never hangs.

Each case is a fresh interpreter (the same mode as this one: -X dev and the
debug allocator when the tests run so) against the local warehouse. A fault
of the exit shows in some runs only, so each exit case runs many times,
several at once, and the test reports how many runs failed and how; a child
that does not end within the time limit hangs.
"""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import HTTP_PATH

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from host_runs import check_parent_then_child_uploads, run_many, second_token_held_back, statements_of_run  # noqa: E402

EXIT_STATUS = 7
EXIT_RUNS = 16
FORK_RUNS = 3
# A fork while a call is under way (each run is a parent and its child).
FORK_IN_CALL_RUNS = 4
# A clean run takes a second or two; one that has not ended by then hangs.
TIMEOUT_S = 60
# The library's exit handler waits this long at most for its threads.
EXIT_BOUND_S = 2.0

LINKS_SQL = ("SELECT CAST(i AS BIGINT) AS id, 'row ' || CAST(i AS VARCHAR) AS name FROM range(0, 1000000) t(i) "
             "ORDER BY i /* exit-links run %d */")
SLOW_SQL = "SELECT 1 AS x /* exit-slow run %d */"

PRELUDE = """
import os, sys, threading
import quillmarsh_sql_kernel as qmk

def open_session():
    return qmk.Session(HOST, PATH, access_token="t")

def execute(session, sql):
    st = session.statement()
    st.set_sql(sql)
    return st, st.execute()
"""


def interpreter():
    argv = [sys.executable]
    if sys.flags.dev_mode:
        argv += ["-X", "dev"]
    return argv


def run_cases(service, body, runs, expected_status=EXIT_STATUS, ready=None, expect=None):
    code = "HOST = %r\nPATH = %r\n" % (service.host, HTTP_PATH) + PRELUDE + textwrap.dedent(body)

    def env_for(i):
        return {"QMK_SQL": LINKS_SQL % i, "QMK_SLOW_SQL": SLOW_SQL % i, "QMK_RUN": str(i)}

    return run_many(interpreter() + ["-c", code], runs, expected_status, env={"PYTHONPATH": os.pathsep.join(sys.path)},
                    env_for=env_for, ready=ready, timeout=TIMEOUT_S, expect=expect)


@pytest.fixture
def links(ctl):
    # Five chunks of about 4 MiB behind presigned links.
    ctl.script(match="exit-links", disposition="links", rows_per_chunk=200000)
    return ctl


EXITS = {
    # A result partly read, another not read at all, nothing closed.
    "unread": """
        session = open_session()
        st, ex = execute(session, os.environ["QMK_SQL"])
        assert ex.fetch_next_batch().num_rows > 0
        st2, ex2 = execute(session, os.environ["QMK_SQL"])
        sys.exit(7)
    """,
    # The first batch read, then everything closed and released.
    "released": """
        session = open_session()
        st, ex = execute(session, os.environ["QMK_SQL"])
        assert ex.fetch_next_batch().num_rows > 0
        ex.close()
        st.close()
        session.close()
        del ex, st, session
        sys.exit(7)
    """,
}


@pytest.mark.parametrize("case", sorted(EXITS))
def test_interpreter_exits_with_its_own_status(service, links, case):
    runs = run_cases(service, EXITS[case], EXIT_RUNS)
    assert not runs.failures, runs.summary(case)


# A host that embeds Python may return from main without finalising the
# interpreter (Python allows that), and a program may call exit() through
# ctypes: the library's exit handler then runs while the exiting thread
# holds the interpreter lock for good. The session's loops have passed
# debug records to Python logging (each keeps a Python thread state for its
# life), and the session is still open. The same exit with the lock let go,
# and after the interpreter was finalised.
HOST_EXITS = {
    "lock_held": "ctypes.PyDLL(None).exit(7)",
    "lock_released": "ctypes.CDLL(None).exit(7)",
    "finalized": "sys.exit(7)",
}


@pytest.mark.parametrize("how", sorted(HOST_EXITS))
def test_a_process_whose_library_threads_logged_exits_whatever_holds_the_interpreter_lock(service, ctl, how):
    body = textwrap.dedent("""
        import ctypes, logging
        main = threading.main_thread().ident
        passed = []
        class Count(logging.Handler):
            def emit(self, r):
                if r.thread != main:
                    passed.append(r.thread)
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        logging.getLogger("quillmarsh.sql").addHandler(Count())
        session = open_session()
        st, ex = execute(session, "SELECT 1 AS x")
        assert ex.fetch_all_arrow().to_pylist() == [{"x": 1}]
        assert passed, "no record of a library thread reached logging"
    """) + HOST_EXITS[how] + "\n"
    runs = run_cases(service, body, EXIT_RUNS)
    assert not runs.failures, runs.summary(how)


# A library thread's record is in a handler that let the interpreter lock
# go (a call through ctypes.CDLL) when the main thread takes the lock and
# exits with it held: the thread can never have it back, and the library's
# exit handler does not wait for it (until its bound of 2 s, it would). The
# child prints the clock just before it exits; how long the exit took is
# read against it.
LOCK_WAITER_RUNS = 4


def test_an_exit_holding_the_interpreter_lock_waits_for_no_library_thread_that_waits_for_it(service, ctl):
    body = textwrap.dedent("""
        import ctypes, logging, time
        python_threads = {threading.main_thread().ident}
        in_handler = threading.Event()
        class LetGo(logging.Handler):
            def emit(self, r):
                if r.thread not in python_threads and not in_handler.is_set():
                    in_handler.set()
                    ctypes.CDLL(None).usleep(2000000)  # then waits for the lock
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        logging.getLogger("quillmarsh.sql").addHandler(LetGo())
        def use():
            python_threads.add(threading.get_ident())
            session = open_session()
            execute(session, "SELECT 1 AS x")
        threading.Thread(target=use, daemon=True).start()
        assert in_handler.wait(30), "no record of a library thread reached logging"
        print("exiting at", time.monotonic(), flush=True)
        ctypes.PyDLL(None).exit(7)
    """)
    code = "HOST = %r\nPATH = %r\n" % (service.host, HTTP_PATH) + PRELUDE + body
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for run in range(LOCK_WAITER_RUNS):
        proc = subprocess.Popen(interpreter() + ["-c", code], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        try:
            out, _ = proc.communicate(timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            pytest.fail("run %d hung:\n%s" % (run, out))
        ended = time.monotonic()
        assert proc.returncode == EXIT_STATUS, "run %d ended with %s:\n%s" % (run, proc.returncode, out)
        began = [float(line.split()[-1]) for line in out.splitlines() if line.startswith("exiting at ")]
        assert began, "run %d never exited:\n%s" % (run, out)
        assert ended - began[0] < EXIT_BOUND_S / 2, "run %d took %.2f s to exit" % (run, ended - began[0])


# The exit's last edges, each of which hung the process, crashed it, or
# left a library thread running into the exit's teardown. A library
# thread's record is in a handler (`in_handler` set) when the main thread
# exits. Each case's program ends with status 7 and prints what its `expect`
# names.
#  - lock_held_past_the_bound: another thread takes the interpreter lock as
#    the main thread exits without it (C exit() through ctypes.CDLL), and
#    keeps it past the exit's bound: the record's thread, which waits for the
#    lock, is given up on, and must go no further once it gets the lock. A
#    host exit handler registered before the library's runs after it, lets
#    the lock go a while, and counts the records library threads passed on
#    after the first thread got the lock back: none.
#  - after_a_subinterpreter: a subinterpreter was made and destroyed before;
#    the main thread exits without the lock, which it does not hold (though
#    PyGILState_Check() would say so): the exit waits for the record, which
#    finishes.
#  - exit_in_a_handler: the handler itself ends the process through
#    ctypes.PyDLL (the lock held, on a library thread).
EDGE_PRELUDE = """
    import ctypes, logging, time
    libc = ctypes.CDLL(None)
    python_threads = {threading.main_thread().ident}
    in_handler = threading.Event()
    late = []

    class Edge(logging.Handler):
        def emit(self, r):
            if r.thread in python_threads:
                return
            if in_handler.is_set():
                late.append(r.thread)
            else:
                in_handler.set()
                on_record()

    logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
    logging.getLogger("quillmarsh.sql").addHandler(Edge())

    def use():
        python_threads.add(threading.get_ident())
        try:
            session = open_session()
            while True:
                execute(session, "SELECT 1 AS x")
        except qmk.KernelError:
            pass  # the runtime stopped under the call: the process exits
"""
EDGES = {
    "lock_held_past_the_bound": ("""
        go = [False]

        def hold_the_lock():
            while not go[0]:
                pass
            ctypes.PyDLL(None).usleep(2300000)  # the lock held past the exit's bound

        resumed = []

        def on_record():
            libc.usleep(500000)  # the lock let go; then waits for it
            resumed.append(len(late))

        @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        def after_the_library(_):
            time.sleep(0.3)  # the lock let go again: the library's threads may have it
            went_on = len(late) - resumed[0] if resumed else 0
            print("records after the first thread got the lock back: %d" % went_on, flush=True)

        # Registered before the library's first runtime, it runs after the
        # library's exit handler.
        libc.__cxa_atexit(after_the_library, None, None)
        holder = threading.Thread(target=hold_the_lock, daemon=True)
        holder.start()
        python_threads.add(holder.ident)
        threading.Thread(target=use, daemon=True).start()
        assert in_handler.wait(30), "no record of a library thread reached logging"
        go[0] = True
        libc.exit(7)
    """, "records after the first thread got the lock back: 0"),
    "after_a_subinterpreter": ("""
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interpreters.destroy(interpreters.create())

        def on_record():
            libc.usleep(500000)  # the lock let go
            print("the record finished", flush=True)

        threading.Thread(target=use, daemon=True).start()
        assert in_handler.wait(30), "no record of a library thread reached logging"
        libc.exit(7)
    """, "the record finished"),
    "exit_in_a_handler": ("""
        def on_record():
            print("leaving from a library thread", flush=True)
            ctypes.PyDLL(None).exit(7)

        threading.Thread(target=use, daemon=True).start()
        assert in_handler.wait(30), "no record of a library thread reached logging"
        time.sleep(30)
        print("the handler's exit did not end the process", flush=True)
    """, "leaving from a library thread"),
}
EDGE_RUNS = 4


@pytest.mark.parametrize("edge", sorted(EDGES))
def test_the_exits_last_edges(service, ctl, edge):
    body, expect = EDGES[edge]
    runs = run_cases(service, textwrap.dedent(EDGE_PRELUDE) + textwrap.dedent(body), EDGE_RUNS, expect=expect)
    assert not runs.failures, runs.summary(edge)


def test_interpreter_exits_while_daemon_threads_block_in_calls(service, links):
    """One daemon thread is in execute() of a statement still running,
    another in fetch_next_batch() on a stalled chunk, when the interpreter
    exits."""
    links.clear_scripts()
    links.script(match="exit-slow", running_ms=600000)
    links.script(match="exit-links", disposition="links", rows_per_chunk=200000,
                 chunk_faults={str(c): {"fail_first": 1000, "fail_with": "stall", "limit_s": 600} for c in range(1, 5)})
    body = """
        started = threading.Semaphore(0)
        def slow():
            session = open_session()
            st = session.statement()
            st.set_sql(os.environ["QMK_SLOW_SQL"])
            started.release()
            st.execute()
        def reader():
            session = open_session()
            st, ex = execute(session, os.environ["QMK_SQL"])
            started.release()
            while ex.fetch_next_batch() is not None:
                pass
        for f in (slow, reader):
            threading.Thread(target=f, daemon=True).start()
        started.acquire()
        started.acquire()
        sys.stdin.readline()
        sys.exit(7)
    """

    def calls_under_way(i, proc):
        def reached():
            if proc.poll() is not None:
                return True  # judged by how it ended
            slow, read = statements_of_run(links, i)
            return slow and read and links.statement(read[0]["statement_id"])["counters"]["downloads"]["in_flight"] > 0

        links.wait_until(reached, timeout=TIMEOUT_S, what="the blocking calls of run %d" % i)

    runs = run_cases(service, body, EXIT_RUNS, ready=calls_under_way)
    assert not runs.failures, runs.summary("daemon threads blocked in calls")


# A process with an open session that ran a query forks; each child prints
# what its statement returned and ends with 0, the parent checks that and
# exits 0 itself.
FORKS = {
    # The child runs a statement on the session it inherited, while the
    # parent goes on using it, and leaves as an interpreter does (releasing
    # what it inherited); the parent's session outlives the child.
    "inherited_session": """
        session = open_session()
        _, ex = execute(session, "SELECT 1 AS parent /* fork parent run %s */" % os.environ["QMK_RUN"])
        assert ex.fetch_all_arrow().to_pylist() == [{"parent": 1}]
        pid = os.fork()
        if pid == 0:
            _, ex = execute(session, "SELECT 42 AS answer /* fork child run %s */" % os.environ["QMK_RUN"])
            print("child:", ex.fetch_all_arrow().to_pylist(), flush=True)
            sys.exit(0)
        _, ex = execute(session, "SELECT 2 AS parent /* fork parent again run %s */" % os.environ["QMK_RUN"])
        assert ex.fetch_all_arrow().to_pylist() == [{"parent": 2}]
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        _, ex = execute(session, "SELECT 3 AS parent /* fork parent after run %s */" % os.environ["QMK_RUN"])
        assert ex.fetch_all_arrow().to_pylist() == [{"parent": 3}]
        session.close()
    """,
    # Workers of a pool started by fork run statements on the session they
    # inherited.
    "fork_pool": """
        import multiprocessing
        session = open_session()
        _, ex = execute(session, "SELECT 1 AS parent")
        assert ex.fetch_all_arrow().to_pylist() == [{"parent": 1}]
        def work(n):
            _, ex = execute(session, "SELECT %d AS answer" % n)
            return ex.fetch_all_arrow().to_pylist()
        if __name__ == "__main__":
            with multiprocessing.get_context("fork").Pool(2) as pool:
                got = pool.map(work, range(4))
            print("child:", got, flush=True)
            assert got == [[{"answer": n}] for n in range(4)], got
            session.close()
    """,
    # The child opens a session of its own.
    "new_session": """
        session = open_session()
        _, ex = execute(session, "SELECT 1 AS parent")
        assert ex.fetch_all_arrow().to_pylist() == [{"parent": 1}]
        pid = os.fork()
        if pid == 0:
            child_session = open_session()
            _, ex = execute(child_session, "SELECT 42 AS answer")
            print("child:", ex.fetch_all_arrow().to_pylist(), flush=True)
            child_session.close()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        session.close()
    """,
}


FORK_OUTPUT = {
    "inherited_session": "child: [{'answer': 42}]",
    "fork_pool": "child: [[{'answer': 0}], [{'answer': 1}], [{'answer': 2}], [{'answer': 3}]]",
    "new_session": "child: [{'answer': 42}]",
}


@pytest.mark.parametrize("case", sorted(FORKS))
def test_forked_child_runs_statements_and_never_hangs(service, ctl, case):
    runs = run_cases(service, FORKS[case], FORK_RUNS, expected_status=0, expect=FORK_OUTPUT[case])
    assert not runs.failures, runs.summary(case)
    if case == "inherited_session":
        # The child never used a connection of its parent: each request
        # carries the client's port, shared by requests on one connection.
        by_sql = {s["statement_id"]: s["sql"] for s in ctl.statements()}
        for i in range(FORK_RUNS):
            ports = {"parent": set(), "child": set()}
            for r in ctl.log():
                sql = by_sql.get(r.get("statement_id"), "")
                if ("run %d */" % i) in sql:
                    ports["child" if "fork child" in sql else "parent"].add(r["client_port"])
            assert ports["child"] and ports["parent"], ports
            assert not ports["child"] & ports["parent"], ports


# A thread of the parent starts CALL and holds what it uses in `held`; the
# main thread waits until the service has the call under way, then forks.
CALL_IN_A_THREAD_THEN_FORK = """
    started = threading.Semaphore(0)
    held = {}

    def slow_statement(session):
        st = session.statement()
        st.set_sql(os.environ["QMK_SLOW_SQL"])
        return st

    def fetch_next_batch():
        session = open_session()
        st, ex = execute(session, os.environ["QMK_SQL"])
        held.update(session=session, statement=st, obj=ex)
        started.release()
        while ex.fetch_next_batch() is not None:
            pass

    def execute_slow():
        session = open_session()
        st = slow_statement(session)
        held.update(session=session, obj=st)
        started.release()
        st.execute()

    def await_result():
        session = open_session()
        st = slow_statement(session)
        handle = st.submit()
        held.update(session=session, statement=st, obj=handle)
        started.release()
        handle.await_result()

    calls = {"fetch_next_batch": fetch_next_batch, "execute": execute_slow, "await_result": await_result}
    threading.Thread(target=calls[CALL], daemon=True).start()
    started.acquire()
    sys.stdin.readline()  # the service has seen the call under way
    pid = os.fork()
"""

# The parent forks while one of its threads is inside a call that waits for
# the service; the child reads nothing it inherited and leaves by sys.exit
# with a status of its own, which the parent checks before it leaves too (its
# thread still in the call).
FORK_IN_CALL = CALL_IN_A_THREAD_THEN_FORK + """
    if pid == 0:
        if CHILD == "own_session":
            open_session().close()
        sys.exit(5)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    print("child ended with status %d" % code, flush=True)
    sys.exit(7 if code == 5 else 1)
"""


@pytest.fixture
def blocking_calls(ctl):
    """A statement the service keeps running, and a result behind links whose
    chunks after the first never come."""
    ctl.script(match="exit-slow", running_ms=600000)
    ctl.script(match="exit-links", disposition="links", rows_per_chunk=200000,
               chunk_faults={str(c): {"fail_first": 1000, "fail_with": "stall", "limit_s": 600} for c in range(1, 5)})
    return ctl


def call_under_way(ctl, call):
    """The harness's readiness check for FORK_IN_CALL: the service sees the
    run's call waiting (the slow statement running; for await_result, polled;
    a stalled chunk asked for after the first one came)."""
    def ready(i, proc):
        def reached():
            if proc.poll() is not None:
                return True  # judged by how it ended
            slow, read = statements_of_run(ctl, i)
            if call == "fetch_next_batch":
                downloads = read and ctl.statement(read[0]["statement_id"])["counters"]["downloads"]
                return downloads and downloads["completed_order"] and downloads["in_flight"] > 0
            if call == "await_result":
                return slow and ctl.statement(slow[0]["statement_id"])["counters"]["status_reads"] > 0
            return slow

        ctl.wait_until(reached, timeout=TIMEOUT_S, what="the %s call of run %d" % (call, i))

    return ready


@pytest.mark.parametrize("child", ["untouched", "own_session"])
@pytest.mark.parametrize("call", ["fetch_next_batch", "execute", "await_result"])
def test_forked_child_leaves_by_exit_while_a_parent_thread_is_in_a_call(service, blocking_calls, call, child):
    body = "CALL = %r\nCHILD = %r\n" % (call, child) + textwrap.dedent(FORK_IN_CALL)
    runs = run_cases(service, body, FORK_IN_CALL_RUNS, ready=call_under_way(blocking_calls, call),
                     expect="child ended with status 5")
    assert not runs.failures, runs.summary("%s, child %s" % (call, child))


def test_forked_child_leaves_its_parents_catalog_listing_open(service, ctl):
    """The parent holds a table listing partly read when it forks; the child
    leaves by sys.exit. The listing's statement stays open: the parent reads
    the rest afterwards, and the one close the service sees is the parent's,
    when it closes the listing."""
    # One table a chunk, each chunk after the first fetched from the service.
    ctl.script(match="SHOW TABLES", disposition="inline_chunks", inline_chunk_rows=1)
    body = """
        from warehouse_control import WarehouseControl
        ctl = WarehouseControl(HOST)
        session = open_session()
        listing = session.metadata().list_tables(catalog="sample", schema_pattern="shop")
        first = listing.fetch_next_batch()
        [sid] = [s["statement_id"] for s in ctl.statements() if s["session_id"] == session.session_id]
        pid = os.fork()
        if pid == 0:
            sys.exit(5)
        _, status = os.waitpid(pid, 0)
        print("child ended with status %d" % os.waitstatus_to_exitcode(status), flush=True)
        rest = listing.fetch_all_arrow()
        names = sorted(first.to_pydict()["TABLE_NAME"] + rest.column("TABLE_NAME").to_pylist())
        closed_early = ctl.statement(sid)["closes"]
        listing.close()
        ctl.wait_until(lambda: ctl.statement(sid)["closes"] > 0, what="the listing's close")
        session.close()
        closes = ctl.statement(sid)["closes"]
        print("tables %s; closes before the parent's close: %d, after: %d" % (names, closed_early, closes), flush=True)
        sys.exit(7 if os.waitstatus_to_exitcode(status) == 5 and closed_early == 0 and closes == 1 else 1)
    """
    runs = run_cases(service, body, FORK_IN_CALL_RUNS,
                     expect="tables ['customers', 'order_totals', 'orders', 'products']; closes before the parent's "
                     "close: 0, after: 1")
    assert not runs.failures, runs.summary("catalog listing")


# A `with closing(Session(...))` block spans a fork, and so do a statement
# and its result, read in part, closed by blocks of their own: both
# processes leave them, the one named first before the other, and each runs
# a statement on the session before it leaves. The child closes what it
# inherited without a request, so the parent reads on and runs statements,
# and the service sees one close of the result's statement and one delete
# of the session, both the parent's.
CLOSING_ACROSS_FORK = """
    import contextlib
    from warehouse_control import WarehouseControl
    ctl = WarehouseControl(HOST)
    child_ran, parent_left = os.pipe(), os.pipe()

    def answer(session, n):
        st, ex = execute(session, "SELECT %d AS n" % n)
        with contextlib.closing(st):
            return ex.fetch_all_arrow().to_pylist()

    with contextlib.closing(open_session()) as session:
        sid = session.session_id
        st, ex = execute(session, "SELECT i FROM range(0, 4) t(i) /* fork-closing run %s */" % os.environ["QMK_RUN"])
        xid = ex.statement_id
        rows = ex.fetch_next_batch().num_rows
        pid = os.fork()
        with contextlib.closing(st), contextlib.closing(ex):
            if pid == 0:
                assert answer(session, 42) == [{"n": 42}]
                if FIRST == "parent":
                    os.write(child_ran[1], b"x")
                    os.read(parent_left[0], 1)
            else:
                if FIRST == "child":
                    _, status = os.waitpid(pid, 0)
                else:
                    os.read(child_ran[0], 1)
                rows += ex.fetch_all_arrow().num_rows
                assert answer(session, 2) == [{"n": 2}]
    if pid == 0:
        os._exit(5)
    if FIRST == "parent":
        os.write(parent_left[1], b"x")
        _, status = os.waitpid(pid, 0)
    ctl.wait_until(lambda: ctl.log(kind="close", statement_id=xid), what="the result's close")
    closes = len(ctl.log(kind="close", statement_id=xid))
    deletes = len([e for e in ctl.log(kind="delete_session") if e.get("session_id") == sid])
    code = os.waitstatus_to_exitcode(status)
    print("child ended with status %d; rows %d; closes %d; deletes %d" % (code, rows, closes, deletes), flush=True)
    sys.exit(7 if (code, rows, closes, deletes) == (5, 4, 1, 1) else 1)
"""


@pytest.mark.parametrize("first", ["child", "parent"])
def test_closing_blocks_across_a_fork_close_once_from_the_parent(service, ctl, first):
    # One row a chunk, each chunk after the first asked of the service.
    ctl.script(match="fork-closing", disposition="inline_chunks", inline_chunk_rows=1)
    body = "FIRST = %r\n" % first + textwrap.dedent(CLOSING_ACROSS_FORK)
    runs = run_cases(service, body, FORK_RUNS, expect="child ended with status 5; rows 4; closes 1; deletes 1")
    assert not runs.failures, runs.summary("%s leaves first" % first)


# The parent forks while one of its threads is inside a call on an object
# (reading a result, executing a statement, awaiting a submitted one). In the
# child that thread's borrow binds nothing: the object answers as inherited,
# a result's read with the fork error, and its close (and the session's)
# frees it there without a request.
FORK_MID_CALL = """
    from warehouse_control import WarehouseControl
    ctl = WarehouseControl(HOST)
""" + CALL_IN_A_THREAD_THEN_FORK + """
    if pid == 0:
        obj = held["obj"]
        if CALL == "fetch_next_batch":
            assert obj.statement_id and obj.arrow_schema().names == ["id", "name"]
            try:
                obj.fetch_next_batch()
                raise AssertionError("the child read a batch")
            except qmk.KernelError as e:
                assert e.code == "InvalidStatementHandle", e.code
                assert e.message.startswith("result stream read in a process forked after it was opened"), e.message
        obj.close()
        obj.close()
        held["session"].close()
        sys.exit(5)
    _, status = os.waitpid(pid, 0)
    mine = [s["statement_id"] for s in ctl.statements() if ("run %s */" % os.environ["QMK_RUN"]) in (s["sql"] or "")]
    sent = sum(len(ctl.log(kind=k, statement_id=s)) for s in mine for k in ("close", "cancel"))
    sid = held["session"].session_id
    deletes = len([e for e in ctl.log(kind="delete_session") if e.get("session_id") == sid])
    code = os.waitstatus_to_exitcode(status)
    print("child ended with status %d; closes and cancels %d; deletes %d" % (code, sent, deletes), flush=True)
    sys.exit(7 if (code, sent, deletes) == (5, 0, 0) else 1)
"""


@pytest.mark.parametrize("call", ["fetch_next_batch", "execute", "await_result"])
def test_an_object_a_parent_thread_was_using_answers_in_the_child_as_inherited(service, blocking_calls, call):
    body = "CALL = %r\n" % call + textwrap.dedent(FORK_MID_CALL)
    runs = run_cases(service, body, FORK_IN_CALL_RUNS, ready=call_under_way(blocking_calls, call),
                     expect="child ended with status 5; closes and cancels 0; deletes 0")
    assert not runs.failures, runs.summary(call)


# The parent has work in flight that callers join (a token request, a
# telemetry upload) when it forks, and the service holds that work back; the
# harness writes a line once the service has it. The child must not wait for
# it: only the parent's threads can end it. The child ends with 5 when what it
# did took less than BOUND seconds, well below the time the service holds the
# parent's work.
FORK_TOKEN_WAIT = """
    import time
    session = qmk.Session(HOST, PATH, auth_type="oauth-m2m", client_id="py-m2m", client_secret="py-secret")
    parent = {}

    def parent_statement():
        _, ex = execute(session, "SELECT 7 AS v /* token parent */")
        parent["rows"] = ex.fetch_all_arrow().to_pylist()

    thread = threading.Thread(target=parent_statement)
    thread.start()
    sys.stdin.readline()  # the service holds the thread's token request
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        _, ex = execute(session, "SELECT 42 AS v /* token child */")
        rows = ex.fetch_all_arrow().to_pylist()
        took = time.monotonic() - start
        print("child: %s in %.1f s" % (rows, took), flush=True)
        sys.exit(5 if rows == [{"v": 42}] and took < BOUND else 1)
    _, status = os.waitpid(pid, 0)
    thread.join()
    code = os.waitstatus_to_exitcode(status)
    print("child ended with status %d; parent: %s" % (code, parent.get("rows")), flush=True)
    session.close()
    sys.exit(7 if code == 5 and parent.get("rows") == [{"v": 7}] else 1)
"""


def test_forked_child_never_waits_for_its_parents_token_request(service, ctl):
    """A thread's statement waits for a token the service holds back for 10 s
    when the main thread forks; the child's statement on the session it
    inherited asks for its own token and is done long before."""
    with second_token_held_back(ctl, "py-m2m", "py-secret") as second_asked:
        def ready(i, proc):
            ctl.wait_until(lambda: second_asked(proc), timeout=TIMEOUT_S, what="the thread's token request")

        runs = run_cases(service, "BOUND = 8\n" + textwrap.dedent(FORK_TOKEN_WAIT), 1, ready=ready,
                         expect="child ended with status 5; parent: [{'v': 7}]")
        assert not runs.failures, runs.summary("token request in flight at the fork")


FORK_TELEMETRY_UPLOAD = """
    import time

    def telemetry_session():
        # One record a batch: every record starts an upload (one at a time,
        # the others wait in the queue); a close-flush bound of 20 s.
        return qmk.Session(HOST, PATH, access_token="t", telemetry_enabled=True, telemetry_batch_size=1,
                           telemetry_flush_interval_ms=60000, telemetry_close_flush_timeout_ms=20000)

    session = telemetry_session()
    execute(session, "SELECT 1 AS v /* telemetry parent */")[1].fetch_all_arrow()
    sys.stdin.readline()  # the service holds the session's first upload
    pid = os.fork()
    if pid == 0:
        own = telemetry_session()
        execute(own, "SELECT 43 AS v /* telemetry child */")[1].fetch_all_arrow()
        start = time.monotonic()
        own.close()
        took = time.monotonic() - start
        print("child closed its session in %.1f s" % took, flush=True)
        sys.exit(5 if took < BOUND else 1)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    print("child ended with status %d" % code, flush=True)
    # The parent leaves with its upload held: its close would wait for it.
    sys.exit(7 if code == 5 else 1)
"""


def test_forked_childs_session_close_never_waits_for_its_parents_telemetry_upload(service, ctl):
    """The service holds the parent's telemetry upload when it forks; the
    child's own session closes well within the close-flush bound, its records
    go out in uploads of its own and nothing the parent queued is sent by the
    child."""
    def telemetry(method, path, body=None):
        return ctl.call(method, path, body, api="telemetry")

    telemetry("POST", "/clear")
    telemetry("POST", "/mode", {"mode": "stall", "limit_s": 120})
    try:
        def ready(i, proc):
            ctl.wait_until(lambda: proc.poll() is not None or telemetry("GET", "/log")["count"] >= 1,
                           timeout=TIMEOUT_S, what="the parent's first upload")
            telemetry("POST", "/mode", {"mode": "ok"})

        runs = run_cases(service, "BOUND = 5\n" + textwrap.dedent(FORK_TELEMETRY_UPLOAD), 1, ready=ready,
                         expect="child ended with status 5")
        assert not runs.failures, runs.summary("telemetry upload in flight at the fork")
        uploads = telemetry("GET", "/log")["uploads"]
    finally:
        telemetry("POST", "/mode", {"mode": "ok"})
    check_parent_then_child_uploads(uploads)

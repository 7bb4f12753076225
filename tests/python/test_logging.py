"""The log bridge: library records in Python logging under their target
names, the per-target cache and reset_logging, a host that installed its own
logger first, and exceptions raised inside logging. Each case runs in a
fresh interpreter, since the bridge is installed once per process."""
import glob
import json
import os
import shlex
import subprocess
import sys
import textwrap

import pytest

from conftest import HTTP_PATH

PRELUDE = """
import json, logging, sys, threading
records = []
class Collect(logging.Handler):
    def emit(self, r):
        records.append({"name": r.name, "levelno": r.levelno, "msg": r.getMessage(),
                        "main": r.thread == threading.main_thread().ident})
logging.getLogger().addHandler(Collect())
logging.getLogger().setLevel(logging.WARNING)
def attempt(**kw):
    import quillmarsh_sql_kernel as qmk
    kw.setdefault("access_token", "t")
    try:
        qmk.Session(HOST, PATH, **kw)
    except (qmk.KernelError, ValueError) as e:
        return e
def wait_child(pid, deadline):
    # (whether it was still running after deadline seconds (then killed), its exit code)
    import os, select
    child = os.pidfd_open(pid)
    done, _, _ = select.select([child], [], [], deadline)
    os.close(child)
    if not done:
        os.kill(pid, 9)
    return not done, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
"""


def run_case(body, host="http://127.0.0.1:9", path=HTTP_PATH, env=None):
    code = "HOST = %r\nPATH = %r\n" % (host, path) + PRELUDE + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {})))
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1]), out.stderr


def test_records_reach_python_logging_under_their_targets():
    result, _ = run_case("""
        import quillmarsh_sql_kernel as qmk
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        installed = qmk.init_logging()
        attempt(retry_max_attempts=1)
        attempt(access_token=None)
        print(json.dumps({"installed": installed, "records": records}))
    """)
    assert result["installed"] is False  # the import made the one install
    recs = result["records"]
    binding = [r for r in recs if r["name"] == "quillmarsh.sql.kernel.python"]
    assert {"name": "quillmarsh.sql.kernel.python", "levelno": 10, "main": True,
            "msg": "Session.__new__: opening kernel session (GIL released)"} in binding
    assert any(r["msg"].startswith("mapping kernel error to KernelError: ") for r in binding)
    assert any(r["msg"] == "Session.__new__ rejected: no auth credentials provided" for r in binding)
    kernel = [r for r in recs if r["name"] == "quillmarsh.sql.kernel"]
    # Structured fields follow the message, text values quoted; records from
    # the runtime's worker threads arrive too.
    assert any(r["msg"] == 'creating session host="http://127.0.0.1:9" warehouse_id="wh"' for r in kernel)
    assert any(not r["main"] for r in kernel)


def test_records_carry_the_source_file_and_line_that_raised_them():
    result, _ = run_case("""
        import quillmarsh_sql_kernel as qmk
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        places = {}
        class Places(logging.Handler):
            def emit(self, r):
                places.setdefault(r.getMessage(), [r.pathname, r.filename, r.lineno])
        logging.getLogger("quillmarsh.sql").addHandler(Places())
        attempt(retry_max_attempts=1)
        print(json.dumps(places))
    """)
    assert result and all(path and line > 0 for path, _, line in result.values()), result
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    # The binding's own event and one of the library's, each at its call. The
    # path is the one the compiler was given (absolute, or relative to the
    # build directory).
    for message, source, call in (
            ("Session.__new__: opening kernel session (GIL released)", "python/session.cc", "log_debug("),
            ('creating session host="http://127.0.0.1:9" warehouse_id="wh"', "src/session/builder.cc",
             "klog::debug(")):
        path, filename, line = result[message]
        assert path.replace(os.sep, "/").endswith("/" + source), path
        assert filename == os.path.basename(source)
        with open(os.path.join(root, source)) as f:
            assert call in f.read().splitlines()[line - 1], (message, path, line)


def test_levels_are_cached_until_reset_logging():
    result, _ = run_case("""
        import quillmarsh_sql_kernel as qmk
        kernel = logging.getLogger("quillmarsh.sql.kernel")
        kernel.setLevel(logging.WARNING)
        def debug_count():
            before = len(records)
            attempt(retry_max_attempts=1)
            return sum(1 for r in records[before:] if r["name"] == "quillmarsh.sql.kernel" and r["levelno"] == 10)
        at_warning = debug_count()
        kernel.setLevel(logging.DEBUG)
        cached = debug_count()
        assert qmk.reset_logging() is None
        after_reset = debug_count()
        print(json.dumps([at_warning, cached, after_reset]))
    """)
    assert result[0] == 0 and result[1] == 0 and result[2] > 0


def test_a_host_logger_installed_first_keeps_python_logging_out():
    result, stderr = run_case("""
        import ctypes, glob, importlib.util, os
        spec = importlib.util.find_spec("quillmarsh_sql_kernel")
        here = os.path.dirname(spec.origin)  # the wheel puts the library beside the module
        lib_path = (glob.glob(os.path.join(here, "libquillmarsh_sql_kernel.so*"))
                    + glob.glob(os.path.join(here, "..", "libquillmarsh_sql_kernel.so*")))[0]
        lib = ctypes.CDLL(lib_path)
        assert lib.kernel_init_logging(b"debug", None) == 0
        import quillmarsh_sql_kernel as qmk
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        attempt(retry_max_attempts=1)
        print(json.dumps({"init": qmk.init_logging(), "reset": qmk.reset_logging(),
                          "records": [r for r in records if r["name"].startswith("quillmarsh")]}))
    """)
    assert result == {"init": False, "reset": None, "records": []}
    assert "creating session" in stderr  # the host's own sink got them


def test_an_exception_inside_logging_is_never_left_pending():
    result, stderr = run_case("""
        import quillmarsh_sql_kernel as qmk
        class Refuse(logging.Filter):
            def filter(self, record):
                raise LookupError("filter refused")
        logger = logging.getLogger("quillmarsh.sql.kernel.python")
        logger.setLevel(logging.DEBUG)
        logger.addFilter(Refuse())
        unraisable = []
        sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
        e = attempt()  # logs from this thread, with the interpreter lock held
        print(json.dumps({"raised": type(e).__name__, "code": getattr(e, "code", None),
                          "unraisable": sorted(set(unraisable))}))
    """, path="/not/a/warehouse")
    assert result == {"raised": "KernelError", "code": "InvalidArgument", "unraisable": ["LookupError"]}
    assert "SystemError" not in stderr


def test_a_handler_that_raises_is_reported_under_the_bridge_and_its_logger():
    result, stderr = run_case("""
        import quillmarsh_sql_kernel as qmk
        class Broken(logging.Handler):
            def emit(self, record):
                raise RuntimeError("handler broke")
        logger = logging.getLogger("quillmarsh.sql.kernel.python")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Broken())
        e = attempt()
        print(json.dumps({"raised": type(e).__name__}))
    """, path="/not/a/warehouse")
    assert result == {"raised": "KernelError"}
    heads = [line for line in stderr.splitlines() if line.startswith("Exception ignored")]
    assert heads, stderr
    for head in heads:
        assert head.startswith("Exception ignored in the quillmarsh_sql_kernel log bridge, passing a record to")
        # The logger named, whatever punctuation the interpreter ends the
        # line with (3.13 adds a colon).
        assert "<Logger quillmarsh.sql.kernel.python (DEBUG)>" in head
    assert "RuntimeError: handler broke" in stderr


def test_records_on_worker_threads_at_exit_do_not_crash_the_interpreter():
    # Sessions still open at exit: their workers keep logging while the
    # interpreter shuts down.
    _, stderr = run_case("""
        import quillmarsh_sql_kernel as qmk
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        sessions = []
        def keep_trying():
            for _ in range(200):
                attempt(retry_max_attempts=3, retry_min_wait_secs=0, retry_max_wait_secs=0)
        for _ in range(4):
            threading.Thread(target=keep_trying, daemon=True).start()
        print(json.dumps({}))
    """)
    assert "Fatal Python error" not in stderr


def test_a_blocking_call_from_a_handler_on_a_library_thread_is_refused(service, ctl):
    result, _ = run_case("""
        import quillmarsh_sql_kernel as qmk
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        session = qmk.Session(HOST, PATH, access_token="t")
        refusals = []
        class CallBack(logging.Handler):
            def emit(self, r):
                if threading.current_thread() is threading.main_thread() or refusals:
                    return
                try:
                    st = session.statement()
                    st.set_sql("SELECT 1")
                    st.execute()
                    refusals.append("ran")
                except RuntimeError as e:
                    refusals.append(str(e))
        logging.getLogger("quillmarsh.sql.kernel").addHandler(CallBack())
        st = session.statement()
        st.set_sql("SELECT 2")
        st.execute().fetch_all_arrow()
        session.close()
        print(json.dumps(refusals))
    """, host=service.host)
    assert result == ["quillmarsh_sql_kernel: this call would block an asio runtime worker thread; call it from an "
                      "ordinary Python thread"]


def test_a_child_forked_while_a_record_passes_has_no_call_to_wait_for_at_exit(service, ctl):
    # A library thread is inside the bridge (its handler held) when the
    # process forks. That thread does not exist in the child: the child's
    # exit hook must find nothing to wait for, or it waits until its bound.
    result, _ = run_case("""
        import atexit, os
        hooks = []
        register = atexit.register
        atexit.register = lambda f, *a, **kw: (hooks.append(f), register(f, *a, **kw))[1]
        import quillmarsh_sql_kernel as qmk
        atexit.register = register
        [bridge_exit] = [f for f in hooks if f.__name__ == "_quillmarsh_log_bridge_exit"]

        session = qmk.Session(HOST, PATH, access_token="t")
        mine = threading.local()
        mine.python_thread = True
        held, release = threading.Event(), threading.Event()
        class Hold(logging.Handler):
            def emit(self, r):
                if not getattr(mine, "python_thread", False) and not held.is_set():
                    held.set()
                    release.wait()
        logging.getLogger("quillmarsh.sql").setLevel(5)
        logging.getLogger("quillmarsh.sql").addHandler(Hold())
        qmk.reset_logging()  # the levels cached while the session opened
        def run():
            mine.python_thread = True
            st = session.statement()
            st.set_sql("SELECT 1 AS x")
            assert st.execute().fetch_all_arrow().to_pylist() == [{"x": 1}]
        runner = threading.Thread(target=run)
        runner.start()
        held_at_fork = held.wait(60)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, str(bridge_exit()).encode())
            sys.exit(0)
        os.close(w)
        release.set()
        runner.join()
        child_found = int(os.read(r, 100))
        _, status = os.waitpid(pid, 0)
        session.close()
        print(json.dumps({"held_at_fork": held_at_fork, "child_found": child_found,
                          "child_status": os.waitstatus_to_exitcode(status)}))
    """, host=service.host)
    assert result == {"held_at_fork": True, "child_found": 0, "child_status": 0}


def test_a_child_forked_by_a_handler_on_a_library_thread_never_goes_back_to_the_library(service, ctl):
    # A handler forks on one of the kernel's threads while the main thread
    # reads a result whose chunks are being fetched, and the child returns
    # from the handler: the library ends that child at once (status 70), so
    # it never goes back to the parent's loop on the descriptors both share,
    # and the parent reads every row exactly.
    ctl.script(match="py-fork-links", disposition="links", rows_per_chunk=100000)
    result, _ = run_case("""
        import os, time
        import quillmarsh_sql_kernel as qmk
        session = qmk.Session(HOST, PATH, access_token="t")
        forked = []
        class Fork(logging.Handler):
            def emit(self, r):
                if forked or threading.current_thread() is threading.main_thread():
                    return
                pid = os.fork()
                if pid != 0:
                    forked.append(pid)
                # The child returns from the handler into the library.
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        qmk.reset_logging()
        st = session.statement()
        st.set_sql("SELECT CAST(i AS BIGINT) AS id FROM range(0, 500000) t(i) ORDER BY i /* py-fork-links */")
        executed = st.execute()
        logging.getLogger("quillmarsh.sql.kernel").addHandler(Fork())
        ids = executed.fetch_all_arrow().column("id").to_pylist()
        status = None
        if forked:
            deadline = time.monotonic() + 60
            while status is None and time.monotonic() < deadline:
                pid, raw = os.waitpid(forked[0], os.WNOHANG)
                if pid:
                    status = os.waitstatus_to_exitcode(raw)
                else:
                    time.sleep(0.01)
            if status is None:
                os.kill(forked[0], 9)
                os.waitpid(forked[0], 0)
        session.close()
        print(json.dumps({"forked": len(forked), "exact": ids == list(range(500000)), "child_status": status}))
    """, host=service.host)
    assert result == {"forked": 1, "exact": True, "child_status": 70}


def build_helper(tmp_path_factory, name, *args):
    """tests/python/<name>.cc built as a shared object with `args` added."""
    tests = os.path.dirname(os.path.abspath(__file__))
    out = str(tmp_path_factory.mktemp(name) / (name + ".so"))
    built = subprocess.run(shlex.split(os.environ.get("CXX", "c++")) + [
        "-std=c++20", "-O1", "-shared", "-fPIC", "-pthread", os.path.join(tests, name + ".cc"), *args, "-o", out],
        capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return out


@pytest.fixture(scope="module")
def trace_loop(tmp_path_factory):
    """tests/python/trace_loop.cc built against the installed library: host
    threads that log records one after another (start_trace_loop(n),
    start_log_loop(n, level), stop_trace_loop()), a thread that logs a
    number of records and ends (log_from_new_thread(level, n)), one that
    logs once and is joined later (start_thread_logging_once(level),
    wait_until_logged_once(ms), join_thread_logging_once(ms)), and records
    logged on the calling thread (log_on_this_thread(level, n)). About a
    second to build."""
    import quillmarsh_sql_kernel as qmk
    here = os.path.dirname(qmk.__file__)
    lib = (glob.glob(os.path.join(here, "libquillmarsh_sql_kernel.so*"))
           + glob.glob(os.path.join(here, "..", "libquillmarsh_sql_kernel.so*")))[0]
    include = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include")
    return build_helper(tmp_path_factory, "trace_loop", "-I", include, lib)


@pytest.fixture(scope="module")
def state_hold(tmp_path_factory):
    """tests/python/state_hold.cc, to preload: holds the next thread that makes
    a Python thread state inside the interpreter's runtime lock (any, or the
    one of a native id) until release_hold() or a fork (arm_hold(held_fd,
    native_id or 0), disarm_hold())."""
    return build_helper(tmp_path_factory, "state_hold")


# api::LogLevel's numbers, as trace_loop takes them.
TRACE_LEVEL = 0
DEBUG_LEVEL = 1

# Forks while another thread passes records through the bridge, each child
# at once logging a record of its own. Were that thread's read of the cache
# to take a lock, about one child in ten would find it taken (on two cores):
# a hundred forks leave that to chance in about one run of 40,000.
FORKS = 100
# A child logs and leaves within milliseconds; one still there after this
# hangs.
CHILD_DEADLINE_S = 10


@pytest.mark.parametrize("level", ["trace", "debug"])
def test_a_child_forked_while_another_thread_logs_logs_its_own(trace_loop, level):
    # Another thread, a host's, logs records without the interpreter lock.
    # Trace records, which Python logging at DEBUG does not want: the bridge
    # drops each one where it reads its cache of levels, so that thread
    # spends its time in that read. Debug records pass, each with a Python
    # thread state made for it and deleted after it: the fork must never
    # land while one is made, with the interpreter's runtime lock taken. Each
    # child forked meanwhile logs a record of its own at once; a lock taken
    # by the other thread at the fork would stay taken in the child, which
    # would wait for it for ever.
    result, _ = run_case("TRACE_LOOP = %r\nFORKS = %d\nDEADLINE = %d\nLEVEL = %d\n"
                         % (trace_loop, FORKS, CHILD_DEADLINE_S, {"trace": TRACE_LEVEL, "debug": DEBUG_LEVEL}[level])
                         + textwrap.dedent("""
        import ctypes, os
        import quillmarsh_sql_kernel as qmk
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        loop = ctypes.CDLL(TRACE_LOOP)
        loop.stop_trace_loop.restype = ctypes.c_uint64
        loop.start_log_loop(1, LEVEL)
        ended, hung = [], 0
        for _ in range(FORKS):
            pid = os.fork()
            if pid == 0:
                attempt(access_token=None)
                os._exit(0 if any(r["msg"] == "Session.__new__ rejected: no auth credentials provided"
                                  for r in records) else 3)
            child_hung, status = wait_child(pid, DEADLINE)
            ended.append(status)
            if child_hung:
                hung += 1
                break  # one is enough; each costs the deadline
        traced = loop.stop_trace_loop()
        print(json.dumps({"statuses": sorted(set(ended)), "children": len(ended), "hung": hung,
                          "traced": traced > 0}))
    """))
    assert result == {"statuses": [0], "children": FORKS, "hung": 0, "traced": True}


# Where a thread's Python state lives and goes. What a handler keeps in a
# threading.local lives in the thread's Python state: it lasts from the
# thread's first record to its last when the thread keeps one state, and
# goes with the state. Code in the handler that uses the PyGILState API on
# the thread finds the state, held.
STATE_LIFETIMES = {
    # A loop of a session's runtime logs debug records while the session
    # fails to open (nothing listens at the host); the runtime is then
    # released, and stopped on a thread of the library's. A library thread
    # keeps one state from its first record until it ends.
    "library thread": """
        attempt(retry_max_attempts=3, retry_min_wait_secs=0, retry_max_wait_secs=0)
        deadline = time.monotonic() + 60
        while len(dropped) < len(made) and time.monotonic() < deadline:
            time.sleep(0.01)  # the loops end once the runtime has stopped
    """,
    # A thread of the host's logs 50 records and ends, joined: it keeps no
    # state past a record, one made for each and deleted after it.
    "host thread": """
        loop.log_from_new_thread(DEBUG_LEVEL, 50)
    """,
}


@pytest.mark.parametrize("kind", sorted(STATE_LIFETIMES))
def test_a_python_thread_state_lasts_as_long_as_its_kind_of_thread_needs(trace_loop, kind):
    result, _ = run_case("TRACE_LOOP = %r\nDEBUG_LEVEL = %d\nKIND = %r\n" % (trace_loop, DEBUG_LEVEL, kind)
                         + textwrap.dedent("""
        import collections, ctypes, time
        import quillmarsh_sql_kernel as qmk
        loop = ctypes.CDLL(TRACE_LOOP)
        loop.log_from_new_thread.restype = ctypes.c_uint64
        api = ctypes.pythonapi
        mine = threading.local()
        made, dropped, gilstate = collections.Counter(), [], set()
        per_thread, lasted = collections.Counter(), {}
        class Token:
            def __del__(self):
                dropped.append(1)
        def other_thread():
            if threading.current_thread() is threading.main_thread():
                return False
            with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
                name = f.read().strip()
            # The library's loops and compute threads are named after their
            # runtime (the thread that stops a released one is not: it is
            # named as the thread that started it); a host's are not either.
            return name.startswith("qmx-sql-ker") == (KIND == "library thread")
        class Keep(logging.Handler):
            def emit(self, r):
                if not other_thread():
                    return
                if not hasattr(mine, "records"):
                    mine.records, mine.token = 0, Token()
                    made[r.thread] += 1
                mine.records += 1
                per_thread[r.thread] += 1
                lasted[r.thread] = mine.records
                gilstate.add(api.PyGILState_Check())
                api.PyGILState_Release(api.PyGILState_Ensure())
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        logging.getLogger("quillmarsh.sql").addHandler(Keep())
        qmk.reset_logging()
    """) + textwrap.dedent(STATE_LIFETIMES[kind]) + textwrap.dedent("""
        print(json.dumps({"threads": len(per_thread), "records": sum(per_thread.values()),
                          "states": sum(made.values()), "dropped": len(dropped),
                          "longest": max(lasted.values(), default=0), "most": max(per_thread.values(), default=0),
                          "gilstate": sorted(gilstate)}))
    """))
    if kind == "library thread":
        # One state per thread, kept for all its records (one of them logged
        # several), deleted when the thread ended.
        assert result["threads"] >= 1 and result["most"] >= 2, result
        assert result["states"] == result["threads"], result
        assert result["longest"] == result["most"], result
        assert result["dropped"] == result["states"], result
    else:
        assert result == {"threads": 1, "records": 50, "states": 50, "dropped": 50, "longest": 1, "most": 50,
                          "gilstate": [1]}
    assert result["gilstate"] == [1]


def test_a_host_thread_that_logged_is_joined_by_a_thread_holding_the_interpreter_lock(trace_loop):
    # A host's own thread (a C++ extension's worker, say) logs one debug
    # record through the library, which reaches Python logging, and ends; the
    # host joins it from Python code that keeps the interpreter lock held
    # (ctypes.PyDLL). Nothing of that thread's may wait for the lock once
    # its record has passed: it keeps no Python state to delete as it ends.
    result, _ = run_case("TRACE_LOOP = %r\nDEBUG_LEVEL = %d\nDEADLINE_MS = %d\n"
                         % (trace_loop, DEBUG_LEVEL, CHILD_DEADLINE_S * 1000) + textwrap.dedent("""
        import ctypes, os
        import quillmarsh_sql_kernel as qmk
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        qmk.reset_logging()
        released = ctypes.CDLL(TRACE_LOOP)  # calls let the interpreter lock go
        held = ctypes.PyDLL(TRACE_LOOP)  # calls keep it
        started = held.start_thread_logging_once(DEBUG_LEVEL)
        logged = released.wait_until_logged_once(DEADLINE_MS)
        joined = held.join_thread_logging_once(DEADLINE_MS)
        passed = [r["msg"] for r in records if not r["main"]]
        print(json.dumps({"started": started, "logged": logged, "joined": joined, "passed": passed}), flush=True)
        os._exit(0)  # a thread left waiting for the lock would hold the exit up
    """))
    assert result == {"started": 1, "logged": 1, "joined": 1, "passed": ["logged once"]}


@pytest.mark.skipif(sys.version_info >= (3, 13), reason="the hold catches the runtime lock where CPython takes it "
                    "with sem_wait (3.11, 3.12)")
def test_a_child_forked_while_a_library_thread_logs_at_debug_never_inherits_the_runtime_lock_taken(
        service, trace_loop, state_hold):
    # A loop of a session's runtime passes debug records to Python logging
    # (a Python thread runs statements on the session, one after another)
    # while the main thread forks. Making a Python thread state takes the
    # interpreter's runtime lock without the interpreter lock, and a child
    # that inherits it taken hangs in CPython's own after-fork step. The
    # preloaded hold catches the next thread that makes a state inside that
    # lock and keeps it there until released: armed before the session
    # opens, it catches the first library thread at its first record (so it
    # works); armed again, for the library thread that has passed five
    # records by then (the session's loop), it catches nothing before that
    # thread has passed three more, and the fork finds the lock free. A
    # thread that made a state per record would be caught there (and the
    # test does not fork). The child's own new thread then makes its states
    # in the child.
    result, _ = run_case("HOLD = %r\nTRACE_LOOP = %r\nDEBUG_LEVEL = %d\nDEADLINE = %d\n"
                         % (state_hold, trace_loop, DEBUG_LEVEL, CHILD_DEADLINE_S) + textwrap.dedent("""
        import collections, ctypes, os, select
        import quillmarsh_sql_kernel as qmk
        hold = ctypes.CDLL(HOLD)
        loop = ctypes.CDLL(TRACE_LOOP)
        parent = os.getpid()
        wake_r, wake_w = os.pipe()  # one byte per event: h held, w warm, r records
        passed = collections.Counter()  # records per library thread, by native id
        warm, watched, since_armed, told, in_child = [None], [None], [0], set(), []
        def tell(event):
            if event not in told:
                told.add(event)
                os.write(wake_w, event)
        go, stop = threading.Event(), threading.Event()
        def run_statements():
            go.wait()
            session = qmk.Session(HOST, PATH, access_token="t")
            while not stop.is_set():
                st = session.statement()
                st.set_sql("SELECT 1 AS x")
                st.execute().fetch_all_arrow()
                st.close()
            session.close()
        runner = threading.Thread(target=run_statements)
        python_threads = {threading.main_thread().ident}
        class Count(logging.Handler):
            def emit(self, r):
                if r.thread in python_threads:
                    return
                if os.getpid() != parent:
                    in_child.append(r.thread)
                    return
                tid = threading.get_native_id()
                passed[tid] += 1
                if passed[tid] == 5 and warm[0] is None:
                    warm[0] = tid
                    tell(b"w")
                if tid == watched[0]:
                    since_armed[0] += 1
                    if since_armed[0] >= 3:
                        tell(b"r")
        def next_event():
            ready, _, _ = select.select([wake_r], [], [], 60)
            return os.read(wake_r, 1).decode() if ready else "none"
        logging.getLogger("quillmarsh.sql").setLevel(logging.DEBUG)
        logging.getLogger("quillmarsh.sql").addHandler(Count())
        qmk.reset_logging()
        runner.start()  # its Python state made before the hold is armed
        python_threads.add(runner.ident)

        hold.arm_hold(wake_w, 0)
        go.set()
        first = next_event()
        hold.release_hold()
        warmed = next_event()
        hold.arm_hold(wake_w, warm[0])
        watched[0] = warm[0]
        at_fork = next_event()
        hold.disarm_hold()
        hung, status = None, None
        if at_fork == "r":
            pid = os.fork()
            if pid == 0:
                loop.log_from_new_thread(DEBUG_LEVEL, 3)
                os._exit(0 if len(in_child) == 3 else 3)
            hung, status = wait_child(pid, DEADLINE)
        else:
            hold.release_hold()
        stop.set()
        runner.join()
        print(json.dumps({"first": first, "warm": warmed, "at_fork": at_fork, "hung": hung, "child_status": status}))
    """), host=service.host, env={"LD_PRELOAD": state_hold})
    assert result == {"first": "h", "warm": "w", "at_fork": "r", "hung": False, "child_status": 0}

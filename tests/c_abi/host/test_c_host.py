"""The C interface driven by native hosts against the local warehouse.

Each scenario of c_host.c runs as its own process (the logging set-up and the
process runtime are per process), after the service was prepared for it; the
checks here read what the service really did. The same library is also read
by an Arrow C++ consumer and by pyarrow through ctypes.
"""
import ctypes
import os
import subprocess
import sys

import pytest

SOURCE = os.environ.get("QMK_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "warehouse"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from host_runs import check_parent_then_child_uploads, run_many, run_one, second_token_held_back  # noqa: E402
from warehouse_control import WarehouseService  # noqa: E402

C_HOST = os.environ.get("QMK_C_HOST")
ARROW_CONSUMER = os.environ.get("QMK_ARROW_CONSUMER")
LIBRARY = os.environ.get("QMK_LIBRARY")
SANITIZED = os.environ.get("QMK_SANITIZE", "0").lower() in ("1", "true", "on", "yes")

RANGE_SQL = ("SELECT CAST(i AS BIGINT) AS id, 'row ' || CAST(i AS VARCHAR) AS name FROM range(0, 20000) t(i) "
             "WHERE i >= ? AND 'row ' || CAST(i AS VARCHAR) <> ? ORDER BY i")


@pytest.fixture(scope="module")
def service():
    with WarehouseService(sample_data=True) as svc:
        yield svc


@pytest.fixture
def ctl(service):
    service.control.reset()
    return service.control


def run(service, program, *args, env=None, wrapper=(), timeout=300):
    e = dict(os.environ)
    e["QMK_HOST"] = service.host
    e.update(env or {})
    p = subprocess.run([*wrapper, program, *args], env=e, capture_output=True, text=True, timeout=timeout)
    out = p.stdout + p.stderr
    assert p.returncode == 0, out
    return out


def statements_matching(ctl, text):
    return [s for s in ctl.statements() if text in (s.get("sql") or "")]


@pytest.mark.parametrize("disposition", [
    {},
    {"disposition": "inline_chunks", "rows_per_chunk": 3000, "batch_rows": 1000},
    {"disposition": "links", "rows_per_chunk": 2500, "batch_rows": 700},
], ids=["inline", "inline_chunks", "links"])
def test_query_reads_every_batch_by_hand(service, ctl, disposition):
    if disposition:
        ctl.script(match="range(0, 20000)", **disposition)
    env = {"QMK_SQL": RANGE_SQL, "QMK_FIRST": "10", "QMK_ROWS": "19990"}
    if disposition.get("disposition") == "links":
        probe = subprocess.run([C_HOST, "query"], env=dict(os.environ, QMK_HOST=service.host, **env),
                               capture_output=True, text=True, timeout=300)
        if "Presigned-link results cannot be read yet" in probe.stderr:
            pytest.skip("this build has no presigned-link reader yet")
        ctl.reset()
        ctl.script(match="range(0, 20000)", **disposition)
    out = run(service, C_HOST, "query", env=env)
    assert "query: passed" in out
    if disposition:
        assert ctl.scripts()[0]["applied"] == 1
    [stmt] = statements_matching(ctl, "range(0, 20000)")
    assert stmt["parameters"][0]["value"] == "10"
    # The session was deleted by kernel_session_close.
    assert ctl.counters()["open_sessions"] == 0


def test_cancel_from_a_second_thread_while_execute_blocks(service, ctl):
    ctl.script(match="cancel-me", running_ms=60000)
    out = run(service, C_HOST, "cancel")
    assert "cancel: passed" in out
    [stmt] = statements_matching(ctl, "cancel-me")
    # The canceller's; the background cancel of the run that came back
    # cancelled may not leave before the host exits.
    assert stmt["cancels"] in (1, 2)


@pytest.mark.parametrize("sink", ["stderr", "file", "callback"])
def test_a_host_cancelling_its_thread_inside_calls_that_log_goes_on(service, ctl, sink, tmp_path):
    """The host cancels a thread of its own while it makes calls that log at
    trace level, three times a run, then runs a query. Where the cancellation
    acts depends on timing, so many runs: each must end cleanly, none
    aborted by an unwind that met the log delivery."""
    runs = run_many([C_HOST, "cancel_logging", sink], 12 if SANITIZED else 20, 0, env={"QMK_HOST": service.host},
                    env_for=lambda i: {"QMK_LOG_FILE": str(tmp_path / ("run%d.log" % i))},
                    timeout=120 if SANITIZED else 60, expect="cancel_logging: passed")
    assert not runs.failures, runs.summary("cancel_logging " + sink)


def test_a_forked_child_runs_statements_on_the_session_it_inherited(service, ctl):
    """The child's runtime gets loops of its own; the parent's session keeps
    working after the child ended, and the child deleted only its own."""
    # The forked child's copies of what the parent's loop threads held in
    # their own queues and caches lie in memory no thread of the child owns:
    # the leak checker would report them at the child's exit, though nothing
    # was lost.
    asan = os.environ.get("ASAN_OPTIONS", "")
    no_leak_check = {"ASAN_OPTIONS": f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"}
    assert "fork: passed" in run(service, C_HOST, "fork", env=no_leak_check)
    by_id = {s["statement_id"]: s["sql"].split("-- ")[-1] for s in ctl.statements()
             if "-- fork" in (s.get("sql") or "")}
    assert sorted(by_id.values()) == ["fork child", "fork child own", "fork parent", "fork parent again"]
    # The child never wrote to a connection of its parent (requests on one
    # connection share the client's port).
    ports = {}
    for r in ctl.log():
        if r.get("statement_id") in by_id:
            ports.setdefault(by_id[r["statement_id"]], set()).add(r["client_port"])
    assert ports["fork child"] and ports["fork parent"], ports
    assert not ports["fork child"] & ports["fork parent"], ports
    counters = ctl.counters()
    assert counters["sessions_deleted"] == 2
    assert counters["open_sessions"] == 0


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's allocator keeps locks of its own across fork: a child "
                    "forked while another thread refilled its cache hangs in its first allocations (a few in a "
                    "hundred forks), whatever the library does")
def test_forks_while_host_threads_call_in_never_leave_a_child_hung(service, ctl, tmp_path):
    """Host threads make handles, open sessions, run statements and set the
    log up, in a loop from the process's first call on, while the main
    thread forks again and again; each child uses the library at once. A
    lock or a static a parent's thread held or was making at the fork would
    hang the child's first call for ever: none may. Fresh processes, so the
    first calls race the forks too. Arrow's default pool stays as the wheel
    sets it (mimalloc, whose locks no fork handler takes): this host
    allocates nothing with Arrow itself, and the library's own Arrow work
    must never leave a child waiting on one of them."""
    env = {"QMK_HOST": service.host, "QMK_FORKS": "120", "QMK_CHILD_LIMIT_S": "20"}
    runs = run_many([C_HOST, "fork_stress"], 4, 0, env=env,
                    env_for=lambda i: {"QMK_LOG_FILE": str(tmp_path / ("run%d.log" % i))},
                    timeout=300, expect="fork_stress: passed")
    assert not runs.failures, runs.summary("fork_stress")


@pytest.mark.parametrize("reading", [False, True], ids=["forks_only", "with_a_reader"])
def test_host_threads_forking_at_the_same_time_all_get_through(service, ctl, reading):
    """Two host threads fork 300 times each at the same time once a session
    has read results, with or without a third thread running statements
    meanwhile; every child _exits at once. Every fork returns, every child
    ends with 0 and the session still works: two forks whose handler steps
    interleaved used to leave the later one's locks held, and every fork and
    call after it waited for ever. A few runs each, at once."""
    argv = [C_HOST, "fork_threads"] + (["reading"] if reading else [])
    env = {"QMK_HOST": service.host, "QMK_FORKS": "300", **without_leak_check()}
    runs = run_many(argv, 3, 0, env=env, timeout=180, expect="fork_threads: passed")
    assert not runs.failures, runs.summary("fork_threads")


INHERITED_ROWS = 3000
INHERITED_SQL = ("SELECT CAST(i AS BIGINT) AS id, 'row ' || CAST(i AS VARCHAR) AS name FROM range(0, %d) t(i) "
                 "ORDER BY i /* fork-inherited-%%s */" % INHERITED_ROWS)


def inherited_env(service, ctl):
    """A result behind presigned links (three chunks) and a streamed inline
    one (three chunks): each has a task of its reader's behind it."""
    ctl.script(match="fork-inherited-links", disposition="links", rows_per_chunk=1000)
    ctl.script(match="fork-inherited-inline", disposition="inline_chunks", rows_per_chunk=1000)
    return {"QMK_HOST": service.host, "QMK_LINKS_SQL": INHERITED_SQL % "links",
            "QMK_INLINE_SQL": INHERITED_SQL % "inline", "QMK_ROWS": str(INHERITED_ROWS), **without_leak_check()}


def test_forked_children_run_statements_on_the_session_their_parent_used(service, ctl):
    """The parent reads a presigned-link result and a streamed inline one
    on a session, then one thread runs them on it all along while two host
    threads fork; each child runs both on the inherited session and checks
    every row. A reader's work in a child goes to the child's own loops:
    placed on one of the parent's, it waited for ever behind a lock a parent
    thread held at the fork (and the loop checks of the sanitizer build
    stop it there at once). Every child ends with 0."""
    env = dict(inherited_env(service, ctl), QMK_FORKS="60" if SANITIZED else "100", QMK_CHILD_LIMIT_S="60")
    runs = run_many([C_HOST, "fork_inherited"], 2, 0, env=env, timeout=600, expect="fork_inherited: passed")
    assert not runs.failures, runs.summary("fork_inherited")


def test_a_childs_statements_on_an_inherited_session_leave_no_more_behind_than_on_its_own(service, ctl):
    """A forked child runs 300 statements (presigned links and streamed
    inline, in turn) on the session it inherited, then 300 on one of its
    own, ten at a time in turn: a block of the first leaves no more
    allocated than one of the second (their medians, within 16 KiB). A
    reader's task queued on a loop of the parent's, where nothing runs it,
    kept what it held: about 9 KB a presigned-link statement (and a streamed
    inline one's task never ran: the child waited for ever)."""
    env = dict(inherited_env(service, ctl), QMK_STATEMENTS="300", QMK_CHILD_BOUND_S="300")
    out = run(service, C_HOST, "fork_inherited_growth", env=env, timeout=600)
    assert "fork_inherited_growth: passed" in out, out


FIRST_OPEN_SQL = "SELECT CAST(i AS BIGINT) AS id FROM range(0, 50000) t(i) ORDER BY i /* fork-first-open */"


def test_a_forked_childs_first_session_open_never_waits_while_its_parent_downloads(service, ctl):
    """Two host threads wait in next_batch on results whose later chunks the
    service holds back half sent, so the parent's downloads are in flight at
    every fork, with a log callback installed; each child opens a session at
    once and closes it. A child's first call must never wait for the
    parent's transfers, loops or waiting callers. Under AddressSanitizer the
    parent forks once its other threads sleep: GCC 12's sanitizer allocator
    takes none of its locks around fork(), and a child forked while another
    thread refilled its cache hangs in its first allocations (on a loop of
    its own, its main thread waiting for the session) whatever the library
    does: 4 in 60 fresh hosts forking right after their first batches."""
    held = {"fail_first": 1000, "fail_with": "stall", "limit_s": 600}
    ctl.script(match="fork-first-open", disposition="links", rows_per_chunk=10000,
               chunk_faults={str(c): held for c in range(1, 5)})

    def downloads_held(i, proc):
        def held_for_both():
            if proc.poll() is not None:
                return True  # judged by how it ended
            reads = statements_matching(ctl, "fork-first-open")
            return len(reads) == 2 and all(
                ctl.statement(s["statement_id"])["counters"]["downloads"]["in_flight"] >= 1 for s in reads)

        ctl.wait_until(held_for_both, timeout=60, what="the readers' held downloads")

    env = {"QMK_HOST": service.host, "QMK_SQL": FIRST_OPEN_SQL, "QMK_FORKS": "200",
           "QMK_CHILD_LIMIT_S": "20", **without_leak_check()}
    failure = run_one([C_HOST, "fork_first_open"], 0, 0, env=env, ready=downloads_held, timeout=300,
                      expect="fork_first_open: passed")
    assert failure is None, "%s: %s\n%s" % (failure.kind, failure.detail, failure.output)
    # Every child's open and close reached the service; the parent's
    # session stays open to its exit.
    counters = ctl.counters()
    assert counters["sessions_deleted"] == 200 and counters["open_sessions"] == 1, counters


def without_leak_check():
    """A forked child's copies of what the parent's threads held lie in
    memory no thread of the child owns: the leak checker would report them
    at the child's exit, though nothing was lost."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"}


def run_forking(service, scenario, ready, bound_s):
    """Runs a fork_* scenario: `ready(proc)` waits until the service holds
    the parent's work in flight; the child must be done within bound_s."""
    env = {"QMK_HOST": service.host, "QMK_CHILD_BOUND_S": str(bound_s), **without_leak_check()}
    failure = run_one([C_HOST, scenario], 0, 0, env=env, ready=lambda i, proc: ready(proc), timeout=180,
                      expect="%s: passed" % scenario)
    assert failure is None, "%s: %s\n%s" % (failure.kind, failure.detail, failure.output)


def test_a_forked_child_never_waits_for_its_parents_token_request(service, ctl):
    """A host thread's statement waits for a token the service holds back for
    10 s when the main thread forks. The child runs a statement on the
    session it inherited: it asks for its own token and is done long before
    the parent's comes; the parent's statement ends once its token came."""
    with second_token_held_back(ctl, "c-host-m2m", "c-host-secret") as second_asked:
        def ready(proc):
            ctl.wait_until(lambda: second_asked(proc), timeout=60, what="the parent thread's token request")

        run_forking(service, "fork_token_wait", ready, 8)
        by_sql = {s["statement_id"]: s["sql"].split("-- ")[-1] for s in ctl.statements()
                  if "-- token" in (s.get("sql") or "")}
        assert sorted(by_sql.values()) == ["token child", "token parent"]


def test_a_forked_childs_session_close_never_waits_for_its_parents_telemetry_upload(service, ctl):
    """The service holds the parent's telemetry upload (the close-flush bound
    is 20 s) when it forks. The child's own session closes within 5 s; its
    records go out in uploads of its own, the parent's queued ones stay the
    parent's: no record is sent twice."""
    def telemetry(method, path, body=None):
        return ctl.call(method, path, body, api="telemetry")

    telemetry("POST", "/clear")
    telemetry("POST", "/mode", {"mode": "stall", "limit_s": 120})
    try:
        def ready(proc):
            ctl.wait_until(lambda: proc.poll() is not None or telemetry("GET", "/log")["count"] >= 1,
                           timeout=60, what="the parent's first upload")
            telemetry("POST", "/mode", {"mode": "ok"})

        run_forking(service, "fork_telemetry_upload", ready, 5)
        uploads = telemetry("GET", "/log")["uploads"]
    finally:
        telemetry("POST", "/mode", {"mode": "ok"})
    check_parent_then_child_uploads(uploads)


@pytest.mark.parametrize("scenario", ["fork_log_pipe", "fork_log_open"])
def test_a_hosts_fork_never_waits_for_the_librarys_io(service, ctl, tmp_path, scenario):
    """The main thread forks while a thread inside the library is blocked on
    I/O that only the outside world ends: a log line written to a full stderr
    pipe nobody reads, or the open of a log path that is a named pipe with no
    reader. fork() returns within 2 s (the I/O is ended after 7 s, so a run
    that waits for it fails rather than hangs), and the child uses the
    library at once."""
    env = {"QMK_HOST": service.host, "QMK_FORK_BOUND_S": "2", "QMK_CHILD_BOUND_S": "20", **without_leak_check()}
    runs = run_many([C_HOST, scenario], 3, 0, env=env,
                    env_for=lambda i: {"QMK_LOG_FILE": str(tmp_path / ("log%d.fifo" % i))},
                    timeout=120, expect="%s: passed" % scenario)
    assert not runs.failures, runs.summary(scenario)


def test_first_calls_from_many_threads_make_one_runtime(service, ctl):
    assert "first_calls: passed" in run(service, C_HOST, "first_calls")


def test_last_errors_are_per_thread(service, ctl):
    assert "last_errors: passed" in run(service, C_HOST, "last_errors")


def test_blocking_call_from_a_log_callback_on_a_worker_is_refused(service, ctl):
    assert "log_callback: passed" in run(service, C_HOST, "log_callback")


def test_bad_input_gives_result_codes_never_a_crash(service, ctl):
    assert "misuse: passed" in run(service, C_HOST, "misuse")
    # "SELECT ? AS a" ran twice, then once more: none of them is left open
    # once the session is gone.
    assert len(statements_matching(ctl, "SELECT ? AS a")) == 3


def test_arrow_cpp_imports_and_validates_every_batch(service, ctl):
    out = run(service, ARROW_CONSUMER)
    assert "arrow_consumer: passed" in out


@pytest.mark.skipif(SANITIZED, reason="pyarrow's interpreter is not built with the sanitizers")
def test_pyarrow_imports_the_exported_structs(service, ctl):
    import pyarrow as pa

    lib = ctypes.CDLL(LIBRARY)
    vp = ctypes.c_void_p
    for name, args in {
        "kernel_session_config_new": [ctypes.POINTER(vp)],
        "kernel_session_config_set_http_path": [vp, ctypes.c_char_p, ctypes.c_char_p],
        "kernel_session_config_set_auth_pat": [vp, ctypes.c_char_p],
        "kernel_session_open": [vp, ctypes.POINTER(vp)],
        "kernel_session_new_statement": [vp, ctypes.POINTER(vp)],
        "kernel_statement_set_sql": [vp, ctypes.c_char_p],
        "kernel_statement_bind_int64": [vp, ctypes.c_size_t, ctypes.c_int64],
        "kernel_statement_bind_string": [vp, ctypes.c_size_t, ctypes.c_char_p],
        "kernel_statement_execute": [vp, ctypes.POINTER(vp)],
        "kernel_executed_statement_get_result_stream": [vp, ctypes.POINTER(vp)],
        "kernel_result_stream_get_schema": [vp, vp],
        "kernel_result_stream_next_batch": [vp, vp, vp],
        "kernel_result_stream_close": [vp],
        "kernel_executed_statement_close": [vp],
        "kernel_statement_close": [vp],
        "kernel_session_close": [vp],
    }.items():
        f = getattr(lib, name)
        f.argtypes = args
        f.restype = ctypes.c_int32

    def ok(rc):
        assert rc == 0, rc

    config, session, stmt, exec_, stream = vp(), vp(), vp(), vp(), vp()
    ok(lib.kernel_session_config_new(ctypes.byref(config)))
    ok(lib.kernel_session_config_set_http_path(config, service.host.encode(), b"/sql/1.0/warehouses/py"))
    ok(lib.kernel_session_config_set_auth_pat(config, b"py-token"))
    ok(lib.kernel_session_open(config, ctypes.byref(session)))
    ok(lib.kernel_session_new_statement(session, ctypes.byref(stmt)))
    ok(lib.kernel_statement_set_sql(stmt, RANGE_SQL.encode()))
    ok(lib.kernel_statement_bind_int64(stmt, 1, 19000))
    ok(lib.kernel_statement_bind_string(stmt, 2, "row 19500".encode()))
    ok(lib.kernel_statement_execute(stmt, ctypes.byref(exec_)))
    ok(lib.kernel_executed_statement_get_result_stream(exec_, ctypes.byref(stream)))

    # ArrowSchema: 9 pointer-sized members; ArrowArray: 10.
    schema_buf = ctypes.create_string_buffer(72)
    ok(lib.kernel_result_stream_get_schema(stream, ctypes.addressof(schema_buf)))
    schema = pa.Schema._import_from_c(ctypes.addressof(schema_buf))
    assert schema.names == ["id", "name"]

    batches = []
    while True:
        array_buf = ctypes.create_string_buffer(80)
        type_buf = ctypes.create_string_buffer(72)
        ok(lib.kernel_result_stream_next_batch(stream, ctypes.addressof(array_buf), ctypes.addressof(type_buf)))
        if array_buf.raw == bytes(80):  # the end: both structures zeroed
            assert type_buf.raw == bytes(72)
            break
        batch = pa.RecordBatch._import_from_c(ctypes.addressof(array_buf), ctypes.addressof(type_buf))
        batch.validate(full=True)
        assert batch.schema.names == schema.names
        batches.append(batch)

    for close, handle in [(lib.kernel_result_stream_close, stream), (lib.kernel_executed_statement_close, exec_),
                          (lib.kernel_statement_close, stmt), (lib.kernel_session_close, session)]:
        ok(close(handle))

    table = pa.Table.from_batches(batches, schema=schema.remove_metadata())
    table.validate(full=True)
    ids = table.column("id").to_pylist()
    assert ids == [i for i in range(19000, 20000) if i != 19500]
    assert table.column("name").to_pylist() == ["row %d" % i for i in ids]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer build has its own leak checker")
@pytest.mark.parametrize("scenario", ["query", "misuse", "last_errors"])
def test_no_memory_definitely_lost_under_valgrind(service, ctl, scenario):
    out = run(service, C_HOST, scenario,
              env={"QMK_SQL": RANGE_SQL, "QMK_FIRST": "19000", "QMK_ROWS": "1000", "ARROW_DEFAULT_MEMORY_POOL": "system"},
              wrapper=("valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
                       "--error-exitcode=99", "--num-callers=30"), timeout=600)
    assert "definitely lost: 0 bytes" in out or "no leaks are possible" in out, out
    assert "%s: passed" % scenario in out


def test_only_the_interface_is_exported():
    """Dynamic symbols: the kernel_* functions of the header, all of them, and
    the front-end API; nothing of Boost, fmt, curl or the core."""
    import re

    out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True, check=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                               check=True).stdout.splitlines()
    foreign = [d for n, d in zip(names, demangled)
               if not n.startswith("kernel_") and not d.startswith("quillmarsh::api::")]
    assert foreign == []
    with open(os.path.join(SOURCE, "include", "quillmarsh_sql_kernel.h")) as f:
        declared = set(re.findall(r"\b(kernel_[a-z0-9_]+)\s*\(", f.read()))
    exported = {n for n in names if n.startswith("kernel_")}
    assert exported == declared

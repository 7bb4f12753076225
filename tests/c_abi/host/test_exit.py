"""A native host ends with its own exit status, whatever the library is still
doing when it leaves.

Each exit scenario of c_host.c reads the first batch of a result behind
presigned links (five chunks of about 4 MiB, so downloads and decodes of the
next chunks are under way) and leaves with status 7 in its own way. A fault of
the exit (a library thread touching a process-wide object that exit destroys
under it) shows in some runs only, so each scenario runs many times, several
at once, in one test that reports how many runs failed and how. The hosts
register an exit handler of their own before their first call, as many
hosts do, that takes 100 ms: it runs after the library's and Arrow's, and
whatever the library still runs by then meets destroyed objects.

Hosts that fork while the library reads for them, and hosts whose own exit
handler uses the library after its exit step, fail in most runs when they
fail: those scenarios run fewer times.
"""
import os
import sys

import pytest

SOURCE = os.environ.get("QMK_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "warehouse"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from host_runs import (EXIT_RUNS as RUNS, EXIT_STATUS, EXIT_TIMEOUT_S as TIMEOUT_S, LINKS_ROWS, LINKS_SQL,  # noqa: E402
                       SANITIZED, run_many, statements_of_run)
from warehouse_control import WarehouseService  # noqa: E402

C_HOST = os.environ.get("QMK_C_HOST")
SLOW_SQL = "SELECT 1 AS x /* exit-slow run %d */"
FEWER_RUNS = 10 if SANITIZED else 20


@pytest.fixture(scope="module")
def service():
    with WarehouseService(sample_data=True) as svc:
        yield svc


@pytest.fixture
def ctl(service):
    service.control.reset()
    # Five chunks of 200,000 rows behind links.
    service.control.script(match="exit-links", disposition="links", rows_per_chunk=200000)
    return service.control


def run_scenario(service, scenario, ready=None, runs=RUNS, expect=None, wrapper=(), env=None):
    def env_for(i):
        return {"QMK_SQL": LINKS_SQL % i, "QMK_SLOW_SQL": SLOW_SQL % i}

    # A forked child that has not ended by itself within half the hang
    # detector is ended by its parent, which then fails.
    env = {"QMK_HOST": service.host, "QMK_EXIT_LINGER_MS": "100", "QMK_ROWS": str(LINKS_ROWS),
           "QMK_CHILD_LIMIT_S": str(TIMEOUT_S // 2), **(env or {})}
    if SANITIZED and scenario == "exit_batch_held":
        # The batch held at exit keeps what it references through its
        # private data, which Arrow's own allocator holds where the leak
        # checker does not look: with the system allocator it sees that the
        # host still reaches it.
        env["ARROW_DEFAULT_MEMORY_POOL"] = "system"
    if scenario.startswith("exit_fork"):
        # The forked child's copies of what the parent's loop threads held
        # in their own queues lie in memory no thread of the child owns: the
        # leak checker would report them at the child's exit.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"
    return run_many([*wrapper, C_HOST, scenario], runs, EXIT_STATUS, env=env, env_for=env_for, ready=ready,
                    timeout=TIMEOUT_S, expect=expect)


@pytest.mark.parametrize("scenario", [
    "exit_closed",          # every handle closed, return from main
    "exit_closed_by_exit",  # the same, exit() instead
    "exit_batch_held",      # every handle closed, one exported batch still held
    "exit_unread",          # handles open, one result partly read, one unread
    "exit_log_callback",    # a log callback at trace level, every handle closed
    "exit_in_callback",     # exit() from inside a log callback on a library thread
])
def test_host_leaves_with_its_own_status(service, ctl, scenario):
    runs = run_scenario(service, scenario)
    assert not runs.failures, runs.summary(scenario)


@pytest.mark.parametrize("let_go_ms", [0, 200])
def test_a_library_thread_held_past_the_exit_bound_goes_no_further(service, ctl, let_go_ms):
    """The host's log callback holds a library thread past the library's
    exit bound, while two host threads read results and close their
    handles; an exit handler of the host's that runs after the library's
    lets the thread go, at once or 200 ms before it returns. The thread
    stops where the callback returns: the process ends with the host's
    status, and no record reaches the callback from a library thread after
    it was let go."""
    expect = ("exit_callback_held: 0 records from library threads after the callback was let go" if let_go_ms
              else None)
    runs = run_scenario(service, "exit_callback_held", runs=FEWER_RUNS, expect=expect,
                        env={"QMK_LET_GO_MS": str(let_go_ms)})
    assert not runs.failures, runs.summary("exit_callback_held, let go after %d ms" % let_go_ms)


def test_host_leaves_while_its_threads_block_in_calls(service, ctl):
    """When the main thread leaves, one host thread is in execute of a
    statement still running, another in next_batch on a result whose links
    answer slowly (chunk k after k tenths of a second, the last never), so
    chunks keep arriving and being decoded while it waits."""
    ctl.clear_scripts()
    ctl.script(match="exit-slow", running_ms=600000)
    slow_links = {str(c): {"delay_ms": 100 * c} for c in range(1, 19)}
    slow_links["19"] = {"fail_first": 1000, "fail_with": "stall", "limit_s": 600}
    ctl.script(match="exit-links", disposition="links", rows_per_chunk=50000, chunk_faults=slow_links)

    def calls_under_way(i, proc):
        """The slow statement reached the service, and the reading thread
        has had three chunks: it waits for the next ones."""
        def reached():
            if proc.poll() is not None:
                return True  # judged by how it ended
            slow, links = statements_of_run(ctl, i)
            return slow and links and len(
                ctl.statement(links[0]["statement_id"])["counters"]["downloads"]["completed_order"]) >= 3

        ctl.wait_until(reached, timeout=TIMEOUT_S, what="the blocking calls of run %d" % i)

    runs = run_scenario(service, "exit_blocked", ready=calls_under_way)
    assert not runs.failures, runs.summary("exit_blocked")


@pytest.mark.parametrize("scenario", [
    "exit_fork_child_exit",    # the child calls exit() without a call into the library
    "exit_fork_child_return",  # the same, returning from main
    "exit_fork_child_closes",  # the child closes the query's handles it inherited, then returns from main
    "exit_fork_child_closes_session",  # the same, and the session too (its first blocking call)
    "exit_fork_child_reads",   # the child reads on in the inherited result: refused at once, naming the fork
])
def test_forked_child_leaves_with_its_own_status(service, ctl, scenario):
    """The parent forks after the first batch of a result behind links, with
    the next chunks being fetched and decoded by threads the child does not
    have. The child ends with its own status in time; the parent then reads
    every row, runs a statement on the session the child may have closed
    (the child's closes send nothing) and ends with its status too."""
    runs = run_scenario(service, scenario, runs=FEWER_RUNS)
    assert not runs.failures, runs.summary(scenario)


def test_a_child_forked_in_a_log_callback_never_goes_back_to_the_library(service, ctl):
    """The host's log callback forks on a library thread while the main
    thread reads on in a result whose next chunks are being fetched, and the
    child returns from the callback. The library ends that child at once
    with status 70; the parent reads every row exactly and goes on."""
    expect = "exit_fork_in_callback: the parent read %d rows" % LINKS_ROWS
    runs = run_scenario(service, "exit_fork_in_callback", runs=FEWER_RUNS, expect=expect)
    assert not runs.failures, runs.summary("exit_fork_in_callback")


def test_exit_handler_registered_first_releases_what_the_host_holds(service, ctl):
    """The host's exit handler, registered before its first call, runs after
    the library's exit step: it exports the schema again, closes the stream,
    releases the schemas and batches it holds and closes the other handles,
    while the result's next chunks were being fetched when main returned."""
    expect = "exit_handler_releases: the exit handler ran, 0 failed checks"
    runs = run_scenario(service, "exit_handler_releases", runs=FEWER_RUNS, expect=expect)
    assert not runs.failures, runs.summary("exit_handler_releases")
    if not SANITIZED:
        # A read of memory that exit already freed crashes only when the
        # memory was reused meanwhile; memcheck sees every such read (Arrow
        # is not built with the sanitizers).
        runs = run_scenario(service, "exit_handler_releases", runs=1, expect=expect,
                            wrapper=("valgrind", "--error-exitcode=99", "--num-callers=30"))
        assert not runs.failures, runs.summary("exit_handler_releases under memcheck")


@pytest.mark.parametrize("scenario, expect", [
    # The parent forks; the child calls exit(); the parent then cancels the
    # statement, joins the thread and reads its result to the end.
    ("exit_fork_while_blocked", "exit_fork_while_blocked: the parent read %d rows" % LINKS_ROWS),
    # main returns; the host's exit handler, registered before the first
    # call, joins the thread, whose call the library's exit step ended.
    ("exit_handler_joins_blocked",
     'exit_handler_joins_blocked: the blocked execute returned 10 "the async runtime stopped before the operation '
     'ended"'),
])
def test_host_thread_blocked_in_execute(service, ctl, scenario, expect):
    """A host thread is in execute of a statement that runs for long when
    the host forks, or when main returns."""
    ctl.script(match="exit-slow", running_ms=600000)

    def slow_statement_running(i, proc):
        def reached():
            if proc.poll() is not None:
                return True  # judged by how it ended
            slow, _ = statements_of_run(ctl, i)
            return bool(slow)

        ctl.wait_until(reached, timeout=TIMEOUT_S, what="the slow statement of run %d" % i)

    runs = run_scenario(service, scenario, ready=slow_statement_running, runs=FEWER_RUNS, expect=expect)
    assert not runs.failures, runs.summary(scenario)

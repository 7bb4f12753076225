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
"""
import os
import sys

import pytest

SOURCE = os.environ.get("QMK_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "warehouse"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from host_runs import (EXIT_RUNS as RUNS, EXIT_STATUS, EXIT_TIMEOUT_S as TIMEOUT_S, LINKS_SQL, SANITIZED,  # noqa: E402
                       run_many, statements_of_run)
from warehouse_control import WarehouseService  # noqa: E402

C_HOST = os.environ.get("QMK_C_HOST")
SLOW_SQL = "SELECT 1 AS x /* exit-slow run %d */"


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


def run_scenario(service, scenario, ready=None, runs=RUNS):
    def env_for(i):
        return {"QMK_SQL": LINKS_SQL % i, "QMK_SLOW_SQL": SLOW_SQL % i}

    env = {"QMK_HOST": service.host, "QMK_EXIT_LINGER_MS": "100"}
    if SANITIZED and scenario == "exit_batch_held":
        # The batch held at exit keeps what it references through its
        # private data, which Arrow's own allocator holds where the leak
        # checker does not look: with the system allocator it sees that the
        # host still reaches it.
        env["ARROW_DEFAULT_MEMORY_POOL"] = "system"
    return run_many([C_HOST, scenario], runs, EXIT_STATUS, env=env, env_for=env_for, ready=ready, timeout=TIMEOUT_S)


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

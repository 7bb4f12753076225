"""A host of the C++ front-end API ends with its own exit status whether it
leaks its runtime and objects or destroys them before returning from main,
and its calls return when its runtime is shut down under them.

api_host reads the first batch of a result behind presigned links (five
chunks of about 4 MiB) and starts a second one unread, then leaves with status
7. Each scenario runs many times, several at once, in one test that reports
how many runs failed and how; the host's own exit handler takes 100 ms (see
tests/c_abi/host/test_exit.py).

The shutdown scenarios shut the runtime down around calls on a statement the
service keeps running; a call that never returns shows as a hung run.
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

API_HOST = os.environ.get("QMK_API_HOST")
PLUGIN_HOST = os.environ.get("QMK_PLUGIN_HOST")
LIBRARY = os.environ.get("QMK_LIBRARY")
# A hung call hangs every run: a few show it.
SHUTDOWN_RUNS = 4


@pytest.fixture(scope="module")
def service():
    with WarehouseService(sample_data=True) as svc:
        svc.control.script(match="exit-links", disposition="links", rows_per_chunk=200000)
        svc.control.script(match="exit-slow", running_ms=600000)
        yield svc


@pytest.mark.parametrize("scenario", ["leak", "destroy"])
def test_api_host_leaves_with_its_own_status(service, scenario):
    runs = run_many([API_HOST, scenario], RUNS, EXIT_STATUS, env={"QMK_HOST": service.host, "QMK_EXIT_LINGER_MS": "100"},
                    env_for=lambda i: {"QMK_SQL": LINKS_SQL % i}, timeout=TIMEOUT_S)
    assert not runs.failures, runs.summary(scenario)


@pytest.mark.parametrize("scenario,call_first", [
    ("shutdown_while_executing", True),    # a thread in execute()
    ("start_after_shutdown", False),       # start_execute(): wait_for, take, abandon
    ("shutdown_while_waiting", True),      # the main thread in wait_for(an hour)
    ("abandon_after_shutdown", True),      # abandon() once another thread shut down
])
def test_api_host_calls_return_when_its_runtime_shuts_down(service, scenario, call_first):
    def slow_statement_running(i, proc):
        def reached():
            if proc.poll() is not None:
                return True  # judged by how it ended
            return [s for s in statements_of_run(service.control, i)[0] if scenario in s["sql"]]

        service.control.wait_until(reached, timeout=TIMEOUT_S, what="the slow statement of run %d" % i)

    runs = run_many([API_HOST, scenario], SHUTDOWN_RUNS, EXIT_STATUS, env={"QMK_HOST": service.host},
                    env_for=lambda i: {"QMK_SLOW_SQL": "SELECT 1 AS x /* exit-slow %s run %d */" % (scenario, i)},
                    ready=slow_statement_running if call_first else None, timeout=TIMEOUT_S)
    assert not runs.failures, runs.summary(scenario)


def test_plugin_host_releases_and_exports_in_its_own_fork_handlers(service, tmp_path):
    """plugin_host loads the library with dlopen() after registering fork
    handlers: its prepare handler runs after the library's, its parent and
    child handlers before the library's, on the thread that forks while the
    library holds its locks for the fork. Each releases a batch of a result
    read through the C interface (200,000-row chunks: blocks of 256 KiB and
    more, which go back to the library's page reserve), exports the result's
    schema through the C interface and a batch of its own through the C++
    API, with the library's trace log on. The child handler also starts a
    thread that does the same and returns once it waits for the library's
    locks: the thread goes on once the library's child step let them go.
    Every fork returns, every child exits, and the next fork and export
    work."""
    logs = [tmp_path / ("plugin_host_%d.log" % i) for i in range(3)]
    runs = run_many([PLUGIN_HOST, LIBRARY], len(logs), EXIT_STATUS, env={"QMK_HOST": service.host},
                    env_for=lambda i: {"QMK_SQL": LINKS_SQL % (100 + i), "QMK_LOG": str(logs[i])}, timeout=TIMEOUT_S)
    assert not runs.failures, runs.summary("plugin_host")
    for log in logs:  # the log was on (at trace, the library writes its DEBUG records)
        assert " DEBUG " in log.read_text(errors="replace"), log


@pytest.mark.parametrize("mode,handler,extra", [
    ("exit_in_prepare", "prepare", []),
    ("exit_in_parent", "parent", []),
    ("exit_in_child", "child", []),
    ("exit_in_prepare", "prepare", ["with_a_forking_thread"]),
    ("exit_in_parent", "parent", ["with_a_forking_thread"]),
], ids=["prepare", "parent", "child", "prepare_while_another_thread_forks", "parent_while_another_thread_forks"])
def test_plugin_host_ends_with_its_status_when_its_fork_handler_exits(service, tmp_path, mode, handler, extra):
    """plugin_host's own fork handler, registered before the library's,
    ends the process with exit(7) between the library's fork steps, where
    the library holds its locks for the fork: in the prepare or parent step
    while another thread reads results through the library, or in the
    child. The process ends with that status. The host's handlers hold a
    lock of its own across each fork, as an allocator's do. With a second
    thread forking all along, the exit used to let that thread's next fork
    through the library's prepare step, which then waited for ever in the
    host's for the lock the exiting thread held, while the exit waited for
    that fork: the run hung."""
    env = {"QMK_HOST": service.host}
    if mode == "exit_in_child":
        # The child's copies of what the parent's threads held lie in memory
        # no thread of the child owns: the leak checker would report them.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = f"{asan}:detect_leaks=0" if asan else "detect_leaks=0"
    runs = run_many([PLUGIN_HOST, LIBRARY, mode] + extra, SHUTDOWN_RUNS, EXIT_STATUS, env=env,
                    env_for=lambda i: {"QMK_SQL": LINKS_SQL % (200 + i), "QMK_LOG": str(tmp_path / ("%d.log" % i))},
                    timeout=TIMEOUT_S, expect="leaving by exit() in the %s handler" % handler)
    assert not runs.failures, runs.summary(mode)

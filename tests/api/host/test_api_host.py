"""A host of the C++ front-end API ends with its own exit status whether it
leaks its runtime and objects or destroys them before returning from main.

api_host reads the first batch of a result behind presigned links (five
chunks of about 4 MiB) and starts a second one unread, then leaves with status
7. Each scenario runs many times, several at once, in one test that reports
how many runs failed and how; the host's own exit handler takes 100 ms (see
tests/c_abi/host/test_exit.py).
"""
import os
import sys

import pytest

SOURCE = os.environ.get("QMK_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "warehouse"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from host_runs import (EXIT_RUNS as RUNS, EXIT_STATUS, EXIT_TIMEOUT_S as TIMEOUT_S, LINKS_SQL, SANITIZED,  # noqa: E402
                       run_many)
from warehouse_control import WarehouseService  # noqa: E402

API_HOST = os.environ.get("QMK_API_HOST")


@pytest.fixture(scope="module")
def service():
    with WarehouseService(sample_data=True) as svc:
        svc.control.script(match="exit-links", disposition="links", rows_per_chunk=200000)
        yield svc


@pytest.mark.parametrize("scenario", ["leak", "destroy"])
def test_api_host_leaves_with_its_own_status(service, scenario):
    runs = run_many([API_HOST, scenario], RUNS, EXIT_STATUS, env={"QMK_HOST": service.host, "QMK_EXIT_LINGER_MS": "100"},
                    env_for=lambda i: {"QMK_SQL": LINKS_SQL % i}, timeout=TIMEOUT_S)
    assert not runs.failures, runs.summary(scenario)

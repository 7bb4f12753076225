"""Fixtures of the extension's tests: one local warehouse service per test
run (reset before every test), sessions on it, and helpers.

The tests import quillmarsh_sql_kernel as installed: CI builds the wheel,
installs it into a fresh venv and runs pytest from there
(scripts/test_python.sh). With QMK_REQUIRE_INSTALLED=1 a module found
anywhere but in site-packages fails the run.
"""
import os
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "warehouse"))

import quillmarsh_sql_kernel as qmk  # noqa: E402
from warehouse_control import WarehouseService  # noqa: E402

HTTP_PATH = "/sql/1.0/warehouses/wh"

if os.environ.get("QMK_REQUIRE_INSTALLED") == "1" and "site-packages" not in qmk.__file__:
    raise RuntimeError("quillmarsh_sql_kernel was not imported from an installed wheel: " + qmk.__file__)


def wait_until(predicate, timeout=30.0, what="condition"):
    """Polls predicate() until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


@pytest.fixture(scope="session")
def service():
    with WarehouseService(sample_data=True) as svc:
        yield svc


@pytest.fixture
def ctl(service):
    service.control.reset(database=True)
    return service.control


def open_session(service, **kwargs):
    kwargs.setdefault("access_token", "test-token")
    return qmk.Session(service.host, HTTP_PATH, **kwargs)


@pytest.fixture
def session(service, ctl):
    s = open_session(service)
    yield s
    s.close()


def run(session, sql):
    """Executes `sql` and returns the whole result as a pyarrow Table."""
    st = session.statement()
    try:
        st.set_sql(sql)
        ex = st.execute()
        return ex.fetch_all_arrow()
    finally:
        st.close()


def kernel_error_fields(e):
    return {k: getattr(e, k) for k in ("code", "message", "sql_state", "error_code", "vendor_code", "http_status",
                                       "retryable", "query_id", "display_message", "diagnostic_info",
                                       "error_details_json")}


def header(request, name):
    """A header of a logged request (the service logs them as pairs)."""
    for k, v in request["headers"]:
        if k.lower() == name.lower():
            return v
    return None

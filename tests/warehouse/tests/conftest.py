"""Fixtures of the warehouse service's own tests: one service per test
session, reset before every test."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from warehouse_control import WarehouseService  # noqa: E402

SYNC = {"x-quillmarsh-zub-can-run-fully-sync": "true"}


@pytest.fixture(scope="session")
def service():
    with WarehouseService() as svc:
        yield svc


@pytest.fixture
def ctl(service):
    service.control.reset(database=True)
    return service.control


@pytest.fixture
def client(service, ctl):
    return service.rest()


@pytest.fixture
def session(client):
    return client.create_session("wh")

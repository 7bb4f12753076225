"""The listener's own faults: idle connections reset on request."""
import http.client
import json

import pytest


def test_idle_connections_are_reset(service):
    kept = http.client.HTTPConnection("127.0.0.1", service.port, timeout=20)
    kept.request("GET", "/echo")
    assert kept.getresponse().read()
    ctl = http.client.HTTPConnection("127.0.0.1", service.port, timeout=20)
    ctl.request("POST", "/_ctl/reset-idle", body=b"")
    # Idle connections other tests left behind may be reset with it.
    assert json.loads(ctl.getresponse().read())["reset"] >= 1
    # The control request's own connection stays.
    ctl.request("GET", "/echo")
    assert ctl.getresponse().read()
    # The kept one ends with a reset, nothing sent before it.
    with pytest.raises(ConnectionResetError):
        kept.sock.recv(1)
    kept.close()
    ctl.close()

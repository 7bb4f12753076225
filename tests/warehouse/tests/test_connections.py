"""The listener's own faults: idle connections reset on request."""
import http.client
import json
import select

import pytest


def test_idle_connections_are_reset(service):
    kept = http.client.HTTPConnection("127.0.0.1", service.port, timeout=20)
    kept.request("GET", "/echo")
    assert kept.getresponse().read()
    ctl = http.client.HTTPConnection("127.0.0.1", service.port, timeout=20)
    # The kept connection may not be back waiting for its next request on
    # the service's side when its answer arrives, and a reset passes it by;
    # the next one takes it. Idle connections other tests left behind may
    # be reset with it.
    for _ in range(60):
        ctl.request("POST", "/_ctl/reset-idle", body=b"")
        reset = json.loads(ctl.getresponse().read())["reset"]
        if reset and select.select([kept.sock], [], [], 0.5)[0]:
            break
    else:
        pytest.fail("the kept connection was never reset")
    # The control request's own connection stays.
    ctl.request("GET", "/echo")
    assert ctl.getresponse().read()
    # The kept one ends with a reset, nothing sent before it.
    with pytest.raises(ConnectionResetError):
        kept.sock.recv(1)
    kept.close()
    ctl.close()

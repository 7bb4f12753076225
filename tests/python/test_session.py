"""Session: the constructor's arguments and their checks, opening with each
authentication method the local service supports, the session's methods
and what closing or dropping it leaves on the service."""
import gc
import glob
import inspect
import json
import math
import os
import threading

import pytest

import quillmarsh_sql_kernel as qmk
from conftest import HTTP_PATH, header, open_session, run, wait_until

BAD_PATH = "/not/a/warehouse"  # refused at open, after every argument check


def construct(**kwargs):
    """Constructs with a path the open refuses: a KernelError InvalidArgument
    then proves every argument was accepted, without a service."""
    kwargs.setdefault("access_token", "t")
    return qmk.Session("http://127.0.0.1:9", BAD_PATH, **kwargs)


def accepted(**kwargs):
    with pytest.raises(qmk.KernelError) as info:
        construct(**kwargs)
    assert info.value.code == "InvalidArgument" and "does not match" in str(info.value)


def kernel_threads():
    n = 0
    for p in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(p) as f:
                n += f.read().strip() == "qmx-sql-kernel"
        except OSError:
            pass
    return n


# ---- binding and conversion ----

def test_signature_lists_every_argument_in_order():
    sig = inspect.signature(qmk.Session)
    names = list(sig.parameters)
    assert names[:3] == ["host", "http_path", "auth_type"] and len(names) == 58
    assert names[-1] == "telemetry_circuit_breaker_timeout_ms"
    false_default = {n for n, p in sig.parameters.items() if p.default is False}
    assert false_default == {"tls_skip_verify", "tls_skip_hostname_verify", "complex_types_as_json",
                             "intervals_as_string", "telemetry_enabled"}
    assert "Python-facing session handle." in qmk.Session.__doc__


@pytest.mark.parametrize("args,kwargs,text", [
    (("h", "p", "token"), {}, "positional"),
    (("h",), {}, "http_path"),
    (("h", "p"), {"no_such_argument": 1}, "no_such_argument"),
    (("h", "p"), {"host": "again"}, "host"),
])
def test_binding_errors_name_the_function(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        qmk.Session(*args, **kwargs)
    assert "Session.__new__" in str(info.value) and text in str(info.value)


def test_required_arguments_bind_by_keyword():
    with pytest.raises(qmk.KernelError, match="does not match"):
        qmk.Session(host="http://127.0.0.1:9", http_path=BAD_PATH, access_token="t")


@pytest.mark.parametrize("kwargs,exc,text,name", [
    ({"tls_skip_verify": None}, TypeError, "'None' is not an instance of 'bool'", "tls_skip_verify"),
    ({"complex_types_as_json": 1}, TypeError, "'int' object is not an instance of 'bool'", "complex_types_as_json"),
    ({"auth_type": 5}, TypeError, "'int' object is not an instance of 'str'", "auth_type"),
    ({"redirect_ports": "8020"}, TypeError, "str", "redirect_ports"),
    ({"redirect_ports": 8020}, TypeError, "'int' object is not an instance of 'Sequence'", "redirect_ports"),
    ({"redirect_ports": [70000]}, OverflowError, "out of range integral type conversion attempted",
     "redirect_ports"),
    ({"retry_max_attempts": -1}, OverflowError, "out of range integral type conversion attempted",
     "retry_max_attempts"),
    ({"telemetry_batch_size": 2 ** 64}, OverflowError, "", "telemetry_batch_size"),
    ({"retry_max_wait_secs": 1.5}, TypeError, "float", "retry_max_wait_secs"),
    ({"tls_ca_cert": "-----BEGIN CERTIFICATE-----"}, TypeError, "str", "tls_ca_cert"),
    ({"tls_client_cert": [1, 256]}, OverflowError, "out of range", "tls_client_cert"),
    ({"http_headers": [["a", "b"]]}, TypeError, "'list' object is not an instance of 'tuple'", "http_headers"),
    ({"http_headers": [("a", "b", "c")]}, ValueError, "expected tuple of length 2, but got tuple of length 3",
     "http_headers"),
    ({"session_conf": {"ANSI_MODE": 1}}, TypeError, "'int' object is not an instance of 'str'", "session_conf"),
    ({"session_conf": [("a", "b")]}, TypeError, "'list' object is not an instance of 'dict'", "session_conf"),
    ({"oauth_scopes": ["sql", 7]}, TypeError, "'int' object is not an instance of 'str'", "oauth_scopes"),
    ({"request_timeout_secs": "30"}, TypeError, "", "request_timeout_secs"),
    # Two wrong arguments: only the first in declared order is reported.
    ({"telemetry_enabled": None, "client_id": 1}, TypeError, "'int' object", "client_id"),
])
def test_conversion_errors_carry_a_note_naming_the_argument(kwargs, exc, text, name):
    with pytest.raises(exc) as info:
        construct(**kwargs)
    assert text in str(info.value)
    assert info.value.__notes__ == ["while processing '%s'" % name]


def test_host_none_is_refused():
    with pytest.raises(TypeError) as info:
        qmk.Session(None, HTTP_PATH, access_token="t")
    assert str(info.value) == "'None' is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'host'"]


class FakeNumpyBool:
    """Looks like numpy's boolean scalar to the flag conversion."""
    def __init__(self, v):
        self.v = v

    def __bool__(self):
        return self.v


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = FakeNumpyBool.__qualname__ = "bool_"


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("kwargs", [
    {"token_cache_enabled": None},
    {"tls_skip_verify": FakeNumpyBool(True), "complex_types_as_json": FakeNumpyBool(False)},
    {"retry_max_attempts": Index(), "redirect_ports": [Index()]},
    {"tls_ca_cert": b"pem bytes", "tls_client_cert": bytearray(b"cert"), "tls_client_key": [45, 45]},
    {"request_timeout_secs": 30},
    {"request_timeout_secs": 0.0},
    {"request_timeout_secs": -0.0},
    {"request_timeout_secs": 0.6e-9},
    {"http_headers": [("x-a", "1")]},
    {"http_headers": []},
    {"redirect_ports": (8020, 8021)},
    {"telemetry_circuit_breaker_enabled": False, "telemetry_circuit_breaker_threshold": 0,
     "telemetry_circuit_breaker_timeout_ms": 0},
    {"telemetry_max_retries": 0, "telemetry_retry_delay_ms": 0},
    {"retry_max_attempts": 0},
])
def test_values_accepted_up_to_the_open(kwargs):
    accepted(**kwargs)


@pytest.mark.parametrize("kwargs,text", [
    ({"request_timeout_secs": 1e-10}, "positive request_timeout_secs must round to at least 1 nanosecond"),
    ({"request_timeout_secs": -1.0}, "request_timeout_secs must be finite and >= 0"),
    ({"request_timeout_secs": math.nan}, "request_timeout_secs must be finite and >= 0"),
    ({"request_timeout_secs": math.inf}, "request_timeout_secs must be finite and >= 0"),
    ({"request_timeout_secs": 2.0 ** 64}, "request_timeout_secs must be finite and >= 0"),
    ({"telemetry_batch_size": 0}, "telemetry_batch_size must be > 0"),
    ({"telemetry_flush_interval_ms": 0}, "telemetry_flush_interval_ms must be > 0"),
    ({"telemetry_close_flush_timeout_ms": 0}, "telemetry_close_flush_timeout_ms must be > 0"),
    ({"telemetry_circuit_breaker_threshold": 0}, "telemetry_circuit_breaker_threshold must be > 0 when enabled"),
    ({"telemetry_circuit_breaker_enabled": True, "telemetry_circuit_breaker_timeout_ms": 0},
     "telemetry_circuit_breaker_timeout_ms must be > 0 when enabled"),
    # Authentication comes first, then the timeout, then telemetry.
    ({"access_token": "", "request_timeout_secs": -1.0}, "access_token must not be empty"),
    ({"request_timeout_secs": -1.0, "telemetry_batch_size": 0}, "request_timeout_secs must be finite and >= 0"),
])
def test_value_checks(kwargs, text):
    with pytest.raises(ValueError) as info:
        construct(**kwargs)
    assert str(info.value) == text


# ---- authentication arguments ----

REQUIRES_AUTH = ("Session requires auth: pass access_token (PAT) or set auth_type to 'oauth-m2m' / "
                 "'oauth-m2m-jwt' / 'oauth-u2m' with the matching credentials")


@pytest.mark.parametrize("kwargs,text", [
    ({}, REQUIRES_AUTH),
    ({"access_token": ""}, "access_token must not be empty"),
    ({"auth_type": "pat"}, "auth_type='pat' requires access_token"),
    ({"auth_type": "PAT", "access_token": "t"},
     "unsupported auth_type \"PAT\"; expected one of 'pat', 'oauth-m2m', 'oauth-m2m-jwt', 'oauth-u2m', "
     "'azure-sp-m2m'"),
    ({"auth_type": "a\"b\\c\nd\te\x01"},
     "unsupported auth_type \"a\\\"b\\\\c\\nd\\te\\u{1}\"; expected one of 'pat', 'oauth-m2m', 'oauth-m2m-jwt', "
     "'oauth-u2m', 'azure-sp-m2m'"),
    ({"auth_type": "oauth-m2m", "client_id": "", "client_secret": "s"}, "auth_type='oauth-m2m' requires client_id"),
    ({"auth_type": "oauth-m2m", "client_id": "c"}, "auth_type='oauth-m2m' requires client_secret"),
    ({"auth_type": "oauth-m2m-jwt", "jwt_key_file": "k", "jwt_kid": "i"},
     "auth_type='oauth-m2m-jwt' requires client_id"),
    ({"auth_type": "oauth-m2m-jwt", "client_id": "c", "jwt_kid": "i"},
     "auth_type='oauth-m2m-jwt' requires jwt_key_file"),
    ({"auth_type": "oauth-m2m-jwt", "client_id": "c", "jwt_key_file": "k", "jwt_kid": ""},
     "auth_type='oauth-m2m-jwt' requires jwt_kid"),
    ({"auth_type": "oauth-u2m", "client_id": ""},
     "auth_type='oauth-u2m' client_id must be non-empty when set; omit it to use the default "
     "'quillmarsh-sql-python'"),
    ({"auth_type": "oauth-u2m", "oauth_callback_timeout_secs": 0},
     "auth_type='oauth-u2m' oauth_callback_timeout_secs must be > 0 when set (0 would time out the browser flow "
     "immediately); omit it for the default"),
    ({"auth_type": "oauth-u2m", "redirect_ports": []},
     "auth_type='oauth-u2m' redirect_ports must be non-empty when set; omit it for the default"),
    ({"auth_type": "oauth-u2m", "redirect_ports": [8020, 0]},
     "auth_type='oauth-u2m' redirect_ports entries must be non-zero (each must be a static port the IdP "
     "redirect_uri can match)"),
    ({"auth_type": "azure-sp-m2m", "azure_client_secret": "s"},
     "InvalidArgument: Azure SP auth requires a non-empty azure_client_id"),
    ({"auth_type": "azure-sp-m2m", "azure_client_id": "c", "azure_client_secret": ""},
     "InvalidArgument: Azure SP auth requires a non-empty azure_client_secret"),
])
def test_authentication_refusals(kwargs, text):
    with pytest.raises(ValueError) as info:
        qmk.Session("http://127.0.0.1:9", HTTP_PATH, **kwargs)
    assert str(info.value) == text


def test_pat_authenticates_and_ignores_other_credentials(service, ctl):
    ctl.config(tokens=["the-token"])
    s = open_session(service, access_token="the-token", client_secret="ignored", client_id="ignored")
    try:
        assert run(s, "SELECT 1 AS one").column("one").to_pylist() == [1]
    finally:
        s.close()
    auth = {header(r, "Authorization") for r in ctl.log()}
    assert auth == {"Bearer the-token"}
    with pytest.raises(qmk.KernelError) as info:
        open_session(service, access_token="wrong")
    assert info.value.code == "Unauthenticated"


def oauth_call(service, path, body=None):
    import urllib.request
    req = urllib.request.Request(service.url("/_ctl/oauth" + path), method="POST" if body is not None else "GET",
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")


def bearer_tokens(ctl):
    return {header(r, "Authorization") for r in ctl.log() if r["kind"] == "create_session"}


def test_oauth_m2m_client_secret(service, ctl):
    oauth_call(service, "/reset", {})
    oauth_call(service, "/clients", [{"client_id": "svc-app", "client_secret": "s3cret", "auth": "basic"}])
    s = open_session(service, access_token=None, auth_type="oauth-m2m", client_id="svc-app", client_secret="s3cret")
    try:
        assert run(s, "SELECT 2 AS two").column("two").to_pylist() == [2]
    finally:
        s.close()
    issued = {"Bearer " + t for t in oauth_call(service, "/log")["issued"]}
    assert bearer_tokens(ctl) and bearer_tokens(ctl) <= issued
    with pytest.raises(qmk.KernelError) as info:
        open_session(service, access_token=None, auth_type="oauth-m2m", client_id="svc-app", client_secret="wrong")
    assert info.value.code == "Unauthenticated"


def test_oauth_m2m_jwt_assertion(service, ctl, tmp_path):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    key_file = tmp_path / "key.pem"
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    oauth_call(service, "/reset", {})
    oauth_call(service, "/clients", [{"client_id": "jwt-app", "auth": "jwt", "keys": [{"kid": "k1", "pem": public}]}])
    s = open_session(service, access_token=None, auth_type="oauth-m2m-jwt", client_id="jwt-app",
                     jwt_key_file=str(key_file), jwt_kid="k1")
    try:
        assert run(s, "SELECT 3 AS three").column("three").to_pylist() == [3]
    finally:
        s.close()
    issued = {"Bearer " + t for t in oauth_call(service, "/log")["issued"]}
    assert bearer_tokens(ctl) and bearer_tokens(ctl) <= issued
    with pytest.raises(qmk.KernelError):
        open_session(service, access_token=None, auth_type="oauth-m2m-jwt", client_id="jwt-app",
                     jwt_key_file=str(tmp_path / "missing.pem"), jwt_kid="k1")


BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "warehouse", "browser")


def authorize_args(service):
    import urllib.parse
    (req,) = [r for r in oauth_call(service, "/log")["requests"] if r["path"] == "/oidc/v1/authorize"]
    return dict(urllib.parse.parse_qsl(req["query"]))


@pytest.mark.parametrize("kwargs,client_id,port,scope", [
    # No client id: the Python defaults (client, port 8020, scopes).
    ({}, "quillmarsh-sql-python", 8020, "sql offline_access"),
    ({"client_id": "native-app", "redirect_ports": [0], "oauth_scopes": ["sql"]}, "native-app", None, "sql"),
])
def test_oauth_u2m_browser_login(service, ctl, monkeypatch, kwargs, client_id, port, scope):
    # The library starts `xdg-open`: the stub drives headless Chromium
    # through the real authorization page to the loopback listener.
    if port is None:
        import socket
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        kwargs["redirect_ports"] = [port]
    monkeypatch.setenv("PATH", BROWSER + os.pathsep + os.environ.get("PATH", "/usr/bin"))
    oauth_call(service, "/reset", {})
    oauth_call(service, "/clients", [{"client_id": client_id, "auth": "none"}])
    s = open_session(service, access_token=None, auth_type="oauth-u2m", token_cache_enabled=False,
                     oauth_callback_timeout_secs=90, **kwargs)
    try:
        assert run(s, "SELECT 4 AS four").column("four").to_pylist() == [4]
    finally:
        s.close()
    args = authorize_args(service)
    assert (args["client_id"], args["redirect_uri"], args["scope"]) == (client_id, "http://localhost:%d" % port, scope)
    issued = {"Bearer " + t for t in oauth_call(service, "/log")["issued"]}
    assert bearer_tokens(ctl) and bearer_tokens(ctl) <= issued


# ---- settings reaching the service ----

def test_settings_reach_the_service(service, ctl):
    s = open_session(service, catalog="sample", schema="shop", session_conf={"ANSI_MODE": "true"},
                     http_headers=[("x-qmk-test", "yes")], driver_name="pytest-driver")
    try:
        assert run(s, "SELECT count(*) AS n FROM customers").column("n").to_pylist() == [4]
    finally:
        s.close()
    (created,) = ctl.sessions()
    assert (created["catalog"], created["schema"]) == ("sample", "shop")
    assert created["session_confs"] == {"ANSI_MODE": "true"}
    assert all(header(r, "x-qmk-test") == "yes" for r in ctl.log())


@pytest.mark.parametrize("attempts,expected", [(0, 1), (1, 1), (3, 3)])
def test_retry_max_attempts_counts_the_first_try(service, ctl, attempts, expected):
    ctl.fault(kind="create_session", status=503, count=10)
    with pytest.raises(qmk.KernelError):
        open_session(service, retry_max_attempts=attempts, retry_min_wait_secs=0, retry_max_wait_secs=0)
    assert len(ctl.log(kind="create_session")) == expected


@pytest.mark.parametrize("kwargs,struct_as_text", [
    ({}, False),
    ({"complex_types_as_json": True}, True),
    ({"complex_types_as_json": True, "session_conf": {"Complex_Types_As_Json": "false"}}, False),
])
def test_result_settings(service, ctl, kwargs, struct_as_text):
    import pyarrow as pa
    s = open_session(service, **kwargs)
    try:
        t = run(s, "SELECT {'a': 1} AS s")
    finally:
        s.close()
    assert pa.types.is_string(t.schema.field("s").type) == struct_as_text
    assert "Complex_Types_As_Json" not in ctl.sessions()[0]["session_confs"]


def test_failed_open_releases_its_runtime():
    before = kernel_threads()
    with pytest.raises(qmk.KernelError):
        construct()
    wait_until(lambda: kernel_threads() <= before, what="runtime threads to end")


# ---- methods ----

def test_session_methods(service, ctl):
    s = open_session(service)
    sid = s.session_id
    assert repr(s) == 'Session(session_id="%s", closed=False)' % sid
    m1, m2 = s.metadata(), s.metadata()
    assert m1 is not m2 and type(m1) is qmk.Metadata
    st = s.statement()
    assert s.close() is None and s.close() is None
    assert repr(s) == "Session(closed=True)"
    assert len(ctl.log(kind="delete_session")) == 1
    for call in (lambda: s.session_id, s.statement, s.metadata, lambda: s.attach_async_statement("x")):
        with pytest.raises(qmk.KernelError, match="^Session is closed$"):
            call()
    with pytest.raises(TypeError):
        s.attach_async_statement(5)  # conversion before the closed check
    with pytest.raises(TypeError):
        s.attach_async_statement()
    # A statement made before close lives on and reaches the service with
    # the deleted session's id.
    st.set_sql("SELECT 1")
    with pytest.raises(qmk.KernelError) as info:
        st.execute()
    assert (info.value.code, info.value.http_status) == ("NotFound", 404)
    assert json.loads(ctl.log(kind="execute")[-1]["body"])["session_id"] == sid


def test_attach_unknown_statement_is_not_found(session):
    with pytest.raises(qmk.KernelError) as info:
        session.attach_async_statement(statement_id="no-such-statement")
    assert info.value.code == "NotFound"


def test_close_during_attach_is_refused(service, ctl, session):
    ctl.fault(kind="status", action="delay", delay_ms=1500)
    st = session.statement()
    st.set_sql("SELECT 1")
    handle = st.submit()
    started = threading.Event()
    errors = []

    def attach():
        started.set()
        try:
            session.attach_async_statement(handle.statement_id)
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    t = threading.Thread(target=attach)
    t.start()
    started.wait()
    wait_until(lambda: ctl.counters()["in_flight"].get("status"), what="the attach's status request")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        session.close()
    t.join()
    assert not errors


# ---- nothing left behind on the service ----

def test_dropped_objects_leave_nothing_open(service, ctl):
    s = open_session(service)
    st = s.statement()
    st.set_sql("SELECT * FROM range(10)")
    ex = st.execute()  # result not read
    st2 = s.statement()
    st2.set_sql("SELECT 1")
    handle = st2.submit()
    assert ctl.counters()["open_sessions"] == 1
    del s, st, ex, st2, handle
    gc.collect()
    wait_until(lambda: ctl.counters()["open_sessions"] == 0 and ctl.counters()["open_statements"] == 0,
               what="the session and its statements to be closed on the service")


def test_dropping_objects_while_the_log_bridge_is_busy_does_not_hang(service, ctl):
    # Workers take the interpreter lock for every record; releasing the
    # last runtime share with the lock held must not wait for them.
    import logging
    logger = logging.getLogger("quillmarsh.sql")
    old = logger.level
    logger.setLevel(5)
    qmk.reset_logging()
    try:
        for _ in range(3):
            s = open_session(service)
            run(s, "SELECT * FROM range(1000)")
            del s
            gc.collect()
        wait_until(lambda: ctl.counters()["open_sessions"] == 0, what="sessions to be deleted")
    finally:
        logger.setLevel(old)
        qmk.reset_logging()

"""Fixtures of the extension's tests: one local warehouse service per test
run (reset before every test), sessions on it, nginx over TLS in front of
it, and helpers.

The tests import quillmarsh_sql_kernel as installed: CI builds the wheel,
installs it into a fresh venv and runs pytest from there
(scripts/test_python.sh). With QMK_REQUIRE_INSTALLED=1 a module found
anywhere but in site-packages fails the run.
"""
import os
import shutil
import socket
import subprocess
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


def established_connections_to(port):
    """The TCP connections to 127.0.0.1:port open both ways, from the
    connecting side (/proc/net/tcp). One the port's side closed leaves them
    (a reset at once, a close into CLOSE_WAIT)."""
    n = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            address, _, hex_port = fields[2].partition(":")
            if fields[3] == "01" and address == "0100007F" and int(hex_port, 16) == port:
                n += 1
    return n


@pytest.fixture(scope="session")
def tls_material(tmp_path_factory):
    """A CA, and a leaf for 127.0.0.1 signed by it (PEM files in a directory)."""
    d = tmp_path_factory.mktemp("tls")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=qmk test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *key, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost")
    (d / "leaf.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "leaf.pem", "-days", "2", "-extfile", "leaf.ext")
    return d


class NginxFront:
    """nginx over TLS in front of the service: every request passed on to
    it, and a client connection idle for a second closed (a close_notify,
    then the close), as fronts of real services do after their own time."""

    def __init__(self, upstream_port, tls_dir, prefix):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.url = "https://127.0.0.1:%d" % self.port
        self.ca_pem = (tls_dir / "ca.pem").read_bytes()
        os.chmod(prefix, 0o755)  # the workers run as an unprivileged user under root
        temp = " ".join("%s_temp_path %s;" % (k, prefix / k) for k in ("client_body", "proxy", "fastcgi", "uwsgi",
                                                                       "scgi"))
        (prefix / "nginx.conf").write_text(
            "daemon off; worker_processes 1; pid %s; error_log %s;\n"
            "events { worker_connections 256; }\n"
            "http { access_log off; keepalive_timeout 1s; %s\n"
            " server { listen 127.0.0.1:%d ssl; ssl_certificate %s; ssl_certificate_key %s;\n"
            "  location / { proxy_pass http://127.0.0.1:%d; proxy_http_version 1.1;\n"
            "   proxy_set_header Connection \"\"; } } }\n"
            % (prefix / "nginx.pid", prefix / "error.log", temp, self.port, tls_dir / "leaf.pem",
               tls_dir / "leaf.key", upstream_port))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-p", str(prefix), "-c", str(prefix / "nginx.conf"), "-e",
                                      str(prefix / "error.log")], stdin=subprocess.DEVNULL)
        wait_until(self._listening, what="nginx listening")

    def _listening(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def close(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture
def tls_front(service, tls_material, tmp_path):
    front = NginxFront(service.port, tls_material, tmp_path)
    yield front
    front.close()

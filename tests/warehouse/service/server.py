"""Listeners, the request dispatcher and the shared state of the service."""
import re
import socket
import ssl
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import basic, oauth, telemetry, wh


class State:
    """Everything the handlers share: scripts, request logs, counters."""

    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}        # id -> list of steps
        self.calls = {}          # id -> list of recorded requests
        self.connections = 0     # accepted connections, all listeners
        self.handlers = set()    # the handlers of the connections open now


class Abort(Exception):
    """Raised by a handler that has already dealt with the connection."""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qmk-warehouse/1"
    routes = []  # (method or None, compiled regex, function)

    def log_message(self, fmt, *args):  # keep stdout/stderr quiet
        pass

    @property
    def state(self):
        return self.server.state

    # ---- the connection's life ----
    def setup(self):
        super().setup()
        self.idle = True  # waiting for its next request
        with self.state.lock:
            self.state.handlers.add(self)

    def finish(self):
        with self.state.lock:
            self.state.handlers.discard(self)
        super().finish()

    def parse_request(self):
        self.idle = False
        return super().parse_request()

    # ---- request helpers ----
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        chunks = []
        remaining = length
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            remaining -= len(chunk)
        return b"".join(chunks)

    def split_path(self):
        path, _, query = self.path.partition("?")
        return path, query

    # ---- response helpers ----
    def send(self, status, body=b"", headers=(), content_type="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response_only(status)
        names = {k.lower() for k, _ in headers}
        if content_type and "content-type" not in names:
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def flood(self, status, headers=(), content_type="application/json", first=b"", limit_bytes=1 << 30):
        """Answers with a body without end (chunked: `first`, then filler)
        until the client leaves or `limit_bytes` are sent, when the body ends
        properly. Returns the body bytes sent; the connection closes."""
        self.send_response_only(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")  # a client must not send on it again
        self.end_headers()
        block = b" " * (1 << 16)
        sent = 0
        try:
            piece = bytes(first) or block
            while sent < limit_bytes:
                piece = piece[:limit_bytes - sent]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                sent += len(piece)
                piece = block
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True
        return sent

    def reset(self):
        """Closes the connection with a TCP reset, nothing sent."""
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.hard_close()

    def hard_close(self):
        self.close_connection = True
        try:
            raw = self.connection
            if isinstance(raw, ssl.SSLSocket):
                raw = raw  # closing the TLS socket closes the TCP one
            raw.close()
        except OSError:
            pass
        raise Abort()

    def wait_for_client_gone(self, limit_s):
        """Stalls until the client closes the connection (or limit_s passes)."""
        deadline = time.monotonic() + limit_s
        self.connection.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                data = self.connection.recv(1, socket.MSG_PEEK)
                if not data:
                    break
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                break
            time.sleep(0.05)
        self.hard_close()

    # ---- dispatch ----
    def dispatch(self):
        path, _ = self.split_path()
        for method, regex, fn in self.routes:
            if method is not None and method != self.command:
                continue
            m = regex.fullmatch(path)
            if m:
                fn(self, m)
                return
        self.send(404, '{"error_code":"ENDPOINT_NOT_FOUND","message":"no route for %s"}' % path)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except Abort:
            self.close_connection = True
        except (ConnectionError, BrokenPipeError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True
        self.idle = True

    def do_GET(self):
        self.dispatch()

    do_POST = do_GET
    do_DELETE = do_GET
    do_PUT = do_GET
    do_PATCH = do_GET
    do_HEAD = do_GET


def route(method, pattern, fn):
    """Adds an endpoint; method None matches every method."""
    Handler.routes.append((method, re.compile(pattern), fn))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, state, context=None, port=0):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        # Headers and body go out in separate writes; without this, Nagle's
        # algorithm and delayed ACKs add 40 ms to every response.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.state.lock:
            self.state.connections += 1
        return sock, addr

    def finish_request(self, request, client_address):
        # The TLS handshake happens on the connection's own thread, so one
        # slow or silent client cannot hold up the listener.
        if self.context is not None:
            try:
                request.settimeout(10)
                request = self.context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                try:
                    request.close()
                except OSError:
                    pass
                return
        try:
            super().finish_request(request, client_address)
        finally:
            try:
                request.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def _serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


basic.register(route)
telemetry.register(route)
wh.register(route)
oauth.register(route)


def start_http(state, port=0):
    return _serve(Server(state, port=port))


def start_https(state, cert, key, client_ca=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(client_ca)
    return _serve(Server(state, ctx))


_blackholes = []


def start_blackhole():
    """A port whose connections complete the TCP handshake and then hear
    nothing: TLS handshakes and requests sent there never get an answer."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    _blackholes.append(s)
    return s.getsockname()[1]


def wait_forever():
    threading.Event().wait()

"""Endpoints for the HTTP client tests: echo, scripted responses, failure
bodies, transport faults, redirects and idle connections reset."""
import base64
import json
import socket
import struct
import time
import urllib.parse

# Failure bodies in the shapes the service uses (and some it does not).
ERROR_BODIES = {
    "bare": '{"error_code":"BAD_REQUEST","message":"Table not found","sql_state":"42P01"}',
    "wrapped": '{"error":{"error_code":"BAD_REQUEST","message":"Table not found","sql_state":"42P01"}}',
    "code_only": '{"error_code":"RESOURCE_DOES_NOT_EXIST"}',
    "sqlstate_in_message": '{"message":"x failed. SQLSTATE: 22003"}',
    "error_null": '{"error":null}',
    "empty_object": "{}",
    "other_members": '{"detail":"nothing here"}',
    "numeric_message": '{"message":42}',
    "duplicate_message": '{"message":"a","message":"b"}',
    "json_then_text": '{"message":"m"} trailing',
    "plain_text": "Service Unavailable",
    "empty": "",
}


def _query(handler):
    _, query = handler.split_path()
    return urllib.parse.parse_qs(query, keep_blank_values=True)


def _client_subject(handler):
    try:
        cert = handler.connection.getpeercert()
    except (AttributeError, ValueError):
        return None
    if not cert:
        return None
    parts = []
    for rdn in cert.get("subject", ()):
        for k, v in rdn:
            parts.append("%s=%s" % (k, v))
    return ",".join(parts)


def _describe(handler, body):
    path, query = handler.split_path()
    return {
        "method": handler.command,
        "path": path,
        "query": query,
        "headers": [[k, v] for k, v in handler.headers.items()],
        "body_length": len(body),
        "client_port": handler.client_address[1],
        "tls_client_subject": _client_subject(handler),
    }


def echo(handler, m):
    body = handler.read_body()
    handler.send(200, json.dumps(_describe(handler, body)))


def set_script(handler, m):
    steps = json.loads(handler.read_body() or b"[]")
    with handler.state.lock:
        handler.state.scripts[m["id"]] = steps
        handler.state.calls[m["id"]] = []
    handler.send(200, "{}")


def get_log(handler, m):
    with handler.state.lock:
        # Copies: a handler may still add to its record (gone_t, flood_bytes).
        calls = [dict(c) for c in handler.state.calls.get(m["id"], [])]
    handler.send(200, json.dumps({"count": len(calls), "calls": calls}))


def stats(handler, m):
    with handler.state.lock:
        connections = handler.state.connections
    handler.send(200, json.dumps({"connections": connections}))


def reset_idle(handler, m):
    """Resets every other plain HTTP connection that waits for its next
    request, as a service dropping its idle connections may: a TCP reset,
    nothing sent. Its thread, woken by the shutdown, closes it."""
    handler.read_body()
    with handler.state.lock:
        idle = [h for h in handler.state.handlers if h is not handler and h.idle]
    for h in idle:
        try:
            h.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            h.connection.shutdown(socket.SHUT_RD)
        except OSError:
            pass
    handler.send(200, json.dumps({"reset": len(idle)}))


def _step_body(step):
    if "body_b64" in step:
        return base64.b64decode(step["body_b64"])
    body = step.get("body", "")
    if "body_repeat" in step:
        body = body * int(step["body_repeat"])
    return body.encode() if isinstance(body, str) else body


def play_script(handler, m):
    body = handler.read_body()
    record = _describe(handler, body)
    record["t"] = time.monotonic()
    with handler.state.lock:
        steps = handler.state.scripts.get(m["id"])
        calls = handler.state.calls.setdefault(m["id"], [])
        index = len(calls)
        calls.append(record)
    if not steps:
        handler.send(404, '{"message":"no script %s"}' % m["id"])
        return
    step = steps[min(index, len(steps) - 1)]
    delay = step.get("delay_ms", 0)
    if delay:
        time.sleep(delay / 1000.0)
    action = step.get("action", "respond")
    status = step.get("status", 200)
    headers = [tuple(h) for h in step.get("headers", [])]
    payload = _step_body(step)
    if action == "reset":
        handler.reset()
    elif action == "close":
        handler.hard_close()  # the request was read; no byte of an answer
    elif action == "flood":
        sent = handler.flood(status, headers, step.get("content_type", "application/json"), payload,
                             int(step.get("limit_bytes", 1 << 30)))
        with handler.state.lock:
            record["flood_bytes"] = sent
    elif action == "stall":
        try:
            handler.wait_for_client_gone(step.get("limit_s", 60))
        finally:
            record["gone_t"] = time.monotonic()
    elif action in ("close_mid_body", "stall_mid_body"):
        declared = len(payload) + int(step.get("missing_bytes", 100))
        handler.send_response_only(status)
        for k, v in headers:
            handler.send_header(k, v)
        handler.send_header("Content-Length", str(declared))
        handler.end_headers()
        handler.wfile.write(payload)
        handler.wfile.flush()
        if action == "close_mid_body":
            handler.hard_close()
        handler.wait_for_client_gone(step.get("limit_s", 60))
    else:
        handler.send(status, payload, headers, content_type=step.get("content_type", "application/json"))


def error_body(handler, m):
    handler.read_body()
    status = int(_query(handler).get("status", ["400"])[0])
    handler.send(status, ERROR_BODIES[m["name"]])


def redirect_chain(handler, m):
    handler.read_body()
    n = int(m["n"])
    if n == 0:
        echo(handler, m)
        return
    handler.send(302, "", [("Location", "/redirect/%d" % (n - 1))])


def redirect_host(handler, m):
    """One hop to another host name of this same listener (127.0.0.1 to
    localhost): credentials must not follow."""
    handler.read_body()
    port = handler.server.server_address[1]
    handler.send(302, "", [("Location", "http://%s:%d/echo/after-hop" % (m["host"], port))])


def register(route):
    route(None, r"/echo(/.*)?", echo)
    route("POST", r"/_ctl/script/(?P<id>[^/]+)", set_script)
    route("GET", r"/_ctl/log/(?P<id>[^/]+)", get_log)
    route("GET", r"/_ctl/stats", stats)
    route("POST", r"/_ctl/reset-idle", reset_idle)
    route(None, r"/s/(?P<id>[^/]+)(/.*)?", play_script)
    route(None, r"/errors/(?P<name>\w+)", error_body)
    route(None, r"/redirect/(?P<n>\d+)", redirect_chain)
    route(None, r"/redirect-host/(?P<host>[^/]+)", redirect_host)

"""The statement-execution REST API under /api/2.0/sql.

  POST   /api/2.0/sql/sessions                        create (404 for an unknown warehouse)
  DELETE /api/2.0/sql/sessions/{id}?warehouse_id=W    delete (404 the second time)
  POST   /api/2.0/sql/statements                      execute
  GET    /api/2.0/sql/statements/{id}                 status (404 for an unknown id)
  POST   /api/2.0/sql/statements/{id}/cancel          cancel (a finished statement is left alone)
  DELETE /api/2.0/sql/statements/{id}                 close: the statement becomes CLOSED
  GET    /api/2.0/sql/statements/{id}/result/chunks/{i}[?row_offset=R]
                                                      a link page, or one inline chunk

Deleting a session leaves its statements as they are: a statement the
driver never closed stays open, so tests can see the leak.

Every request needs "Authorization: Bearer <token>" (401 without; with the
config member "tokens" set, 401 for any other token). Error answers are
{"error_code", "message"[, "sql_state"]}. Ids in paths are percent-decoded.

Before its handler runs, every request may meet a queued fault (control
API "faults"); kinds: create_session, delete_session, execute, status,
cancel, close, chunks, download (presigned GETs), any. A fault of phase
"arrival" meets the request as soon as its head has arrived, before its body
is read (it is logged with "unread": true, and an answer closes the
connection; a delay is not meant for it); "before" after the body was read,
before the handler runs; "after" once the handler ran, in place of its answer.
"""
import json
import time
import urllib.parse

from . import core

API = "/api/2.0/sql"


def warehouse(handler):
    st = handler.state
    wh = getattr(st, "warehouse", None)
    if wh is None:
        with st.lock:
            wh = getattr(st, "warehouse", None)
            if wh is None:
                wh = core.Warehouse()
                st.warehouse = wh
    return wh


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"))


class Reply:
    def __init__(self, status, body=b"", headers=(), content_type="application/json"):
        self.status = status
        self.body = body if isinstance(body, (bytes, bytearray, memoryview, str)) else dumps(body)
        self.headers = list(headers)
        self.content_type = content_type


def error(status, code, message, sql_state=None, wrapped=False):
    e = {"error_code": code, "message": message}
    if sql_state:
        e["sql_state"] = sql_state
    return Reply(status, {"error": e} if wrapped else e)


def not_found(what):
    return error(404, "RESOURCE_DOES_NOT_EXIST", "%s does not exist" % what)


def describe(handler, body):
    path, _, query = handler.path.partition("?")
    return {"t": time.monotonic(), "method": handler.command, "path": path, "query": query,
            "headers": [[k, v] for k, v in handler.headers.items()],
            "body": body.decode("utf-8", "replace"), "client_port": handler.client_address[1]}


def fault_reply(f):
    headers = [tuple(h) for h in f.get("headers", [])]
    if f.get("retry_after") is not None:
        headers.append(("Retry-After", str(f["retry_after"])))
    if "body" in f:
        return Reply(int(f.get("status", 500)), f["body"], headers, f.get("content_type", "application/json"))
    status = int(f.get("status", 503))
    r = error(status, f.get("error_code", "TEMPORARILY_UNAVAILABLE" if status in (429, 503) else "INTERNAL_ERROR"),
              f.get("message", "injected fault"), f.get("sql_state"), f.get("wrapped", False))
    r.headers = headers
    return r


def apply_fault(handler, f, entry):
    """Plays a fault; returns a Reply to send, or None when the request
    goes on (a pure delay)."""
    if f.get("delay_ms"):
        time.sleep(f["delay_ms"] / 1000.0)
    action = f.get("action", "respond")
    if action == "reset":
        handler.reset()
    if action == "close":
        handler.hard_close()
    if action == "flood":
        status = int(f.get("status", 200))
        sent = handler.flood(status, [tuple(h) for h in f.get("headers", [])],
                             f.get("content_type", "application/json"), limit_bytes=int(f.get("limit_bytes", 1 << 30)))
        with warehouse(handler).lock:
            entry.update(status=status, flood_bytes=sent)
        handler.hard_close()
    if action == "stall":
        handler.wait_for_client_gone(f.get("limit_s", 60))
    if action == "close_mid_body":
        r = fault_reply(f)
        body = r.body.encode() if isinstance(r.body, str) else bytes(r.body)
        handler.send_response_only(r.status)
        handler.send_header("Content-Type", r.content_type)
        handler.send_header("Content-Length", str(len(body) + 100))
        handler.end_headers()
        handler.wfile.write(body)
        handler.wfile.flush()
        handler.hard_close()
    if action == "delay":
        return None
    return fault_reply(f)


def endpoint(kind, auth=True):
    """Wraps an API handler: log, authorisation, faults, reply."""

    def wrap(fn):
        def run(handler, m):
            wh = warehouse(handler)
            early = wh.take_fault(kind, handler.path, phase="arrival")
            if early is not None:
                entry = wh.record(dict(describe(handler, b""), kind=kind, unread=True, fault=early))
                reply = apply_fault(handler, early, entry) or error(500, "INTERNAL_ERROR", "delay at arrival")
                entry["status"] = reply.status
                # The body was never read: the connection cannot go on.
                handler.send(reply.status, reply.body, reply.headers + [("Connection", "close")],
                             content_type=reply.content_type)
                return
            body = handler.read_body()
            entry = wh.record(dict(describe(handler, body), kind=kind))
            reply = None
            if auth and not wh.token_ok(handler.headers.get("Authorization")):
                with wh.lock:
                    wh.counters["auth_failures"] += 1
                reply = error(401, "UNAUTHENTICATED", "Credential was not sent or was of an unsupported type "
                              "for this API." if not handler.headers.get("Authorization") else
                              "Invalid access token.")
            with wh.lock:
                flying = wh.counters["in_flight"]
                flying[kind] = flying.get(kind, 0) + 1
                peak = wh.counters["max_in_flight"]
                peak[kind] = max(peak.get(kind, 0), flying[kind])
            try:
                run_handler(handler, m, wh, body, entry, reply)
            finally:
                with wh.lock:  # (a reset meanwhile restarted the counters)
                    flying = wh.counters["in_flight"]
                    flying[kind] = max(0, flying.get(kind, 0) - 1)

        def run_handler(handler, m, wh, body, entry, reply):
            if reply is None:
                f = wh.take_fault(kind, handler.path)
                if f is not None and f.get("phase", "before") == "before":
                    entry["fault"] = f
                    reply = apply_fault(handler, f, entry)
                if reply is None:
                    try:
                        reply = fn(handler, m, wh, body, entry)
                    except ValueError as e:
                        reply = error(400, "MALFORMED_REQUEST", "Could not parse request: %s" % e)
                    if reply is None:
                        return  # the handler answered itself
                    if f is not None and f.get("phase") == "after":
                        entry["fault"] = f
                        reply = apply_fault(handler, f, entry) or reply
            entry["status"] = reply.status
            handler.send(reply.status, reply.body, reply.headers, content_type=reply.content_type)
        return run
    return wrap


def _json_body(body):
    try:
        obj = json.loads(body or b"{}")
    except json.JSONDecodeError as e:
        raise ValueError(str(e))
    if not isinstance(obj, dict):
        raise ValueError("the body must be a JSON object")
    return obj


def _warehouse_known(wh, warehouse_id):
    known = wh.config.get("warehouses")
    return known is None or warehouse_id in known


# ---------------------------------------------------------------------------
# Sessions


@endpoint("create_session")
def create_session(handler, m, wh, body, entry):
    req = _json_body(body)
    wid = req.get("warehouse_id")
    if not isinstance(wid, str) or not wid:
        return error(400, "INVALID_PARAMETER_VALUE", "warehouse_id is required")
    if not _warehouse_known(wh, wid):
        return not_found("Warehouse %s" % wid)
    try:
        s = wh.new_session(req)
    except core.engine.SqlFailure as e:
        return error(400, "INVALID_PARAMETER_VALUE", e.error["message"], e.error.get("sql_state"))
    entry["session_id"] = s.id
    return Reply(200, {"session_id": s.id})


@endpoint("delete_session")
def delete_session(handler, m, wh, body, entry):
    sid = urllib.parse.unquote(m["sid"])
    entry["session_id"] = sid
    with wh.lock:
        s = wh.sessions.get(sid)
        if s is None or not s.open:
            return not_found("Session %s" % sid)
        s.open = False
        wh.counters["sessions_deleted"] += 1
    with s.lock:
        try:
            s.conn.close()
        except Exception:  # noqa: BLE001
            pass
    return Reply(200, "{}")


# ---------------------------------------------------------------------------
# Statements


def _link_base(handler):
    scheme = "https" if getattr(handler.server, "context", None) is not None else "http"
    return "%s://127.0.0.1:%d" % (scheme, handler.server.server_address[1])


def statement_json(handler, st):
    from . import links
    with st.cond:
        d = {"statement_id": st.id, "status": st.status()}
        res = st.result
        state = st.state
    if st.script.get("omit_statement_id"):
        del d["statement_id"]
    if res is not None and state in ("SUCCEEDED", "CLOSED", "CANCELED"):
        d["manifest"] = res.manifest(st.opts)
        part = links.first_part(handler, st, res, _link_base(handler))
        if part is not None:
            d["result"] = part
    return d


def _wait_seconds(req, wh):
    wt = req.get("wait_timeout")
    if wt is None:
        return wh.config.get("default_wait_timeout_ms", 0) / 1000.0
    if not isinstance(wt, str) or not wt.endswith("s") or not wt[:-1].isdigit():
        raise core.engine.SqlFailure("INVALID_PARAMETER_VALUE", "wait_timeout must be given in seconds, like 10s")
    return float(wt[:-1])


@endpoint("execute")
def execute(handler, m, wh, body, entry):
    req = _json_body(body)
    if not _warehouse_known(wh, req.get("warehouse_id")):
        return not_found("Warehouse %s" % req.get("warehouse_id"))
    if not isinstance(req.get("statement"), str):
        return error(400, "INVALID_PARAMETER_VALUE", "statement is required")
    fmt = req.get("format", "ARROW_STREAM")
    if fmt != "ARROW_STREAM":
        return error(400, "INVALID_PARAMETER_VALUE", "format %s is not supported here" % fmt)
    if req.get("disposition", "INLINE") not in ("INLINE", "EXTERNAL_LINKS", "INLINE_OR_EXTERNAL_LINKS"):
        return error(400, "INVALID_PARAMETER_VALUE", "unknown disposition %s" % req.get("disposition"))
    on_timeout = req.get("on_wait_timeout", "CONTINUE")
    if on_timeout not in ("CONTINUE", "CANCEL"):
        return error(400, "INVALID_PARAMETER_VALUE", "on_wait_timeout must be CONTINUE or CANCEL")
    row_limit = req.get("row_limit")
    if row_limit is not None and (not isinstance(row_limit, int) or isinstance(row_limit, bool) or row_limit < 0):
        return error(400, "INVALID_PARAMETER_VALUE", "row_limit must be a non-negative integer")
    try:
        wait = _wait_seconds(req, wh)
    except core.engine.SqlFailure as e:
        return error(400, e.error["error_code"], e.error["message"])
    session = None
    if req.get("session_id") is not None:
        with wh.lock:
            session = wh.sessions.get(req["session_id"])
        if session is None or not session.open:
            return not_found("Session %s" % req["session_id"])
    headers = [[k, v] for k, v in handler.headers.items()]
    st = wh.new_statement(session, req, headers)
    entry["statement_id"] = st.id
    if st.script.get("post_delay_ms"):
        time.sleep(st.script["post_delay_ms"] / 1000.0)
    st.start()
    state = st.observe(600.0 if st.sync_metadata and not st.script.get("async_metadata") else wait)
    if state not in core.TERMINAL and on_timeout == "CANCEL":
        st.cancel()
    return Reply(200, statement_json(handler, st))


def _statement(wh, m, entry):
    sid = urllib.parse.unquote(m["id"])
    entry["statement_id"] = sid
    with wh.lock:
        return wh.statements.get(sid), sid


@endpoint("status")
def status(handler, m, wh, body, entry):
    st, sid = _statement(wh, m, entry)
    if st is None:
        return not_found("Statement %s" % sid)
    with st.cond:
        st.counters["status_reads"] += 1
    st.observe(0.0)
    return Reply(200, statement_json(handler, st))


@endpoint("cancel")
def cancel(handler, m, wh, body, entry):
    st, sid = _statement(wh, m, entry)
    if st is None:
        return not_found("Statement %s" % sid)
    st.cancel()
    return Reply(200, "{}")


@endpoint("close")
def close(handler, m, wh, body, entry):
    st, sid = _statement(wh, m, entry)
    if st is None:
        return not_found("Statement %s" % sid)
    st.close()
    return Reply(200, "{}")


@endpoint("chunks")
def chunks(handler, m, wh, body, entry):
    from . import links
    st, sid = _statement(wh, m, entry)
    if st is None:
        return not_found("Statement %s" % sid)
    return links.chunk_request(handler, st, int(m["idx"]), _link_base(handler), entry)

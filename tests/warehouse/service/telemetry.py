"""The telemetry upload endpoint: POST /telemetry-ext at the host root.

Every upload is recorded on arrival (headers in order, the body as text), then
answered according to the current mode:
  ok      200 with an empty JSON object
  500     HTTP 500 with a service error body
  delay   waits delay_ms, then answers as ok
  stall   answers nothing until the client gives up (or limit_s passes)
  reset   closes the connection with a TCP reset
Control: POST /_ctl/telemetry/mode {"mode": ..., "delay_ms": ..., "limit_s": ...},
GET /_ctl/telemetry/log, POST /_ctl/telemetry/clear.
"""
import json
import time


def _state(handler):
    st = handler.state
    with st.lock:
        if not hasattr(st, "telemetry"):
            st.telemetry = {"mode": {"mode": "ok"}, "uploads": []}
        return st.telemetry


def upload(handler, m):
    body = handler.read_body()
    tel = _state(handler)
    record = {
        "headers": [[k, v] for k, v in handler.headers.items()],
        "body": body.decode("utf-8", "replace"),
        "t": time.monotonic(),
    }
    with handler.state.lock:
        tel["uploads"].append(record)
        mode = dict(tel["mode"])
    kind = mode.get("mode", "ok")
    if kind == "reset":
        handler.reset()
    elif kind == "stall":
        handler.wait_for_client_gone(mode.get("limit_s", 60))
    elif kind == "500":
        handler.send(500, '{"error_code":"INTERNAL_ERROR","message":"telemetry store unavailable"}')
    else:
        if kind == "delay":
            time.sleep(mode.get("delay_ms", 0) / 1000.0)
        handler.send(200, "{}")


def set_mode(handler, m):
    mode = json.loads(handler.read_body() or b"{}")
    tel = _state(handler)
    with handler.state.lock:
        tel["mode"] = mode
    handler.send(200, "{}")


def get_log(handler, m):
    tel = _state(handler)
    with handler.state.lock:
        uploads = list(tel["uploads"])
    handler.send(200, json.dumps({"count": len(uploads), "uploads": uploads}))


def clear(handler, m):
    handler.read_body()
    tel = _state(handler)
    with handler.state.lock:
        tel["uploads"] = []
    handler.send(200, "{}")


def register(route):
    route("POST", r"/telemetry-ext", upload)
    route("POST", r"/_ctl/telemetry/mode", set_mode)
    route("GET", r"/_ctl/telemetry/log", get_log)
    route("POST", r"/_ctl/telemetry/clear", clear)

"""Python helpers for tests that drive the local warehouse service.

    from warehouse_control import WarehouseService

    with WarehouseService(sample_data=True) as svc:
        svc.control.script(match="SELECT 42", running_ms=500)
        client = svc.rest(token="t")
        sid = client.create_session("wh")
        answer = client.execute(sid, "SELECT 42")
        table = client.fetch_table(answer)            # inline or links, every LZ4 frame
        assert svc.control.counters()["open_statements"] == 1

`WarehouseService` starts tests/warehouse/warehouse.py as a child process
(killed on close); `WarehouseControl` wraps the control API documented in
service/wh/control.py; `RestClient` is a plain client of the REST API (urllib3
and pyarrow), enough to check the service and to set up state. Import this
module with tests/warehouse on sys.path.
"""
import base64
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from service.wh.encoding import decode_body, decode_frames  # noqa: E402,F401


class WarehouseControl:
    def __init__(self, base_url):
        self.base = base_url.rstrip("/")

    def call(self, method, path, body=None, api="wh"):
        """A call of the control API `api`: "wh", or the service's "oauth"
        and "telemetry" endpoints (service/oauth.py, service/telemetry.py)."""
        data = None if body is None else json.dumps(body).encode()
        if method == "POST" and data is None:
            data = b"{}"
        req = urllib.request.Request(self.base + "/_ctl/" + api + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=60) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise RuntimeError("control %s %s: HTTP %d %s" % (method, path, e.code, e.read().decode("utf-8",
                                                                                                 "replace")))

    def reset(self, database=False):
        return self.call("POST", "/reset", {"database": database})

    def config(self, **members):
        return self.call("POST", "/config", members) if members else self.call("GET", "/config")

    def script(self, **members):
        """Adds a statement script (see control.py); returns its id."""
        return self.call("POST", "/scripts", members)["ids"][0]

    def scripts(self):
        return self.call("GET", "/scripts")["scripts"]

    def clear_scripts(self):
        return self.call("POST", "/scripts/clear")

    def fault(self, **members):
        """Queues a request fault (see control.py); returns its id."""
        return self.call("POST", "/faults", members)["ids"][0]

    def faults(self):
        return self.call("GET", "/faults")["faults"]

    def clear_faults(self):
        return self.call("POST", "/faults/clear")

    def log(self, since=0, kind=None, statement_id=None):
        q = "?since=%d" % since
        if kind:
            q += "&kind=" + kind
        if statement_id:
            q += "&statement_id=" + urllib.request.quote(statement_id, safe="")
        return self.call("GET", "/log" + q)["requests"]

    def counters(self):
        return self.call("GET", "/counters")

    def statements(self):
        return self.call("GET", "/statements")["statements"]

    def statement(self, statement_id):
        return self.call("GET", "/statements/" + urllib.request.quote(statement_id, safe=""))

    def sessions(self):
        return self.call("GET", "/sessions")["sessions"]

    def sql(self, text):
        """Runs set-up SQL on the shared database; returns {"columns", "rows"}."""
        return self.call("POST", "/sql", {"sql": text})

    def routines(self, routines, mode="set"):
        return self.call("POST", "/routines", {"routines": routines, "mode": mode})

    def load_sample_data(self):
        return self.call("POST", "/sample-data")

    def wait_until(self, predicate, timeout=30.0, what="condition"):
        """Polls predicate() until it returns a true value; returns that value."""
        deadline = time.monotonic() + timeout
        while True:
            v = predicate()
            if v:
                return v
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.01)


class RestClient:
    """A plain client of the statement-execution API (for tests)."""

    def __init__(self, host, token="test-token", pool=None):
        import urllib3

        self.host = host.rstrip("/")
        self.token = token
        self.http = pool or urllib3.PoolManager(maxsize=16, retries=False, timeout=urllib3.Timeout(60))

    def request(self, method, path, body=None, headers=None, auth=True):
        h = {} if headers is None else dict(headers)
        if auth and self.token is not None:
            h["Authorization"] = "Bearer " + self.token
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        return self.http.request(method, self.host + "/api/2.0/sql" + path, body=data, headers=h)

    def _json(self, r):
        if r.status != 200:
            raise RuntimeError("HTTP %d: %s" % (r.status, r.data[:500].decode("utf-8", "replace")))
        return json.loads(r.data)

    def create_session(self, warehouse_id="wh", **members):
        return self._json(self.request("POST", "/sessions", dict(warehouse_id=warehouse_id, **members)))["session_id"]

    def delete_session(self, session_id, warehouse_id="wh"):
        return self.request("DELETE", "/sessions/%s?warehouse_id=%s" % (session_id, warehouse_id))

    def execute(self, session_id, sql, warehouse_id="wh", headers=None, **members):
        body = {"warehouse_id": warehouse_id, "statement": sql, "session_id": session_id,
                "disposition": members.pop("disposition", "INLINE_OR_EXTERNAL_LINKS"), "format": "ARROW_STREAM",
                "result_compression": members.pop("result_compression", "LZ4_FRAME")}
        body.update(members)
        return self._json(self.request("POST", "/statements", body, headers=headers))

    def status(self, statement_id):
        return self._json(self.request("GET", "/statements/" + statement_id))

    def cancel(self, statement_id):
        return self.request("POST", "/statements/%s/cancel" % statement_id)

    def close(self, statement_id):
        return self.request("DELETE", "/statements/" + statement_id)

    def chunks(self, statement_id, index, row_offset=None):
        q = "" if row_offset is None else "?row_offset=%d" % row_offset
        return self._json(self.request("GET", "/statements/%s/result/chunks/%d%s" % (statement_id, index, q)))

    def wait(self, answer, timeout=60.0):
        deadline = time.monotonic() + timeout
        while answer["status"]["state"] in ("PENDING", "RUNNING"):
            if time.monotonic() > deadline:
                raise AssertionError("statement still running")
            time.sleep(0.02)
            answer = self.status(answer["statement_id"])
        return answer

    def download(self, link):
        r = self.http.request("GET", link["external_link"], headers=link.get("http_headers") or {})
        if r.status != 200:
            raise RuntimeError("download of chunk %d: HTTP %d" % (link["chunk_index"], r.status))
        return r.data

    def fetch_table(self, answer):
        """Reads a finished statement's whole result as one pyarrow Table."""
        import pyarrow as pa

        m = answer["manifest"]
        compression = m.get("result_compression")
        tables = []
        result = answer.get("result")
        sid = answer["statement_id"]
        if result and result.get("external_links"):
            links = list(result["external_links"])
            i = 0
            while True:
                while links and links[0]["chunk_index"] < i:
                    links.pop(0)
                if not links:
                    if i >= m["total_chunk_count"]:
                        break
                    links = self.chunks(sid, i)["external_links"]
                    continue
                tables.append(decode_body(self.download(links.pop(0)), compression))
                i += 1
        else:
            while result is not None:
                if "attachment" in result:
                    tables.append(decode_body(base64.b64decode(result["attachment"]), compression))
                nxt = result.get("next_chunk_index")
                if nxt is None:
                    break
                result = self.chunks(sid, nxt, result["row_offset"] + result["row_count"])
        if not tables:
            return None
        return pa.concat_tables(tables)


class WarehouseService:
    """The service as a child process. `host` is "http://127.0.0.1:PORT"."""

    def __init__(self, sample_data=False, tokens=None, port=0, python=None, extra_args=()):
        argv = [python or sys.executable, os.path.join(HERE, "warehouse.py")]
        if sample_data:
            argv.append("--sample-data")
        for t in tokens or []:
            argv += ["--token", t]
        if port:
            argv += ["--port", str(port)]
        argv += list(extra_args)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.kill()
            raise RuntimeError("the warehouse service did not start")
        self.ports = json.loads(line)
        self.port = self.ports["http"]
        self.host = "http://127.0.0.1:%d" % self.port
        self.control = WarehouseControl(self.host)

    def url(self, path):
        return self.host + path

    def rest(self, token="test-token"):
        return RestClient(self.host, token)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

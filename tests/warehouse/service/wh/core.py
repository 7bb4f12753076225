"""State of the warehouse: the duckdb database, sessions, statements with
their scripted lifecycles, request faults, the request log and counters.

Statement lifecycle. A statement is PENDING, then RUNNING, then terminal
(SUCCEEDED, FAILED, CANCELED, or CLOSED by a script); a DELETE makes it
CLOSED whatever it was. Without a script holding it, the SQL runs inside the
POST, which then answers with the terminal state. A script can hold it:
  pending_ms / running_ms      time spent PENDING / RUNNING after the POST
  pending_polls / running_polls number of observations (the POST answer and
                                each status GET count one) answered PENDING /
                                RUNNING; the next observation waits for the
                                SQL to run and answers the terminal state
Both kinds may be combined; the statement leaves a state when both allow
it. The SQL itself runs when the hold ends (so a DML statement changes data
then), on the session's duckdb connection, and a cancel while it runs
interrupts duckdb. POST waits up to wait_timeout ("Ns"; absent: the config's
default_wait_timeout_ms) for a terminal state; with on_wait_timeout CANCEL a
statement still running then is cancelled. A statement carrying the header
"x-quillmarsh-zub-can-run-fully-sync: true" is always answered terminal.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import threading
import time
import uuid

import duckdb

from . import engine, metadata, results

SYNC_HEADER = "x-quillmarsh-zub-can-run-fully-sync"
TERMINAL = ("SUCCEEDED", "FAILED", "CANCELED", "CLOSED")

DEFAULT_CONFIG = {
    "tokens": None,                   # accepted bearer tokens; None accepts any non-empty token
    "warehouses": None,               # known warehouse ids; None accepts any
    "default_wait_timeout_ms": 0,     # POST wait when the request names no wait_timeout
    "inline_threshold_bytes": 1 << 20,  # INLINE_OR_EXTERNAL_LINKS: larger results go behind links
    "inline_chunk_rows": None,        # when set, inline results are streamed in chunks of this many rows
    "chunk_target_bytes": 4 << 20,    # Arrow bytes per link chunk (unless a script fixes the layout)
    "rows_per_chunk": None,
    "batch_rows": None,               # most rows per record batch inside a chunk
    "frames": 1,                      # LZ4 frames per chunk body, cut at arbitrary offsets
    "link_page_size": 16,             # links per page (the statement response's first page too)
    "link_ttl_s": 900,
    "link_http_headers": None,        # headers every link carries and the download must send back;
                                      # None: one per-statement "x-qmk-presign-token" header; {}: none
    "next_chunk_on": "link",          # where a page names its next chunk: link | top | both | none
    "refresh_mode": "new",            # a page re-issuing a chunk's link: new URL, or "stale" (the same one)
    "completion_order_wait_ms": 10000,
    "execution_wait_ms": 10000,       # an observation waits this long for running SQL before answering RUNNING
    "log_requests": True,
    "metadata": {"not_found_style": "standard", "permission_denied": []},
}


def _now():
    return time.monotonic()


class Session:
    def __init__(self, sid, body, conn):
        self.id = sid
        self.warehouse_id = body.get("warehouse_id")
        self.catalog = body.get("catalog")
        self.schema = body.get("schema")
        self.confs = dict(body.get("session_confs") or {})
        self.conn = conn
        self.lock = threading.Lock()  # one statement at a time on the connection
        self.open = True
        self.autocommit = True
        self.statements = []

    def summary(self):
        return {"session_id": self.id, "open": self.open, "warehouse_id": self.warehouse_id,
                "catalog": self.catalog, "schema": self.schema, "session_confs": self.confs,
                "autocommit": self.autocommit, "statements": list(self.statements)}


class Statement:
    def __init__(self, wh, sid, session, body, headers, script):
        self.wh = wh
        self.id = sid
        self.session = session
        self.body = body
        self.sql = body.get("statement") or ""
        self.headers = headers
        self.script = script or {}
        self.opts = dict(wh.config)
        self.opts.update(self.script)
        self.catalog_command = None  # {"kind", "args"} as the dialect's parser read the SQL
        self.sync_metadata = any(k.lower() == SYNC_HEADER and v.strip().lower() == "true" for k, v in headers)
        self.cond = threading.Condition()
        self.created = _now()
        self.state = "PENDING"
        self.observations = 0
        self.executing = False
        self.conn = None
        self.result = None
        self.error = None
        self.status_extra = {}
        self.num_modified_rows = None
        self.closed = False
        self.terminal_at = None
        self.seed = int(hashlib.sha256(sid.encode()).hexdigest()[:8], 16)
        self.counters = {
            "observations": 0, "status_reads": 0, "cancels": 0, "closes": 0,
            "page_requests": [], "refreshes": 0, "refreshed_chunks": [],
            "downloads": {"attempts": 0, "attempts_per_chunk": {}, "in_flight": 0, "max_in_flight": 0,
                          "first_request_order": [], "completed_order": [], "failed": 0,
                          "with_authorization": 0},
        }
        self.link_generation = 0
        self.issued = {}  # chunk index -> (url, expiration text, exp) of the first link issued
        self.page_overrides_used = {}
        self.completed = set()

    # -- holding
    def _stage(self):
        s = self.script
        t = (_now() - self.created) * 1000.0
        pm, rm = float(s.get("pending_ms", 0)), float(s.get("running_ms", 0))
        pp, rp = int(s.get("pending_polls", 0)), int(s.get("running_polls", 0))
        by_time = 0 if t < pm else 1 if t < pm + rm else 2
        n = self.observations
        by_polls = 0 if n <= pp else 1 if n <= pp + rp else 2
        return min(by_time, by_polls), by_time, by_polls

    def _time_left_in_hold(self):
        s = self.script
        return max(0.0, (float(s.get("pending_ms", 0)) + float(s.get("running_ms", 0))) / 1000.0
                   - (_now() - self.created))

    def start(self):
        """Called once after creation: runs the SQL now, or arms the timer."""
        s = self.script
        if float(s.get("pending_ms", 0)) + float(s.get("running_ms", 0)) > 0:
            threading.Thread(target=self._timer, daemon=True, name="qmk-stmt-timer").start()

    def _timer(self):
        with self.cond:
            while not self._finished():
                left = self._time_left_in_hold()
                if left <= 0:
                    break
                self.cond.wait(left)
        self._maybe_execute(inline=True)

    def _finished(self):
        return self.state in TERMINAL or self.closed

    def _maybe_execute(self, inline=False):
        with self.cond:
            if self._finished() or self.executing or self._stage()[0] < 2:
                return
            self.executing = True
            self.state = "RUNNING"
        if inline:
            self._execute()
        else:
            threading.Thread(target=self._execute, daemon=True, name="qmk-stmt-exec").start()

    def observe(self, wait_s, count=True):
        """One observation (the POST answer or a status read): advances
        poll-counted holds and starts the SQL when the hold is over. It waits
        up to wait_s for a terminal state while a timed hold keeps the
        statement, and up to max(wait_s, execution_wait_ms) for SQL that is
        running, so quick statements are answered terminal at once."""
        with self.cond:
            if count:
                self.observations += 1
                self.counters["observations"] += 1
        self._maybe_execute()
        start = _now()
        deadline = start + max(0.0, wait_s)
        run_deadline = start + max(wait_s, self.opts.get("execution_wait_ms", 10000) / 1000.0)
        with self.cond:
            while not self._finished():
                now = _now()
                if self.executing:
                    if now >= run_deadline:
                        break
                    self.cond.wait(run_deadline - now)
                    continue
                stage, by_time, by_polls = self._stage()
                if by_polls < 2 or now >= deadline:
                    break
                self.cond.wait(min(deadline - now, max(self._time_left_in_hold(), 0.001)))
            if not self._finished() and self.state == "PENDING" and self._stage()[0] >= 1:
                self.state = "RUNNING"
            return self.state

    # -- running
    def _execute(self):
        s = self.script
        table = None
        error = None
        try:
            final = s.get("final_state", "SUCCEEDED")
            if final in ("FAILED", "CANCELED") or (final == "CLOSED" and not s.get("closed_with_result")):
                pass
            else:
                table = self.wh.run(self)
        except engine.SqlFailure as e:
            error = e.error
        except engine.Cancelled:
            error = "cancelled"
        except Exception as e:  # noqa: BLE001 - any engine fault is the statement's failure
            error = {"error_code": "INTERNAL_ERROR", "message": "[INTERNAL_ERROR] %s" % e}
        res = None
        if table is not None and error is None:
            try:
                res = results.build(table, self.body, self.opts, self.seed)
            except Exception as e:  # noqa: BLE001
                error = {"error_code": "INTERNAL_ERROR", "message": "[INTERNAL_ERROR] encoding failed: %s" % e}
        with self.cond:
            self.executing = False
            if self.closed or self.state == "CANCELED":
                self.cond.notify_all()
                return
            final = s.get("final_state", "SUCCEEDED")
            if error == "cancelled":
                self.state = "CANCELED"
            elif error is not None:
                self.state = "FAILED"
                self.error = error
            elif final == "FAILED":
                self.state = "FAILED"
                # An empty error object ({}) answers FAILED without any error.
                err = s.get("error", {"error_code": "BAD_REQUEST", "message": "scripted failure"})
                self.error = dict(err) if err else None
            elif final in ("CANCELED", "CLOSED"):
                self.state = final
                self.result = res
            else:
                self.state = "SUCCEEDED"
                self.result = res
            if self.state == "FAILED" and self.error and self.error.get("sql_state"):
                self.status_extra.setdefault("sql_state", self.error["sql_state"])
            for key in ("sql_state", "display_message", "diagnostic_info", "error_details_json"):
                if key in s:
                    self.status_extra[key] = s[key]
            if "num_modified_rows" in s:
                self.num_modified_rows = s["num_modified_rows"]
            self.terminal_at = _now()
            self.cond.notify_all()

    def cancel(self):
        with self.cond:
            self.counters["cancels"] += 1
            if self._finished():
                return
            was_executing = self.executing
            self.state = "CANCELED"
            self.terminal_at = _now()
            conn = self.conn
            self.cond.notify_all()
        if was_executing and conn is not None:
            try:
                conn.interrupt()
            except Exception:  # noqa: BLE001
                pass

    def close(self):
        with self.cond:
            self.counters["closes"] += 1
            first = not self.closed
            if first and not self._finished() and self.executing and self.conn is not None:
                try:
                    self.conn.interrupt()
                except Exception:  # noqa: BLE001
                    pass
            self.closed = True
            self.state = "CLOSED"
            self.result = None  # chunk bodies are freed with it
            self.cond.notify_all()
        return first

    # -- answers
    def status(self):
        st = {"state": self.state}
        if self.state == "FAILED" and self.error:
            st["error"] = self.error
        st.update(self.status_extra)
        if self.num_modified_rows is not None:
            st["num_modified_rows"] = self.num_modified_rows
        raw = self.script.get("raw_state")
        if raw is not None and self.state in TERMINAL and self.state != "CLOSED":
            st["state"] = raw
        return st

    def summary(self, full=False):
        d = {"statement_id": self.id, "state": self.state, "closed": self.closed,
             "session_id": self.session.id if self.session else None, "sql": self.sql,
             "sync_metadata": self.sync_metadata, "parameters": self.body.get("parameters") or [],
             "query_tags": self.body.get("query_tags") or [], "cancels": self.counters["cancels"],
             "closes": self.counters["closes"], "catalog_command": self.catalog_command}
        if full:
            d["request"] = self.body
            d["headers"] = self.headers
            d["counters"] = self.counters
            d["error"] = self.error
            if self.result is not None:
                d["result"] = {"disposition": self.result.disposition, "chunks": len(self.result.chunks),
                               "rows": self.result.total_rows, "bytes": self.result.total_bytes,
                               "chunk_bytes": [c.size for c in self.result.chunks],
                               "compression": self.result.compression}
        return d


class Warehouse:
    """The service state shared by every handler."""

    def __init__(self, sample_data=False, config=None):
        self.lock = threading.RLock()
        self.base_config = json.loads(json.dumps(DEFAULT_CONFIG))
        self.base_config.update(config or {})
        self.secret = os.urandom(32)
        self.db = duckdb.connect(":memory:")
        self.db.execute("SET GLOBAL TimeZone = 'UTC'")
        self.sample_loaded = False
        self.routines = []
        self._reset_state()
        if sample_data:
            self.load_sample_data()

    def _reset_state(self):
        self.config = json.loads(json.dumps(self.base_config))
        self.sessions = {}
        self.statements = {}
        self.scripts = []
        self.faults = []
        self.log = []
        self.seq = 0
        self.counters = {"sessions_created": 0, "sessions_deleted": 0, "statements_created": 0,
                         "requests": 0, "auth_failures": 0, "downloads_in_flight": 0,
                         "max_downloads_in_flight": 0, "downloads_with_authorization": 0,
                         "in_flight": {}, "max_in_flight": {}}

    def reset(self, database=False):
        with self.lock:
            for st in self.statements.values():
                with st.cond:
                    st.closed = True
                    st.result = None
                    st.cond.notify_all()
            for s in self.sessions.values():
                try:
                    s.conn.close()
                except Exception:  # noqa: BLE001
                    pass
            self._reset_state()
            if database:
                old = self.db
                self.db = duckdb.connect(":memory:")
                self.db.execute("SET GLOBAL TimeZone = 'UTC'")
                self.routines = []
                loaded, self.sample_loaded = self.sample_loaded, False
                old.close()
                if loaded:
                    self.load_sample_data()

    def load_sample_data(self):
        from . import sample
        with self.lock:
            if not self.sample_loaded:
                sample.load(self.db.cursor())
                self.routines.extend(sample.ROUTINES)
                self.sample_loaded = True

    def cursor(self):
        return self.db.cursor()

    # -- auth and ids
    def token_ok(self, auth):
        if not auth or not auth.startswith("Bearer ") or not auth[7:]:
            return False
        tokens = self.config.get("tokens")
        return tokens is None or auth[7:] in tokens

    def sign(self, text):
        return hmac.new(self.secret, text.encode(), hashlib.sha256).hexdigest()

    def presign_token(self, statement_id):
        return base64.urlsafe_b64encode(hmac.new(self.secret, b"hdr:" + statement_id.encode(),
                                                 hashlib.sha256).digest()[:15]).decode()

    # -- scripts and faults
    def take_script(self, sql, session_id):
        with self.lock:
            for s in self.scripts:
                if s.get("times") is not None and s["times"] <= 0:
                    continue
                if "match" in s and s["match"] not in sql:
                    continue
                if "match_regex" in s and not re.search(s["match_regex"], sql):
                    continue
                if s.get("session_id") and s["session_id"] != session_id:
                    continue
                if s.get("times") is not None:
                    s["times"] -= 1
                s["applied"] = s.get("applied", 0) + 1
                return {k: v for k, v in s.items() if k not in ("match", "match_regex", "times", "applied", "id",
                                                                "session_id")}
        return {}

    def take_fault(self, kind, path, phase=None):
        """The next fault for the request; with `phase` "arrival" only one
        of that phase, otherwise only one of another."""
        with self.lock:
            for f in self.faults:
                if f.get("count", 1) <= 0:
                    continue
                if (f.get("phase") == "arrival") != (phase == "arrival"):
                    continue
                if f.get("kind", "any") not in (kind, "any"):
                    continue
                if "match" in f and f["match"] not in path:
                    continue
                f["count"] = f.get("count", 1) - 1
                f["hits"] = f.get("hits", 0) + 1
                return dict(f)
        return None

    # -- log
    def record(self, entry):
        with self.lock:
            self.counters["requests"] += 1
            self.seq += 1
            entry["seq"] = self.seq
            if self.config.get("log_requests", True):
                self.log.append(entry)
        return entry

    def open_counts(self):
        with self.lock:
            return {
                "open_sessions": sum(1 for s in self.sessions.values() if s.open),
                # A statement that ended CLOSED (by a script) holds nothing open.
                "open_statements": sum(1 for s in self.statements.values()
                                       if not s.closed and s.state != "CLOSED"),
                "running_statements": sum(1 for s in self.statements.values()
                                          if not s.closed and s.state in ("PENDING", "RUNNING")),
            }

    # -- execution
    def run(self, st):
        """Runs a statement's SQL; returns an Arrow table or raises."""
        parsed = metadata.parse(st.sql)
        if parsed is not None:
            kind, args = parsed
            st.catalog_command = {"kind": kind, "args": args}
            if kind == "transaction" and st.session is not None:
                if args["text"].startswith("SET AUTOCOMMIT"):
                    st.session.autocommit = args["text"].endswith("TRUE")
            conn = self.cursor()
            try:
                with self.lock:
                    routines = list(self.routines)
                return metadata.tamper(metadata.Catalog(conn, st.opts, routines).answer(kind, args), st.opts)
            except duckdb.Error as e:
                raise engine.failure_from_exception(e)
            finally:
                conn.close()
        if st.sync_metadata:
            raise metadata.syntax_error(st.sql)
        session = st.session
        if session is None:
            conn = self.cursor()
            st.conn = conn
            try:
                self._use(conn, st.body.get("catalog"), st.body.get("schema"))
                table, _ = engine.execute(conn, st.sql, st.body.get("parameters"))
                return table
            finally:
                conn.close()
        with session.lock:
            conn = session.conn
            st.conn = conn
            override = st.body.get("catalog") or st.body.get("schema")
            try:
                if override:
                    self._use(conn, st.body.get("catalog") or session.catalog, st.body.get("schema"))
                table, _ = engine.execute(conn, st.sql, st.body.get("parameters"))
                return table
            finally:
                st.conn = None
                if override:
                    try:
                        self._use(conn, session.catalog, session.schema, reset=True)
                    except engine.SqlFailure:
                        pass

    def _use(self, conn, catalog, schema, reset=False):
        if not catalog and not schema and not reset:
            return
        try:
            if catalog and schema:
                conn.execute("USE %s.%s" % (engine.quote_ident(catalog), engine.quote_ident(schema)))
            elif catalog:
                conn.execute("USE %s" % engine.quote_ident(catalog))
            elif schema:
                conn.execute("USE %s" % engine.quote_ident(schema))
            elif reset:
                conn.execute("USE memory.main")
        except duckdb.Error as e:
            if catalog and catalog not in [r[0] for r in conn.execute(
                    "SELECT database_name FROM duckdb_databases()").fetchall()]:
                raise engine.SqlFailure("BAD_REQUEST", "[NO_SUCH_CATALOG_EXCEPTION] Catalog '%s' was not found. "
                                        "SQLSTATE: 42704" % catalog, "42704")
            raise engine.SqlFailure("BAD_REQUEST", "[SCHEMA_NOT_FOUND] The schema `%s` cannot be found: %s "
                                    "SQLSTATE: 42704" % (schema, e), "42704")

    def new_session(self, body):
        sid = str(uuid.uuid4())
        conn = self.cursor()
        try:
            self._use(conn, body.get("catalog"), body.get("schema"))
        except engine.SqlFailure:
            conn.close()
            raise
        s = Session(sid, body, conn)
        with self.lock:
            self.sessions[sid] = s
            self.counters["sessions_created"] += 1
        return s

    def new_statement(self, session, body, headers):
        sid = "01" + uuid.uuid4().hex[2:]
        script = self.take_script(body.get("statement") or "", session.id if session else None)
        st = Statement(self, sid, session, body, headers, script)
        with self.lock:
            self.statements[sid] = st
            self.counters["statements_created"] += 1
            if session is not None:
                session.statements.append(sid)
        return st

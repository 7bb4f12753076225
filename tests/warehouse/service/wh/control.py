"""Control API of the warehouse (outside /api/2.0/sql, no authorisation).
Bodies and answers are JSON; every endpoint is GET or POST.

  POST /_ctl/wh/reset          {"database": false}  forget sessions, statements, scripts,
                               faults, the log and counters, restore the default config;
                               with "database": true also a fresh duckdb (sample data
                               reloaded if it was loaded)
  GET  /_ctl/wh/config         the config (see core.DEFAULT_CONFIG for the members)
  POST /_ctl/wh/config         {member: value, ...} merged into it ("metadata" merged one level)
  POST /_ctl/wh/scripts        a script object, or {"scripts": [...]}; answers {"ids": [...]}
  GET  /_ctl/wh/scripts        the scripts with their "applied" counts
  POST /_ctl/wh/scripts/clear
  POST /_ctl/wh/faults         a fault object, or {"faults": [...]}
  GET  /_ctl/wh/faults         the faults with "count" left and "hits"
  POST /_ctl/wh/faults/clear
  GET  /_ctl/wh/log[?since=SEQ&kind=K&statement_id=ID]
                               {"requests": [{seq, t, method, path, query, headers, body, kind,
                               client_port, status, statement_id?, session_id?, fault?,
                               unread?, flood_bytes?, chunk_index?, attempt?}], "next": SEQ}
  GET  /_ctl/wh/counters       {"open_sessions", "open_statements", "running_statements",
                               "sessions_created", "sessions_deleted", "statements_created",
                               "requests", "auth_failures", "downloads_in_flight",
                               "max_downloads_in_flight", "downloads_with_authorization",
                               "in_flight": {kind: n}, "max_in_flight": {kind: n}} (requests
                               being handled now and at most, per request kind)
  GET  /_ctl/wh/statements     summaries: statement_id, state, closed, session_id, sql,
                               sync_metadata, parameters, query_tags, cancels, closes,
                               catalog_command ({kind, args} as the catalog dialect
                               read the SQL: decoded names and patterns; null otherwise)
  GET  /_ctl/wh/statements/{id}  the summary plus request, headers, error, result
                               (disposition, chunks, rows, bytes, chunk_bytes (each chunk's
                               byte_count), compression) and counters:
                               observations, status_reads, cancels, closes, page_requests
                               [{chunk_index, row_offset}], refreshes, refreshed_chunks,
                               downloads {attempts, attempts_per_chunk, in_flight,
                               max_in_flight, first_request_order, completed_order,
                               failed, with_authorization}
  GET  /_ctl/wh/sessions       session_id, open, warehouse_id, catalog, schema,
                               session_confs, autocommit, statements
  POST /_ctl/wh/sql            {"sql": text} runs set-up SQL on the shared database;
                               answers {"columns": [...], "rows": [[...]]}
  POST /_ctl/wh/routines       {"routines": [...], "mode": "set" | "add"} fake routines:
                               {catalog, schema, name, type FUNCTION|PROCEDURE, comment,
                               specific_name, parameters: [{name, mode, is_result, data_type,
                               numeric_precision, numeric_scale, character_octet_length,
                               ordinal_position, comment}]}
  POST /_ctl/wh/sample-data    loads the sample data set

Script members (a statement takes the first script whose "match" is a
substring of its SQL, "match_regex" matches, and "session_id" fits;
"times" limits how many statements a script applies to, default all):
  pending_ms, running_ms, pending_polls, running_polls   (see core)
  final_state: SUCCEEDED | FAILED | CANCELED | CLOSED; closed_with_result
  error: {error_code, message, sql_state} ({} for none); sql_state, display_message,
  diagnostic_info, error_details_json (status members); num_modified_rows
  raw_state (a state text sent instead of the terminal one), omit_statement_id
  post_delay_ms (the POST answer waits this long after the statement exists)
  async_metadata (a statement sent with the synchronous-metadata header is
  answered like any other: it may still be running when the POST answers)
  disposition: inline | inline_chunks | links; chunk_count, rows_per_chunk,
  chunk_rows [n0, n1, ...], batch_rows, frames, compression ("NONE"),
  inline_threshold_bytes, inline_chunk_rows, truncated,
  manifest_total_chunk_count, manifest_total_row_count (false: left out; a
  number: sent instead), manifest_chunks (false: no chunk list),
  manifest_column_names [names] (the manifest lists these columns instead)
  and the link members documented in links.py (page_size, pages,
  inline_chunks, chunk_faults, completion_order, refresh_mode, ...).
  Any config member may also be set per statement this way.

Fault members: kind (see api.py; default any), count (default 1), match
(substring of the request path), phase ("arrival": as soon as the request
head arrived, its body unread; "before" the handler runs, default; or
"after" it ran, replacing its answer), status, retry_after, error_code,
message, sql_state, wrapped (error under "error"), body (raw text instead),
content_type, headers [[k, v]], delay_ms, action: respond | reset | close
(the connection closed, nothing sent) | stall | close_mid_body | flood
(status, default 200, then a chunked body without end until the client
leaves or limit_bytes, default 1 GiB, are sent; the log entry's
"flood_bytes" counts what was sent) | delay (only waits, then the request
goes on). Log entries carry the client's "client_port": requests on
one kept-alive connection share it.
"""
import datetime
import decimal
import itertools
import json
import urllib.parse

from .api import dumps, warehouse

_ids = itertools.count(1)


def _body(handler):
    raw = handler.read_body()
    return json.loads(raw) if raw.strip() else {}


def _ok(handler, obj=None):
    handler.send(200, dumps({} if obj is None else obj))


def _plain(v):
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    if isinstance(v, dict):
        return {str(k): _plain(x) for k, x in v.items()}
    if isinstance(v, (datetime.date, datetime.datetime, datetime.time)):
        return v.isoformat()
    if isinstance(v, decimal.Decimal):
        return str(v)
    if isinstance(v, bytes):
        return v.hex()
    return str(v)


def reset(handler, m):
    b = _body(handler)
    warehouse(handler).reset(database=bool(b.get("database")))
    _ok(handler)


def get_config(handler, m):
    wh = warehouse(handler)
    with wh.lock:
        _ok(handler, wh.config)


def set_config(handler, m):
    b = _body(handler)
    wh = warehouse(handler)
    with wh.lock:
        for k, v in b.items():
            if k == "metadata" and isinstance(v, dict):
                wh.config.setdefault("metadata", {}).update(v)
            else:
                wh.config[k] = v
        _ok(handler, wh.config)


def _add(handler, key):
    b = _body(handler)
    items = b.get(key) if isinstance(b, dict) and key in b else [b]
    wh = warehouse(handler)
    ids = []
    with wh.lock:
        target = wh.scripts if key == "scripts" else wh.faults
        for item in items:
            item = dict(item)
            item["id"] = next(_ids)
            target.append(item)
            ids.append(item["id"])
    _ok(handler, {"ids": ids})


def add_scripts(handler, m):
    _add(handler, "scripts")


def add_faults(handler, m):
    _add(handler, "faults")


def _list_of(key):
    def run(handler, m):
        wh = warehouse(handler)
        with wh.lock:
            _ok(handler, {key: getattr(wh, key)})
    return run


def _clear_of(key):
    def run(handler, m):
        handler.read_body()
        wh = warehouse(handler)
        with wh.lock:
            setattr(wh, key, [])
        _ok(handler)
    return run


get_scripts, clear_scripts = _list_of("scripts"), _clear_of("scripts")
get_faults, clear_faults = _list_of("faults"), _clear_of("faults")


def get_log(handler, m):
    q = urllib.parse.parse_qs(handler.path.partition("?")[2])
    since = int(q.get("since", ["0"])[0])
    kind = q.get("kind", [None])[0]
    sid = q.get("statement_id", [None])[0]
    wh = warehouse(handler)
    with wh.lock:
        rows = [e for e in wh.log if e["seq"] > since and (kind is None or e.get("kind") == kind)
                and (sid is None or e.get("statement_id") == sid)]
        nxt = wh.seq
        handler.send(200, dumps({"requests": rows, "next": nxt}))


def get_counters(handler, m):
    wh = warehouse(handler)
    counts = wh.open_counts()
    with wh.lock:
        counts.update(wh.counters)
    _ok(handler, counts)


def get_statements(handler, m):
    wh = warehouse(handler)
    with wh.lock:
        items = list(wh.statements.values())
    _ok(handler, {"statements": [s.summary() for s in items]})


def get_statement(handler, m):
    wh = warehouse(handler)
    sid = urllib.parse.unquote(m["id"])
    with wh.lock:
        st = wh.statements.get(sid)
    if st is None:
        handler.send(404, dumps({"message": "no statement %s" % sid}))
        return
    with st.cond:
        _ok(handler, _plain(st.summary(full=True)))


def get_sessions(handler, m):
    wh = warehouse(handler)
    with wh.lock:
        _ok(handler, {"sessions": [s.summary() for s in wh.sessions.values()]})


def run_sql(handler, m):
    b = _body(handler)
    wh = warehouse(handler)
    conn = wh.cursor()
    try:
        cur = conn.execute(b["sql"])
        cols = [d[0] for d in cur.description] if cur.description else []
        rows = cur.fetchall() if cur.description else []
        _ok(handler, {"columns": cols, "rows": _plain(rows)})
    except Exception as e:  # noqa: BLE001 - reported to the test
        handler.send(400, dumps({"message": str(e)}))
    finally:
        conn.close()


def set_routines(handler, m):
    b = _body(handler)
    wh = warehouse(handler)
    with wh.lock:
        if b.get("mode", "set") == "set":
            wh.routines = []
        wh.routines.extend(b.get("routines") or [])
    _ok(handler)


def sample_data(handler, m):
    handler.read_body()
    warehouse(handler).load_sample_data()
    _ok(handler)

"""Result parts: the first part of a statement answer, link pages, inline
chunks, and the presigned download endpoint (a test-only path):

  GET /_presigned/{statement_id}/{chunk}?exp=E&gen=G&sig=S

The signature is an HMAC-SHA256 over statement, chunk, expiry and link
generation with a key made at start-up. A bad signature or an expired link
answers 403, an Authorization header 400 (presigned downloads must not carry
the session's credential), a missing or wrong link header 400 (every link
carries http_headers that must come back; see the config member
link_http_headers). The body is the chunk's stored bytes.

Per-statement script members read here:
  page_size, next_chunk_on, refresh_mode, link_ttl_s, link_http_headers,
  link_expiration_text (sent as every link's expiration instead of the real one)
  pages: {"<chunk index>" | "initial": {"links": [indexes], "next_chunk_index": n | null,
          "next_chunk_on": ..., "status": s, "delay_ms": d, "times": k}}
      replaces the page asked for at that index (k times, default always):
      holes, pages without the requested chunk, non-monotonic or runaway
      next indexes, empty pages with a next index, failing pages
  inline_chunks: {"<chunk index>": {"next_chunk_index": n | null, "attachment": false,
          "row_count": false, "garbage": true}}  variants of inline chunk answers
  chunk_faults: {"<chunk index>": {
      "fail_first": k, "fail_with": 500 | 503 | "reset" | "short" | "stall" | "flood" | "corrupt_lz4" |
          "garbage_ipc",
          (short: half the body, then the connection closes; stall: half the body, then
          nothing until the client gives up or limit_s passes; flood: the body without a
          length, then filler without end until the client leaves or limit_bytes are sent)
      "retry_after": s, "delay_ms": d, "throttle_bps": b,
      "body": "schema_only" | "zero_rows" | "extra_rows" | "missing_rows" | "garbage_ipc",
          "extra_rows": n, "missing_rows": n  (bodies for inline chunks too),
      "expires_in_s": s}}   (the first link issued for the chunk expires s seconds from
                             now; negative: already expired)
  completion_order: [2, 0, 1]  downloads of these chunks finish in this order
      (each waits, at most completion_order_wait_ms, for its predecessor)
  external_chunks: {"url_template", "chunks": [{"row_count", "byte_count"}], "compression"}
      a result whose bodies another peer serves; links name those URLs (see
      results.build_external)
"""
import base64
import datetime
import math
import time
import urllib.parse

from . import encoding
from .api import Reply, endpoint, error, not_found


def _expiration_text(exp):
    return datetime.datetime.fromtimestamp(exp, tz=datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _headers_for(st):
    h = st.opts.get("link_http_headers")
    if h is None:
        return {"x-qmk-presign-token": st.wh.presign_token(st.id)}
    return dict(h)


def make_link(st, res, index, base, refresh):
    chunk = res.chunks[index]
    first = st.issued.get(index)
    if first is not None and refresh and st.opts.get("refresh_mode") == "stale":
        url, exp = first
    else:
        now = time.time()
        fault = (st.opts.get("chunk_faults") or {}).get(str(index)) or {}
        if first is None and "expires_in_s" in fault:
            v = float(fault["expires_in_s"])
            # Whole seconds, rounded to the side that keeps a test on its
            # side of the client's 30-second expiry margin.
            exp = math.floor(now + v) if v <= 30 else math.ceil(now + v)
        else:
            exp = int(now + float(st.opts.get("link_ttl_s", 900)))
        with st.cond:
            st.link_generation += 1
            gen = st.link_generation
        sig = st.wh.sign("%s/%d/%d/%d" % (st.id, index, exp, gen))
        url = "%s/_presigned/%s/%d?exp=%d&gen=%d&sig=%s" % (base, urllib.parse.quote(st.id, safe=""), index, exp,
                                                             gen, sig)
        with st.cond:
            st.issued.setdefault(index, (url, exp))
    if chunk.external_url is not None:
        url = chunk.external_url
    text = st.opts.get("link_expiration_text") or _expiration_text(exp)
    link = {"external_link": url, "expiration": text, "chunk_index": chunk.index,
            "row_offset": chunk.row_offset, "row_count": chunk.row_count, "byte_count": chunk.size}
    headers = _headers_for(st)
    if headers:
        link["http_headers"] = headers
    return link


def _override(st, key):
    ov = (st.opts.get("pages") or {}).get(key)
    if ov is None:
        return None
    with st.cond:
        used = st.page_overrides_used.get(key, 0)
        if ov.get("times") is not None and used >= ov["times"]:
            return None
        st.page_overrides_used[key] = used + 1
    return ov


def page(st, res, start, base, key, refresh_ok=True):
    """(links, next_chunk_index or None, where to put it, override)."""
    n = len(res.chunks)
    ov = _override(st, key)
    if ov is not None and "links" in ov:
        indexes = [i for i in ov["links"] if 0 <= i < n]
    else:
        size = int(st.opts.get("page_size") or st.opts.get("link_page_size") or 16)
        indexes = list(range(start, min(start + size, n)))
    refreshed = [i for i in indexes if i in st.issued]
    if refreshed and refresh_ok:
        with st.cond:
            st.counters["refreshes"] += 1
            st.counters["refreshed_chunks"].extend(refreshed)
    links = [make_link(st, res, i, base, i in st.issued) for i in indexes]
    if ov is not None and "next_chunk_index" in ov:
        nxt = ov["next_chunk_index"]
    else:
        last = indexes[-1] if indexes else start - 1
        nxt = last + 1 if last + 1 < n else None
    where = (ov or {}).get("next_chunk_on") or st.opts.get("next_chunk_on") or "link"
    return links, nxt, where, ov


def _place_next(part, links, nxt, where):
    if nxt is None:
        return
    if where in ("top", "both"):
        part["next_chunk_index"] = nxt
    if where in ("link", "both") and links:
        links[-1]["next_chunk_index"] = nxt


def _inline_part(st, res, index):
    chunk = res.chunks[index]
    body = chunk.variant if chunk.variant is not None else chunk.body
    part = {"chunk_index": chunk.index, "row_offset": chunk.row_offset, "row_count": chunk.row_count,
            "byte_count": len(body)}
    if res.disposition == "inline_chunks" and index + 1 < len(res.chunks):
        part["next_chunk_index"] = index + 1
    ov = (st.opts.get("inline_chunks") or {}).get(str(index)) or {}
    if "next_chunk_index" in ov:
        if ov["next_chunk_index"] is None:
            part.pop("next_chunk_index", None)
        else:
            part["next_chunk_index"] = ov["next_chunk_index"]
    if ov.get("row_count") is False:
        del part["row_count"]
    if ov.get("garbage"):
        body = b"\x00garbage, not a stream" * 4
    if ov.get("attachment") is not False:
        part["attachment"] = base64.b64encode(body).decode("ascii")
    return part


def first_part(handler, st, res, base):
    if not res.chunks:
        return None
    if res.disposition in ("inline", "inline_chunks"):
        return _inline_part(st, res, 0)
    links, nxt, where, ov = page(st, res, 0, base, "initial", refresh_ok=False)
    part = {"external_links": links}
    _place_next(part, links, nxt, where)
    return part


def chunk_request(handler, st, index, base, entry):
    query = urllib.parse.parse_qs(handler.path.partition("?")[2])
    row_offset = query.get("row_offset", [None])[0]
    with st.cond:
        st.counters["page_requests"].append({"chunk_index": index, "row_offset": row_offset})
        res = st.result
        closed = st.closed
    if closed:
        return not_found("Statement %s" % st.id)
    if res is None:
        return error(400, "INVALID_STATE", "Statement %s has no result to fetch (state %s)" % (st.id, st.state))
    if res.disposition != "links":
        if not 0 <= index < len(res.chunks):
            return error(400, "INVALID_PARAMETER_VALUE", "chunk index %d is out of range" % index)
        return Reply(200, _inline_json(st, res, index))
    ov_peek = (st.opts.get("pages") or {}).get(str(index))
    if ov_peek is not None:
        if ov_peek.get("delay_ms"):
            time.sleep(ov_peek["delay_ms"] / 1000.0)
        if ov_peek.get("status"):
            if _override(st, str(index)) is not None:
                status = int(ov_peek["status"])
                return error(status, "NOT_FOUND" if status == 404 else "INTERNAL_ERROR", "injected page failure")
    if (ov_peek is None or "links" not in ov_peek) and not 0 <= index < len(res.chunks):
        return error(400, "INVALID_PARAMETER_VALUE", "chunk index %d is out of range" % index)
    links, nxt, where, _ = page(st, res, index, base, str(index))
    part = {"statement_id": st.id, "external_links": links}
    _place_next(part, links, nxt, where)
    return Reply(200, part)


def _inline_json(st, res, index):
    part = _inline_part(st, res, index)
    part["statement_id"] = st.id
    return part


# ---------------------------------------------------------------------------
# Presigned downloads


def _send_body(handler, body, throttle_bps, before_last_byte):
    """Sends a 200 with `body`; `before_last_byte()` runs before the body's
    last byte leaves. A client cannot have the whole body before then, so
    whatever it sends after reading it arrives after that call (a download
    counted as finished there is never seen overlapping the next one)."""
    handler.send_response_only(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    view = memoryview(body)
    head, last = (view[:-1], view[-1:]) if len(view) else (view, view)
    if not throttle_bps:
        handler.wfile.write(head)
    else:
        # Each slice leaves when the byte rate allows all bytes up to its end.
        step = max(1, int(throttle_bps) // 20)
        start = time.monotonic()
        for i in range(0, len(head), step):
            piece = head[i:i + step]
            pause = start + (i + len(piece)) / float(throttle_bps) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            handler.wfile.write(piece)
    before_last_byte()
    handler.wfile.write(last)


def _wait_turn(st, index, order, limit_s):
    """Holds a download until its predecessors in `order` have finished."""
    if index not in order:
        return
    pos = order.index(index)
    deadline = time.monotonic() + limit_s
    with st.cond:
        while not all(i in st.completed for i in order[:pos]):
            left = deadline - time.monotonic()
            if left <= 0:
                return
            st.cond.wait(left)


@endpoint("download", auth=False)
def download(handler, m, wh, body, entry):
    sid = urllib.parse.unquote(m["id"])
    index = int(m["idx"])
    entry["statement_id"] = sid
    entry["chunk_index"] = index
    q = urllib.parse.parse_qs(handler.path.partition("?")[2])
    with wh.lock:
        st = wh.statements.get(sid)
    if st is None:
        return not_found("Object")
    dl = st.counters["downloads"]
    with st.cond:
        dl["attempts"] += 1
        per = dl["attempts_per_chunk"]
        attempt = per.get(str(index), 0) + 1
        per[str(index)] = attempt
        if attempt == 1:
            dl["first_request_order"].append(index)
    entry["attempt"] = attempt
    if handler.headers.get("Authorization") is not None:
        with st.cond:
            dl["with_authorization"] += 1
        with wh.lock:
            wh.counters["downloads_with_authorization"] += 1
        return error(400, "InvalidArgument", "Authorization header is not accepted on presigned downloads")
    try:
        exp, gen, sig = int(q["exp"][0]), int(q["gen"][0]), q["sig"][0]
    except (KeyError, ValueError, IndexError):
        return error(403, "AccessDenied", "missing or malformed signature")
    if wh.sign("%s/%d/%d/%d" % (sid, index, exp, gen)) != sig:
        return error(403, "AccessDenied", "signature does not match")
    if time.time() >= exp:
        return error(403, "AccessDenied", "Request has expired")
    for k, v in _headers_for(st).items():
        if handler.headers.get(k) != v:
            return error(400, "InvalidArgument", "missing or wrong link header %s" % k)
    with st.cond:
        res = st.result
    if res is None or not 0 <= index < len(res.chunks):
        return not_found("Object")
    chunk = res.chunks[index]
    fault = (st.opts.get("chunk_faults") or {}).get(str(index)) or {}

    with st.cond:
        dl["in_flight"] += 1
        dl["max_in_flight"] = max(dl["max_in_flight"], dl["in_flight"])
    with wh.lock:
        wh.counters["downloads_in_flight"] += 1
        wh.counters["max_downloads_in_flight"] = max(wh.counters["max_downloads_in_flight"],
                                                     wh.counters["downloads_in_flight"])
    ok = faulty = finished = False

    def finish(succeeded):
        nonlocal finished
        if finished:
            return
        finished = True
        with st.cond:
            dl["in_flight"] -= 1
            if succeeded:
                dl["completed_order"].append(index)
                st.completed.add(index)
            else:
                dl["failed"] += 1
            st.cond.notify_all()
        with wh.lock:
            wh.counters["downloads_in_flight"] = max(0, wh.counters["downloads_in_flight"] - 1)

    try:
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        order = st.opts.get("completion_order")
        if order:
            _wait_turn(st, index, list(order), st.opts.get("completion_order_wait_ms", 10000) / 1000.0)
        payload = chunk.variant if chunk.variant is not None else chunk.body
        if attempt <= int(fault.get("fail_first", 0)):
            kind = fault.get("fail_with", 500)
            entry["fault"] = {"chunk_fault": kind}
            if kind == "reset":
                entry["status"] = "reset"
                handler.reset()
            if kind == "stall":
                entry["status"] = 200
                data = bytes(payload)
                handler.send_response_only(200)
                handler.send_header("Content-Type", "application/octet-stream")
                handler.send_header("Content-Length", str(len(data)))
                handler.end_headers()
                handler.wfile.write(data[:len(data) // 2])
                handler.wfile.flush()
                handler.wait_for_client_gone(fault.get("limit_s", 60))
            if kind == "flood":
                sent = handler.flood(200, content_type="application/octet-stream", first=bytes(payload),
                                     limit_bytes=int(fault.get("limit_bytes", 1 << 30)))
                with wh.lock:
                    entry.update(status=200, flood_bytes=sent)
                handler.hard_close()
            if kind == "short":
                entry["status"] = 200
                data = bytes(payload)
                handler.send_response_only(200)
                handler.send_header("Content-Type", "application/octet-stream")
                handler.send_header("Content-Length", str(len(data)))
                handler.end_headers()
                handler.wfile.write(data[:len(data) // 2])
                handler.wfile.flush()
                handler.hard_close()
            faulty = True
            if kind == "corrupt_lz4":
                payload = encoding.corrupt_lz4(payload)
            elif kind == "garbage_ipc":
                payload = encoding.garbage_ipc(res.compression, len(payload), st.seed + index)
            else:
                r = error(int(kind), "InternalError" if int(kind) == 500 else "SlowDown", "injected failure")
                if fault.get("retry_after") is not None:
                    r.headers.append(("Retry-After", str(fault["retry_after"])))
                return r
        entry["status"] = 200
        ok = not faulty
        _send_body(handler, payload, fault.get("throttle_bps"), lambda: finish(ok))
        return None
    finally:
        finish(False)

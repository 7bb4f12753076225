"""Presigned links and link pages: signatures, expiry, refreshes, per-chunk
faults, hostile pages and the download counters."""
import concurrent.futures
import http.client
import time
import urllib.parse

import pytest
import urllib3

from warehouse_control import decode_body

QUERY = "SELECT range AS id, range * 2 AS twice FROM range(%d)"


def run_links(client, ctl, session, rows=1000, **script):
    script.setdefault("rows_per_chunk", 100)
    ctl.script(match="range(%d)" % rows, disposition="links", **script)
    answer = client.execute(session, QUERY % rows)
    assert answer["status"]["state"] == "SUCCEEDED", answer["status"]
    return answer


def raw_get(client, url, headers=None):
    return client.http.request("GET", url, headers=headers or {}, retries=False)


def downloads(ctl, answer):
    return ctl.statement(answer["statement_id"])["counters"]["downloads"]


def test_links_are_signed_and_checked(client, ctl, session):
    answer = run_links(client, ctl, session)
    link = answer["result"]["external_links"][0]
    assert link["http_headers"], "links carry headers that the download must send back"
    assert link["expiration"].endswith("Z")
    ok = raw_get(client, link["external_link"], link["http_headers"])
    assert ok.status == 200
    assert decode_body(ok.data).column("id").to_pylist() == list(range(100))

    parts = urllib.parse.urlsplit(link["external_link"])
    query = urllib.parse.parse_qs(parts.query)
    tampered = link["external_link"].replace("sig=" + query["sig"][0], "sig=" + "0" * 64)
    assert raw_get(client, tampered, link["http_headers"]).status == 403
    other_chunk = link["external_link"].replace(parts.path, parts.path[:-1] + "1")
    assert raw_get(client, other_chunk, link["http_headers"]).status == 403
    assert raw_get(client, link["external_link"]).status == 400  # link header missing
    with_auth = dict(link["http_headers"], Authorization="Bearer test-token")
    assert raw_get(client, link["external_link"], with_auth).status == 400
    d = downloads(ctl, answer)
    assert d["with_authorization"] == 1
    assert ctl.counters()["downloads_with_authorization"] == 1


def test_expired_links_and_refreshes(client, ctl, session):
    answer = run_links(client, ctl, session, chunk_faults={"0": {"expires_in_s": -5}, "1": {"expires_in_s": 30},
                                                            "2": {"expires_in_s": 31}})
    links = answer["result"]["external_links"]
    now = time.time()
    assert raw_get(client, links[0]["external_link"], links[0]["http_headers"]).status == 403
    exp = {l["chunk_index"]: time.mktime(time.strptime(l["expiration"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
           for l in links[:3]}
    assert exp[1] - now <= 30 < exp[2] - now
    assert raw_get(client, links[1]["external_link"], links[1]["http_headers"]).status == 200

    page = client.chunks(answer["statement_id"], 0, row_offset=0)["external_links"]
    assert page[0]["chunk_index"] == 0 and page[0]["external_link"] != links[0]["external_link"]
    assert raw_get(client, page[0]["external_link"], page[0]["http_headers"]).status == 200
    st = ctl.statement(answer["statement_id"])["counters"]
    assert st["refreshes"] == 1
    assert st["page_requests"] == [{"chunk_index": 0, "row_offset": "0"}]


def test_stale_refresh_hands_out_the_same_url(client, ctl, session):
    answer = run_links(client, ctl, session, refresh_mode="stale", chunk_faults={"3": {"expires_in_s": -1}})
    first = answer["result"]["external_links"][3]["external_link"]
    again = client.chunks(answer["statement_id"], 3, row_offset=300)["external_links"][0]
    assert again["external_link"] == first
    assert raw_get(client, again["external_link"], again["http_headers"]).status == 403


@pytest.mark.parametrize("kind", [500, 503, "reset", "short", "stall", "flood", "corrupt_lz4", "garbage_ipc"])
def test_first_attempts_fail_then_succeed(client, ctl, session, kind):
    answer = run_links(client, ctl, session,
                       chunk_faults={"1": {"fail_first": 2, "fail_with": kind, "retry_after": 1, "limit_bytes": 50}})
    link = answer["result"]["external_links"][1]
    for _ in range(2):
        if kind in ("reset", "short", "stall"):
            with pytest.raises((urllib3.exceptions.ProtocolError, http.client.IncompleteRead,
                                urllib3.exceptions.HTTPError)):
                r = client.http.request("GET", link["external_link"], headers=link["http_headers"], retries=False,
                                        timeout=urllib3.Timeout(read=0.5))
                r.data  # noqa: B018
        else:
            r = raw_get(client, link["external_link"], link["http_headers"])
            if isinstance(kind, int):
                assert r.status == kind
                assert r.headers["Retry-After"] == "1"
            else:
                assert r.status == 200
                with pytest.raises(Exception):
                    decode_body(r.data)
    good = raw_get(client, link["external_link"], link["http_headers"])
    assert good.status == 200
    assert decode_body(good.data).column("id").to_pylist() == list(range(100, 200))
    d = ctl.wait_until(lambda: (lambda d: d if d["in_flight"] == 0 else None)(downloads(ctl, answer)),
                       what="the failed downloads to end")
    assert d["attempts_per_chunk"]["1"] == 3
    assert d["completed_order"] == [1]


@pytest.mark.parametrize("body,rows", [("schema_only", 0), ("zero_rows", 0), ("extra_rows", 105),
                                       ("missing_rows", 97)])
def test_body_variants(client, ctl, session, body, rows):
    answer = run_links(client, ctl, session, chunk_faults={"0": {"body": body, "extra_rows": 5, "missing_rows": 3}})
    link = answer["result"]["external_links"][0]
    assert link["row_count"] == 100
    table = decode_body(raw_get(client, link["external_link"], link["http_headers"]).data)
    assert table.num_rows == rows
    assert table.schema.names == ["id", "twice"]


def test_pages_default_and_hostile(client, ctl, session):
    answer = run_links(client, ctl, session, rows=2000, page_size=4, pages={
        "4": {"links": [4, 5, 7], "next_chunk_index": 8},
        "8": {"links": [9, 10]},
        "11": {"links": [11], "next_chunk_index": 3},
        "12": {"links": [12], "next_chunk_index": 20001, "next_chunk_on": "top"},
        "13": {"links": [], "next_chunk_index": 14},
        "14": {"status": 500, "times": 1},
        "15": {"status": 404},
    })
    sid = answer["statement_id"]
    first = answer["result"]["external_links"]
    assert [l["chunk_index"] for l in first] == [0, 1, 2, 3]
    assert first[-1]["next_chunk_index"] == 4 and "next_chunk_index" not in first[0]
    assert "next_chunk_index" not in answer["result"]
    page = client.chunks(sid, 4)
    assert [l["chunk_index"] for l in page["external_links"]] == [4, 5, 7]
    assert page["external_links"][-1]["next_chunk_index"] == 8
    assert [l["chunk_index"] for l in client.chunks(sid, 8)["external_links"]] == [9, 10]
    assert client.chunks(sid, 11)["external_links"][-1]["next_chunk_index"] == 3
    runaway = client.chunks(sid, 12)
    assert runaway["next_chunk_index"] == 20001 and "next_chunk_index" not in runaway["external_links"][-1]
    empty = client.chunks(sid, 13)
    assert empty["external_links"][-1:] == [] or empty["external_links"] == []
    assert client.request("GET", "/statements/%s/result/chunks/14" % sid).status == 500
    assert [l["chunk_index"] for l in client.chunks(sid, 14)["external_links"]] == [14, 15, 16, 17]
    assert client.request("GET", "/statements/%s/result/chunks/15" % sid).status == 404
    last = client.chunks(sid, 16)["external_links"]
    assert [l["chunk_index"] for l in last] == [16, 17, 18, 19]
    assert "next_chunk_index" not in last[-1]


def test_ten_thousand_and_one_links_in_one_page(client, ctl, session):
    answer = run_links(client, ctl, session, rows=10001, rows_per_chunk=1, page_size=10001)
    links = answer["result"]["external_links"]
    assert len(links) == 10001
    assert links[-1]["chunk_index"] == 10000 and "next_chunk_index" not in links[-1]


def test_in_flight_counters_and_completion_order(client, ctl, session):
    answer = run_links(client, ctl, session, rows=800, completion_order=[2, 0, 1],
                       chunk_faults={str(i): {"delay_ms": 150} for i in range(3, 8)})
    links = answer["result"]["external_links"]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda l: raw_get(client, l["external_link"], l["http_headers"]).status, links))
    d = ctl.wait_until(lambda: (lambda d: d if d["in_flight"] == 0 else None)(downloads(ctl, answer)),
                       what="the downloads to end")
    assert d["max_in_flight"] >= 4
    assert [i for i in d["completed_order"] if i < 3] == [2, 0, 1]
    assert sorted(d["first_request_order"]) == list(range(8))

    serial = run_links(client, ctl, session, rows=300)
    for link in serial["result"]["external_links"]:
        raw_get(client, link["external_link"], link["http_headers"])
    d = downloads(ctl, serial)
    assert d["max_in_flight"] == 1
    assert d["first_request_order"] == [0, 1, 2]


def test_throttled_download_takes_its_time(client, ctl, session):
    answer = run_links(client, ctl, session, rows=100, compression="NONE",
                       chunk_faults={"0": {"throttle_bps": 20000}})
    link = answer["result"]["external_links"][0]
    start = time.monotonic()
    r = raw_get(client, link["external_link"], link["http_headers"])
    elapsed = time.monotonic() - start
    assert r.status == 200
    assert elapsed >= 0.8 * len(r.data) / 20000.0


def test_bad_link_expiration_text(client, ctl, session):
    answer = run_links(client, ctl, session, link_expiration_text="tomorrow")
    assert {l["expiration"] for l in answer["result"]["external_links"]} == {"tomorrow"}


def test_closed_statement_frees_its_chunks(client, ctl, session):
    answer = run_links(client, ctl, session)
    link = answer["result"]["external_links"][0]
    client.close(answer["statement_id"])
    assert raw_get(client, link["external_link"], link["http_headers"]).status == 404
    assert client.request("GET", "/statements/%s/result/chunks/0" % answer["statement_id"]).status == 404

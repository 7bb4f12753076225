"""The Python side of download_bench.

  download_bench.py make DIR CHUNKS
      writes chunk_{i}.lz4 (an Arrow IPC stream of ~8 MiB of mixed columns,
      LZ4-framed in two frames cut at an arbitrary offset) and chunks.json
      (per chunk: rows, bytes on the wire, bytes of Arrow data; the SQL whose
      columns match). Skipped when DIR already holds them.

  download_bench.py peer HOST SQL
      a typical Python client of the service on the same links: runs the
      statement, walks the link pages, downloads the chunks on a pool of 8
      threads with urllib3, decompresses every LZ4 frame with lz4.frame,
      reads the batches with pyarrow.ipc and collects them in chunk order.
      Prints one JSON line: seconds (from the statement's answer to the last
      batch), rows, arrow_bytes.

Careful: lz4.frame.decompress returns only the first frame of a body made of
several frames, without any error. Bodies here have two; the peer loops
over the frames with LZ4FrameDecompressor and its unused_data.
"""

import concurrent.futures
import json
import os
import random
import sys
import time

import lz4.frame
import pyarrow as pa
import pyarrow.compute as pc
import urllib3

ROWS_PER_CHUNK = 194_000
WORDS = pa.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"])
SCHEMA = pa.schema([
    ("id", pa.int64()),
    ("ts", pa.timestamp("us", tz="Etc/UTC")),
    ("amount", pa.float64()),
    ("qty", pa.int32()),
    ("name", pa.utf8()),
    ("flag", pa.bool_()),
])
# The statement whose columns the chunks carry (no rows: the chunks come
# from nginx); the comment is what the service's script matches.
SQL = ("SELECT 0::BIGINT AS id, TIMESTAMPTZ '2024-01-01 00:00:00+00' AS ts, 0.0::DOUBLE AS amount, "
       "0::INTEGER AS qty, ''::VARCHAR AS name, false AS flag LIMIT 0 /* qmk_download_bench */")


def chunk_table(index):
    n = ROWS_PER_CHUNK
    start = index * n

    def uniform(salt):
        return pc.random(n, initializer=index * 16 + salt)

    def ints(salt, scale, typ):
        return pc.cast(pc.floor(pc.multiply(uniform(salt), scale)), typ)

    ids = pa.array(range(start, start + n), pa.int64())
    ts = pc.add(pc.add(pc.multiply(ids, 1000), 1_700_000_000_000_000), ints(1, 1000, pa.int64()))
    amount = pc.round(pc.add(pc.multiply(uniform(2), 500.0), 750.0), 2)
    qty = ints(3, 1000, pa.int32())
    words = pc.take(WORDS, ints(4, len(WORDS), pa.int32()))
    names = pc.binary_join_element_wise(words, pc.cast(ints(5, 100_000, pa.int64()), pa.utf8()), "-")
    flag = pc.less(uniform(6), 0.3)
    return pa.record_batch([ids, pc.cast(ts, pa.timestamp("us", tz="Etc/UTC")), amount, qty, names, flag],
                           schema=SCHEMA)


def make(out_dir, chunks):
    meta_path = os.path.join(out_dir, "chunks.json")
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if len(meta["chunks"]) == chunks and meta.get("rows_per_chunk") == ROWS_PER_CHUNK:
            return
    os.makedirs(out_dir, exist_ok=True)
    rng = random.Random(11)
    entries = []
    for i in range(chunks):
        batch = chunk_table(i)
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, SCHEMA) as w:
            # Batches of 30k rows, as a service might write them.
            for off in range(0, batch.num_rows, 30_000):
                w.write_batch(batch.slice(off, 30_000))
        data = sink.getvalue().to_pybytes()
        cut = rng.randrange(1, len(data))
        body = lz4.frame.compress(data[:cut]) + lz4.frame.compress(data[cut:])
        with open(os.path.join(out_dir, "chunk_%d.lz4" % i), "wb") as f:
            f.write(body)
        entries.append({"row_count": batch.num_rows, "byte_count": len(body), "arrow_bytes": len(data)})
    with open(meta_path, "w") as f:
        json.dump({"rows_per_chunk": ROWS_PER_CHUNK, "chunks": entries, "sql": SQL}, f)


def decompress_all_frames(body):
    parts = []
    while body:
        d = lz4.frame.LZ4FrameDecompressor()
        parts.append(d.decompress(body))
        body = d.unused_data
    return b"".join(parts)


def peer(host, sql):
    http = urllib3.PoolManager(maxsize=8, retries=False, timeout=urllib3.Timeout(120))
    auth = {"Authorization": "Bearer bench-token", "Content-Type": "application/json"}
    r = http.request("POST", host + "/api/2.0/sql/sessions", body=json.dumps({"warehouse_id": "wh"}), headers=auth)
    session = json.loads(r.data)["session_id"]
    body = {"warehouse_id": "wh", "session_id": session, "statement": sql, "disposition": "EXTERNAL_LINKS",
            "format": "ARROW_STREAM", "result_compression": "LZ4_FRAME", "wait_timeout": "30s"}
    answer = json.loads(http.request("POST", host + "/api/2.0/sql/statements", body=json.dumps(body),
                                     headers=auth).data)
    start = time.perf_counter()
    sid = answer["statement_id"]
    links = list(answer["result"]["external_links"])

    def more_links():
        nonlocal links
        nxt = links[-1].get("next_chunk_index") if links else None
        while nxt is not None:
            page = json.loads(http.request("GET", "%s/api/2.0/sql/statements/%s/result/chunks/%d" % (host, sid, nxt),
                                           headers=auth).data)
            got = page.get("external_links") or []
            links.extend(got)
            nxt = got[-1].get("next_chunk_index") if got else None

    def fetch(link):
        r = http.request("GET", link["external_link"], headers=link.get("http_headers") or {}, preload_content=True)
        if r.status != 200:
            raise RuntimeError("chunk %d: HTTP %d" % (link["chunk_index"], r.status))
        data = decompress_all_frames(r.data)
        return pa.ipc.open_stream(pa.py_buffer(data)).read_all().to_batches()

    more_links()
    rows = arrow_bytes = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for batches in pool.map(fetch, links):  # in chunk order
            for b in batches:
                rows += b.num_rows
                arrow_bytes += b.nbytes
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "rows": rows, "arrow_bytes": arrow_bytes}))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "peer":
        peer(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: download_bench.py make DIR CHUNKS | peer HOST SQL")

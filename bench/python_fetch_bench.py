"""Fetching a large result from Python: the quillmarsh_sql_kernel module
against pyarrow reading the same bytes from memory and against a typical
pure-Python client of the same REST API (requests + lz4 + pyarrow, a thread
pool of 8 downloads).

    PYTHONPATH=build/python .venv/bin/python bench/python_fetch_bench.py [rows] [repetitions]

(or with the interpreter of a venv the wheel is installed in). The local
warehouse service holds a table of `rows` rows (default 10M) and 5 columns;
every client reads `SELECT * FROM bench` behind presigned links, LZ4-framed
Arrow IPC chunks. Each figure is the best of `repetitions` runs (default
3); the two clients take turns and no table outlives its run.

Fetch of a finished statement (the service's execution excluded): from the
statement id to one pyarrow.Table:

  module         attach_async_statement(id) -> fetch_result -> fetch_all_arrow
  pure Python    status, link pages, 8 parallel downloads, lz4, pyarrow

Execute + fetch (the service's execution included, the same for both):

  module         Session -> execute -> fetch_all_arrow
  pure Python    POST, poll, then the fetch above

Reading alone:

  pyarrow        the same chunk bodies already in memory: LZ4 frames
                 (the lz4 package) -> IPC -> Table on one thread and on a
                 pool of 8, and the IPC decode alone (already decompressed
                 bytes, which pyarrow reads without copying)
  hand-over      handing the module's batches to pyarrow one by one as a C
                 struct array with its schema (what the module does per
                 batch),
                 measured on the same batches from Python

The module starts downloading while execute() is still running (its
prefetch), so its execute/fetch split is only indicative; compare totals.
"""
import concurrent.futures
import os
import sys
import time

import lz4.frame
import pyarrow as pa
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "warehouse"))

import quillmarsh_sql_kernel as qmk  # noqa: E402
from warehouse_control import WarehouseService  # noqa: E402

SQL = "SELECT * FROM bench"
HTTP_PATH = "/sql/1.0/warehouses/wh"
TOKEN = "bench-token"


def best(runs):
    return min(runs)


# ---------------------------------------------------------------- the module

def module_run(host):
    s = qmk.Session(host, HTTP_PATH, access_token=TOKEN)
    try:
        st = s.statement()
        st.set_sql(SQL)
        t0 = time.perf_counter()
        ex = st.execute()
        t1 = time.perf_counter()
        table = ex.fetch_all_arrow()
        t2 = time.perf_counter()
        ex.close()
        st.close()
        return t1 - t0, t2 - t1, table
    finally:
        s.close()


# ---------------------------------------------------------------- pure Python

def decompress_frames(body):
    # lz4.frame.decompress returns the first frame only; a chunk body may
    # hold several.
    out = []
    data = body
    while data:
        d = lz4.frame.LZ4FrameDecompressor()
        out.append(d.decompress(data))
        data = d.unused_data
    return b"".join(out)


class PurePythonClient:
    def __init__(self, host, token, workers=8):
        self.base = host.rstrip("/") + "/api/2.0/sql"
        self.http = requests.Session()
        self.http.trust_env = False
        adapter = requests.adapters.HTTPAdapter(pool_connections=workers, pool_maxsize=workers)
        self.http.mount("http://", adapter)
        self.auth = {"Authorization": "Bearer " + token}
        self.pool = concurrent.futures.ThreadPoolExecutor(workers)
        r = self.http.post(self.base + "/sessions", json={"warehouse_id": "wh"}, headers=self.auth)
        r.raise_for_status()
        self.session_id = r.json()["session_id"]

    def close(self):
        self.http.delete(self.base + "/sessions/" + self.session_id, params={"warehouse_id": "wh"},
                         headers=self.auth)
        self.pool.shutdown()

    def execute(self, sql):
        r = self.http.post(self.base + "/statements", headers=self.auth, json={
            "warehouse_id": "wh", "session_id": self.session_id, "statement": sql,
            "disposition": "INLINE_OR_EXTERNAL_LINKS", "format": "ARROW_STREAM",
            "result_compression": "LZ4_FRAME", "wait_timeout": "10s"})
        r.raise_for_status()
        answer = r.json()
        while answer["status"]["state"] in ("PENDING", "RUNNING"):
            time.sleep(0.05)
            r = self.http.get(self.base + "/statements/" + answer["statement_id"], headers=self.auth)
            r.raise_for_status()
            answer = r.json()
        if answer["status"]["state"] != "SUCCEEDED":
            raise RuntimeError("statement ended %s" % answer["status"])
        return answer

    def links(self, answer):
        sid = answer["statement_id"]
        links = list(answer["result"].get("external_links") or [])
        nxt = links[-1].get("next_chunk_index") if links else None
        while nxt is not None:
            r = self.http.get("%s/statements/%s/result/chunks/%d" % (self.base, sid, nxt), headers=self.auth)
            r.raise_for_status()
            page = r.json()["external_links"]
            links += page
            nxt = page[-1].get("next_chunk_index") if page else None
        return links

    def download(self, link):
        r = self.http.get(link["external_link"], headers=link.get("http_headers") or {})
        r.raise_for_status()
        return r.content

    def read_chunk(self, link):
        return pa.ipc.open_stream(decompress_frames(self.download(link))).read_all()

    def fetch(self, answer):
        tables = list(self.pool.map(self.read_chunk, self.links(answer)))
        return pa.concat_tables(tables)

    def close_statement(self, answer):
        self.http.delete(self.base + "/statements/" + answer["statement_id"], headers=self.auth)


def module_fetch(host, statement_id):
    s = qmk.Session(host, HTTP_PATH, access_token=TOKEN)
    try:
        t0 = time.perf_counter()
        table = s.attach_async_statement(statement_id).fetch_result().fetch_all_arrow()
        return time.perf_counter() - t0, table
    finally:
        s.close()


def pure_python_fetch(host, statement_id):
    c = PurePythonClient(host, TOKEN)
    try:
        t0 = time.perf_counter()
        r = c.http.get(c.base + "/statements/" + statement_id, headers=c.auth)
        r.raise_for_status()
        table = c.fetch(r.json())
        return time.perf_counter() - t0, table
    finally:
        c.close()


def pure_python_run(host):
    c = PurePythonClient(host, TOKEN)
    try:
        t0 = time.perf_counter()
        answer = c.execute(SQL)
        t1 = time.perf_counter()
        table = c.fetch(answer)
        t2 = time.perf_counter()
        c.close_statement(answer)
        return t1 - t0, t2 - t1, table
    finally:
        c.close()


def finished_statement(host):
    """(client, answer) of a statement that stays open for the fetches."""
    c = PurePythonClient(host, TOKEN)
    return c, c.execute(SQL)


# ---------------------------------------------------------------- pyarrow alone

def read_lz4_body(body):
    return pa.ipc.open_stream(decompress_frames(body)).read_all()


def pyarrow_from_lz4_bodies(bodies, pool=None):
    t0 = time.perf_counter()
    tables = list(pool.map(read_lz4_body, bodies)) if pool else [read_lz4_body(b) for b in bodies]
    table = pa.concat_tables(tables)
    return time.perf_counter() - t0, table


def pyarrow_from_ipc(ipc_bodies):
    t0 = time.perf_counter()
    table = pa.concat_tables([pa.ipc.open_stream(b).read_all() for b in ipc_bodies])
    return time.perf_counter() - t0, table


def hand_over(batches):
    """One C array and schema export and import per batch, as the module does."""
    from pyarrow.cffi import ffi
    t0 = time.perf_counter()
    out = []
    for b in batches:
        c_array = ffi.new("struct ArrowArray*")
        c_schema = ffi.new("struct ArrowSchema*")
        array_address = int(ffi.cast("uintptr_t", c_array))
        schema_address = int(ffi.cast("uintptr_t", c_schema))
        b._export_to_c(array_address, schema_address)
        out.append(pa.RecordBatch._import_from_c(array_address, schema_address))
    return time.perf_counter() - t0, out


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    # Every timed run drops its table before the next one starts: a client
    # timed while another's half-gigabyte tables are still alive pays for
    # the allocator's state, not for its own work (the pure-Python client
    # ran several times slower that way).
    with WarehouseService() as svc:
        svc.control.sql(
            "CREATE TABLE bench AS SELECT i AS id, i * 0.25 AS amount, (i %% 1000)::INTEGER AS bucket, "
            "'item-' || (i %% 100000) AS label, DATE '2020-01-01' + (i %% 3650)::INTEGER AS day "
            "FROM range(%d) t(i)" % rows)

        owner, answer = finished_statement(svc.host)
        sid = answer["statement_id"]

        # Both clients read the same data; the module's batches also serve
        # the hand-over measurement.
        table = module_fetch(svc.host, sid)[1]
        other = pure_python_fetch(svc.host, sid)[1]
        assert table.num_rows == rows and table.equals(other)
        del other
        batches = table.to_batches()
        n_batches = len(batches)
        ho = [hand_over(batches)[0] for _ in range(reps)]
        del table, batches

        # Reading alone: the chunk bodies the service serves, in memory.
        bodies = list(owner.pool.map(owner.download, owner.links(answer)))
        nbytes = sum(len(b) for b in bodies)
        pa_lz4 = [pyarrow_from_lz4_bodies(bodies)[0] for _ in range(reps)]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            pa_lz4_8 = [pyarrow_from_lz4_bodies(bodies, pool)[0] for _ in range(reps)]
        ipc = [decompress_frames(b) for b in bodies]
        ipc_bytes = sum(len(b) for b in ipc)
        pa_ipc = [pyarrow_from_ipc(ipc)[0] for _ in range(reps)]
        n_chunks = len(bodies)
        del bodies, ipc

        # Fetch of the finished statement, the two clients taking turns.
        mf, pf = [], []
        for _ in range(reps):
            mf.append(module_fetch(svc.host, sid)[0])
            pf.append(pure_python_fetch(svc.host, sid)[0])
        owner.close_statement(answer)
        owner.close()

        # Execute + fetch, taking turns as well.
        mod, py = [], []
        for _ in range(reps):
            mod.append(module_run(svc.host)[:2])
            py.append(pure_python_run(svc.host)[:2])

    m_exec, m_fetch = best(r[0] for r in mod), best(r[1] for r in mod)
    m_total = best(r[0] + r[1] for r in mod)
    p_exec, p_fetch = best(r[0] for r in py), best(r[1] for r in py)
    p_total = best(r[0] + r[1] for r in py)
    m_only, p_only = best(mf), best(pf)
    print("rows %d, 5 columns; %d chunks, %.1f MiB LZ4-framed, %.1f MiB IPC; %d batches; best of %d; %d cpus"
          % (rows, n_chunks, nbytes / 2**20, ipc_bytes / 2**20, n_batches, reps, os.cpu_count()))
    print("fetch of a finished statement (id -> pyarrow.Table):")
    print("  %-36s %8.3fs   runs %s" % ("module", m_only, " ".join("%.3f" % t for t in mf)))
    print("  %-36s %8.3fs   runs %s" % ("pure Python (requests+lz4, 8 thr)", p_only, " ".join("%.3f" % t for t in pf)))
    print("execute + fetch:                      %9s %9s %9s" % ("execute", "fetch", "total"))
    print("  %-36s %8.3fs %8.3fs %8.3fs   totals %s" % ("module", m_exec, m_fetch, m_total,
                                                          " ".join("%.3f" % (e + f) for e, f in mod)))
    print("  %-36s %8.3fs %8.3fs %8.3fs   totals %s" % ("pure Python (requests+lz4, 8 thr)", p_exec, p_fetch,
                                                          p_total, " ".join("%.3f" % (e + f) for e, f in py)))
    print("reading alone (bytes in memory):")
    print("  %-36s %8.3fs" % ("pyarrow: LZ4 frames + IPC, 1 thread", best(pa_lz4)))
    print("  %-36s %8.3fs" % ("pyarrow: LZ4 frames + IPC, 8 threads", best(pa_lz4_8)))
    print("  %-36s %8.3fs" % ("pyarrow: IPC only (zero-copy)", best(pa_ipc)))
    print("  %-36s %8.3fs" % ("hand-over (C array per batch)", best(ho)))
    print("pure Python / module: fetch %.2fx; execute + fetch %.2fx" % (p_only / m_only, p_total / m_total))
    print("module fetch (downloads included) / pyarrow reading the bytes from memory: %.2fx (1 thread), "
          "%.2fx (8 threads)" % (m_only / best(pa_lz4), m_only / best(pa_lz4_8)))
    print("hand-over / pyarrow reading: %.1f%% (1 thread), %.1f%% (8 threads); per batch %.1f us"
          % (100 * best(ho) / best(pa_lz4), 100 * best(ho) / best(pa_lz4_8), 1e6 * best(ho) / max(1, n_batches)))
    print("module fetch throughput: %.0f MiB/s of IPC, %.1f M rows/s"
          % (ipc_bytes / 2**20 / m_only, rows / 1e6 / m_only))


if __name__ == "__main__":
    main()

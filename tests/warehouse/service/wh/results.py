"""Turning a finished query's Arrow table into the served result: manifest,
chunk layout, encoded chunk bodies (made once per statement and kept until
the statement is closed), link pages and inline parts."""
import concurrent.futures
import math

import pyarrow as pa

from . import encoding

# Body variants a per-chunk script can ask for instead of the real body.
BODY_VARIANTS = ("schema_only", "zero_rows", "extra_rows", "missing_rows", "garbage_ipc")

_pool = concurrent.futures.ThreadPoolExecutor(max_workers=4, thread_name_prefix="qmk-encode")


class Chunk:
    __slots__ = ("index", "row_offset", "row_count", "body", "variant", "external_url", "external_size")

    def __init__(self, index, row_offset, row_count):
        self.index, self.row_offset, self.row_count = index, row_offset, row_count
        self.body = b""
        self.variant = None  # body served instead of `body` (a per-chunk fault)
        self.external_url = None  # body served by another peer at this URL (see build_external)
        self.external_size = 0

    @property
    def size(self):
        return self.external_size if self.external_url is not None else len(self.body)


class Result:
    def __init__(self):
        self.columns = []
        self.schema = None
        self.total_rows = 0
        self.truncated = False
        self.compression = None  # "LZ4_FRAME" or None
        self.disposition = "inline"  # inline | inline_chunks | links
        self.chunks = []

    @property
    def total_bytes(self):
        return sum(c.size for c in self.chunks)

    def manifest(self, opts):
        m = {
            "format": "ARROW_STREAM",
            "schema": {"column_count": len(self.columns), "columns": self.columns},
            "total_chunk_count": len(self.chunks),
            "total_row_count": self.total_rows,
            "total_byte_count": self.total_bytes,
            "truncated": self.truncated,
            "chunks": [{"chunk_index": c.index, "row_offset": c.row_offset, "row_count": c.row_count,
                        "byte_count": c.size} for c in self.chunks],
            "result_compression": self.compression or "NONE",
        }
        for key in ("total_chunk_count", "total_row_count"):
            total = opts.get("manifest_" + key, True)
            if total is False:
                del m[key]
            elif total is not True:
                m[key] = int(total)
        if opts.get("manifest_chunks", True) is False:
            del m["chunks"]
        names = opts.get("manifest_column_names")
        if names is not None:
            # Listed under these names; a column the data lacks is a STRING.
            cols = [dict(self.columns[i]) if i < len(self.columns)
                    else {"type_name": "STRING", "type_text": "STRING"} for i in range(len(names))]
            for i, (col, name) in enumerate(zip(cols, names)):
                col.update(name=name, position=i)
            m["schema"] = {"column_count": len(cols), "columns": cols}
        return m


def _row_layout(rows, nbytes, opts, disposition):
    """Row counts of the chunks."""
    if opts.get("chunk_rows") is not None:
        return [int(n) for n in opts["chunk_rows"]]
    if rows == 0:
        return []
    if opts.get("chunk_count"):
        k = max(1, int(opts["chunk_count"]))
        per = math.ceil(rows / k)
    elif opts.get("rows_per_chunk"):
        per = int(opts["rows_per_chunk"])
    elif disposition == "inline":
        per = rows
    elif disposition == "inline_chunks":
        per = int(opts.get("inline_chunk_rows") or max(1, math.ceil(rows / 3)))
    else:
        per = max(1, int(opts["chunk_target_bytes"] * rows / max(nbytes, 1)))
    out, left = [], rows
    while left > 0:
        out.append(min(per, left))
        left -= out[-1]
    return out


def _choose_disposition(request_disposition, nbytes, opts):
    forced = opts.get("disposition")
    if forced in ("inline", "inline_chunks", "links"):
        return forced
    d = (request_disposition or "INLINE").upper()
    if d == "EXTERNAL_LINKS":
        return "links"
    if d == "INLINE_OR_EXTERNAL_LINKS" and nbytes > int(opts["inline_threshold_bytes"]):
        return "links"
    return "inline_chunks" if opts.get("inline_chunk_rows") else "inline"


def _batches(table, offset, count, batch_rows):
    piece = table.slice(offset, count)
    return piece.to_batches(max_chunksize=batch_rows) if batch_rows else piece.to_batches()


def _variant_body(table, chunk, spec, compression, frames, seed):
    kind = spec.get("body")
    schema = table.schema
    if kind == "schema_only":
        return encoding.encode_body(schema, [], compression, frames, seed)
    if kind == "zero_rows":
        empty = pa.record_batch([pa.array([], f.type) for f in schema], schema=schema)
        return encoding.encode_body(schema, [empty], compression, frames, seed)
    if kind == "missing_rows":
        keep = max(0, chunk.row_count - int(spec.get("missing_rows", 1)))
        return encoding.encode_body(schema, _batches(table, chunk.row_offset, keep, None), compression, frames, seed)
    if kind == "extra_rows":
        extra = int(spec.get("extra_rows", 1))
        want = chunk.row_count + extra
        piece = table.slice(chunk.row_offset, want)
        while piece.num_rows < want and table.num_rows:
            piece = pa.concat_tables([piece, table.slice(0, want - piece.num_rows)])
        return encoding.encode_body(schema, piece.to_batches(), compression, frames, seed)
    if kind == "garbage_ipc":
        return encoding.garbage_ipc(compression, len(chunk.body), seed)
    return None


def build_external(table, spec):
    """A links result whose chunk bodies another peer serves (a benchmark's
    nginx, say): the columns come from `table` (its rows are ignored), the
    chunks from spec = {"url_template": "http://.../{index}.lz4",
    "chunks": [{"row_count": n, "byte_count": b}, ...], "compression":
    "LZ4_FRAME" | "NONE"}. Link pages then name those URLs (unsigned)."""
    res = Result()
    table = encoding.normalise(table)
    res.schema = table.schema
    res.columns = encoding.manifest_columns(table)
    res.compression = "LZ4_FRAME" if spec.get("compression", "LZ4_FRAME") == "LZ4_FRAME" else None
    res.disposition = "links"
    offset = 0
    for i, c in enumerate(spec["chunks"]):
        chunk = Chunk(i, offset, int(c["row_count"]))
        chunk.external_url = spec["url_template"].format(index=i)
        chunk.external_size = int(c["byte_count"])
        res.chunks.append(chunk)
        offset += chunk.row_count
    res.total_rows = offset
    return res


def build(table, request, opts, seed):
    """The Result of a finished query. `opts` is the service configuration
    with the statement's script laid over it."""
    if opts.get("external_chunks"):
        return build_external(table, opts["external_chunks"])
    res = Result()
    row_limit = request.get("row_limit")
    if row_limit is not None and row_limit >= 0 and table.num_rows > row_limit:
        table = table.slice(0, row_limit)
        res.truncated = True
    if opts.get("truncated") is not None:
        res.truncated = bool(opts["truncated"])
    table = encoding.normalise(table)
    res.schema = table.schema
    res.columns = encoding.manifest_columns(table)
    res.total_rows = table.num_rows
    wanted = opts.get("compression", request.get("result_compression"))
    res.compression = "LZ4_FRAME" if wanted == "LZ4_FRAME" else None
    nbytes = table.nbytes if table.num_columns else 0
    res.disposition = _choose_disposition(request.get("disposition"), nbytes, opts)
    if table.num_columns == 0:
        return res
    layout = _row_layout(table.num_rows, nbytes, opts, res.disposition)
    offset = 0
    for i, n in enumerate(layout):
        res.chunks.append(Chunk(i, offset, n))
        offset += n
    frames = int(opts.get("frames") or 1)
    batch_rows = opts.get("batch_rows")

    def encode(chunk):
        chunk.body = encoding.encode_body(table.schema, _batches(table, chunk.row_offset, chunk.row_count, batch_rows),
                                          res.compression, frames, seed + chunk.index)

    if len(res.chunks) > 1:
        list(_pool.map(encode, res.chunks))
    else:
        for c in res.chunks:
            encode(c)
    for key, spec in (opts.get("chunk_faults") or {}).items():
        idx = int(key)
        if 0 <= idx < len(res.chunks) and spec.get("body") in BODY_VARIANTS:
            res.chunks[idx].variant = _variant_body(table, res.chunks[idx], spec, res.compression, frames,
                                                    seed + idx)
    return res

"""Result encoding: type normalisation, manifest columns, Arrow IPC streams
and LZ4 framing.

Every chunk body is an Arrow IPC stream (schema message, record batches,
end-of-stream marker) written by pyarrow, then optionally wrapped in LZ4
frames by python-lz4. A body may be cut at arbitrary byte offsets into
several frames, each compressed on its own and concatenated: readers must
decode frame after frame. Note that `lz4.frame.decompress` returns only the
first frame of such a body; `decode_body` below loops over them. pyarrow's
IPC option compression="lz4" is a different format (compressed buffers inside
the stream) and is never used here.
"""
import random

import lz4.frame
import pyarrow as pa
import pyarrow.compute as pc

# ---------------------------------------------------------------------------
# Types

_SIMPLE = {
    pa.bool_(): ("BOOLEAN", "BOOLEAN"),
    pa.int8(): ("TINYINT", "TINYINT"),
    pa.int16(): ("SMALLINT", "SMALLINT"),
    pa.int32(): ("INT", "INT"),
    pa.int64(): ("BIGINT", "BIGINT"),
    pa.float32(): ("FLOAT", "FLOAT"),
    pa.float64(): ("DOUBLE", "DOUBLE"),
    pa.string(): ("STRING", "STRING"),
    pa.large_string(): ("STRING", "STRING"),
    pa.string_view(): ("STRING", "STRING"),
    pa.binary(): ("BINARY", "BINARY"),
    pa.large_binary(): ("BINARY", "BINARY"),
    pa.date32(): ("DATE", "DATE"),
    pa.null(): ("VOID", "VOID"),
}

# Unsigned integers widen to the next signed type (the service has none).
_WIDEN = {pa.uint8(): pa.int16(), pa.uint16(): pa.int32(), pa.uint32(): pa.int64(), pa.uint64(): pa.decimal128(20, 0)}


def _normal_type(t):
    """The type a column of Arrow type t is served as."""
    if t in _WIDEN:
        return _WIDEN[t]
    if pa.types.is_timestamp(t):
        return pa.timestamp("us", tz="Etc/UTC" if t.tz else None)
    if pa.types.is_date64(t):
        return pa.date32()
    if pa.types.is_decimal(t) and t.precision > 38:
        return pa.string()
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        return pa.list_(pa.field("element", _normal_type(t.value_type)))
    if pa.types.is_map(t):
        return pa.map_(_normal_type(t.key_type), _normal_type(t.item_type))
    if pa.types.is_struct(t):
        return pa.struct([pa.field(f.name, _normal_type(f.type)) for f in t])
    if t in _SIMPLE or pa.types.is_decimal(t) or pa.types.is_interval(t):
        return t
    # TIME, UUID, enums, unions...: served as text.
    return pa.string()


def normalise(table):
    """Casts the columns whose types the service does not serve."""
    cols, fields, changed = [], [], False
    for field, col in zip(table.schema, table.columns):
        want = _normal_type(field.type)
        if want != field.type:
            changed = True
            if pa.types.is_dictionary(field.type):
                col = col.cast(field.type.value_type)
            col = pc.cast(col, want)
        cols.append(col)
        fields.append(pa.field(field.name, want))
    if not changed:
        return table
    return pa.Table.from_arrays(cols, schema=pa.schema(fields))


def _interval_qualifier(col):
    """YEAR TO MONTH when every value holds months only, else DAY TO SECOND."""
    if col is None or len(col) == 0:
        return "DAY TO SECOND"
    for v in col.to_pylist():
        if v is None:
            continue
        if v.days or v.nanoseconds or not v.months:
            return "DAY TO SECOND"
    return "YEAR TO MONTH"


def type_text(t, col=None):
    """(type_name, type_text, extra manifest members) for an Arrow type."""
    if t in _SIMPLE:
        name, text = _SIMPLE[t]
        return name, text, {}
    if pa.types.is_decimal(t):
        return "DECIMAL", "DECIMAL(%d,%d)" % (t.precision, t.scale), {
            "type_precision": t.precision, "type_scale": t.scale}
    if pa.types.is_timestamp(t):
        return ("TIMESTAMP", "TIMESTAMP", {}) if t.tz else ("TIMESTAMP_NTZ", "TIMESTAMP_NTZ", {})
    if pa.types.is_interval(t):
        q = _interval_qualifier(col)
        return "INTERVAL", "INTERVAL " + q, {"type_interval_type": q}
    if pa.types.is_list(t):
        return "ARRAY", "ARRAY<%s>" % type_text(t.value_type)[1], {}
    if pa.types.is_map(t):
        return "MAP", "MAP<%s, %s>" % (type_text(t.key_type)[1], type_text(t.item_type)[1]), {}
    if pa.types.is_struct(t):
        inner = ", ".join("%s: %s" % (f.name, type_text(f.type)[1]) for f in t)
        return "STRUCT", "STRUCT<%s>" % inner, {}
    return "STRING", "STRING", {}


def manifest_columns(table):
    out = []
    for i, field in enumerate(table.schema):
        name, text, extra = type_text(field.type, table.column(i) if pa.types.is_interval(field.type) else None)
        col = {"name": field.name, "type_name": name, "type_text": text, "position": i}
        col.update(extra)
        out.append(col)
    return out


# ---------------------------------------------------------------------------
# IPC and LZ4


def ipc_stream(schema, batches):
    """An Arrow IPC stream as a pyarrow Buffer. Written twice, first to
    measure it, then into a buffer of exactly that size: a growing output
    stream reallocates and is several times slower for large chunks."""
    mock = pa.MockOutputStream()
    with pa.ipc.new_stream(mock, schema) as w:
        for b in batches:
            w.write_batch(b)
    out = pa.allocate_buffer(mock.size())
    with pa.ipc.new_stream(pa.FixedSizeBufferWriter(out), schema) as w:
        for b in batches:
            w.write_batch(b)
    return out


def lz4_frames(data, frames=1, seed=0):
    """LZ4-frames `data`, cut into `frames` pieces at arbitrary offsets."""
    view = memoryview(data)
    n = len(view)
    frames = max(1, min(int(frames), n)) if n else 1
    if frames == 1:
        return lz4.frame.compress(view)
    cuts = sorted(random.Random(seed).sample(range(1, n), frames - 1))
    bounds = [0] + cuts + [n]
    return b"".join(lz4.frame.compress(view[a:b]) for a, b in zip(bounds, bounds[1:]))


def encode_body(schema, batches, compression, frames=1, seed=0):
    data = ipc_stream(schema, batches)
    if compression == "LZ4_FRAME":
        return lz4_frames(data, frames, seed)
    return memoryview(data)


def decode_frames(body):
    """Decompresses every LZ4 frame of a body (not just the first)."""
    out = []
    view = memoryview(body)
    while len(view):
        d = lz4.frame.LZ4FrameDecompressor()
        out.append(d.decompress(view))
        if not d.eof:
            raise ValueError("LZ4 body ends inside a frame")
        used = len(view) - len(d.unused_data or b"")
        view = view[used:]
    return b"".join(out)


def decode_body(body, compression="LZ4_FRAME"):
    """A chunk body back to a pyarrow Table (test helper)."""
    raw = decode_frames(body) if compression == "LZ4_FRAME" else bytes(body)
    return pa.ipc.open_stream(pa.py_buffer(raw)).read_all()


def corrupt_lz4(body):
    """Breaks the first frame's magic number: every LZ4 decoder refuses it."""
    b = bytearray(body)
    for i in range(min(4, len(b))):
        b[i] ^= 0xFF
    return bytes(b)


def garbage_ipc(compression, size, seed=0):
    """Bytes that frame correctly but are no Arrow IPC stream."""
    raw = random.Random(seed).randbytes(max(size, 64))
    return lz4.frame.compress(raw) if compression == "LZ4_FRAME" else raw

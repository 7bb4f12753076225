"""Writes the result-data fixtures of the reader tests into a directory.

The bytes come from pyarrow's IPC writer and the lz4 package, never from the
C++ code under test, and every expectation the tests compare with is computed
here in Python. Run: arrow_fixtures.py OUT_DIR
"""

import datetime
import decimal
import json
import os
import random
import struct
import sys

import lz4.frame
import pyarrow as pa

OUT = sys.argv[1]
rng = random.Random(20240611)


def write(name, data):
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_json(name, value):
    write(name, json.dumps(value, ensure_ascii=False, indent=1).encode())


def ipc_stream(schema, batches):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as w:
        for b in batches:
            w.write_batch(b)
    return sink.getvalue().to_pybytes()


def frame(data, **kw):
    return lz4.frame.compress(data, **kw)


def cut_into_frames(data, cuts):
    """Compresses each piece between the cut offsets as its own frame."""
    pieces, start = [], 0
    for c in sorted(set(cuts)) + [len(data)]:
        if c > start:
            pieces.append(data[start:c])
            start = c
    return b"".join(frame(p) for p in pieces)


def messages(stream):
    """(offset, length) of the metadata of each IPC message, read by pyarrow."""
    out = []
    reader = pa.BufferReader(stream)
    msgs = pa.ipc.MessageReader.open_stream(reader)
    while True:
        start = reader.tell()
        try:
            msg = msgs.read_next_message()
        except StopIteration:
            break
        end = reader.tell()
        body = msg.body.size if msg.body is not None else 0
        out.append((start + 8, end - body - start - 8))
    return out


def xxh32(data, seed=0):
    """The xxHash32 of the LZ4 frame header checksum."""
    p1, p2, p3, p4, p5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
    m = 0xFFFFFFFF

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & m

    n, i = len(data), 0
    if n >= 16:
        v = [(seed + p1 + p2) & m, (seed + p2) & m, seed, (seed - p1) & m]
        while i + 16 <= n:
            for k in range(4):
                lane = struct.unpack_from("<I", data, i + 4 * k)[0]
                v[k] = (rotl((v[k] + lane * p2) & m, 13) * p1) & m
            i += 16
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & m
    else:
        h = (seed + p5) & m
    h = (h + n) & m
    while i + 4 <= n:
        h = (rotl((h + struct.unpack_from("<I", data, i)[0] * p3) & m, 17) * p4) & m
        i += 4
    while i < n:
        h = (rotl((h + data[i] * p5) & m, 11) * p1) & m
        i += 1
    h ^= h >> 15
    h = (h * p2) & m
    h ^= h >> 13
    h = (h * p3) & m
    h ^= h >> 16
    return h


# ---------------------------------------------------------------------------
# Mixed columns in three batches: the main decoding fixture.

MIXED_SCHEMA = pa.schema([
    ("id", pa.int64()),
    ("x", pa.float64()),
    ("s", pa.utf8()),
    ("ts", pa.timestamp("us", tz="Etc/UTC")),
])
MIXED_SIZES = [5, 7, 3]


def mixed_batches():
    batches, base = [], 0
    for n in MIXED_SIZES:
        ids = list(range(base, base + n))
        batches.append(pa.record_batch([
            pa.array(ids, pa.int64()),
            pa.array([i * 0.5 for i in ids], pa.float64()),
            pa.array([None if i % 4 == 3 else f"row-{i}" for i in ids], pa.utf8()),
            pa.array([1_700_000_000_000_000 + i * 1_000_000 for i in ids], pa.timestamp("us", tz="Etc/UTC")),
        ], schema=MIXED_SCHEMA))
        base += n
    return batches


mixed = ipc_stream(MIXED_SCHEMA, mixed_batches())
write("ipc/mixed.arrows", mixed)
write_json("ipc/mixed.json", {
    "batch_rows": MIXED_SIZES,
    "ids": list(range(sum(MIXED_SIZES))),
    "s": [None if i % 4 == 3 else f"row-{i}" for i in range(sum(MIXED_SIZES))],
})
write("ipc/mixed.lz4", frame(mixed))
write("ipc/mixed_two_frames.lz4", cut_into_frames(mixed, [len(mixed) // 2]))
write("ipc/mixed_random_frames.lz4", cut_into_frames(mixed, rng.sample(range(1, len(mixed)), 9)))
# Frame boundaries inside the first message's length prefix and metadata.
write("ipc/mixed_early_cuts.lz4", cut_into_frames(mixed, [1, 2, 3, 5, 9, 13]))
write("ipc/mixed_byte_frames.lz4", cut_into_frames(mixed, list(range(1, len(mixed)))))
write("ipc/mixed_options.lz4",
      frame(mixed, block_size=lz4.frame.BLOCKSIZE_MAX64KB, block_linked=False, content_checksum=True,
            block_checksum=True, store_size=False, compression_level=9))
# A skippable frame (magic 0x184D2A5x) between two data frames.
skippable = struct.pack("<II", 0x184D2A50, 6) + b"ignore"
write("ipc/mixed_skippable.lz4", frame(mixed[:100]) + skippable + frame(mixed[100:]))
# An empty frame between data frames.
write("ipc/mixed_empty_frame.lz4", frame(mixed[:64]) + frame(b"") + frame(mixed[64:]))

schema_only = ipc_stream(MIXED_SCHEMA, [])
write("ipc/schema_only.arrows", schema_only)
write("ipc/schema_only.lz4", frame(schema_only))

write("ipc/empty.bin", b"")
write("ipc/garbage.bin", bytes(rng.getrandbits(8) for _ in range(4096)))
write("ipc/garbage.lz4", frame(bytes(rng.getrandbits(8) for _ in range(4096))))

msgs = messages(mixed)
# Cut inside the schema message, and inside the second batch's body.
write("ipc/truncated_schema.arrows", mixed[: msgs[0][0] + msgs[0][1] // 2])
second_batch_meta = msgs[2]
write("ipc/truncated_batch.arrows", mixed[: second_batch_meta[0] + second_batch_meta[1] + 16])
whole = frame(mixed)
# Cut inside the second of two frames: the schema decodes, a batch does not.
first_frame = frame(mixed[: len(mixed) // 2])
second_frame = frame(mixed[len(mixed) // 2:])
write("ipc/truncated_frame.lz4", first_frame + second_frame[: len(second_frame) // 2])
write("ipc/truncated_frame_header.lz4", whole[:5])
two = cut_into_frames(mixed, [len(mixed) // 2])
write("ipc/missing_end_mark.lz4", two[:-4])

# Corrupt data inside a checksummed block: the decoder must notice.
checked = bytearray(frame(mixed, block_checksum=True, content_checksum=True))
for i in range(len(checked) // 2, len(checked) // 2 + 8):
    checked[i] ^= 0x5A
write("ipc/corrupt_block.lz4", bytes(checked))
# A frame header with a bad magic number after one good frame.
write("ipc/trailing_garbage.lz4", whole + b"\x01\x02\x03\x04\x05\x06\x07\x08")

# A batch whose metadata claims more rows than its buffers hold: every
# occurrence of the row count in the batch's metadata is raised.
ROWS = 4099
long_schema = pa.schema([("id", pa.int64()), ("s", pa.utf8())])
long_batch = pa.record_batch([pa.array(range(ROWS), pa.int64()), pa.array([f"v{i}" for i in range(ROWS)])],
                             schema=long_schema)
long_stream = bytearray(ipc_stream(long_schema, [long_batch]))
meta_off, meta_len = messages(bytes(long_stream))[1]
pattern, claimed = struct.pack("<q", ROWS), struct.pack("<q", ROWS * 40)
region = bytes(long_stream[meta_off: meta_off + meta_len])
assert pattern in region
long_stream[meta_off: meta_off + meta_len] = region.replace(pattern, claimed)
write("ipc/more_rows_than_buffers.arrows", bytes(long_stream))
# Only the batch length raised (the first occurrence), column lengths kept.
region_once = region.replace(pattern, claimed, 1)
long_once = bytearray(ipc_stream(long_schema, [long_batch]))
long_once[meta_off: meta_off + meta_len] = region_once
write("ipc/batch_length_mismatch.arrows", bytes(long_once))

# A batch message claiming a body of 1 TiB: nothing may be sized from that.
claim = bytearray(mixed)
mixed_reader = pa.BufferReader(mixed)
mixed_msgs = pa.ipc.MessageReader.open_stream(mixed_reader)
mixed_msgs.read_next_message()
batch_msg = mixed_msgs.read_next_message()
b_off, b_len = messages(mixed)[1]
body_pattern = struct.pack("<q", batch_msg.body.size)
b_region = bytes(claim[b_off: b_off + b_len])
assert body_pattern in b_region
claim[b_off: b_off + b_len] = b_region.replace(body_pattern, struct.pack("<q", 1 << 40), 1)
write("ipc/huge_body_claim.arrows", bytes(claim))
write("ipc/huge_body_claim.lz4", frame(bytes(claim)))

# A Utf8 offset in the middle of the column pointing past the data (the
# first and last offsets are fine): only a check of every offset finds it.
bad_offsets = bytearray(ipc_stream(long_schema, [long_batch]))
body = meta_off + meta_len
interior = struct.pack("<i", len("".join(f"v{i}" for i in range(2000))))
at = bytes(bad_offsets).find(interior, body)
assert at > 0
bad_offsets[at: at + 4] = struct.pack("<i", 1 << 28)
write("ipc/bad_utf8_offsets.arrows", bytes(bad_offsets))

# A frame whose header claims an enormous content size: nothing may be sized
# from that claim.
hostile = bytearray(frame(mixed, store_size=True))
# FLG byte at 4 has the content-size bit; the size is the 8 bytes after BD.
assert hostile[4] & 0x08
hostile[6:14] = struct.pack("<Q", 1 << 50)
# A valid header checksum, so that the claim itself is what gets tested.
hostile[14] = (xxh32(bytes(hostile[4:14])) >> 8) & 0xFF
assert lz4.frame.get_frame_info(bytes(hostile))["content_size"] == 1 << 50
write("ipc/huge_content_size.lz4", bytes(hostile))

# A stream of ~1.5 MiB for decoding in pieces: many 64 KiB blocks, and a
# column of random bytes whose blocks do not compress (stored as they are).
LARGE_SCHEMA = pa.schema([("id", pa.int64()), ("s", pa.utf8()), ("blob", pa.binary())])
LARGE_ROWS = [20000, 15000, 20000, 5000]


def large_batches():
    out, base = [], 0
    for k, n in enumerate(LARGE_ROWS):
        ids = range(base, base + n)
        blobs = [rng.randbytes(16) if k == 1 else b"b%d" % (i % 7) for i in ids]
        out.append(pa.record_batch([pa.array(ids, pa.int64()), pa.array([f"row-{i}" for i in ids]),
                                    pa.array(blobs, pa.binary())], schema=LARGE_SCHEMA))
        base += n
    return out


def with_content_size(framed, size):
    """A frame (content size stored) claiming another size, header checksum valid."""
    out = bytearray(framed)
    assert out[4] & 0x08
    out[6:14] = struct.pack("<Q", size)
    out[14] = (xxh32(bytes(out[4:14])) >> 8) & 0xFF
    return bytes(out)


def flip(data, at, n=8):
    out = bytearray(data)
    for i in range(at, at + n):
        out[i] ^= 0x5A
    return bytes(out)


large = ipc_stream(LARGE_SCHEMA, large_batches())
write("ipc/large.arrows", large)
write_json("ipc/large.json", {"batch_rows": LARGE_ROWS})
large_indep = frame(large, block_linked=False)
large_checked = frame(large, block_linked=False, block_checksum=True, content_checksum=True, store_size=False,
                      block_size=lz4.frame.BLOCKSIZE_MAX256KB)
large_cuts = sorted(rng.sample(range(1, len(large)), 7))
# Good: frame boundaries anywhere; one frame of independent blocks (size
# declared, or not and with every checksum); frames of every kind together;
# and one frame of linked blocks, which does not split.
write("ipc/large_frames.lz4", cut_into_frames(large, large_cuts))
write("ipc/large_indep.lz4", large_indep)
write("ipc/large_indep_checked.lz4", large_checked)
write("ipc/large_linked.lz4", frame(large))
a, b, c = sorted(rng.sample(range(1, len(large)), 3))
write("ipc/large_assorted.lz4",
      frame(large[:a]) + skippable + frame(b"") + frame(large[a:b], block_linked=False, store_size=False,
                                                        content_checksum=True)
      + frame(large[b:c], block_linked=False, block_checksum=True, block_size=lz4.frame.BLOCKSIZE_MAX1MB)
      + frame(large[c:], block_linked=False))
# Bad: corrupt blocks (checksummed or not), cut data, sizes and checksums
# that do not match the content.
write("ipc/large_corrupt_checked.lz4", flip(large_checked, len(large_checked) // 2))
write("ipc/large_corrupt.lz4", flip(large_indep, len(large_indep) // 2))
write("ipc/large_cut_in_block.lz4", large_indep[: len(large_indep) // 2])
write("ipc/large_cut_before_end_mark.lz4", cut_into_frames(large, large_cuts)[:-4])
write("ipc/large_cut_in_checksum.lz4", large_checked[:-2])
write("ipc/large_size_short.lz4", with_content_size(large_indep, len(large) - 1000))
write("ipc/large_size_long.lz4", with_content_size(large_indep, len(large) + 1000))
first_half = frame(large[: len(large) // 2])
write("ipc/large_frames_size_short.lz4",
      with_content_size(first_half, len(large) // 2 - 10) + frame(large[len(large) // 2:]))
write("ipc/large_bad_content_checksum.lz4", large_checked[:-4] + flip(large_checked[-4:], 0, 4))

# Batches whose field nodes declare a null count their validity bitmaps do
# not hold. Readers trust the count (a column declared without nulls is read
# without its bitmap), so a lie turns nulls into values or the reverse. Each
# node's (length, null count) pair is unique in the metadata, so one
# replacement patches exactly one node; nodes come in pre-order.
NULLS_ROWS = 10
nulls_schema = pa.schema([("i", pa.int64()), ("s", pa.utf8()), ("st", pa.struct([("d", pa.float64())])),
                          ("n", pa.null())])


def with_nulls(values, null_at):
    return [None if k in null_at else v for k, v in enumerate(values)]


nulls_batch = pa.record_batch([
    pa.array(with_nulls(range(NULLS_ROWS), {1, 4, 8}), pa.int64()),
    pa.array(with_nulls([f"t{k}" for k in range(NULLS_ROWS)], {0, 9})),
    pa.StructArray.from_arrays([pa.array(with_nulls([k / 2 for k in range(NULLS_ROWS)], {2, 3, 5, 7}))], ["d"],
                               mask=pa.array([k == 6 for k in range(NULLS_ROWS)])),
    pa.nulls(NULLS_ROWS),
], schema=nulls_schema)
nulls_declared = {"i": 3, "s": 2, "st": 1, "st.d": 4, "n": NULLS_ROWS}
assert [nulls_batch.column(k).null_count for k in range(3)] == [3, 2, 1]
assert nulls_batch.column(2).field(0).null_count == 4
honest = ipc_stream(nulls_schema, [nulls_batch])
write("ipc/null_counts/honest.arrows", honest)
write_json("ipc/null_counts/honest.json", nulls_declared)
n_off, n_len = messages(honest)[1]
lies = {"int_more": ("i", 6), "int_fewer": ("i", 1), "text": ("s", 5), "struct": ("st", 2),
        "struct_child": ("st.d", 9), "null_type": ("n", 4)}
for name, (node, claim) in lies.items():
    node_pattern = struct.pack("<qq", NULLS_ROWS, nulls_declared[node])
    lie_region = honest[n_off: n_off + n_len]
    assert lie_region.count(node_pattern) == 1, name
    lying = honest[:n_off] + lie_region.replace(node_pattern, struct.pack("<qq", NULLS_ROWS, claim)) + \
        honest[n_off + n_len:]
    write(f"ipc/null_counts/{name}.arrows", lying)
    write(f"ipc/null_counts/{name}.lz4", cut_into_frames(lying, [len(lying) // 3]))

# A batch whose null count lies, then a batch cut short: the lie is what a
# reader reports, as it comes first.
two_honest = ipc_stream(nulls_schema, [nulls_batch, nulls_batch])
t_msgs = messages(two_honest)
t_off, t_len = t_msgs[1]
first_meta = two_honest[t_off: t_off + t_len]
i_pattern = struct.pack("<qq", NULLS_ROWS, nulls_declared["i"])
assert first_meta.count(i_pattern) == 1
lie_then_cut = (two_honest[:t_off] + first_meta.replace(i_pattern, struct.pack("<qq", NULLS_ROWS, 6))
                + two_honest[t_off + t_len: t_msgs[2][0] + t_msgs[2][1] + 16])
write("ipc/null_counts/int_more_then_cut.arrows", lie_then_cut)
write("ipc/null_counts/int_more_then_cut.lz4", cut_into_frames(lie_then_cut, [len(lie_then_cut) // 2]))

# ---------------------------------------------------------------------------
# Streamed inline chunks: ids continue across chunks; chunk 2 holds no batch.

CHUNK_SCHEMA = pa.schema([("id", pa.int64()), ("name", pa.utf8())])
chunk_rows = [1000, 1000, 0, 500]
offset = 0
for i, n in enumerate(chunk_rows):
    ids = list(range(offset, offset + n))
    batches = []
    if n:
        half = n // 2
        for part in (ids[:half], ids[half:]):
            batches.append(pa.record_batch([pa.array(part, pa.int64()), pa.array([f"n{v}" for v in part])],
                                           schema=CHUNK_SCHEMA))
    data = ipc_stream(CHUNK_SCHEMA, batches)
    write(f"chunks/chunk_{i}.arrows", data)
    write(f"chunks/chunk_{i}.lz4", cut_into_frames(data, rng.sample(range(1, len(data)), 3)))
    offset += n
write_json("chunks/chunks.json", {"rows": chunk_rows})

# Batches of 5 and 7 rows for row-limit trimming.
trim_schema = pa.schema([("id", pa.int32())])
write("ipc/rows_5_7.arrows", ipc_stream(trim_schema, [
    pa.record_batch([pa.array(range(5), pa.int32())], schema=trim_schema),
    pa.record_batch([pa.array(range(5, 12), pa.int32())], schema=trim_schema),
]))

# ---------------------------------------------------------------------------
# Rendering cross-checks against Python's own formatting.


def layout_float(x):
    """Python's shortest repr digits laid out in the driver's float format."""
    if x != x or x in (float("inf"), float("-inf")):
        return "null"
    if x == 0:
        return "-0.0" if str(x).startswith("-") else "0.0"
    sign, digits, exp = decimal.Decimal(repr(abs(x))).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    d = "".join(map(str, digits))
    e = len(d) + exp - 1
    s = "-" if x < 0 else ""
    if e < -3 or e >= 7:
        return f"{s}{d[0]}.{d[1:] or '0'}E{e}"
    if e < 0:
        return f"{s}0.{'0' * (-e - 1)}{d}"
    if len(d) <= e + 1:
        return f"{s}{d}{'0' * (e + 1 - len(d))}.0"
    return f"{s}{d[:e + 1]}.{d[e + 1:]}"


floats = [0.1, 1.0, -1.5, 1e-3, 1e-4, 1234.5, 9999999.0, 1e7, 12345678.9, 1e21, 5e-324, 1.7976931348623157e308,
          2.2250738585072014e-308, 123456.789e-10, 1 / 3, 2 / 3, 100.0, 1e6, 1e-3 * 7, 0.000999]
floats += [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(300)]
floats += [rng.uniform(-1e9, 1e9) for _ in range(200)]
floats += [float(rng.randint(-10 ** 8, 10 ** 8)) for _ in range(100)]
floats = [f for f in floats if f == f]
float_cases = [{"bits": struct.unpack("<Q", struct.pack("<d", f))[0], "text": layout_float(f)} for f in floats]
f32 = [struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))[0] for _ in range(200)] + [0.1, 3.4028234663852886e38]
f32 = [struct.unpack("<f", struct.pack("<f", f))[0] for f in f32 if f == f]  # rounded to float32
float32_cases = [{"bits": struct.unpack("<I", struct.pack("<f", f))[0], "text": layout_float(f)} for f in f32]

EPOCH = datetime.datetime(1970, 1, 1)
PER_SECOND = {"s": 1, "ms": 1000, "us": 1_000_000, "ns": 1_000_000_000}
MIN_S = int((datetime.datetime(1, 1, 1) - EPOCH).total_seconds())
MAX_S = int((datetime.datetime(9999, 12, 31, 23, 59, 59) - EPOCH).total_seconds())


def ts_text(unit, value):
    secs, frac = divmod(value, PER_SECOND[unit])
    nanos = frac * (1_000_000_000 // PER_SECOND[unit])
    text = (EPOCH + datetime.timedelta(seconds=secs)).strftime("%Y-%m-%d %H:%M:%S")
    # strftime pads years below 1000 differently on some platforms.
    dt = EPOCH + datetime.timedelta(seconds=secs)
    text = f"{dt.year:04d}" + text[text.index("-"):]
    if nanos == 0:
        return text
    if nanos % 1_000_000 == 0:
        return f"{text}.{nanos // 1_000_000:03d}"
    if nanos % 1000 == 0:
        return f"{text}.{nanos // 1000:06d}"
    return f"{text}.{nanos:09d}"


ts_cases = []
for unit, per in PER_SECOND.items():
    lo, hi = max(MIN_S * per, -(2 ** 63)), min(MAX_S * per, 2 ** 63 - 1)
    values = [rng.randint(lo, hi) for _ in range(150)]
    values += [0, 1, -1, per - 1, -per, lo, hi]
    values += [rng.randint(-10 ** 6, 10 ** 6) * (per // 1000 or 1) for _ in range(50)]
    ts_cases += [{"unit": unit, "value": v, "text": ts_text(unit, v)} for v in values]

DAY0 = datetime.date(1970, 1, 1)
date_values = [0, -1, 1, -719162, 2932896] + [rng.randint(-719162, 2932896) for _ in range(300)]
date_cases = [{"days": d, "text": f"{(DAY0 + datetime.timedelta(days=d)).year:04d}"
                                 + (DAY0 + datetime.timedelta(days=d)).strftime("-%m-%d")} for d in date_values]

write_json("render/samples.json", {"float64": float_cases, "float32": float32_cases, "timestamps": ts_cases,
                                   "dates": date_cases})

# Nested values rendered by Python's json module (compact separators, no
# ASCII escaping: the same escaping rules as the driver's).
texts = ["plain", 'quote " and \\ backslash', "tab\tnl\ncr\rff\fbs\b", "ctl \x01 \x1f del \x7f",
         "slash / é ü 漢字 😀", ""]
nested_schema = pa.schema([
    ("l", pa.list_(pa.int32())),
    ("st", pa.struct([("a", pa.int64()), ("b", pa.utf8()), ("c", pa.list_(pa.utf8()))])),
    ("m", pa.map_(pa.utf8(), pa.int32())),
    ("mi", pa.map_(pa.int32(), pa.utf8())),
    ("ls", pa.list_(pa.struct([("k", pa.utf8()), ("v", pa.bool_())]))),
    ("fl", pa.list_(pa.int16(), 2)),
    ("ll", pa.large_list(pa.large_utf8())),
])
rows = []
for i in range(60):
    t = texts[i % len(texts)]
    rows.append({
        "l": None if i % 7 == 6 else [None if (i + j) % 5 == 4 else i * 10 + j for j in range(i % 4)],
        "st": None if i % 9 == 8 else {"a": i - 30, "b": None if i % 3 == 0 else t,
                                       "c": [t, t[:2]] if i % 2 else []},
        "m": None if i % 11 == 10 else [(f"k{j}{t[:1]}", j * i) for j in range(i % 3)],
        "mi": [(j - 1, None if j == 1 else t) for j in range(i % 3)],
        "ls": [{"k": t, "v": bool(j % 2)} for j in range(i % 3)],
        "fl": None if i % 4 == 1 else [i, -i],
        "ll": [t, "x"] if i % 2 else None,
    })
nested = pa.Table.from_pylist(rows, schema=nested_schema).combine_chunks().to_batches()[0]
write("render/nested.arrows", ipc_stream(nested_schema, [nested]))


def as_json(v):
    if isinstance(v, list) and v and isinstance(v[0], tuple):
        return {("null" if k is None else str(k)): as_json(val) for k, val in v}
    if isinstance(v, list):
        return [as_json(x) for x in v]
    if isinstance(v, dict):
        return {k: as_json(x) for k, x in v.items()}
    return v


expected = {}
for name in nested_schema.names:
    col = []
    for v in nested.column(name).to_pylist():
        if v is None:
            col.append(None)
        elif name in ("m", "mi") and v == []:
            col.append("{}")
        else:
            col.append(json.dumps(as_json(v), separators=(",", ":"), ensure_ascii=False))
    expected[name] = col
write_json("render/nested.json", expected)

# ---------------------------------------------------------------------------
# Result data for the fork tests: batches whose bodies (about 40 KiB to
# 1.5 MiB) and whose list column's JSON text (up to a few MiB) keep an
# allocator busy with blocks of many sizes.

FORK_SCHEMA = pa.schema([("id", pa.int64()), ("tags", pa.list_(pa.int32())), ("s", pa.utf8())])
fork_rng = random.Random(7)
fork_batches, base = [], 0
for n in [1000, 4000, 8000, 2000, 30000, 6000, 500, 12000]:
    ids = range(base, base + n)
    tags = [[fork_rng.randrange(100000) for _ in range(fork_rng.randrange(12))] for _ in ids]
    fork_batches.append(pa.record_batch([pa.array(ids, pa.int64()), pa.array(tags, pa.list_(pa.int32())),
                                         pa.array([f"row-{i}" for i in ids])], schema=FORK_SCHEMA))
    base += n
write("ipc/fork_load.lz4", frame(ipc_stream(FORK_SCHEMA, fork_batches), block_linked=False))

"""The Python side of decode_bench: writes the LZ4-framed Arrow IPC chunks
both sides decode, and times pyarrow + lz4 decoding the same bytes.

  decode_bench.py make DIR          writes chunk_{1,8,32}mib.lz4 (+ .arrows), and
                                    for the parallel figures the same streams
                                    of 8 and 32 MiB (and small ones, for the
                                    crossover) framed otherwise: *_frames.lz4
                                    (a frame per MiB of data), *_indep.lz4
                                    (one frame of independent 64 KiB blocks),
                                    *_cut.lz4 (two frames of linked blocks cut
                                    at an arbitrary offset, as download_bench
                                    serves them)
  decode_bench.py measure DIR REPS  prints "name bytes best_seconds" per chunk

Decoding is what a Python client of such a service does per chunk:
lz4.frame.decompress (one frame per chunk, so the multi-frame trap of that
function does not apply), then pyarrow.ipc over the decompressed buffer,
zero-copy, every batch read. One thread: pyarrow's pools are set to 1.
"""

import os
import random
import sys
import time

import lz4.frame
import pyarrow as pa

SIZES_MIB = [1, 8, 32]
# Streams for the parallel figures (8, 32 MiB) and its crossover (KiB).
PARALLEL_KIB = [128, 256, 512, 1024, 2048, 4096, 8192, 32768]
SCHEMA = pa.schema([
    ("id", pa.int64()),
    ("amount", pa.float64()),
    ("name", pa.utf8()),
    ("ts", pa.timestamp("us", tz="Etc/UTC")),
])


def batch(rows, start, rng):
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    return pa.record_batch([
        pa.array(range(start, start + rows), pa.int64()),
        pa.array([rng.random() * 1e6 for _ in range(rows)], pa.float64()),
        pa.array([f"{words[(start + i) % 8]}-{(start + i) * 7919 % 100000}" for i in range(rows)], pa.utf8()),
        pa.array([1_700_000_000_000_000 + (start + i) * 1_000 for i in range(rows)], pa.timestamp("us", tz="Etc/UTC")),
    ], schema=SCHEMA)


def ipc_stream(target, rng):
    one = batch(65536, 0, rng)
    per_batch = one.nbytes
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, SCHEMA) as w:
        written, start = 0, 0
        while written < target:
            rows = min(65536, max(1024, (target - written) * 65536 // per_batch))
            b = batch(rows, start, rng)
            w.write_batch(b)
            written += b.nbytes
            start += rows
    return sink.getvalue().to_pybytes()


def write(out_dir, name, data):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)


def make(out_dir):
    rng = random.Random(7)
    for mib in SIZES_MIB:
        data = ipc_stream(mib << 20, rng)
        write(out_dir, f"chunk_{mib}mib.arrows", data)
        write(out_dir, f"chunk_{mib}mib.lz4", lz4.frame.compress(data))
    for kib in PARALLEL_KIB:
        data = ipc_stream(kib << 10, rng)
        name = f"par_{kib}kib"
        write(out_dir, name + ".arrows", data)
        step = 1 << 20
        write(out_dir, name + "_frames.lz4",
              b"".join(lz4.frame.compress(data[i:i + step]) for i in range(0, len(data), step)))
        write(out_dir, name + "_indep.lz4", lz4.frame.compress(data, block_linked=False))
        cut = rng.randrange(1, len(data))
        write(out_dir, name + "_cut.lz4", lz4.frame.compress(data[:cut]) + lz4.frame.compress(data[cut:]))


def measure(out_dir, reps):
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    for mib in SIZES_MIB:
        with open(os.path.join(out_dir, f"chunk_{mib}mib.lz4"), "rb") as f:
            framed = f.read()
        plain_size = os.path.getsize(os.path.join(out_dir, f"chunk_{mib}mib.arrows"))
        best = float("inf")
        for _ in range(reps):
            t0 = time.perf_counter()
            raw = lz4.frame.decompress(framed)
            reader = pa.ipc.open_stream(pa.py_buffer(raw))
            rows = 0
            for b in reader:
                rows += b.num_rows
            best = min(best, time.perf_counter() - t0)
            del raw, reader
        print(f"chunk_{mib}mib {plain_size} {best:.9f} {rows}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        measure(sys.argv[2], int(sys.argv[3]))

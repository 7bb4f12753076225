"""The log bridge's cost per record: a thread Python does not know logs debug
records, which Python logging at DEBUG passes to a handler that formats
each one. Two kinds of thread: a library thread (a loop of a session's
runtime, which keeps one Python thread state for its life) and a host's
own thread (one the library did not start, which gets a state for each
record). The figure is the time that thread spends per record, the median
(and range) over the rounds.

    .venv/bin/python bench/python_log_bench.py [--records N] [--rounds R] MODULE_DIR [MODULE_DIR ...]

A MODULE_DIR holds a build of the quillmarsh_sql_kernel module, with the
library beside it or one directory up (build/python for build/, or a copy
of an earlier build to compare against). The builds take turns, round by
round, each round in a fresh interpreter; tests/python/trace_loop.cc,
built against each library, logs the records. On the library thread they
are logged from the handler of that thread's first record (a session that
fails to open: nothing listens at its host), one after another; on the
host's, by a thread started for them. Defaults: 100,000 records, 7 rounds.
"""
import argparse
import glob
import os
import shlex
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Runs in the interpreter of one round: argv[1] the helper, argv[2] the
# number of records. Prints nanoseconds per record on a library thread, then
# on a host thread.
ROUND = """
import ctypes, logging, sys, threading
import quillmarsh_sql_kernel as qmk
loop = ctypes.CDLL(sys.argv[1])
loop.log_on_this_thread.restype = ctypes.c_uint64
loop.log_from_new_thread.restype = ctypes.c_uint64
DEBUG = 1
records = int(sys.argv[2])
on_library_thread = []
def library_thread():
    if threading.current_thread() is threading.main_thread():
        return False
    with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
        return f.read().startswith("qmx-sql-ker")
class Format(logging.Handler):
    def emit(self, record):
        self.format(record)
        if not on_library_thread and library_thread():
            on_library_thread.append(None)
            loop.log_on_this_thread(DEBUG, 1000)  # logger lookups, caches, allocator
            on_library_thread[0] = loop.log_on_this_thread(DEBUG, records) / records
logger = logging.getLogger("quillmarsh.sql")
logger.setLevel(logging.DEBUG)
logger.addHandler(Format())
logger.propagate = False
qmk.reset_logging()
try:
    qmk.Session("http://127.0.0.1:9", "/sql/1.0/warehouses/bench", access_token="t", retry_max_attempts=1)
except qmk.KernelError:
    pass
loop.log_from_new_thread(DEBUG, 1000)
host = loop.log_from_new_thread(DEBUG, records) / records
print(on_library_thread[0], host)
"""


def library_of(module_dir):
    found = (glob.glob(os.path.join(module_dir, "libquillmarsh_sql_kernel.so*"))
             + glob.glob(os.path.join(module_dir, "..", "libquillmarsh_sql_kernel.so*")))
    if not found:
        sys.exit("no libquillmarsh_sql_kernel.so beside %s or one directory up" % module_dir)
    return os.path.abspath(found[0])


def build_helper(lib, out):
    subprocess.run(shlex.split(os.environ.get("CXX", "c++")) + [
        "-std=c++20", "-O2", "-shared", "-fPIC", "-pthread", "-I", os.path.join(ROOT, "include"),
        os.path.join(ROOT, "tests", "python", "trace_loop.cc"), lib, "-o", out], check=True)


def run_round(module_dir, lib, helper, records):
    """(ns per record on a library thread, on a host thread)"""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir),
               LD_LIBRARY_PATH=os.path.dirname(lib))  # this build's library, whatever the module's run path says
    out = subprocess.run([sys.executable, "-c", ROUND, helper, str(records)], env=env, check=True,
                         capture_output=True, text=True)
    library, host = out.stdout.strip().splitlines()[-1].split()
    return float(library), float(host)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("module_dirs", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        builds = []
        for i, d in enumerate(args.module_dirs):
            lib = library_of(d)
            helper = os.path.join(tmp, "trace_loop_%d.so" % i)
            build_helper(lib, helper)
            builds.append((d, lib, helper, []))
        for _ in range(args.rounds):
            for d, lib, helper, times in builds:
                times.append(run_round(d, lib, helper, args.records))
    print("%-40s %-15s %12s %12s %12s" % ("module", "thread", "ns/record", "min", "max"))
    for d, _, _, times in builds:
        for kind, figures in (("library", [t[0] for t in times]), ("host", [t[1] for t in times])):
            print("%-40s %-15s %12.0f %12.0f %12.0f" % (d, kind, statistics.median(figures), min(figures),
                                                          max(figures)))


if __name__ == "__main__":
    main()

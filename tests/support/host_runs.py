"""Runs a host program many times, several runs at once, and tells how each
run ended: a fault of the process's exit shows in some runs only, so one run
proves little.

    runs = run_many([C_HOST, "exit_closed"], 20, expected_status=7, env=env)
    assert not runs.failures, runs.summary("exit_closed")

A run is clean when it ends by itself within `timeout` (the hang detector),
with `expected_status`, and its output holds no sanitizer report and no crash
text. Import this module with tests/support on sys.path.
"""
import collections
import contextlib
import concurrent.futures
import json
import os
import signal
import subprocess

# What the hosts' exit tests share: the status a clean exit ends with, how
# many runs show a fault of exit (fewer under the slower sanitizers), the
# hang detector (a clean run takes about a second) and a result the service
# puts behind presigned links in many chunks (one text per run), with its
# row count.
SANITIZED = os.environ.get("QMK_SANITIZE", "0").lower() in ("1", "true", "on", "yes")
EXIT_STATUS = 7
EXIT_RUNS = 20 if SANITIZED else 30
EXIT_TIMEOUT_S = 120 if SANITIZED else 60
LINKS_SQL = ("SELECT CAST(i AS BIGINT) AS id, 'row ' || CAST(i AS VARCHAR) AS name FROM range(0, 1000000) t(i) "
             "ORDER BY i /* exit-links run %d */")
LINKS_ROWS = 1000000



def statements_of_run(ctl, index):
    """What the service saw of run `index` of a scenario with calls blocked
    at exit: (its slow statements, its statements read behind links)."""
    mine = [s for s in ctl.statements() if ("run %d */" % index) in (s.get("sql") or "")]
    return [s for s in mine if "exit-slow" in s["sql"]], [s for s in mine if "exit-links" in s["sql"]]


# Texts that mark a crash whatever the exit status says.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                   "ERROR: UndefinedBehaviorSanitizer")
CRASH_MARKS = ("Fatal Python error", "terminate called", "Internal error", "Segmentation fault", "core dumped",
               "Traceback (most recent call last)", "free(): ", "malloc(): ", "double free", "corrupted")


@contextlib.contextmanager
def second_token_held_back(ctl, client_id, client_secret):
    """The OAuth service knows the client, and hands out tokens expired on
    arrival (within a client's margin), so that every request of a session
    asks for one: the first comes at once, the second 10 s late. Yields a
    call of the OAuth service's control API, `oauth(method, path, body)`,
    and a test `second_asked(proc)` for the wait until the second is asked
    for (or the process ended)."""
    def oauth(method, path, body=None):
        return ctl.call(method, path, body, api="oauth")

    def second_asked(proc):
        return proc.poll() is not None or oauth("GET", "/log")["counts"].get("token", 0) >= 2

    oauth("POST", "/reset")
    oauth("POST", "/clients", [{"client_id": client_id, "client_secret": client_secret, "auth": "basic"}])
    try:
        oauth("POST", "/config", {"token": {"expires_in": 30}})
        oauth("POST", "/faults", [{"pass": True}, {"pass": True, "delay_ms": 10000}])
        yield second_asked
    finally:
        oauth("POST", "/reset")


def check_parent_then_child_uploads(uploads):
    """Telemetry uploads of a parent that forked with its upload in flight,
    then of the child's own session: the first is the parent's, every later
    one the child's, no record twice and none of the child's missing (its
    close's included)."""
    ids = [[json.loads(text)["frontend_log_event_id"] for text in json.loads(u["body"])["protoLogs"]]
           for u in uploads]
    flat = [i for batch in ids for i in batch]
    assert len(flat) == len(set(flat)), ids
    # Event ids are "{session id}-{number}".
    parent = ids[0][0].rsplit("-", 1)[0]
    child = {i.rsplit("-", 1)[0] for batch in ids[1:] for i in batch}
    assert len(child) == 1 and parent not in child, ids
    numbers = sorted(int(i.rsplit("-", 1)[1]) for batch in ids[1:] for i in batch)
    assert numbers == list(range(1, len(numbers) + 1)) and len(numbers) >= 3, ids


def parallel_runs():
    """How many runs go at once: the processors this process may use, at
    least two."""
    return max(2, len(os.sched_getaffinity(0)))


class Failure(collections.namedtuple("Failure", "run kind detail output")):
    """One run that did not end cleanly: its index, how it ended ("hung",
    "SIGABRT", "exit status 1", "sanitizer report", ...), the output line
    that tells most, and the whole output."""


def _first_line_with(output, marks):
    for line in output.splitlines():
        if any(m in line for m in marks):
            return line.strip()
    return None


def judge(returncode, output, expected_status, expect=None):
    """(kind, detail) of a finished run that did not end cleanly, else None.
    `expect`, when given, is a text the output must hold."""
    report = _first_line_with(output, SANITIZER_MARKS)
    if report is not None:
        summary = _first_line_with(output, ("SUMMARY:",))
        return "sanitizer report", summary or report
    crash = _first_line_with(output, CRASH_MARKS)
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    # A host's first failed check tells more than its last words.
    failed_check = next((line for line in lines if line.startswith("FAIL")), None)
    detail = crash or failed_check or (lines[-1] if lines else "")
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "signal %d" % -returncode
        return name, detail
    if returncode != expected_status:
        return "exit status %d" % returncode, detail
    if crash is not None:
        return "crash text", crash
    if expect is not None and expect not in output:
        return "output without %r" % expect, detail
    return None


class Runs:
    def __init__(self, total, failures):
        self.total = total
        self.failures = sorted(failures, key=lambda f: f.run)

    def summary(self, name):
        """"name: 3 of 20 runs failed: 2x SIGABRT (first: ...), 1x hung"."""
        if not self.failures:
            return "%s: all %d runs ended cleanly" % (name, self.total)
        kinds = collections.OrderedDict()
        for f in self.failures:
            kinds.setdefault(f.kind, []).append(f)
        parts = ["%dx %s (%s)" % (len(fs), kind, fs[0].detail[:300]) for kind, fs in kinds.items()]
        first = self.failures[0]
        return "%s: %d of %d runs failed: %s\n--- output of run %d ---\n%s" % (
            name, len(self.failures), self.total, "; ".join(parts), first.run, first.output[-6000:])


def run_one(argv, index, expected_status, env=None, ready=None, timeout=60.0, expect=None):
    """One run; a Failure or None. `ready(index, proc)`, when given, is called
    once the process started (its stdin a pipe): it waits until the run is
    where it should be, and a line is written to the process's stdin then.
    A run that hangs is killed with the processes it started."""
    e = dict(os.environ)
    e.update(env or {})
    proc = subprocess.Popen(argv, env=e, stdin=subprocess.PIPE if ready else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    note = ""
    stdin_line = None
    if ready is not None:
        try:
            ready(index, proc)
            stdin_line = b"\n"
        except Exception as err:  # noqa: BLE001  the run is judged as it ends
            note = "not ready: %s\n" % err
            stdin_line = b"\n"
    try:
        out, _ = proc.communicate(input=stdin_line, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        text = note + out.decode("utf-8", "replace")
        return Failure(index, "hung", "no exit within %.0f s" % timeout, text)
    text = note + out.decode("utf-8", "replace")
    verdict = judge(proc.returncode, text, expected_status, expect)
    if verdict is None:
        return None
    return Failure(index, verdict[0], verdict[1], text)


def run_many(argv, runs, expected_status, env=None, env_for=None, ready=None, timeout=60.0, parallel=None,
             expect=None):
    """`runs` runs of argv, `parallel` at once (default: parallel_runs());
    `env_for(index)` adds per-run variables to `env`."""
    def one(i):
        e = dict(env or {})
        if env_for is not None:
            e.update(env_for(i))
        return run_one(argv, i, expected_status, env=e, ready=ready, timeout=timeout, expect=expect)

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(runs, parallel or parallel_runs())) as pool:
        results = list(pool.map(one, range(runs)))
    return Runs(runs, [r for r in results if r is not None])

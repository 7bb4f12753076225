"""The warehouse: the statement-execution REST API on duckdb, presigned
result downloads and the control API (see api.py, links.py, control.py).

Routes are registered here without importing duckdb and pyarrow: the
modules load on the first warehouse request, so tests that only use the
plain HTTP endpoints start the service as fast as before."""
import importlib

API = "/api/2.0/sql"
CTL = "/_ctl/wh"

ROUTES = [
    ("POST", API + r"/sessions", "api", "create_session"),
    ("DELETE", API + r"/sessions/(?P<sid>[^/]+)", "api", "delete_session"),
    ("POST", API + r"/statements", "api", "execute"),
    ("GET", API + r"/statements/(?P<id>[^/]+)", "api", "status"),
    ("POST", API + r"/statements/(?P<id>[^/]+)/cancel", "api", "cancel"),
    ("DELETE", API + r"/statements/(?P<id>[^/]+)", "api", "close"),
    ("GET", API + r"/statements/(?P<id>[^/]+)/result/chunks/(?P<idx>-?\d+)", "api", "chunks"),
    ("GET", r"/_presigned/(?P<id>[^/]+)/(?P<idx>\d+)", "links", "download"),
    ("POST", CTL + "/reset", "control", "reset"),
    ("GET", CTL + "/config", "control", "get_config"),
    ("POST", CTL + "/config", "control", "set_config"),
    ("POST", CTL + "/scripts", "control", "add_scripts"),
    ("GET", CTL + "/scripts", "control", "get_scripts"),
    ("POST", CTL + "/scripts/clear", "control", "clear_scripts"),
    ("POST", CTL + "/faults", "control", "add_faults"),
    ("GET", CTL + "/faults", "control", "get_faults"),
    ("POST", CTL + "/faults/clear", "control", "clear_faults"),
    ("GET", CTL + "/log", "control", "get_log"),
    ("GET", CTL + "/counters", "control", "get_counters"),
    ("GET", CTL + "/statements", "control", "get_statements"),
    ("GET", CTL + "/statements/(?P<id>[^/]+)", "control", "get_statement"),
    ("GET", CTL + "/sessions", "control", "get_sessions"),
    ("POST", CTL + "/sql", "control", "run_sql"),
    ("POST", CTL + "/routines", "control", "set_routines"),
    ("POST", CTL + "/sample-data", "control", "sample_data"),
]


def _lazy(module, name):
    def run(handler, m):
        return getattr(importlib.import_module("." + module, __name__), name)(handler, m)
    return run


def register(route):
    for method, pattern, module, name in ROUTES:
        route(method, pattern, _lazy(module, name))

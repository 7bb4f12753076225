#!/usr/bin/env python3
"""Local stand-in for the warehouse service, used by the C++ tests.

Starts one plain HTTP listener on 127.0.0.1, optional TLS listeners and a
"black hole" port that accepts TCP connections but never reads from them,
then prints one JSON line with the ports and serves until killed:

    {"http": 40001, "tls": {"good": 40002}, "blackhole": 40003}

TLS listeners: --tls NAME:CERT:KEY[:CLIENT_CA] (with CLIENT_CA the listener
requires a client certificate signed by it).

The statement-execution API is served under /api/2.0/sql (service/wh/api.py),
its control API under /_ctl/wh (service/wh/control.py). --sample-data loads a
small catalog "sample" with schema "shop" (service/wh/sample.py); --port
fixes the plain HTTP port instead of taking a free one; --token restricts the
accepted bearer tokens (repeatable; default: any token).
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from service import server  # noqa: E402


def exit_with_parent():
    """The tests start this service as a child; if they die without killing
    it, it must not linger (it would also keep their output pipes open)."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    exit_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", action="append", default=[], help="NAME:CERT:KEY[:CLIENT_CA]")
    parser.add_argument("--sample-data", action="store_true", help="load the sample catalog")
    parser.add_argument("--port", type=int, default=0, help="plain HTTP port (default: a free one)")
    parser.add_argument("--token", action="append", default=None, help="accepted bearer token")
    args = parser.parse_args()

    state = server.State()
    if args.sample_data or args.token:
        from service.wh import core  # imports duckdb; otherwise done on first use

        state.warehouse = core.Warehouse(sample_data=args.sample_data,
                                         config={"tokens": list(args.token)} if args.token else None)
    ports = {"http": server.start_http(state, args.port), "tls": {}}
    for spec in args.tls:
        parts = spec.split(":")
        name, cert, key = parts[0], parts[1], parts[2]
        client_ca = parts[3] if len(parts) > 3 else None
        ports["tls"][name] = server.start_https(state, cert, key, client_ca)
    ports["blackhole"] = server.start_blackhole()
    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()
    server.wait_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# Sets everything up, builds, starts the local warehouse service with its
# sample data (catalog "sample", schema "shop") and runs the example
# programs against it through the public interface.
#
# With QUILLMARSH_HOST, QUILLMARSH_HTTP_PATH and QUILLMARSH_TOKEN set, the
# examples run against that service instead (and no local one is started);
# QUILLMARSH_SQL and QUILLMARSH_PARAM then replace the query and its one "?"
# parameter.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh

source scripts/warehouse.sh
trap stop_local_warehouse EXIT

if [ -n "${QUILLMARSH_HOST:-}" ] && [ -n "${QUILLMARSH_HTTP_PATH:-}" ] && [ -n "${QUILLMARSH_TOKEN:-}" ]; then
  echo "== running against $QUILLMARSH_HOST"
  sql=${QUILLMARSH_SQL:-}
  param=${QUILLMARSH_PARAM:-2}
else
  start_local_warehouse
  echo "== local warehouse service on $QUILLMARSH_HOST (catalog sample, schema shop)"
  sql=$sample_sql
  param=2
fi

echo "== examples/query.c: orders of at least $param items"
if [ -n "$sql" ]; then
  ./build/examples/query "$sql" "$param"
else
  ./build/examples/query
fi

echo "== examples/quickstart.py: the same query from Python"
PYTHONPATH=build/python QUILLMARSH_SQL="$sql" QUILLMARSH_PARAM="$param" .venv/bin/python examples/quickstart.py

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

sample_sql="SELECT o.order_id, c.name AS customer, p.name AS product, o.quantity, p.price, o.ordered_at
FROM sample.shop.orders o
  JOIN sample.shop.customers c USING (customer_id)
  JOIN sample.shop.products p USING (product_id)
WHERE o.quantity >= ?
ORDER BY o.order_id"

service_pid=""
stop_service() { if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi; }
trap stop_service EXIT

if [ -n "${QUILLMARSH_HOST:-}" ] && [ -n "${QUILLMARSH_HTTP_PATH:-}" ] && [ -n "${QUILLMARSH_TOKEN:-}" ]; then
  echo "== running against $QUILLMARSH_HOST"
  sql=${QUILLMARSH_SQL:-}
  param=${QUILLMARSH_PARAM:-2}
else
  # The local service prints one JSON line with its ports once it listens.
  fifo=$(mktemp -u); mkfifo "$fifo"
  .venv/bin/python tests/warehouse/warehouse.py --sample-data > "$fifo" &
  service_pid=$!
  read -r ports < "$fifo"; rm -f "$fifo"
  port=$(printf '%s' "$ports" | .venv/bin/python -c 'import json, sys; print(json.load(sys.stdin)["http"])')
  export QUILLMARSH_HOST="http://127.0.0.1:$port"
  export QUILLMARSH_HTTP_PATH="/sql/1.0/warehouses/sample"
  export QUILLMARSH_TOKEN="example-token"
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

# Sourced by the scripts that run programs against the local warehouse
# service. start_local_warehouse starts it with its sample data (catalog
# "sample", schema "shop") on a free port of 127.0.0.1 and exports
# QUILLMARSH_HOST, QUILLMARSH_HTTP_PATH and QUILLMARSH_TOKEN for the example
# programs; the caller stops it with stop_local_warehouse (in its EXIT trap).

# A query over the sample data with one "?" parameter, the least quantity.
sample_sql="SELECT o.order_id, c.name AS customer, p.name AS product, o.quantity, p.price, o.ordered_at
FROM sample.shop.orders o
  JOIN sample.shop.customers c USING (customer_id)
  JOIN sample.shop.products p USING (product_id)
WHERE o.quantity >= ?
ORDER BY o.order_id"

warehouse_pid=""

start_local_warehouse() {
  local root fifo ports port
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # The service prints one JSON line with its ports once it listens.
  fifo=$(mktemp -u); mkfifo "$fifo"
  "$root/.venv/bin/python" "$root/tests/warehouse/warehouse.py" --sample-data > "$fifo" &
  warehouse_pid=$!
  read -r ports < "$fifo"; rm -f "$fifo"
  port=$(printf '%s' "$ports" | "$root/.venv/bin/python" -c 'import json, sys; print(json.load(sys.stdin)["http"])')
  export QUILLMARSH_HOST="http://127.0.0.1:$port"
  export QUILLMARSH_HTTP_PATH="/sql/1.0/warehouses/sample"
  export QUILLMARSH_TOKEN="example-token"
}

stop_local_warehouse() {
  if [ -n "$warehouse_pid" ]; then
    kill "$warehouse_pid" 2>/dev/null || true
    wait "$warehouse_pid" 2>/dev/null || true
    warehouse_pid=""
  fi
}

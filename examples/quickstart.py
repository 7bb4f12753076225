"""Python quick start: open a session, run a query with one bound parameter,
print the result as a pyarrow table, close everything.

    QUILLMARSH_HOST=https://... QUILLMARSH_HTTP_PATH=/sql/1.0/warehouses/... \
    QUILLMARSH_TOKEN=... python examples/quickstart.py

QUILLMARSH_SQL and QUILLMARSH_PARAM replace the query and its "?" value;
the default query reads the local warehouse's sample catalog.
"""
import os

import quillmarsh_sql_kernel as qmk

SAMPLE_SQL = """
SELECT o.order_id, c.name AS customer, p.name AS product, o.quantity, p.price
FROM sample.shop.orders o
  JOIN sample.shop.customers c USING (customer_id)
  JOIN sample.shop.products p USING (product_id)
WHERE o.quantity >= ?
ORDER BY o.order_id
"""

session = qmk.Session(os.environ["QUILLMARSH_HOST"], os.environ["QUILLMARSH_HTTP_PATH"],
                      access_token=os.environ["QUILLMARSH_TOKEN"])
try:
    statement = session.statement()
    statement.set_sql(os.environ.get("QUILLMARSH_SQL") or SAMPLE_SQL)
    statement.bind_param(1, os.environ.get("QUILLMARSH_PARAM", "2"), "INT")
    result = statement.execute()
    table = result.fetch_all_arrow()  # a pyarrow.Table; fetch_next_batch() streams instead
    print(", ".join("%s: %s" % (f.name, f.type) for f in table.schema))
    for row in table.to_pylist():
        print(row)
    result.close()
    statement.close()
finally:
    session.close()

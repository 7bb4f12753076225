"""The --sample-data set: catalog "sample", schema "shop", three tables with
primary and foreign keys, a view, and two fake routines."""

SQL = """
ATTACH ':memory:' AS sample;
CREATE SCHEMA sample.shop;
CREATE TABLE sample.shop.customers (
  customer_id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, city VARCHAR, joined DATE);
CREATE TABLE sample.shop.products (
  product_id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, price DECIMAL(10,2) NOT NULL, in_stock BOOLEAN);
CREATE TABLE sample.shop.orders (
  order_id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES sample.shop.customers (customer_id),
  product_id INTEGER NOT NULL REFERENCES sample.shop.products (product_id),
  quantity INTEGER NOT NULL, ordered_at TIMESTAMP WITH TIME ZONE);
INSERT INTO sample.shop.customers VALUES
  (1, 'Ada Moreau', 'Lyon', DATE '2021-03-14'), (2, 'Bram Okafor', 'Ghent', DATE '2022-07-01'),
  (3, 'Chen Lindqvist', 'Uppsala', DATE '2023-01-09'), (4, 'Dara Quispe', 'Cusco', NULL);
INSERT INTO sample.shop.products VALUES
  (10, 'Tea kettle', 34.90, true), (11, 'Notebook, dotted', 6.50, true), (12, 'Desk lamp', 48.00, false),
  (13, 'Fountain pen', 72.25, true), (14, 'Stapler', 12.00, true);
INSERT INTO sample.shop.orders VALUES
  (100, 1, 10, 1, TIMESTAMPTZ '2024-05-02 09:15:00+00'), (101, 1, 11, 4, TIMESTAMPTZ '2024-05-02 09:15:00+00'),
  (102, 2, 13, 1, TIMESTAMPTZ '2024-05-03 14:40:00+00'), (103, 3, 14, 2, TIMESTAMPTZ '2024-05-05 11:05:00+00'),
  (104, 4, 12, 1, TIMESTAMPTZ '2024-05-06 16:30:00+00'), (105, 2, 11, 10, TIMESTAMPTZ '2024-05-07 08:00:00+00');
CREATE VIEW sample.shop.order_totals AS
  SELECT o.order_id, c.name AS customer, p.name AS product, o.quantity * p.price AS total
  FROM sample.shop.orders o JOIN sample.shop.customers c USING (customer_id)
  JOIN sample.shop.products p USING (product_id);
COMMENT ON TABLE sample.shop.products IS 'Things the shop sells';
"""

ROUTINES = [
    {"catalog": "sample", "schema": "shop", "name": "price_with_tax", "type": "FUNCTION",
     "comment": "Price including tax", "specific_name": "price_with_tax"},
    {"catalog": "sample", "schema": "shop", "name": "restock", "type": "PROCEDURE", "comment": "Adds stock",
     "specific_name": "restock",
     "parameters": [
         {"name": "product_id", "mode": "IN", "is_result": "NO", "data_type": "INT", "numeric_precision": 10,
          "numeric_scale": 0, "ordinal_position": 0, "comment": "product to restock"},
         {"name": "quantity", "mode": "IN", "is_result": "NO", "data_type": "INT", "numeric_precision": 10,
          "numeric_scale": 0, "ordinal_position": 1},
         {"name": "new_level", "mode": "OUT", "is_result": "NO", "data_type": "DECIMAL(10,2)",
          "numeric_precision": 10, "numeric_scale": 2, "ordinal_position": 2},
     ]},
]


def load(conn):
    for stmt in SQL.split(";"):
        if stmt.strip():
            conn.execute(stmt)

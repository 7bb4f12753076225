"""Results as the driver reads them: valid Arrow IPC in every disposition,
LZ4 frames, manifests, row limits, DML counts and typed parameters."""
import base64
import datetime
import decimal
import math

import duckdb
import lz4.frame
import pyarrow as pa
import pytest

from warehouse_control import decode_body, decode_frames

QUERY = ("SELECT range AS id, range * 3 AS x, 'r' || range::VARCHAR AS s, range %% 5 = 0 AS b, "
         "range / 7.0 AS d FROM range(%d)")


def expected(n):
    return duckdb.connect().sql(QUERY % n).to_arrow_table()


@pytest.mark.parametrize("script", [
    {"disposition": "inline"},
    {"disposition": "inline", "compression": "NONE"},
    {"disposition": "inline_chunks", "rows_per_chunk": 700, "frames": 3},
    {"disposition": "links", "rows_per_chunk": 1000},
    {"disposition": "links", "chunk_count": 7, "frames": 5, "batch_rows": 100},
    {"disposition": "links", "chunk_rows": [10, 0, 4990], "compression": "NONE"},
], ids=["inline", "inline-raw", "inline-chunks", "links", "links-multiframe", "links-empty-chunk"])
def test_every_disposition_serves_the_engine_answer(client, session, ctl, script):
    ctl.script(match="range(5000)", **script)
    answer = client.execute(session, QUERY % 5000)
    assert answer["status"]["state"] == "SUCCEEDED"
    m = answer["manifest"]
    assert m["format"] == "ARROW_STREAM"
    assert m["result_compression"] == ("NONE" if script.get("compression") == "NONE" else "LZ4_FRAME")
    assert m["total_row_count"] == 5000
    assert m["truncated"] is False
    chunks = m["chunks"]
    assert len(chunks) == m["total_chunk_count"]
    assert [c["chunk_index"] for c in chunks] == list(range(len(chunks)))
    offsets = [c["row_offset"] for c in chunks]
    assert offsets == [sum(c["row_count"] for c in chunks[:i]) for i in range(len(chunks))]
    assert m["total_byte_count"] == sum(c["byte_count"] for c in chunks)
    table = client.fetch_table(answer)
    want = expected(5000)
    assert table.schema.names == want.schema.names
    assert table.equals(want.cast(table.schema))
    if script["disposition"] == "links":
        assert "attachment" not in answer["result"]
        for link in answer["result"]["external_links"]:
            body = client.download(link)
            assert len(body) == link["byte_count"] == chunks[link["chunk_index"]]["byte_count"]
            part = decode_body(body, m["result_compression"])
            assert part.num_rows == link["row_count"]
            if part.num_rows:
                assert part.column("id")[0].as_py() == link["row_offset"]


def test_multi_frame_bodies_need_every_frame_read(client, session, ctl):
    ctl.script(match="range(20000)", disposition="links", chunk_count=1, frames=4)
    answer = client.execute(session, QUERY % 20000)
    body = client.download(answer["result"]["external_links"][0])
    frames, view = 0, memoryview(body)
    while len(view):
        d = lz4.frame.LZ4FrameDecompressor()
        d.decompress(view)
        assert d.eof
        view = view[len(view) - len(d.unused_data or b""):]
        frames += 1
    assert frames == 4
    # The trap: lz4.frame.decompress stops after the first frame.
    assert len(lz4.frame.decompress(body)) < len(decode_frames(body))
    assert decode_body(body).num_rows == 20000


def test_inline_attachment_is_padded_base64_of_framed_ipc(client, session):
    answer = client.execute(session, "SELECT 42 AS answer")
    result = answer["result"]
    assert (result["chunk_index"], result["row_offset"], result["row_count"]) == (0, 0, 1)
    assert "next_chunk_index" not in result
    raw = base64.b64decode(result["attachment"], validate=True)
    assert len(result["attachment"]) % 4 == 0
    assert decode_body(raw).to_pylist() == [{"answer": 42}]


def test_size_threshold_chooses_links(client, session, ctl):
    ctl.config(inline_threshold_bytes=10_000, chunk_target_bytes=20_000)
    small = client.execute(session, QUERY % 10)
    assert "attachment" in small["result"]
    big = client.execute(session, QUERY % 50_000)
    assert big["result"]["external_links"]
    assert big["manifest"]["total_chunk_count"] > 10
    inline_only = client.execute(session, QUERY % 50_000, disposition="INLINE")
    assert "attachment" in inline_only["result"]


def test_manifest_type_names(client, session):
    answer = client.execute(session, """SELECT 1::INTEGER i, 2::BIGINT bi, 3::SMALLINT si, 4::TINYINT ti,
        1.5::FLOAT f, 2.5::DOUBLE d, 12.34::DECIMAL(10,2) dec, 'x' s, 'ab'::BLOB bin, DATE '2024-01-02' dt,
        TIMESTAMPTZ '2024-01-02 03:04:05+00' ts, TIMESTAMP '2024-01-02 03:04:05' tsn, true b, [1, 2] arr,
        {'a': 1, 'b': 'x'} st, MAP([1], ['v']) mp, INTERVAL 3 DAY idt, INTERVAL 2 MONTH iym, 7::UTINYINT u""")
    cols = {c["name"]: c for c in answer["manifest"]["schema"]["columns"]}
    texts = {k: v["type_text"] for k, v in cols.items()}
    assert texts == {
        "i": "INT", "bi": "BIGINT", "si": "SMALLINT", "ti": "TINYINT", "f": "FLOAT", "d": "DOUBLE",
        "dec": "DECIMAL(10,2)", "s": "STRING", "bin": "BINARY", "dt": "DATE", "ts": "TIMESTAMP",
        "tsn": "TIMESTAMP_NTZ", "b": "BOOLEAN", "arr": "ARRAY<INT>", "st": "STRUCT<a: INT, b: STRING>",
        "mp": "MAP<INT, STRING>", "idt": "INTERVAL DAY TO SECOND", "iym": "INTERVAL YEAR TO MONTH",
        "u": "SMALLINT"}
    assert (cols["dec"]["type_precision"], cols["dec"]["type_scale"]) == (10, 2)
    assert cols["iym"]["type_interval_type"] == "YEAR TO MONTH"
    assert [c["position"] for c in answer["manifest"]["schema"]["columns"]] == list(range(len(cols)))
    table = client.fetch_table(answer)
    assert table.schema.field("ts").type == pa.timestamp("us", tz="Etc/UTC")
    assert table.schema.field("u").type == pa.int16()


def test_row_limit_truncates(client, session):
    answer = client.execute(session, QUERY % 100, row_limit=7)
    assert answer["manifest"]["truncated"] is True
    assert answer["manifest"]["total_row_count"] == 7
    assert client.fetch_table(answer).column("id").to_pylist() == list(range(7))
    exact = client.execute(session, QUERY % 7, row_limit=7)
    assert exact["manifest"]["truncated"] is False


def test_manifest_overrides_leave_the_data_alone(client, session, ctl):
    ctl.script(match="range(30)", disposition="inline_chunks", rows_per_chunk=10, manifest_total_row_count=25,
               manifest_column_names=["id", "renamed", "s", "b", "d", "extra"],
               chunk_faults={"1": {"body": "missing_rows", "missing_rows": 4}})
    answer = client.execute(session, QUERY % 30)
    m = answer["manifest"]
    assert m["total_row_count"] == 25 and m["total_chunk_count"] == 3
    cols = m["schema"]["columns"]
    assert [c["name"] for c in cols] == ["id", "renamed", "s", "b", "d", "extra"]
    assert [c["position"] for c in cols] == list(range(6))
    assert m["schema"]["column_count"] == 6
    assert cols[1]["type_text"] == "BIGINT" and cols[5]["type_text"] == "STRING"
    assert answer["result"]["row_count"] == 10
    second = client.chunks(answer["statement_id"], 1, row_offset=10)
    assert second["row_count"] == 10
    assert decode_body(base64.b64decode(second["attachment"])).column("id").to_pylist() == list(range(10, 16))
    ctl.script(match="range(31)", manifest_total_row_count=False)
    assert "total_row_count" not in client.execute(session, QUERY % 31)["manifest"]


def test_dml_counts_and_ddl(client, session, ctl):
    ddl = client.execute(session, "CREATE TABLE t (a INTEGER, b VARCHAR)")
    assert ddl["status"]["state"] == "SUCCEEDED"
    assert ddl["manifest"]["schema"]["column_count"] == 0
    assert ddl["manifest"]["total_chunk_count"] == 0
    ins = client.execute(session, "INSERT INTO t SELECT range, 'v' FROM range(5)")
    names = [c["name"] for c in ins["manifest"]["schema"]["columns"]]
    assert names == ["num_affected_rows", "num_inserted_rows"]
    assert client.fetch_table(ins).to_pylist() == [{"num_affected_rows": 5, "num_inserted_rows": 5}]
    assert "num_modified_rows" not in ins["status"]
    upd = client.execute(session, "UPDATE t SET b = 'w' WHERE a < 2")
    assert client.fetch_table(upd).to_pylist() == [{"num_affected_rows": 2}]
    ctl.script(match="DELETE FROM t", num_modified_rows=3)
    dele = client.execute(session, "DELETE FROM t WHERE a >= 2")
    assert dele["status"]["num_modified_rows"] == 3
    assert client.fetch_table(client.execute(session, "SELECT count(*) c FROM t")).to_pylist() == [{"c": 2}]


def _param(value, type_, ordinal=None, name=None):
    p = {"type": type_, "value": value}
    if name is not None:
        p["name"] = name
    else:
        p["ordinal"] = ordinal
    return p


@pytest.mark.parametrize("type_,value,arrow_type,expect", [
    ("TINYINT", "-128", pa.int8(), -128),
    ("SMALLINT", "32767", pa.int16(), 32767),
    ("INT", "-2147483648", pa.int32(), -2147483648),
    ("BIGINT", "18446744073709551615", None, "fails"),
    ("BIGINT", "9223372036854775807", pa.int64(), 9223372036854775807),
    ("FLOAT", "3", pa.float32(), 3.0),
    ("DOUBLE", "NaN", pa.float64(), "nan"),
    ("DOUBLE", "-inf", pa.float64(), -math.inf),
    ("DECIMAL(38,10)", "-9999999999999999999999999999.9999999999", pa.decimal128(38, 10),
     decimal.Decimal("-9999999999999999999999999999.9999999999")),
    ("DECIMAL(4,3)", "1.234", pa.decimal128(4, 3), decimal.Decimal("1.234")),
    ("BOOLEAN", "true", pa.bool_(), True),
    ("DATE", "1969-12-31", pa.date32(), datetime.date(1969, 12, 31)),
    ("DATE", "0001-01-01", pa.date32(), datetime.date(1, 1, 1)),
    ("TIMESTAMP", "2024-01-02 03:04:05.120", pa.timestamp("us"), datetime.datetime(2024, 1, 2, 3, 4, 5, 120000)),
    ("TIMESTAMP_NTZ", "2024-01-02 03:04:05", pa.timestamp("us"), datetime.datetime(2024, 1, 2, 3, 4, 5)),
    ("TIMESTAMP_LTZ", "2024-01-02T03:04:05.000001Z", pa.timestamp("us", tz="Etc/UTC"),
     datetime.datetime(2024, 1, 2, 3, 4, 5, 1, tzinfo=datetime.timezone.utc)),
    ("STRING", "", pa.string(), ""),
    ("STRING", "grüße, 世界 'q'", pa.string(), "grüße, 世界 'q'"),
    ("STRING", None, pa.string(), None),
    ("INT", None, pa.int32(), None),
])
def test_parameter_round_trip(client, session, type_, value, arrow_type, expect):
    answer = client.execute(session, "SELECT ? AS v", parameters=[_param(value, type_, ordinal=1)])
    if expect == "fails":
        assert answer["status"]["state"] == "FAILED"
        return
    assert answer["status"]["state"] == "SUCCEEDED", answer["status"]
    table = client.fetch_table(answer)
    assert table.schema.field("v").type == arrow_type
    got = table.column("v")[0].as_py()
    if expect == "nan":
        assert math.isnan(got)
    else:
        assert got == expect


def test_dates_past_9999_reach_the_engine(client, session):
    answer = client.execute(session, "SELECT ?::VARCHAR AS v", parameters=[_param("10000-01-01", "DATE", 1)])
    assert client.fetch_table(answer).column("v")[0].as_py() == "10000-01-01"


def test_named_and_positional_placeholders(client, session):
    sql = ("SELECT :a AS a, ? AS p1, ':b' AS lit, '2'::INT AS c, ? AS p2, :a + 1 AS a1 "
           "-- :zz and ? in a comment\n")
    answer = client.execute(session, sql, parameters=[
        _param("5", "INT", name="a"), _param("x", "STRING", ordinal=1), _param("y", "STRING", ordinal=2)])
    assert answer["status"]["state"] == "SUCCEEDED", answer["status"]
    assert client.fetch_table(answer).to_pylist() == [{"a": 5, "p1": "x", "lit": ":b", "c": 2, "p2": "y", "a1": 6}]


def test_unbound_and_malformed_parameters_fail_the_statement(client, session):
    unbound = client.execute(session, "SELECT :missing", parameters=[_param("1", "INT", name="other")])
    assert unbound["status"]["state"] == "FAILED"
    assert unbound["status"]["sql_state"] == "42P02"
    assert "UNBOUND_SQL_PARAMETER" in unbound["status"]["error"]["message"]
    bad = client.execute(session, "SELECT ?", parameters=[_param("12x", "INT", 1)])
    assert bad["status"]["state"] == "FAILED"
    assert bad["status"]["error"]["error_code"] == "INVALID_PARAMETER_VALUE"

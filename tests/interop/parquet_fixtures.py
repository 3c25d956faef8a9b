#!/usr/bin/env python3
"""Writes the small DuckDB-made Parquet fixtures of tests/fixtures/parquet (committed), used by the
fuzz test of lib/formats/parquet as damaged-file seeds in forms our writer never produces:
nested values, data pages v2 with the delta and byte-stream-split encodings, dictionaries.

  python3 tests/interop/parquet_fixtures.py
"""
import os
import subprocess

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(os.path.dirname(here), "fixtures", "parquet")
os.makedirs(out, exist_ok=True)
table = """SELECT i AS id, 'v' || (i % 5) AS s, md5(i::VARCHAR) AS h, (i / 3.0)::DOUBLE AS f,
  CASE WHEN i % 4 = 0 THEN NULL ELSE {'a': i, 'l': [i, NULL, i * 2]} END AS st,
  MAP {'k' || (i % 3): i} AS m, [[i], [], NULL] AS ll
  FROM range(60) r(i)"""
for name, opts in [("nested_v1.parquet", "COMPRESSION 'snappy'"),
                   ("nested_v2.parquet", "COMPRESSION 'zstd', PARQUET_VERSION V2"),
                   ("plain_v2.parquet", "COMPRESSION 'uncompressed', PARQUET_VERSION V2, DICTIONARY_SIZE_LIMIT 1")]:
    path = os.path.join(out, name)
    subprocess.run(["node", os.path.join(here, "duckdb.mjs"),
                    "COPY (%s) TO '%s' (FORMAT parquet, %s)" % (table, path, opts), "SELECT 1"],
                   check=True, capture_output=True)
    print(path, os.path.getsize(path))

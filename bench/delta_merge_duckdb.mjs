// Times DuckDB's MERGE INTO for the Delta merge benchmark (bench/delta_merge_bench.py): the same
// type-1 upsert on the same data, in a DuckDB table.
//   node delta_merge_duckdb.mjs <base parquet> <source parquet> <threads> <runs>
// Each run loads the base rows into a fresh table (not timed), then times the MERGE; prints the
// best time and the table's row count after it.
import { connectDuckDB } from "./duckdb_connect.mjs";

const [base, source, threads, runs] = process.argv.slice(2);
const conn = await connectDuckDB(threads);
await conn.run(`CREATE TEMP TABLE s AS SELECT * FROM read_parquet('${base.replace(/'/g, "''")}') LIMIT 0`);
await conn.run(`INSERT INTO s SELECT * FROM read_parquet('${source.replace(/'/g, "''")}')`);
let best = 1e9;
let rows = 0;
for (let i = 0; i < Number(runs); i++) {
  await conn.run("DROP TABLE IF EXISTS t");
  await conn.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${base.replace(/'/g, "''")}')`);
  const t0 = performance.now();
  await conn.run(`MERGE INTO t USING s ON t.id = s.id
    WHEN MATCHED THEN UPDATE SET name = s.name, score = s.score, city = s.city
    WHEN NOT MATCHED THEN INSERT (id, name, score, city) VALUES (s.id, s.name, s.score, s.city)`);
  best = Math.min(best, (performance.now() - t0) / 1000);
  rows = Number((await conn.runAndReadAll("SELECT count(*) FROM t")).getRows()[0][0]);
}
console.log(JSON.stringify({ what: "duckdb_merge", seconds: best, rows }));

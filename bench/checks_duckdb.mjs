// DuckDB beside checks_bench on the same generated columns: count(DISTINCT ...) over the unique
// check's key columns (int64 with one row in 100 repeated, distinct texts, an int64 + text
// composite) and sha256 over the same e-mail texts. Tables are built first; only the queries are
// timed, best of `runs`. Prints one JSON line per query.
//   node checks_duckdb.mjs <threads> [runs]
import { connectDuckDB } from "./duckdb_connect.mjs";

const [threads, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const conn = await connectDuckDB(threads);
await conn.run(`CREATE TABLE ints AS SELECT CASE WHEN i % 100 = 99 THEN i // 2 ELSE i * 7919 END AS id
                FROM range(10000000) t(i)`);
await conn.run(`CREATE TABLE texts AS SELECT 'key-' || i AS id FROM range(10000000) t(i)`);
await conn.run(`CREATE TABLE pairs AS SELECT k % 1000 AS region, 'c' || (k // 1000) AS code
                FROM (SELECT CASE WHEN i % 100 = 99 THEN i // 2 ELSE i END AS k FROM range(10000000) t(i))`);
await conn.run(`CREATE TABLE emails AS SELECT 'user' || i || '@example.org' AS email FROM range(1000000) t(i)`);

const queries = [
  ["unique_int64", 10000000, "SELECT count(DISTINCT id) FROM ints"],
  ["unique_text", 10000000, "SELECT count(DISTINCT id) FROM texts"],
  ["unique_composite", 10000000, "SELECT count(*) FROM (SELECT DISTINCT region, code FROM pairs)"],
  ["sha256", 1000000, "SELECT max(sha256(email)) FROM emails"],
];
for (const [name, rows, sql] of queries) {
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    await conn.runAndReadAll(sql);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  console.log(JSON.stringify({ engine: "duckdb", query: name, threads: Number(threads), rows,
    seconds: +best.toFixed(4), values_per_s: Math.round(rows / best) }));
}

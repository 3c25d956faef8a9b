// DuckDB's read_csv of the file that csv_read_bench generated, with the same explicit columns, every
// column materialised (aggregated) so that no column is skipped. Prints one JSON line like the
// C++ bench.   node csv_duckdb_bench.mjs <path> <threads> [runs]
import fs from "node:fs";
import { connectDuckDB } from "./duckdb_connect.mjs";

const [file, threads, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const conn = await connectDuckDB(threads);
const columns = "{'id':'BIGINT','qty':'INTEGER','price':'DOUBLE','ratio':'DOUBLE','day':'DATE'," +
  "'code':'VARCHAR','name':'VARCHAR','comment':'VARCHAR'}";
const sql = `SELECT count(*), max(id), max(qty), max(price), max(ratio), max(day), max(code), ` +
  `max(length(name)), max(length(comment)) FROM read_csv('${file.replaceAll("'", "''")}', ` +
  `header=true, delim=',', quote='"', escape='"', columns=${columns})`;
let best = Infinity;
let rows = 0;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  const r = await conn.runAndReadAll(sql);
  const t1 = process.hrtime.bigint();
  rows = Number(r.getRows()[0][0]);
  best = Math.min(best, Number(t1 - t0) / 1e9);
}
const mb = fs.statSync(file).size / 1e6;
console.log(JSON.stringify({ reader: "duckdb", threads: Number(threads), rows, seconds: +best.toFixed(3),
  mb_per_s: +(mb / best).toFixed(1), peak_rss_mb: +(process.resourceUsage().maxRSS / 1024).toFixed(1),
  file_mb: +mb.toFixed(1) }));

// DuckDB's read_csv of the file that csv_read_bench generated, with the same explicit columns, every
// column materialised (aggregated) so that no column is skipped. Prints one JSON line like the
// C++ bench.   node csv_duckdb_bench.mjs <path> <threads> [runs]
import fs from "node:fs";
import { bestRun, connectDuckDB } from "./duckdb_connect.mjs";

const [file, threads, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const conn = await connectDuckDB(threads);
const columns = "{'id':'BIGINT','qty':'INTEGER','price':'DOUBLE','ratio':'DOUBLE','day':'DATE'," +
  "'code':'VARCHAR','name':'VARCHAR','comment':'VARCHAR'}";
const sql = `SELECT count(*), max(id), max(qty), max(price), max(ratio), max(day), max(code), ` +
  `max(length(name)), max(length(comment)) FROM read_csv('${file.replaceAll("'", "''")}', ` +
  `header=true, delim=',', quote='"', escape='"', columns=${columns})`;
const { best, first: rows } = await bestRun(conn, sql, runs);
const mb = fs.statSync(file).size / 1e6;
console.log(JSON.stringify({ reader: "duckdb", threads: Number(threads), rows, seconds: +best.toFixed(3),
  mb_per_s: +(mb / best).toFixed(1), peak_rss_mb: +(process.resourceUsage().maxRSS / 1024).toFixed(1),
  file_mb: +mb.toFixed(1) }));

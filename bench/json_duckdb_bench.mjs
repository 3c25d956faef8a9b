// DuckDB's read_json of the file that json_read_bench generated, with the same explicit columns,
// every column materialised (aggregated) so that no column is skipped. Prints one JSON line like
// the C++ bench.   node json_duckdb_bench.mjs <path> <threads> array|ndjson [runs]
import fs from "node:fs";
import { bestRun, connectDuckDB } from "./duckdb_connect.mjs";

const [file, threads, mode, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const conn = await connectDuckDB(threads);
const columns = "{'id':'BIGINT','qty':'INTEGER','price':'DOUBLE','ratio':'DOUBLE','day':'DATE'," +
  "'code':'VARCHAR','name':'VARCHAR','comment':'VARCHAR'}";
const format = mode === "ndjson" ? "newline_delimited" : "array";
const sql = `SELECT count(*), max(id), max(qty), max(price), max(ratio), max(day), max(code), ` +
  `max(length(name)), max(length(comment)) FROM read_json('${file.replaceAll("'", "''")}', ` +
  `format='${format}', maximum_object_size=1048576, columns=${columns})`;
const { best, first: rows } = await bestRun(conn, sql, runs);
const mb = fs.statSync(file).size / 1e6;
console.log(JSON.stringify({ reader: "duckdb", format: mode, threads: Number(threads), rows,
  seconds: +best.toFixed(3), mb_per_s: +(mb / best).toFixed(1),
  peak_rss_mb: +(process.resourceUsage().maxRSS / 1024).toFixed(1), file_mb: +mb.toFixed(1) }));

// Times DuckDB writing the sink benchmark's data as a directory of Parquet files of about the
// same size (bench/sink_bench.py).
//   node sink_duckdb.mjs <our part directory> <duckdb directory> <threads> <file size bytes>
// Loads our parts into a table (not timed), then times COPY ... (zstd, FILE_SIZE_BYTES), best of 3.
import fs from "node:fs";
import path from "node:path";
import { connectDuckDB } from "./duckdb_connect.mjs";

const [ours, theirs, threads, fileSize] = process.argv.slice(2);
const conn = await connectDuckDB(threads);
await conn.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${ours}/*.parquet')`);
let best = 1e9;
for (let i = 0; i < 3; i++) {
  fs.rmSync(theirs, { recursive: true, force: true });
  const t0 = performance.now();
  await conn.run(`COPY t TO '${theirs}' (FORMAT parquet, COMPRESSION zstd, FILE_SIZE_BYTES ${fileSize})`);
  best = Math.min(best, (performance.now() - t0) / 1000);
}
const files = fs.readdirSync(theirs);
const bytes = files.reduce((n, f) => n + fs.statSync(path.join(theirs, f)).size, 0);
console.log(JSON.stringify({ what: "duckdb_copy", seconds: best, files: files.length, bytes }));

// Times DuckDB writing and reading the benchmark data (bench/parquet_bench.py).
//   node parquet_duckdb.mjs <our file> <duckdb file> <threads>
// Loads our file into a table (not timed), then times COPY ... (zstd) and a full read into a table.
import fs from "node:fs";
import { connectDuckDB } from "./duckdb_connect.mjs";

const [ours, theirs, threads] = process.argv.slice(2);
const conn = await connectDuckDB(threads);
await conn.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${ours}')`);
const time = async (sql) => {
  let best = 1e9;
  for (let i = 0; i < 3; i++) {
    await conn.run("DROP TABLE IF EXISTS r");
    const t0 = performance.now();
    await conn.run(sql);
    best = Math.min(best, (performance.now() - t0) / 1000);
  }
  return best;
};
const write = await time(`COPY t TO '${theirs}' (FORMAT parquet, COMPRESSION zstd)`);
console.log(JSON.stringify({ what: "duckdb_write", seconds: write, file_bytes: fs.statSync(theirs).size }));
const read = await time(`CREATE TABLE r AS SELECT * FROM read_parquet('${theirs}')`);
console.log(JSON.stringify({ what: "duckdb_read", seconds: read }));
const readOurs = await time(`CREATE TABLE r AS SELECT * FROM read_parquet('${ours}')`);
console.log(JSON.stringify({ what: "duckdb_read_vayl_file", seconds: readOurs }));

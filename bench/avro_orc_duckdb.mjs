// Times DuckDB reading the benchmark's Parquet file into a table (bench/avro_orc_bench.py).
//   node avro_orc_duckdb.mjs <parquet file> <threads>
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const dir = process.env.VAYL_INTEROP_DIR || path.join(os.homedir(), ".cache", "vayl-interop");
const require = createRequire(path.join(dir, "package.json"));
const { DuckDBInstance } = require("@duckdb/node-api");

const [file, threads] = process.argv.slice(2);
const instance = await DuckDBInstance.create(":memory:", {
  autoinstall_known_extensions: "false",
  autoload_known_extensions: "false",
  threads: String(threads),
});
const conn = await instance.connect();
let best = 1e9;
let rows = 0;
for (let i = 0; i < 3; i++) {
  await conn.run("DROP TABLE IF EXISTS r");
  const t0 = performance.now();
  await conn.run(`CREATE TABLE r AS SELECT * FROM read_parquet('${file}')`);
  best = Math.min(best, (performance.now() - t0) / 1000);
}
const count = await conn.runAndReadAll("SELECT count(*) FROM r");
rows = Number(count.getRows()[0][0]);
console.log(JSON.stringify({ what: "duckdb_parquet", seconds: best, rows, file_bytes: fs.statSync(file).size }));

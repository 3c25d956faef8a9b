// DuckDB writing the rows of json_write_bench (row_index and a list of two rule-error structs) as
// one JSON array with COPY ... (FORMAT JSON, ARRAY true). Only the COPY is timed.
//   node json_write_duckdb.mjs <rows> <threads> <runs> <output file>
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const dir = process.env.VAYL_INTEROP_DIR || path.join(os.homedir(), ".cache", "vayl-interop");
const require = createRequire(path.join(dir, "package.json"));
const { DuckDBInstance } = require("@duckdb/node-api");

const [rowsArg, threads, runsArg, out] = process.argv.slice(2);
const rows = Number(rowsArg);
const instance = await DuckDBInstance.create(":memory:", {
  autoinstall_known_extensions: "false",
  autoload_known_extensions: "false",
  threads: String(threads),
});
const conn = await instance.connect();
await conn.run(
  `CREATE TABLE t AS SELECT i AS row_index, [` +
  `{'rule': 'not_null', 'column': 'email', 'message': 'required value missing'}, ` +
  `{'rule': 'cast_error', 'column': 'amount', 'message': 'cannot cast ''x"y'' to decimal(10,2)'}] AS errors ` +
  `FROM range(${rows}) r(i)`);
let best = Infinity;
for (let i = 0; i < Number(runsArg); i++) {
  const t0 = process.hrtime.bigint();
  await conn.run(`COPY t TO '${out.replaceAll("'", "''")}' (FORMAT JSON, ARRAY true)`);
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
const mb = fs.statSync(out).size / 1e6;
console.log(JSON.stringify({ writer: "duckdb", threads: Number(threads), rows, seconds: +best.toFixed(3),
  mb_per_s: +(mb / best).toFixed(1), file_mb: +mb.toFixed(1) }));

// DuckDB reading the state document that state_bench generated: the whole text parsed as JSON and
// the keys of its "files" object listed, on one thread like our reader (less work than ours, which
// also builds every entry).
//   node state_duckdb_bench.mjs <path> [runs]
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const dir = process.env.VAYL_INTEROP_DIR || path.join(os.homedir(), ".cache", "vayl-interop");
const require = createRequire(path.join(dir, "package.json"));
const { DuckDBInstance } = require("@duckdb/node-api");

const [file, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 5);
const instance = await DuckDBInstance.create(":memory:", {
  autoinstall_known_extensions: "false",
  autoload_known_extensions: "false",
  threads: "1",
});
const conn = await instance.connect();
const quoted = file.replaceAll("'", "''");
const probe = `SELECT count(*) FROM (SELECT unnest(json_keys(json(content), '$.files')) FROM read_text('${quoted}'))`;
let best = Infinity;
let entries = 0;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  const r = await conn.runAndReadAll(probe);
  const t1 = process.hrtime.bigint();
  entries = Number(r.getRows()[0][0]);
  best = Math.min(best, Number(t1 - t0) / 1e9);
}
const mb = fs.statSync(file).size / 1e6;
console.log(JSON.stringify({ reader: "duckdb", step: "parse", entries, seconds: +best.toFixed(4),
  mb_per_s: +(mb / best).toFixed(1) }));

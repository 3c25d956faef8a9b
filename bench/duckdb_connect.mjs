// The DuckDB connection of the benchmark scripts: the package installed by tests/interop/setup
// (VAYL_INTEROP_DIR, by default ~/.cache/vayl-interop), an in-memory database with `threads`
// threads, extension autoinstall and autoload off.
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

export async function connectDuckDB(threads) {
  const dir = process.env.VAYL_INTEROP_DIR || path.join(os.homedir(), ".cache", "vayl-interop");
  const require = createRequire(path.join(dir, "package.json"));
  const { DuckDBInstance } = require("@duckdb/node-api");
  const instance = await DuckDBInstance.create(":memory:", {
    autoinstall_known_extensions: "false",
    autoload_known_extensions: "false",
    threads: String(threads),
  });
  return instance.connect();
}

// Runs `sql` `runs` times; the best wall time in seconds and the first cell of the last result
// (the row count of the benchmark queries).
export async function bestRun(conn, sql, runs) {
  let best = Infinity;
  let first = 0;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const r = await conn.runAndReadAll(sql);
    const t1 = process.hrtime.bigint();
    first = Number(r.getRows()[0][0]);
    best = Math.min(best, Number(t1 - t0) / 1e9);
  }
  return { best, first };
}

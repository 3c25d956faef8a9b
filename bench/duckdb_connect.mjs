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

// Runs SQL statements with DuckDB and prints the rows of the last one as JSON lines, every value as
// DuckDB's own text form (null stays null), so that tests compare exact texts.
//   node duckdb.mjs "<sql>" ["<sql>" ...]
// Extension autoinstall and autoload are off: only built-in readers and writers are used.
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

const dir = process.env.VAYL_INTEROP_DIR || path.join(os.homedir(), ".cache", "vayl-interop");
const require = createRequire(path.join(dir, "package.json"));
const { DuckDBInstance } = require("@duckdb/node-api");

const instance = await DuckDBInstance.create(":memory:", {
  autoinstall_known_extensions: "false",
  autoload_known_extensions: "false",
});
const conn = await instance.connect();
const statements = process.argv.slice(2);
let last = null;
for (const sql of statements) last = await conn.runAndReadAll(sql);
if (last) {
  const names = last.columnNames();
  for (const row of last.getRows()) {
    const obj = {};
    names.forEach((n, i) => {
      const v = row[i];
      obj[n] = v === null ? null : typeof v === "object" && "toString" in v ? v.toString() : String(v);
    });
    console.log(JSON.stringify(obj));
  }
}

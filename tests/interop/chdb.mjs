// Runs SQL statements with chdb (embedded ClickHouse) and prints the output of the last one in the
// given ClickHouse format (JSONEachRow unless told), for tests that write ORC files with it and
// read them back.
//   node chdb.mjs [--format=<Format>] "<sql>" ["<sql>" ...]
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

const dir = process.env.VAYL_INTEROP_DIR || path.join(os.homedir(), ".cache", "vayl-interop");
const require = createRequire(path.join(dir, "package.json"));
const { query } = require("chdb");

let format = "JSONEachRow";
const statements = [];
for (const arg of process.argv.slice(2)) {
  if (arg.startsWith("--format=")) format = arg.slice("--format=".length);
  else statements.push(arg);
}
let out = "";
for (const sql of statements) out = query(sql, format);
process.stdout.write(out);

// One timed DuckDB statement for the end-to-end benchmark, run in its own process so that its
// peak memory is its own:   node duckdb_copy.mjs <threads> "<sql>"
// Prints {"ms": <wall milliseconds of the statement>} as one JSON line.
import { connectDuckDB } from "../duckdb_connect.mjs";

const [threads, sql] = process.argv.slice(2);
const conn = await connectDuckDB(Number(threads));
const t0 = process.hrtime.bigint();
await conn.run(sql);
console.log(JSON.stringify({ ms: Number(process.hrtime.bigint() - t0) / 1e6 }));

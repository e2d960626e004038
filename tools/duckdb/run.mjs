// Runs the DuckDB scripts that natjoin-sql wrote into each DIR, in that DIR,
// each with an in-memory database or, with --database, with a database file
// (DuckDB then spills to disk beside it):
//   node run.mjs [--database FILE] DIR...
// An error ends it with status 1 and one line on standard error.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const usage = 'usage: node run.mjs [--database FILE] DIR...';
const help = `${usage}

Runs query.sql, the script natjoin-sql --engine duckdb wrote, in each DIR, so
that it writes DIR/result.txt. The database is in memory, or FILE with
--database (DuckDB keeps its tables there and spills to disk beside it).
`;

// Says what went wrong in one line (cut after 1,000 characters: an engine's
// message may quote a whole line of data), and ends with status 1.
function fail(text) {
  const line = String(text).replace(/\s*\n\s*/g, ' ');
  console.error(`run.mjs: ${line.length > 1000 ? `${line.slice(0, 1000)}...` : line}`);
  process.exit(1);
}

const args = process.argv.slice(2);
if (args[0] === '--help' || args[0] === '-h') {
  process.stdout.write(help);
  process.exit(0);
}
let database = ':memory:';
if (args[0] === '--database') {
  if (args.length < 2) fail(usage);
  database = resolve(args[1]);
  args.splice(0, 2);
}
if (args.length === 0 || args.some((arg) => arg.startsWith('-'))) fail(usage);

let DuckDBInstance;
try {
  ({ DuckDBInstance } = await import('@duckdb/node-api'));
} catch (error) {
  fail(`DuckDB's client is not installed (npm ci --prefix tools/duckdb): ${error.message}`);
}

const start = process.cwd();
for (const dir of args) {
  let instance;
  try {
    process.chdir(resolve(start, dir));
    const script = readFileSync('query.sql', 'utf8');
    instance = await DuckDBInstance.create(database);
    const connection = await instance.connect();
    await connection.run(script);
    connection.closeSync();
  } catch (error) {
    fail(`${dir}: ${error.message}`);
  } finally {
    instance?.closeSync();
  }
}

// Runs the DuckDB scripts that natjoin-sql wrote into each DIR, in that DIR,
// each with an in-memory database or, with --database, with a database file
// (DuckDB then spills to disk beside it):
//   node run.mjs [--database FILE] DIR...
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';

const args = process.argv.slice(2);
let database = ':memory:';
if (args[0] === '--database') {
  database = resolve(args[1] ?? '');
  args.splice(0, 2);
}
if (args.length === 0) {
  console.error('usage: node run.mjs [--database FILE] DIR...');
  process.exit(2);
}
const start = process.cwd();
for (const dir of args) {
  process.chdir(resolve(start, dir));
  const instance = await DuckDBInstance.create(database);
  const connection = await instance.connect();
  await connection.run(readFileSync('query.sql', 'utf8'));
  connection.closeSync();
  instance.closeSync();
}

// Joins a benchmark workload's CSV files in DIR with DuckDB, as natjoin
// joins its input: each table with the result so far on every column they
// share (a product where they share none), repeated rows removed, columns in
// natjoin's order; writes the rows to DIR/result-duckdb.csv. Repeats are
// removed from each table before the join, as natjoin removes them: a join
// of tables without repeats has none, and the join of their repeats (a
// hundred million rows in the duplicates workload) is never made.
// DUCKDB_MEMORY_LIMIT (bytes) and DUCKDB_TEMP_DIRECTORY, when set, are the
// engine's memory_limit and temp_directory.
//   node duckdb.mjs DIR TABLE...
import { closeSync, openSync, readSync } from 'node:fs';
import { resolve } from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';

const [dir, ...tables] = process.argv.slice(2);
// The first line of a file, read without the rest (a file may be larger
// than a string can be).
const firstline = (file) => {
  const fd = openSync(file, 'r');
  const buffer = Buffer.alloc(1 << 16);
  const n = readSync(fd, buffer, 0, buffer.length, 0);
  closeSync(fd);
  return buffer.toString('utf8', 0, n).split('\n', 1)[0];
};
const quote = (name) => '"' + name.replaceAll('"', '""') + '"';
const columns = [];
let from = '';
for (const table of tables) {
  const file = resolve(dir, table + '.csv');
  const header = firstline(file).split(',');
  const shared = header.filter((c) => columns.includes(c));
  const csv = `read_csv(${"'" + file.replaceAll("'", "''") + "'"}, header = true, all_varchar = true)`;
  const source = `(SELECT DISTINCT * FROM ${csv}) AS ${quote(table)}`;
  if (from === '') from = source;
  else if (shared.length === 0) from += ` CROSS JOIN ${source}`;
  else from += ` JOIN ${source} USING (${shared.map(quote).join(', ')})`;
  columns.push(...header.filter((c) => !columns.includes(c)));
}
const out = "'" + resolve(dir, 'result-duckdb.csv').replaceAll("'", "''") + "'";
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
if (process.env.DUCKDB_MEMORY_LIMIT) await connection.run(`SET memory_limit = '${Number(process.env.DUCKDB_MEMORY_LIMIT)}B'`);
if (process.env.DUCKDB_TEMP_DIRECTORY)
  await connection.run(`SET temp_directory = '${process.env.DUCKDB_TEMP_DIRECTORY.replaceAll("'", "''")}'`);
await connection.run(
  `COPY (SELECT ${columns.map(quote).join(', ')} FROM ${from}) TO ${out} (FORMAT csv, HEADER false)`);
connection.closeSync();
instance.closeSync();

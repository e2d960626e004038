// Joins a benchmark workload's CSV files in DIR with Polars, as natjoin
// joins its input: each table with the result so far on every column they
// share (a product where they share none), repeated rows removed, columns in
// natjoin's order; writes the rows to DIR/result-polars.csv. Repeats are
// removed from each table before the join, as natjoin removes them (see
// duckdb.mjs).
//   node polars.mjs DIR TABLE...
import { resolve } from 'node:path';
import pl from 'nodejs-polars';

const [dir, ...tables] = process.argv.slice(2);
let result = null;
for (const table of tables) {
  // Every column as text, compared exactly, as natjoin compares values.
  const frame = pl.readCSV(resolve(dir, table + '.csv'), { inferSchemaLength: 0 }).unique();
  if (result === null) {
    result = frame;
    continue;
  }
  const shared = frame.columns.filter((c) => result.columns.includes(c));
  const order = [...result.columns, ...frame.columns.filter((c) => !shared.includes(c))];
  result = (shared.length === 0 ? result.join(frame, { how: 'cross' }) : result.join(frame, { on: shared })).select(
    ...order);
}
result.writeCSV(resolve(dir, 'result-polars.csv'), { includeHeader: false });

// The plan of an export: the tables' layouts and the join in their terms.
#include "sql/sqlplan.h"

#include <cassert>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace natjoin {

Capacity capacity(Dialect dialect) {
  Capacity capacity;
  switch (dialect) {
    case Dialect::sqlite:
      // SQLITE_MAX_COLUMN and the most tables one join may name.
      capacity.columns = 2000;
      capacity.unpacked = capacity.columns - 1;
      capacity.instances = 64;
      break;
    case Dialect::postgres:
      // A table holds 1,600 columns, and a row must fit in a page of 8 KB
      // less its page's own header (8,160 bytes): past 338 attributes, a
      // row of short values may not, so runs are packed from there on.
      capacity.columns = 1600;
      capacity.rowbytes = 8160;
      capacity.unpacked = (capacity.rowbytes - rowpagebytes) / fieldpagebytes;
      break;
    case Dialect::duckdb:
      // No limit, but a column each costs: DuckDB took 25 s to load and
      // join two rows of 10,000 attributes with three of 10,001, and a
      // second with runs packed.
      capacity.unpacked = 256;
      break;
    case Dialect::dask:
      // A field is a Python text a row on every worker that holds it: runs
      // are always packed, so that a row holds a text per compared
      // attribute and one per run of the others.
      capacity.unpacked = 0;
      break;
  }
  return capacity;
}

std::vector<bool> comparedof(const Store& store, const std::vector<std::int64_t>& order, std::int64_t t) {
  const Table& table = store.table(t);
  std::unordered_set<std::string_view> others;  // identities of every other table of the join
  std::size_t named = 0;                        // how often the query names t
  for (const std::int64_t other : order) {
    if (other == t) {
      ++named;
      continue;
    }
    for (const Attribute& a : store.table(other).attrs) others.insert(a.text);
  }
  assert(named > 0);
  std::vector<bool> compared(table.attrs.size());
  for (std::size_t a = 0; a < table.attrs.size(); ++a) compared[a] = named > 1 || others.contains(table.attrs[a].text);
  return compared;
}

std::vector<Field> fieldsof(const std::vector<bool>& compared, bool pack) {
  std::vector<Field> fields;
  for (std::size_t a = 0; a < compared.size(); ++a) {
    const bool joins = pack && !compared[a] && !fields.empty() && !compared[fields.back().first] &&
                       fields.back().first + fields.back().count == a;
    if (joins)
      ++fields.back().count;
    else
      fields.push_back({a, 1});
  }
  return fields;
}

std::string fieldname(const Table& table, const Field& field) {
  if (field.count == 1) return std::to_string(field.first + 1).append(":").append(table.attrs[field.first].text);
  return std::to_string(field.first + 1).append("-").append(std::to_string(field.first + field.count));
}

std::string tablename(std::int64_t t) { return std::string("t").append(std::to_string(t + 1)); }
std::string csvname(std::int64_t t) { return tablename(t).append(".csv"); }
std::string csvname(std::int64_t t, std::size_t k) { return tablename(t) + "-" + std::to_string(k) + ".csv"; }

namespace {

// An attribute of an instance, as the join's rule sees it.
struct Source {
  std::size_t instance;
  std::size_t attr;
};

// The pairs a step compares, as (left, right) positions: each attribute of
// the left operand, given by its identity, with every attribute of `right`
// that has it, by left position, then right position.
std::vector<std::pair<std::size_t, std::size_t>> pairsof(const std::vector<std::string_view>& left,
                                                         const Table& right) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> positions;  // of each right attribute
  for (std::size_t b = 0; b < right.attrs.size(); ++b) positions[right.attrs[b].text].push_back(b);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < left.size(); ++a)
    if (const auto found = positions.find(left[a]); found != positions.end())
      for (const std::size_t b : found->second) pairs.emplace_back(a, b);
  return pairs;
}

}  // namespace

FirstPairs firstpairs(const Store& store, const std::vector<std::int64_t>& order) {
  FirstPairs pairs;
  if (order.size() < 2) return pairs;
  std::vector<std::string_view> left;
  for (const Attribute& a : store.table(order[0]).attrs) left.push_back(a.text);
  for (const auto& [a, b] : pairsof(left, store.table(order[1]))) {
    pairs.left.push_back(a);
    pairs.right.push_back(b);
  }
  return pairs;
}

// The shared attributes are found here on their own, not by the join
// engine's code, on purpose: the scripts check natjoin's result, and a fault
// in the engine's rule must not pass into the check.
Plan makeplan(const Store& store, const std::vector<std::int64_t>& order, const std::vector<Written>& written) {
  Plan plan;
  std::unordered_map<std::int64_t, std::size_t> fileof;               // per table number
  std::vector<std::vector<std::size_t>> fieldofattr(written.size());  // per file, per attribute
  for (const Written& w : written) {
    const Table& table = store.table(w.table);
    Plan::File file{tablename(w.table), csvname(w.table), {"pos"}, w.rows, w.longest, w.parts};
    std::vector<std::size_t>& fields = fieldofattr[plan.files.size()];
    for (const Field& f : w.fields) {
      file.columns.push_back(fieldname(table, f));
      fields.insert(fields.end(), f.count, file.columns.size() - 2);
    }
    fileof[w.table] = plan.files.size();
    plan.files.push_back(std::move(file));
  }
  const auto table = [&](std::size_t instance) -> const Table& { return store.table(order[instance - 1]); };
  const auto column = [&](const Source& s) {
    return Plan::Column{s.instance, fieldofattr[plan.instances[s.instance - 1]][s.attr]};
  };
  std::vector<Source> result;
  for (std::size_t k = 1; k <= order.size(); ++k) {
    plan.instances.push_back(fileof.at(order[k - 1]));
    std::vector<Plan::Condition>& conditions = plan.conditions.emplace_back();
    const Table& right = table(k);
    std::vector<std::string_view> left;  // the identities of the result's attributes so far
    for (const Source& s : result) left.push_back(table(s.instance).attrs[s.attr].text);
    std::vector<bool> shared(right.attrs.size(), false);
    for (const auto& [i, b] : pairsof(left, right)) {
      conditions.push_back({column(result[i]), column({k, b}).field});
      shared[b] = true;
    }
    for (std::size_t b = 0; b < right.attrs.size(); ++b)
      if (!shared[b]) result.push_back({k, b});
  }
  // A run's attributes stand together in the result: no step compares them.
  for (const Source& s : result)
    if (plan.line.empty() || plan.line.back() != column(s)) plan.line.push_back(column(s));
  return plan;
}

}  // namespace natjoin

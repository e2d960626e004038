// Tests of an export's plan: which attributes a step compares, how a table
// too wide for its engine is packed, and the join in terms of the files.
#include "sql/sqlplan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace natjoin {
namespace {

// Every table of `store` that `order` names, laid out with `pack` as
// comparedof() says, and its rows counted.
std::vector<Written> layouts(const Store& store, const std::vector<std::int64_t>& order, bool pack) {
  std::vector<Written> written;
  for (std::size_t t = 0; t < store.tables.size(); ++t) {
    if (std::find(order.begin(), order.end(), t) == order.end()) continue;
    const auto number = static_cast<std::int64_t>(t);
    written.push_back({number, fieldsof(comparedof(store, order, number), pack), store.tables[t].rows.count(), 0});
  }
  return written;
}

TEST(SqlPlan, ComparedAttributesAndPackedRuns) {
  Store store;
  testing::addtable(store, "R", {"aint", "bchar", "cchar", "dint", "echar", "fchar"}, {});
  testing::addtable(store, "S", {"dint", "gint", "aint"}, {});
  testing::addtable(store, "T", {"hint"}, {});
  using Bools = std::vector<bool>;
  EXPECT_EQ(comparedof(store, {0, 1}, 0), (Bools{true, false, false, true, false, false}));
  EXPECT_EQ(comparedof(store, {0, 1}, 1), (Bools{true, false, true}));
  EXPECT_EQ(comparedof(store, {0, 2}, 0), Bools(6, false));
  EXPECT_EQ(comparedof(store, {0, 2, 0}, 0), Bools(6, true)) << "a table named twice meets itself";
  using Fields = std::vector<Field>;
  const Bools compared{true, false, false, true, false, false};
  EXPECT_EQ(fieldsof(compared, false), (Fields{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
  EXPECT_EQ(fieldsof(compared, true), (Fields{{0, 1}, {1, 2}, {3, 1}, {4, 2}}));
  EXPECT_EQ(fieldsof({false, false, false}, true), (Fields{{0, 3}}));
  EXPECT_EQ(fieldsof({true, true}, true), (Fields{{0, 1}, {1, 1}}));
  EXPECT_EQ(fieldname(store.tables[0], {1, 1}), "2:bchar");
  EXPECT_EQ(fieldname(store.tables[0], {1, 2}), "2-3");
}

TEST(SqlPlan, StepsCompareSharedAttributesAndTheLineTakesEachFieldOnce) {
  Store store;
  testing::addtable(store, "R", {"aint", "bchar", "cchar", "dint"}, {{"1", "x", "y", "2"}});
  testing::addtable(store, "S", {"dint", "eint", "fint", "aint"}, {{"2", "3", "4", "1"}, {"2", "5", "6", "1"}});
  testing::addtable(store, "T", {"gint"}, {});
  using Column = Plan::Column;
  using Conditions = std::vector<Plan::Condition>;
  // R's b and c form a run, as do S's e and f: one field each, packed.
  const std::vector<std::int64_t> order{0, 1, 2};
  const Plan packed = makeplan(store, order, layouts(store, order, true));
  ASSERT_EQ(packed.files.size(), 3u);
  EXPECT_EQ(packed.files[0].columns, (std::vector<std::string>{"pos", "1:aint", "2-3", "4:dint"}));
  EXPECT_EQ(packed.files[1].columns, (std::vector<std::string>{"pos", "1:dint", "2-3", "4:aint"}));
  EXPECT_EQ(packed.files[1].csv, "t2.csv");
  EXPECT_EQ(packed.files[1].table, "t2");
  EXPECT_EQ(packed.files[1].rows, 2u);
  EXPECT_EQ(packed.instances, (std::vector<std::size_t>{0, 1, 2}));
  ASSERT_EQ(packed.conditions.size(), 3u);
  EXPECT_TRUE(packed.conditions[0].empty());
  EXPECT_EQ(packed.conditions[1], (Conditions{{{1, 0}, 2}, {{1, 2}, 0}}));
  EXPECT_TRUE(packed.conditions[2].empty()) << "nothing shared: a product";
  EXPECT_EQ(packed.line, (std::vector<Column>{{1, 0}, {1, 1}, {1, 2}, {2, 1}, {3, 0}}));
  // Unpacked, every attribute is a field of its own.
  const Plan plain = makeplan(store, order, layouts(store, order, false));
  EXPECT_EQ(plain.conditions[1], (Conditions{{{1, 0}, 3}, {{1, 3}, 0}}));
  EXPECT_EQ(plain.line, (std::vector<Column>{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {3, 0}}));
  // A table named twice is one file, two instances; its second instance
  // compares every attribute with the first.
  const Plan twice = makeplan(store, {1, 0, 1}, layouts(store, {1, 0, 1}, true));
  EXPECT_EQ(twice.files.size(), 2u);
  EXPECT_EQ(twice.instances, (std::vector<std::size_t>{1, 0, 1}));
  EXPECT_EQ(twice.conditions[2], (Conditions{{{1, 0}, 0}, {{1, 1}, 1}, {{1, 2}, 2}, {{1, 3}, 3}}));
}

TEST(SqlPlan, WhatEachEngineHolds) {
  EXPECT_EQ(capacity(Dialect::sqlite).columns, 2000u);
  EXPECT_EQ(capacity(Dialect::sqlite).unpacked, 1999u);
  EXPECT_EQ(capacity(Dialect::sqlite).instances, 64u);
  EXPECT_EQ(capacity(Dialect::postgres).columns, 1600u);
  // Every row of so many attributes fits PostgreSQL's page, however long its values.
  const Capacity postgres = capacity(Dialect::postgres);
  EXPECT_LE(rowpagebytes + postgres.unpacked * pagebytes(1 << 20), postgres.rowbytes);
  EXPECT_GT(rowpagebytes + (postgres.unpacked + 1) * pagebytes(1 << 20), postgres.rowbytes);
  EXPECT_EQ(pagebytes(0), 1u);
  EXPECT_EQ(pagebytes(22), 23u);
  EXPECT_EQ(pagebytes(23), 24u);
  EXPECT_EQ(pagebytes(5000), 24u);
  EXPECT_EQ(capacity(Dialect::duckdb).columns, Capacity::none);
  EXPECT_EQ(capacity(Dialect::dask).instances, Capacity::none);
}

}  // namespace
}  // namespace natjoin

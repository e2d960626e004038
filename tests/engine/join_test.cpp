// Tests of the join steps: natural joins, products, repeats and order, on any
// number of threads, against nested loops.
#include "engine/join.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/hashtable.h"
#include "engine/key.h"
#include "io/query.h"
#include "testutil.h"

namespace natjoin {
namespace {

using testing::addtable;
using testing::readlines;
using Rowset = testing::Table;
using Texts = std::vector<std::string>;

struct Outcome {
  Texts texts;
  Rowset rows;
};

// Collects the rows a step hands on, batch by batch, into one relation.
class Collect final : public RowSink {
 public:
  void begin(const Relation& shape) override {
    EXPECT_FALSE(begun_);
    begun_ = true;
    rows = shape;
  }
  bool take(Relation& batch) override {
    EXPECT_TRUE(begun_);
    EXPECT_FALSE(batch.rowids.empty());
    rows.rowids.append(batch.rowids.data(), batch.rowids.size());
    return true;
  }
  Relation rows;

 private:
  bool begun_ = false;
};

// Runs the whole join as the driver does, every natural join step on
// `threads` threads, the last step's rows held or, `streamed`, handed on two
// left rows at a time; the query must name a table.
Outcome joinwith(const Store& store, std::string_view query, std::size_t threads, bool streamed) {
  const Tuning tuning = testing::smalltuning(threads);
  Join join;
  join.joinorder = parsequery(query, store);
  EXPECT_FALSE(join.joinorder.empty());
  if (join.joinorder.empty()) return {};
  startresult(store, join);
  Collect collect;
  for (std::size_t s = 1; s < join.joinorder.size(); ++s) {
    if (streamed && s + 1 == join.joinorder.size()) {
      joinstep(store, join, s, tuning, &collect);
      EXPECT_TRUE(join.work.rowids.empty());
      join.work = std::move(collect.rows);
    } else {
      joinstep(store, join, s, tuning);
    }
    promoteresult(store, join);
    EXPECT_TRUE(join.work.rowids.empty());
  }
  Outcome outcome;
  const Relation& result = join.result;
  for (std::size_t a = 0; a < result.cols.size(); ++a) outcome.texts.push_back(result.attribute(store, a).text);
  for (std::size_t r = 0; r < result.count(); ++r) {
    outcome.rows.emplace_back();
    for (std::size_t a = 0; a < result.cols.size(); ++a) outcome.rows.back().emplace_back(result.value(store, r, a));
  }
  EXPECT_EQ(result.last(), static_cast<std::int64_t>(outcome.rows.size()) - 1);
  return outcome;
}

// The join on one thread; the same join on 2, 3 and 7 threads, and with its
// last step's rows handed on in batches, must give the same rows in the same
// order.
Outcome joinall(const Store& store, std::string_view query) {
  const Outcome outcome = joinwith(store, query, 1, false);
  for (const std::size_t threads : {1, 2, 3, 7})
    for (const bool streamed : {false, true}) {
      if (threads == 1 && !streamed) continue;
      SCOPED_TRACE(::testing::Message() << "on " << threads << " threads" << (streamed ? ", handed on" : ""));
      const Outcome other = joinwith(store, query, threads, streamed);
      EXPECT_EQ(other.texts, outcome.texts);
      EXPECT_EQ(other.rows, outcome.rows);
    }
  return outcome;
}

TEST(StartResult, IsTheFirstNamedTableWithItsRepeats) {
  const Store store = readlines({"R(a int, b char)", "1, x", "1, x", "", "S(c int)", "5"});
  const Outcome outcome = joinall(store, "q(R)");
  EXPECT_EQ(outcome.texts, (Texts{"aint", "bchar"}));
  EXPECT_EQ(outcome.rows, (Rowset{{"1", "x"}, {"1", "x"}}));
}

struct JoinCase {
  const char* what;
  std::vector<std::string_view> lines;
  std::string_view query;
  Texts texts;
  Rowset rows;
};

TEST(JoinStep, KeysWhoseHashesCollideAreToldApart) {
  // x and y hash alike as far as a table of two entries can tell: only
  // comparing the values, in the probe, in building the right operand's
  // index and in finding a table's distinct rows, keeps them apart.
  const auto [x, y] = testing::collidingvalues(2);
  Store store;
  addtable(store, "R", {"aint"}, {{x}});
  addtable(store, "S", {"aint", "bint"}, {{y, "1"}});
  addtable(store, "T", {"aint"}, {{x}, {y}});
  addtable(store, "U", {"aint", "bint"}, {{x, "1"}, {y, "2"}});
  addtable(store, "V", {"cint"}, {{"3"}});
  EXPECT_EQ(joinall(store, "q(R,S)").rows, Rowset{});
  EXPECT_EQ(joinall(store, "q(T,U)").rows, (Rowset{{x, "1"}, {y, "2"}}));
  EXPECT_EQ(joinall(store, "q(T,V)").rows, (Rowset{{x, "3"}, {y, "3"}}));
}

TEST(JoinStep, KeysThatCrowdIntoOnePartOfTheIndexAllFindTheirRows) {
  // Twelve keys whose hashes all fall into the first of the four parts the
  // index is built in on four threads or more: more than a part holds.
  constexpr std::size_t crowd = 12;
  HashSpace space;
  const HashTable table(space, crowd, 4);
  Rows candidates;
  candidates.clear(1);
  for (int i = 0; i < 4096; ++i) candidates.addvalue(std::to_string(i));
  const Key key = Key::rowsof(candidates);
  Rowset keys;
  for (std::uint32_t row = 0; row < candidates.count() && keys.size() < crowd; ++row)
    if (table.part(key.hash(&row)) == 0) keys.push_back({std::string(candidates.value(row, 0))});
  ASSERT_EQ(keys.size(), crowd);
  Store store;
  addtable(store, "R", {"aint"}, keys);
  addtable(store, "S", {"aint"}, keys);
  EXPECT_EQ(joinall(store, "q(R,S)").rows, keys);
}

TEST(JoinStep, CombinesOperands) {
  const std::vector<std::string_view> rs = {"R(a int, b char)", "1, x",  "2, y",  "",
                                            "S(a int, d int)",  "1, 10", "1, 11", "3, 12"};
  const JoinCase cases[] = {
      {"one shared attribute", rs, "q(R,S)", {"aint", "bchar", "dint"}, {{"1", "x", "10"}, {"1", "x", "11"}}},
      {"right operand first", rs, "q(S,R)", {"aint", "dint", "bchar"}, {{"1", "10", "x"}, {"1", "11", "x"}}},
      {"no match",
       {"R(a int, b char)", "2, y", "", "S(a int, d int)", "1, 10"},
       "q(R,S)",
       {"aint", "bchar", "dint"},
       {}},
      {"product order",
       {"R(a int)", "1", "2", "", "S(b int)", "7", "8", "9"},
       "q(R,S)",
       {"aint", "bint"},
       {{"1", "7"}, {"1", "8"}, {"1", "9"}, {"2", "7"}, {"2", "8"}, {"2", "9"}}},
      {"same name, other type is a product",
       {"R(a int)", "1", "", "S(a char)", "1", "2"},
       "q(R,S)",
       {"aint", "achar"},
       {{"1", "1"}, {"1", "2"}}},
      {"empty right operand keeps the attribute list",
       {"R(a int, b char)", "1, x", "", "S(c int)"},
       "q(R,S)",
       {"aint", "bchar", "cint"},
       {}},
      {"empty left operand", {"R(a int)", "", "S(a int, c int)", "1, 2"}, "q(R,S)", {"aint", "cint"}, {}},
      {"several shared attributes must all match",
       {"R(a int, b int, c int)", "1, 2, 3", "1, 9, 4", "", "S(b int, x int, a int)", "2, 7, 1", "9, 8, 2", "2, 6, 1"},
       "q(R,S)",
       {"aint", "bint", "cint", "xint"},
       {{"1", "2", "3", "7"}, {"1", "2", "3", "6"}}},
      {"a table with itself removes repeats",
       {"R(a int, b char)", "1, x", "2, y", "1, x"},
       "q(R,R)",
       {"aint", "bchar"},
       {{"1", "x"}, {"2", "y"}}},
      {"R,S,R equals R,S", rs, "q(R,S,R)", {"aint", "bchar", "dint"}, {{"1", "x", "10"}, {"1", "x", "11"}}},
      {"chain of three",
       {"R(a int, b char)", "1, x", "2, y", "", "S(a int, d int)", "1, 10", "2, 20", "2, 21", "", "T(d int, e char)",
        "21, q", "10, p", "21, r"},
       "q(R,S,T)",
       {"aint", "bchar", "dint", "echar"},
       {{"1", "x", "10", "p"}, {"2", "y", "21", "q"}, {"2", "y", "21", "r"}}},
      {"values compare as text",
       {"R(a int)", "1", "01", "", "S(a int, b int)", "01, 5"},
       "q(R,S)",
       {"aint", "bint"},
       {{"01", "5"}}},
      {"repeated attribute within a table",
       {"R(a int, a int)", "1, 1", "1, 2", "", "S(a int)", "1", "2"},
       "q(R,S)",
       {"aint", "aint"},
       {{"1", "1"}}},
      {"a join removes repeats of both operands",
       {"R(a int, b char)", "1, x", "1, x", "2, y", "", "S(a int, d int)", "1, 5", "2, 6", "1, 5"},
       "q(R,S)",
       {"aint", "bchar", "dint"},
       {{"1", "x", "5"}, {"2", "y", "6"}}},
      {"repeats of the left operand after rows that share its key",
       {"R(a int, b char)", "2, z", "1, x", "1, y", "1, x", "2, z", "3, w", "", "S(a int, c int)", "1, 5", "2, 6"},
       "q(R,S)",
       {"aint", "bchar", "cint"},
       {{"2", "z", "6"}, {"1", "x", "5"}, {"1", "y", "5"}}},
      {"the first of equal rows keep their order",
       {"R(a int)", "2", "1", "2", "3", "1", "", "S(b int)", "9", "8", "9"},
       "q(R,S)",
       {"aint", "bint"},
       {{"2", "9"}, {"2", "8"}, {"1", "9"}, {"1", "8"}, {"3", "9"}, {"3", "8"}}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = joinall(readlines(c.lines), c.query);
    EXPECT_EQ(outcome.texts, c.texts);
    EXPECT_EQ(outcome.rows, c.rows);
  }
}

TEST(JoinStep, LargeGroupsOfRepeatedRightRows) {
  // One group of right rows, repeating 10 or 20 distinct rows three times:
  // short enough to drop repeats as the group grows, or too long for that.
  for (const int distinct : {10, 20}) {
    SCOPED_TRACE(distinct);
    std::vector<std::string> lines{"R(a int)", "1", "", "S(a int, b int)"};
    Rowset expected;
    for (int i = 0; i < 3 * distinct; ++i) {
      const std::string b = std::to_string((i * 7) % distinct);
      lines.push_back("1, " + b);
      if (i < distinct) expected.push_back({"1", b});
    }
    lines.push_back("2, 0");
    const Outcome outcome = joinall(readlines({lines.begin(), lines.end()}), "q(R,S)");
    EXPECT_EQ(outcome.rows, expected);
  }
}

TEST(JoinStep, RowsAreRepeatsOnlyWhenEveryValueIsEqual) {
  // (ab, c) and (a, bc) read the same when run together; both must stay.
  Store store;
  addtable(store, "R", {"aint", "bint"}, {{"ab", "c"}, {"a", "bc"}, {"ab", "c"}});
  addtable(store, "S", {"cint"}, {{"1"}});
  EXPECT_EQ(joinall(store, "q(R,S)").rows, (Rowset{{"ab", "c", "1"}, {"a", "bc", "1"}}));
  EXPECT_EQ(joinall(store, "q(R,R)").rows, (Rowset{{"ab", "c"}, {"a", "bc"}}));
}

TEST(JoinStep, ASinkThatWantsNoMoreRowsIsGivenNoMore) {
  // As when the output fails: the rest of the step is not made in vain.
  class Refusing final : public RowSink {
   public:
    void begin(const Relation&) override {}
    bool take(Relation&) override {
      ++takes;
      return false;
    }
    int takes = 0;
  };
  Store store;
  testing::Table ten;
  for (int i = 0; i < 10; ++i) ten.push_back({std::to_string(i)});
  addtable(store, "R", {"aint"}, ten);
  addtable(store, "S", {"aint"}, ten);
  addtable(store, "T", {"bint"}, {{"1"}, {"2"}});
  for (const std::string_view query : {"q(R,S)", "q(R,T)"})  // a natural join and a product
    for (const std::size_t threads : {1, 3}) {
      Join join;
      join.joinorder = parsequery(query, store);
      startresult(store, join);
      Refusing sink;
      joinstep(store, join, 1, testing::smalltuning(threads), &sink);  // batches of two left rows
      EXPECT_EQ(sink.takes, 1) << query << " on " << threads;
    }
}

TEST(JoinStep, BatchesHandedOnFollowTheRowsTheyMake) {
  // Left rows that each make 10 rows, then rows that make none, then one
  // that makes 400: handed on in batches sized from what the last made (the
  // first of 1,000 left rows, which would make 10,000), and ended early on
  // one thread, the rows are those of the step held whole, in order, and no
  // batch is much more than twice the batch size.
  Store store;
  testing::Table left;
  testing::Table right;
  for (int i = 0; i < 3000; ++i)
    left.push_back({std::to_string(i < 2000 ? i % 5 : i < 2999 ? 100 + i : 7), std::to_string(i)});
  for (int i = 0; i < 50; ++i) right.push_back({std::to_string(i % 5), std::to_string(i)});
  for (int i = 0; i < 400; ++i) right.push_back({"7", std::to_string(1000 + i)});
  addtable(store, "R", {"aint", "xint"}, left);
  addtable(store, "S", {"aint", "bint"}, right);
  for (const std::size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Tuning tuning = testing::smalltuning(threads);
    tuning.batchrows = 1000;
    Join whole;
    whole.joinorder = parsequery("q(R,S)", store);
    startresult(store, whole);
    joinstep(store, whole, 1, tuning);
    class Batches final : public RowSink {
     public:
      void begin(const Relation& shape) override { rows = shape; }
      bool take(Relation& batch) override {
        largest = std::max(largest, batch.count());
        rows.rowids.append(batch.rowids.data(), batch.rowids.size());
        return true;
      }
      Relation rows;
      std::size_t largest = 0;
    } batches;
    Join handed;
    handed.joinorder = whole.joinorder;
    startresult(store, handed);
    joinstep(store, handed, 1, tuning, &batches);
    ASSERT_EQ(batches.rows.count(), whole.work.count());
    for (std::size_t r = 0; r < whole.work.count(); ++r)
      for (std::size_t a = 0; a < whole.work.cols.size(); ++a)
        ASSERT_EQ(batches.rows.value(store, r, a), whole.work.value(store, r, a)) << "row " << r;
    if (threads == 1) {
      EXPECT_LE(batches.largest, 2 * 1000 + 64 * 10u);  // a probe block's rows past twice the size, at most
    }
  }
}

TEST(JoinStep, SharedPairsInLeftThenRightOrder) {
  Store store;
  addtable(store, "R", {"b", "a", "b"}, {});
  addtable(store, "S", {"a", "b", "b"}, {});
  Join join;
  join.joinorder = parsequery("q(R,S)", store);
  startresult(store, join);
  joinstep(store, join, 1, Tuning{});
  EXPECT_EQ(join.columns.left, (std::vector<std::size_t>{0, 0, 1, 2, 2}));
  EXPECT_EQ(join.columns.right, (std::vector<std::size_t>{1, 2, 0, 1, 2}));
  EXPECT_EQ(join.work.cols.size(), 3u);
}

// The rules of a join, written as plainly as possible: nested loops for the
// pairs and the rows, a linear scan for the repeats.
Outcome referencejoin(const std::vector<Outcome>& tables, const std::vector<std::size_t>& order) {
  Outcome result = tables[order[0]];
  for (std::size_t s = 1; s < order.size(); ++s) {
    const Outcome& right = tables[order[s]];
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < result.texts.size(); ++a)
      for (std::size_t b = 0; b < right.texts.size(); ++b)
        if (result.texts[a] == right.texts[b]) pairs.emplace_back(a, b);
    std::vector<bool> shared(right.texts.size(), false);
    for (const auto& p : pairs) shared[p.second] = true;
    Outcome next;
    next.texts = result.texts;
    for (std::size_t b = 0; b < right.texts.size(); ++b)
      if (!shared[b]) next.texts.push_back(right.texts[b]);
    for (const auto& l : result.rows)
      for (const auto& r : right.rows) {
        bool match = true;
        for (const auto& p : pairs) match = match && l[p.first] == r[p.second];
        if (!match) continue;
        std::vector<std::string> row = l;
        for (std::size_t b = 0; b < r.size(); ++b)
          if (!shared[b]) row.push_back(r[b]);
        bool seen = false;
        for (const auto& kept : next.rows) seen = seen || kept == row;
        if (!seen) next.rows.push_back(row);
      }
    result = next;
  }
  return result;
}

TEST(JoinStep, AgreesWithNestedLoopsOnRandomTables) {
  std::mt19937 random(20261215);
  const Texts attrpool = {"aint", "bint", "achar", "cint", "dchar"};
  const Texts valuepool = {"1", "2", "ab", "a", "b", "", "c"};
  const Texts namepool = {"R", "S", "T"};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    Store store;
    std::vector<Outcome> tables;
    const std::size_t tablecount = 1 + pick(4);
    for (std::size_t t = 0; t < tablecount; ++t) {
      Outcome table;
      const std::size_t width = 1 + pick(3);
      for (std::size_t a = 0; a < width; ++a) table.texts.push_back(attrpool[pick(attrpool.size())]);
      const std::size_t rows = pick(4) == 0 ? 0 : pick(8);
      const std::size_t values = 1 + pick(valuepool.size());  // few distinct values in some tables
      for (std::size_t r = 0; r < rows; ++r) {
        table.rows.emplace_back();
        for (std::size_t a = 0; a < width; ++a) table.rows.back().push_back(valuepool[pick(values)]);
      }
      addtable(store, namepool[pick(namepool.size())], table.texts, table.rows);
      tables.push_back(table);
    }
    std::string query = "q(";
    std::vector<std::size_t> order;
    const std::size_t names = 1 + pick(4);
    for (std::size_t n = 0; n < names; ++n) {
      const std::string& name = namepool[pick(namepool.size())];
      query += (n ? "," : "") + name;
      for (std::size_t t = 0; t < tablecount; ++t)
        if (store.tables[t].name == name) order.push_back(t);
    }
    query += ")";
    if (order.empty()) continue;
    SCOPED_TRACE(::testing::Message() << "round " << round << ", query " << query);
    const Outcome expected = referencejoin(tables, order);
    const Outcome actual = joinall(store, query);
    ASSERT_EQ(actual.texts, expected.texts);
    ASSERT_EQ(actual.rows, expected.rows);
    ++compared;
  }
  EXPECT_GT(compared, 2000);
}

}  // namespace
}  // namespace natjoin

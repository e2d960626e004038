// Tests of the query line: which tables it names, in which order.
#include "io/query.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace natjoin {
namespace {

TEST(ParseQuery, NamesBecomeTheJoinOrder) {
  struct Case {
    std::string_view query;
    std::vector<std::int64_t> order;
  };
  // Tables 0..4 are named S, R, T, R and "" (a header starting with "(").
  const Store store = testing::readlines({"S(a)", "R(a)", "T(a)", "R(b)", "(c)"});
  const Case cases[] = {
      {"eredmeny(R,S)", {1, 3, 0}},
      {"eredmeny(S,T)", {0, 2}},
      {"eredmeny(S, T)", {0}},
      {"eredmeny(S,X,T)", {0, 2}},
      {"eredmeny(S)T)", {0, 2}},
      {"eredmeny(S,,T)", {0, 4, 2}},
      {"eredmeny(S,T", {0, 2}},
      {"eredmeny(S,T,", {0, 2}},
      {"(T,S,T)", {2, 0, 2}},
      {"eredmeny(S,T) ", {0, 2}},
      {"x(y(S,T)", {2}},
      {"eredmeny", {}},
      {"", {}},
      {"eredmeny()", {4}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsequery(c.query, store), c.order) << c.query;
}

TEST(QueryWarnings, NamesThatMatchNothingAndProductsOfLikeNames) {
  using Kind = QueryWarning::Kind;
  struct Case {
    std::string_view query;
    std::vector<QueryWarning> warnings;
  };
  // Tables: R, S, "T " (declared "T (...)"), U, V, W, and "" (a header
  // starting with "(").
  const Store store = testing::readlines(
      {"R(id int, a char)", "S(b int)", "T (c int)", "U(id integer, c char)", "V( c char , id  int)", "W()", "(x)"});
  const Case cases[] = {
      {"q(R,S)", {}},
      {"q(R, S)", {{Kind::unknownname, " S", "S"}}},
      {"q(R,X,X,S)", {{Kind::unknownname, "X", ""}}},
      {"q(T,R,S )", {{Kind::unknownname, "T", "T "}, {Kind::unknownname, "S ", "S"}}},
      {"q(R, )", {{Kind::unknownname, " ", ""}}},
      {"q(R,,S)", {}},  // the empty name is the last table's
      {"q(R,U)", {{Kind::typedproduct, "id int", "id integer", 1, 1}}},
      {"q(U,R)", {{Kind::typedproduct, "id integer", "id int", 1, 1}}},
      // U shares c with V: a natural join, whatever the types of id.
      {"q(U,V)", {}},
      // The left operand holds every attribute of the tables before the
      // right one, shared or not.
      {"q(S,R,U,V)", {{Kind::typedproduct, "id int", "id integer", 2, 3}}},
      {"q(S,W,U)", {}},
      {"q(X,R,U)", {{Kind::unknownname, "X", ""}, {Kind::typedproduct, "id int", "id integer", 1, 1}}},
      {"q(X)", {{Kind::unknownname, "X", ""}}},
      {"q", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(querywarnings(c.query, store), c.warnings) << c.query;
}

}  // namespace
}  // namespace natjoin

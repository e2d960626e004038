// Tests of the query line: which tables it names, in which order.
#include "query.h"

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

}  // namespace
}  // namespace natjoin

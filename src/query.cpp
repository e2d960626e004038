// Turning the query line's names into the join order.
#include "query.h"

#include <unordered_map>

namespace natjoin {

// Turns the names after the query line's first parenthesis into table indexes, in the order named.
// parsequery() looks up what querynames() cuts out and skips unknown names.
std::vector<std::string_view> querynames(std::string_view queryline) {
  std::vector<std::string_view> names;
  const std::size_t open = queryline.find('(');
  if (open == std::string_view::npos) return names;
  // For "x(a,b)", k goes 2, 4, 6 and yields a and b; blanks stay in the names.
  for (std::size_t k = open + 1; k < queryline.size();) {
    std::size_t end = queryline.find_first_of(",)", k);
    if (end == std::string_view::npos) end = queryline.size();
    names.push_back(queryline.substr(k, end - k));
    k = end + 1;
  }
  return names;
}

std::vector<std::int64_t> parsequery(std::string_view queryline, const Store& store) {
  std::vector<std::int64_t> order;
  std::unordered_map<std::string_view, std::vector<std::int64_t>> byname;
  for (std::size_t t = 0; t < store.tables.size(); ++t)
    byname[store.tables[t].name].push_back(static_cast<std::int64_t>(t));
  for (const std::string_view name : querynames(queryline)) {
    const auto found = byname.find(name);
    // Tables sharing a name all go in, in store order; a name given twice adds them twice.
    if (found != byname.end()) order.insert(order.end(), found->second.begin(), found->second.end());
  }
  return order;
}

}  // namespace natjoin

// Turning the query line's names into the join order.
#include "io/query.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/join.h"

namespace natjoin {

std::vector<std::string_view> querynames(std::string_view queryline) {
  std::vector<std::string_view> names;
  const std::size_t open = queryline.find('(');
  if (open == std::string_view::npos) return names;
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
    if (found != byname.end()) order.insert(order.end(), found->second.begin(), found->second.end());
  }
  return order;
}

namespace {

// The texts of a table's attributes.
std::vector<std::string_view> texts(const Table& table) {
  std::vector<std::string_view> texts;
  for (const Attribute& a : table.attrs) texts.push_back(a.text);
  return texts;
}

// A declaration without its outer blanks.
std::string_view trimmed(std::string_view declaration) {
  const std::size_t first = declaration.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return declaration.substr(first, declaration.find_last_not_of(' ') + 1 - first);
}

// An attribute's name: its declaration up to the first blank after it starts.
std::string_view nameof(const Attribute& attribute) {
  const std::string_view declaration = trimmed(attribute.declaration);
  return declaration.substr(0, declaration.find(' '));
}

void warnunknown(const std::vector<std::string_view>& names, const Store& store, std::vector<QueryWarning>& warnings) {
  std::unordered_set<std::string_view> declared;
  std::unordered_map<std::string, std::string_view> bare;  // tables by their names without blanks, the first of each
  for (const Table& table : store.tables) {
    declared.insert(table.name);
    bare.emplace(withoutblanks(table.name), table.name);
  }
  std::unordered_set<std::string_view> told;
  for (const std::string_view name : names) {
    if (declared.contains(name) || !told.insert(name).second) continue;
    QueryWarning warning{QueryWarning::Kind::unknownname, std::string(name), {}};
    const std::string stripped = withoutblanks(name);
    if (const auto found = bare.find(stripped); !stripped.empty() && found != bare.end()) warning.other = found->second;
    warnings.push_back(std::move(warning));
  }
}

// For each step that is a product, the first attribute of its right operand
// whose name a left attribute carries with another declaration. The steps'
// columns are the engine's (engine/join.h).
void warnproducts(const std::vector<std::int64_t>& order, const Store& store, std::vector<QueryWarning>& warnings) {
  std::vector<std::string_view> left;                            // the texts of the left operand's attributes
  std::unordered_map<std::string_view, const Attribute*> names;  // the first left attribute of each name
  const auto add = [&](const Table& table, const std::vector<std::size_t>& added) {
    for (const std::size_t b : added) left.push_back(table.attrs[b].text);
    for (const Attribute& a : table.attrs) names.emplace(nameof(a), &a);
  };
  const Table& first = store.table(order[0]);
  add(first, stepcolumns({}, texts(first)).added);
  for (std::size_t s = 1; s < order.size(); ++s) {
    const Table& right = store.table(order[s]);
    const StepColumns columns = stepcolumns(left, texts(right));
    if (!columns.natural())
      for (const Attribute& a : right.attrs) {
        const auto found = names.find(nameof(a));
        if (nameof(a).empty() || found == names.end()) continue;
        warnings.push_back({QueryWarning::Kind::typedproduct, std::string(trimmed(found->second->declaration)),
                            std::string(trimmed(a.declaration)), s, order.size() - 1});
        break;
      }
    add(right, columns.added);
  }
}

}  // namespace

std::vector<QueryWarning> querywarnings(std::string_view queryline, const Store& store) {
  std::vector<QueryWarning> warnings;
  warnunknown(querynames(queryline), store, warnings);
  const std::vector<std::int64_t> order = parsequery(queryline, store);
  if (!order.empty()) warnproducts(order, store, warnings);
  return warnings;
}

}  // namespace natjoin

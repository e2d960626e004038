// The query line: which stored tables a run joins, and in which order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "engine/store.h"

namespace natjoin {

// The numbers of the tables the query line names, in the line's order; a name
// that several tables carry gives all of them, in declaration order. Names are
// the texts after the first "(", each ended by ",", ")" or the end of the
// line; blanks are part of them. Empty when the line has no "(" or names no
// declared table.
std::vector<std::int64_t> parsequery(std::string_view queryline, const Store& store);

// The names the query line gives, as parsequery() reads them, in order.
std::vector<std::string_view> querynames(std::string_view queryline);

// What the query line asks for that is likely a mistake, in the order of its
// names and then of its steps: each name that matches no table (once, with
// the table it would match were the blanks of both removed, where one would:
// "R, S" names " S"), and each step that forms a product although its two
// operands declare an attribute of the same name with different types (the
// first such pair; an attribute's name is its declaration up to the first
// blank after it starts).
std::vector<QueryWarning> querywarnings(std::string_view queryline, const Store& store);

}  // namespace natjoin

// The plan of an export: how each table the query names is laid out in its
// CSV file, what each engine holds, and the join every script computes from
// those files: the tables in the query's order, the fields each step
// compares, and the fields that make the result's line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store.h"
#include "sql/dialect.h"

namespace natjoin {

// A column of a table's CSV file after its position: attributes
// [first, first + count) of the table, one attribute, or a run of
// attributes that no step compares, carried as one text (their values
// separated by ",", as in the result's line).
struct Field {
  std::size_t first = 0;
  std::size_t count = 1;

  bool operator==(const Field&) const = default;
};

// What an engine holds, as far as an export must know it.
struct Capacity {
  static constexpr std::uint64_t none = UINT64_MAX;
  std::uint64_t columns = none;    // columns of a table, its position included
  std::uint64_t unpacked = none;   // attributes a table keeps a column each; past that, runs are packed
  std::uint64_t instances = none;  // tables in one query
  std::uint64_t rowbytes = none;   // bytes a row may take in a page, as pagebytes() counts them
};
Capacity capacity(Dialect dialect);

// The bytes a text field of `bytes` bytes takes at most in a PostgreSQL row
// once the row is stored: a short text inline with its one-byte header, a
// longer one no more than 24 (moved out of the row, it leaves a pointer).
inline constexpr std::uint64_t fieldpagebytes = 24;  // the most a field takes
inline std::uint64_t pagebytes(std::uint64_t bytes) { return bytes < fieldpagebytes ? bytes + 1 : fieldpagebytes; }
// What a row takes before its fields: its header and its position.
inline constexpr std::uint64_t rowpagebytes = 32;

// Which attributes of table t a step compares: those whose identity another
// table of the join declares (every one of a table the query names twice).
// `order` holds the tables the query names, in its order; t is among them.
std::vector<bool> comparedof(const Store& store, const std::vector<std::int64_t>& order, std::int64_t t);

// The fields of a table of `compared.size()` attributes: one per attribute,
// or, when `pack`, one per compared attribute and one per run of the others.
std::vector<Field> fieldsof(const std::vector<bool>& compared, bool pack);

// The attributes the first step compares, pair by pair, as the scripts
// pair them: each attribute of the first named table with every attribute
// of the second that has its identity, by left position, then right
// position. Empty when the query names fewer than two tables.
struct FirstPairs {
  std::vector<std::size_t> left;   // positions in the first named table
  std::vector<std::size_t> right;  // positions in the second
};
FirstPairs firstpairs(const Store& store, const std::vector<std::int64_t>& order);

// The name of table t in a script, "t1" for the first declared, and of its
// CSV file, "t1.csv", or of part k of its file when it is split, "t1-0.csv".
std::string tablename(std::int64_t t);
std::string csvname(std::int64_t t);
std::string csvname(std::int64_t t, std::size_t k);

// The name of a field's column: "2:bchar" for one attribute (its position
// from 1 and its identity), "2-5" for a run.
std::string fieldname(const Table& table, const Field& field);

// A table of the export as its CSV file holds it.
struct Written {
  std::int64_t table = 0;     // its number in the store
  std::vector<Field> fields;  // its columns after the position
  std::uint64_t rows = 0;
  std::uint64_t longest = 0;  // bytes of its longest line, the line end included
  std::size_t parts = 1;      // files its rows are split into, by the first step's values
};

// The join the scripts compute, in terms of the CSV files.
struct Plan {
  // Field `field` of instance `instance`: the instances are the tables the
  // query names, counted from 1 in its order (a table named twice is two).
  struct Column {
    std::size_t instance = 0;
    std::size_t field = 0;

    bool operator==(const Column&) const = default;
  };
  // The step's table's field `right` must equal the left operand's column.
  struct Condition {
    Column left;
    std::size_t right = 0;

    bool operator==(const Condition&) const = default;
  };
  // One table's file.
  struct File {
    std::string table;                 // the table's name in a script: "t1" for the first declared
    std::string csv;                   // its file: "t1.csv"
    std::vector<std::string> columns;  // "pos", then each field's name
    std::uint64_t rows = 0;
    std::uint64_t longest = 0;  // bytes of its longest line
    std::size_t parts = 1;      // its files: csv alone, or as many parts
  };

  std::vector<File> files;                         // in declaration order
  std::vector<std::size_t> instances;              // per instance, its file
  std::vector<std::vector<Condition>> conditions;  // per instance, what its step compares (none for the first)
  std::vector<Column> line;                        // the columns of the result's line, in order
};

// The plan of joining the tables `order` names, as `written` lays them out
// (one per table `order` names, in declaration order). `store` holds every
// table's attributes.
Plan makeplan(const Store& store, const std::vector<std::int64_t>& order, const std::vector<Written>& written);

}  // namespace natjoin

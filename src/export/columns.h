#pragma once
// A record read from a row by a table of its columns: each column's name and
// the member it goes into. The same table gives the names of the columns
// the record needs, so that the rows kept of a query cannot miss one.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "db/fields.h"
#include "db/query.h"

namespace trelvex {

// A column read into the record's member; `date` marks a date and time kept
// in a double. A null reads as "", 0 or the zero date.
template <typename R>
struct Column {
  const char* name;
  std::variant<std::string R::*, std::int32_t R::*, double R::*> member;
  bool date = false;
};

template <typename R, std::size_t N>
void ReadColumns(const db::Query& q, R& record, const Column<R> (&columns)[N]) {
  for (const Column<R>& c : columns) {
    if (const auto* text = std::get_if<std::string R::*>(&c.member)) {
      record.*(*text) = db::Text(q, c.name);
    } else if (const auto* integer = std::get_if<std::int32_t R::*>(&c.member)) {
      record.*(*integer) = db::Int(q, c.name);
    } else {
      const auto number = std::get<double R::*>(c.member);
      record.*number = c.date ? db::Date(q, c.name) : db::Float(q, c.name);
    }
  }
}

// Appends the names of a table's columns that `names` does not hold yet.
template <typename R, std::size_t N>
void AddColumnNames(std::vector<std::string>& names, const Column<R> (&columns)[N]) {
  for (const Column<R>& c : columns) {
    bool known = false;
    for (const std::string& n : names) known = known || n == c.name;
    if (!known) names.emplace_back(c.name);
  }
}

}  // namespace trelvex

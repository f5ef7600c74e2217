#pragma once
// Named parameters: the statement text with :NAME markers becomes the text
// the server takes, with '?' for each marker, and the list of names.
#include <string>
#include <vector>

#include "db/names.h"

namespace trelvex::db {

struct ParsedSql {
  std::string sql;                  // with '?' in place of each marker
  std::vector<std::string> names;   // distinct names, upper case, in order of appearance
  NameMap index;                    // name to its place in `names`
  std::vector<int> occurrences;     // for each marker, its name's place in `names`
};

// Markers are ':' followed by a letter or '_', then letters, digits, '_' or
// '$'. Literals in single or double quotes and comments are copied unscanned.
ParsedSql ParseSql(const std::string& sql);

}  // namespace trelvex::db

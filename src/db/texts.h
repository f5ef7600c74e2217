#pragma once
// The database layer's own user-facing texts, in Windows-1250.
#include <string>

namespace trelvex::db {

enum class DbText {
  LoadFailed,               // followed by the library names, then "): " and the reason
  MissingFunction,          // follows LoadFailed, then the function's name
  UnknownConnectionParam,   // followed by the parameter line
  ConnectionParamTooLong,   // followed by the parameter's name
};

const std::string& Text(DbText id);

}  // namespace trelvex::db

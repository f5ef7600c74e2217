#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace trelvex {

// Value of the switch -NAME=value among `params` (parameter 0 is skipped):
// the key matches in any letter case, the first match wins, the value is
// taken as written. Empty when the switch is absent.
std::string SwitchValue(std::string_view name, const std::vector<std::string>& params);

// Splits a command line: blanks separate parameters, a stretch in double
// quotes may hold blanks, the quotes are dropped, a backslash is an ordinary
// character.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The command line's switches, read once at the program's entry; values as
// written (empty when absent).
struct Switches {
  std::string DBHOST;
  std::string DBPATH;
  std::string DBFILE;
  std::string ID;
  std::string HANDLE;
  std::string SHOW;
  std::string LOGLEVEL;
  // The parameters as given (parameter 0 is the program file).
  std::vector<std::string> Params;

  static Switches FromParams(std::vector<std::string> params);
};

}  // namespace trelvex

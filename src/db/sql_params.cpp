#include "db/sql_params.h"

namespace trelvex::db {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNamePart(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// The end of the quoted literal starting at `i` (a doubled quote stays inside).
std::size_t LiteralEnd(const std::string& sql, std::size_t i) {
  const char quote = sql[i];
  const std::size_t n = sql.size();
  std::size_t j = i + 1;
  while (j < n) {
    if (sql[j] == quote) {
      if (j + 1 < n && sql[j + 1] == quote) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return n;
}

}  // namespace

ParsedSql ParseSql(const std::string& sql) {
  ParsedSql r;
  std::string& out = r.sql;
  out.reserve(sql.size());
  const std::size_t n = sql.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    std::size_t j;
    if (c == '\'' || c == '"') {
      j = LiteralEnd(sql, i);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      j = sql.find('\n', i);
      j = j == std::string::npos ? n : j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      j = sql.find("*/", i + 2);
      j = j == std::string::npos ? n : j + 2;
    } else if (c == ':' && i + 1 < n && IsNameStart(sql[i + 1])) {
      j = i + 1;
      while (j < n && IsNamePart(sql[j])) ++j;
      std::string name = sql.substr(i + 1, j - i - 1);
      for (char& ch : name) ch = AsciiUpper(ch);
      auto [it, added] = r.index.emplace(name, static_cast<int>(r.names.size()));
      if (added) r.names.push_back(std::move(name));
      r.occurrences.push_back(it->second);
      out += '?';
      i = j;
      continue;
    } else {
      out += c;
      ++i;
      continue;
    }
    out.append(sql, i, j - i);  // copied unscanned
    i = j;
  }
  return r;
}

}  // namespace trelvex::db

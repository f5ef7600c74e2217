#pragma once
// Reading the fields of a query's current row by name: the one set of
// readers the export and its tools use. A null reads as "", 0 or the zero
// date, as Value reads it.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/datetime.h"
#include "db/query.h"

namespace trelvex::db {

inline std::string Text(const Query& q, std::string_view name) { return q.FieldByName(name).AsString(); }
inline std::int32_t Int(const Query& q, std::string_view name) { return q.FieldByName(name).AsInteger(); }
inline double Float(const Query& q, std::string_view name) { return q.FieldByName(name).AsFloat(); }
inline TDateTime Date(const Query& q, std::string_view name) { return q.FieldByName(name).AsDateTime(); }

// An integer in decimal, or "" for a null.
inline std::string IntText(const Value& v) { return v.IsNull() ? std::string() : std::to_string(v.AsInt64()); }

}  // namespace trelvex::db

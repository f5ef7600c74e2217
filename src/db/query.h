#pragma once
// A statement with named parameters. Prepared once on first use and reused;
// Open() executes and fetches every row into memory.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.h"
#include "db/value.h"

namespace trelvex::db {

class Transaction;

class Query {
 public:
  Query(Transaction& tr, std::string sql);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const std::string& Sql() const;

  // Parameters by name; every occurrence of the name gets the value. An
  // unknown name raises EDatabaseMisuse.
  void SetParam(std::string_view name, Value value);
  void SetInteger(std::string_view name, std::int64_t v) { SetParam(name, Value::FromInt(v)); }
  void SetFloat(std::string_view name, double v) { SetParam(name, Value::FromFloat(v)); }
  void SetText(std::string_view name, std::string v) { SetParam(name, Value::FromText(std::move(v))); }
  void SetDateTime(std::string_view name, TDateTime v) { SetParam(name, Value::FromDateTime(v)); }
  void SetNull(std::string_view name) { SetParam(name, Value()); }

  // Keeps only the named columns of the rows fetched from the next Open on
  // (all when empty), so that a large result holds only what its reader
  // reads. Reading a column that is not kept raises EDatabaseMisuse; so does
  // a name the statement lacks, at the Open.
  void KeepColumns(std::vector<std::string> names);

  void Open();     // select (or procedure with outputs): fetches all rows
  void ExecSQL();  // statement without a result set; an EXECUTE PROCEDURE
                   // statement's outputs become the single row
  void Close();    // forgets the rows; keeps the prepared statement
  bool Active() const;

  int RecordCount() const;
  bool Eof() const;
  void First();
  void Next();
  // Field of the current row by name (case-insensitive); raises
  // EDatabaseMisuse when the name is unknown or there is no current row.
  const Value& FieldByName(std::string_view name) const;
  bool HasField(std::string_view name) const;
  // Columns of the prepared statement by position (0-based); Field raises
  // EDatabaseMisuse when there is no current row, both when the index is out
  // of range.
  int FieldCount() const;
  std::string FieldName(int index) const;
  const Value& Field(int index) const;

  // Rows changed by the last ExecSQL.
  std::int64_t RowsAffected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelvex::db

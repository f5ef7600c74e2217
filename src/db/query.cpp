// Statements with named parameters over a prepared statement, and the
// cursor over their fetched rows.
#include "db/query.h"

#include "db/database.h"
#include "db/row_set.h"
#include "db/sql_params.h"
#include "db/statement.h"

namespace trelvex::db {

struct Query::Impl {
  Transaction& tr;
  std::string sql;
  ParsedSql parsed;
  std::vector<Value> paramValues;  // one for each distinct name
  Statement statement;
  RowSet rows;
  int current = 0;
  bool active = false;
  std::int64_t rowsAffected = -1;

  Impl(Transaction& t, std::string s)
      : tr(t), sql(std::move(s)), parsed(ParseSql(sql)), paramValues(parsed.names.size()), statement(t) {}

  void Run() {
    if (!tr.Active()) tr.Start();
    if (!statement.Prepared()) statement.Prepare(parsed.sql, parsed.occurrences.size());
    rows.Clear();
    current = 0;
    active = false;
    rowsAffected = -1;
    statement.Bind(paramValues, parsed.occurrences, parsed.names);
    statement.Execute(rows);
    active = true;
  }

  // Field `index` of the statement on the current row.
  const Value& CurrentField(int index) const {
    const int slot = statement.StoredSlot(index);
    if (slot < 0) throw EDatabaseMisuse("Field '" + statement.ColumnName(index) + "' is not kept");
    return rows.Row(current, static_cast<std::size_t>(statement.StoredCount()))[static_cast<std::size_t>(slot)];
  }
};

Query::Query(Transaction& tr, std::string sql) : impl_(std::make_unique<Impl>(tr, std::move(sql))) {}
Query::~Query() = default;

const std::string& Query::Sql() const { return impl_->sql; }

void Query::SetParam(std::string_view name, Value value) {
  std::string_view key = name;
  if (!key.empty() && key.front() == ':') key.remove_prefix(1);
  auto it = impl_->parsed.index.find(key);
  if (it == impl_->parsed.index.end()) throw EDatabaseMisuse("Parameter '" + std::string(name) + "' not found");
  impl_->paramValues[it->second] = std::move(value);
}

void Query::KeepColumns(std::vector<std::string> names) { impl_->statement.KeepColumns(std::move(names)); }

void Query::Open() { impl_->Run(); }
void Query::ExecSQL() { impl_->Run(); }

void Query::Close() {
  impl_->rows.Clear();
  impl_->current = 0;
  impl_->active = false;
}

bool Query::Active() const { return impl_->active; }
int Query::RecordCount() const { return impl_->rows.Count(); }
bool Query::Eof() const { return impl_->current >= impl_->rows.Count(); }
void Query::First() { impl_->current = 0; }
void Query::Next() {
  if (impl_->current < impl_->rows.Count()) ++impl_->current;
}

const Value& Query::FieldByName(std::string_view name) const {
  const NameMap& columns = impl_->statement.ColumnIndex();
  auto it = columns.find(name);
  if (it == columns.end()) throw EDatabaseMisuse("Field '" + std::string(name) + "' not found");
  if (Eof()) throw EDatabaseMisuse("No current record for field '" + std::string(name) + "'");
  return impl_->CurrentField(it->second);
}

bool Query::HasField(std::string_view name) const {
  const NameMap& columns = impl_->statement.ColumnIndex();
  return columns.find(name) != columns.end();
}

int Query::FieldCount() const { return impl_->statement.ColumnCount(); }

std::string Query::FieldName(int index) const {
  if (index < 0 || index >= FieldCount()) throw EDatabaseMisuse("Field index out of range");
  return impl_->statement.ColumnName(index);
}

const Value& Query::Field(int index) const {
  if (index < 0 || index >= FieldCount()) throw EDatabaseMisuse("Field index out of range");
  if (Eof()) throw EDatabaseMisuse("No current record");
  return impl_->CurrentField(index);
}

std::int64_t Query::RowsAffected() const {
  if (impl_->rowsAffected < 0) impl_->rowsAffected = impl_->statement.RowsAffected();
  return impl_->rowsAffected;
}

}  // namespace trelvex::db

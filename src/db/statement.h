#pragma once
// A prepared statement of the client library: prepare and describe, bind the
// parameters, execute and fetch the rows. Query puts names on top.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/fb_client.h"
#include "db/names.h"
#include "db/row_set.h"

namespace trelvex::db {

// An XSQLDA with room for `n` variables, suitably aligned.
class SqlDa {
 public:
  explicit SqlDa(int n = 1) { Resize(n); }
  void Resize(int n);
  XSQLDA* da() { return reinterpret_cast<XSQLDA*>(storage_.data()); }
  const XSQLDA* da() const { return reinterpret_cast<const XSQLDA*>(storage_.data()); }

 private:
  std::vector<std::uint64_t> storage_;
};

class Statement {
 public:
  explicit Statement(Transaction& tr) : tr_(tr) {}
  ~Statement() { Free(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Whether it is prepared on the attachment the transaction works on now.
  bool Prepared() const;
  // `sql` has '?' markers, `markers` of them.
  void Prepare(const std::string& sql, std::size_t markers);
  void Free() noexcept;

  // Fills the parameters: marker i takes values[occurrences[i]], which is
  // named names[occurrences[i]] in errors.
  void Bind(const std::vector<Value>& values, const std::vector<int>& occurrences,
            const std::vector<std::string>& names);
  // Executes with the bound parameters and stores every output row in `rows`
  // (only the kept columns, see KeepColumns).
  void Execute(RowSet& rows);
  // Rows inserted, updated and deleted by the last execution.
  std::int64_t RowsAffected();

  int ColumnCount() const { return static_cast<int>(columns_.size()); }
  std::string ColumnName(int index) const;
  const NameMap& ColumnIndex() const { return columnIndex_; }

  // Stores only the columns named in `names` (all when empty) from the next
  // Execute on, which raises EDatabaseMisuse for a name the statement lacks.
  void KeepColumns(std::vector<std::string> names);
  // Columns stored per row, and the place of column `index` in a stored row
  // (-1 when it is not kept).
  int StoredCount() const { return static_cast<int>(stored_.size()); }
  int StoredSlot(int index) const { return slotOf_[static_cast<std::size_t>(index)]; }

 private:
  // How an output column is turned into a value.
  enum class Kind { Text, Varying, Short, Long, Int64, Float, Double, Timestamp, Date, Time, Blob, Boolean, Null };
  struct Column {
    Kind kind;
    short scale;
    short len;  // bytes of a fixed text
    char* data;
    short* ind;
  };
  struct ParamSlot {
    short type;  // as described, without the null flag
    short subtype;
    short scale;
    short len;
    union {
      std::int64_t i64;
      double dbl;
      ISC_TIMESTAMP ts;
      ISC_QUAD quad;
    } num{};
    std::string text;  // text bytes, or a zeroed buffer for a null
    short ind = 0;
  };

  void ReadStatementType(FbClient& fb);
  void LayOutColumns();
  void LayOutParams();
  void ApplyKept();
  void BindOne(FbClient& fb, XSQLVAR& v, ParamSlot& s, const Value& value, const std::string& name);
  void StoreRow(FbClient& fb, RowSet& rows);

  Transaction& tr_;
  isc_stmt_handle handle_ = 0;
  Database* db_ = nullptr;
  std::uint64_t generation_ = 0;  // of the attachment it was prepared on
  int type_ = 0;                  // isc_info_sql_stmt_*
  SqlDa in_, out_;
  std::vector<ParamSlot> slots_;
  std::vector<std::uint64_t> outBuffer_;
  std::vector<short> outInd_;
  std::vector<Column> columns_;
  NameMap columnIndex_;
  std::vector<std::string> keep_;  // empty: every column
  std::vector<int> stored_;        // the columns stored, in their order
  std::vector<int> slotOf_;        // column -> place in a stored row, or -1
  bool keepApplied_ = false;
};

}  // namespace trelvex::db

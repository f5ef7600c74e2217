#include "db/statement.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "db/blob.h"
#include "db/detail.h"
#include "db/fb_datetime.h"

namespace trelvex::db {
namespace {

std::int32_t ReadLittle(const char* p, int len) {
  std::uint32_t v = 0;
  for (int i = 0; i < len && i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  if (len == 2) return static_cast<std::int16_t>(v);
  if (len == 1) return static_cast<std::int8_t>(v);
  return static_cast<std::int32_t>(v);
}

double Pow10(int n) {
  double r = 1.0;
  for (int i = 0; i < n; ++i) r *= 10.0;
  return r;
}

isc_db_handle* DbHandle(Transaction& tr) { return &detail::Access::Of(tr.database()).handle; }
isc_tr_handle* TrHandle(Transaction& tr) { return &detail::Access::Of(tr).handle; }

// A column type the layer does not read, by its number and, where known,
// its name: Firebird 4's newer types reach a Firebird 4 client (a Firebird 3
// client cannot describe them at all).
std::string TypeName(int type) {
  const char* name = nullptr;
  switch (type) {
    case 540: name = "ARRAY"; break;
    case 550: name = "QUAD"; break;
    case 32748: name = "TIMESTAMP WITH TIME ZONE"; break;  // the extended form
    case 32750: name = "TIME WITH TIME ZONE"; break;       // the extended form
    case 32752: name = "INT128"; break;
    case 32754: name = "TIMESTAMP WITH TIME ZONE"; break;
    case 32756: name = "TIME WITH TIME ZONE"; break;
    case 32760: name = "DECFLOAT(16)"; break;
    case 32762: name = "DECFLOAT(34)"; break;
    default: break;
  }
  return std::to_string(type) + (name ? std::string(" (") + name + ")" : std::string());
}

// A scaled integer column reads as a floating-point value.
void AddScaled(RowSet& rows, std::int64_t x, short scale) {
  if (scale >= 0)
    rows.AddInt(x);
  else
    rows.AddFloat(static_cast<double>(x) / Pow10(-scale));
}

template <class T>
T Load(const char* p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

}  // namespace

void SqlDa::Resize(int n) {
  if (n < 1) n = 1;
  storage_.assign((XSQLDA_LENGTH(n) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  da()->version = SQLDA_VERSION1;
  da()->sqln = static_cast<short>(n);
}

bool Statement::Prepared() const {
  Database* db = detail::Access::Of(tr_).db;
  return handle_ != 0 && db && db_ == db && detail::Access::Of(*db).generation == generation_;
}

void Statement::Free() noexcept {
  if (Prepared()) {
    try {
      ISC_STATUS_ARRAY st{};
      Client().dsql_free_statement(st, &handle_, DSQL_drop);
    } catch (...) {
    }
  }
  handle_ = 0;
}

void Statement::Prepare(const std::string& sql, std::size_t markers) {
  Free();
  FbClient& fb = Client();
  ISC_STATUS_ARRAY st{};
  isc_stmt_handle h = 0;
  if (fb.dsql_allocate_statement(st, DbHandle(tr_), &h)) fb.Raise(st);
  handle_ = h;
  db_ = &tr_.database();
  generation_ = detail::Access::Of(*db_).generation;
  try {
    out_.Resize(std::max<int>(1, out_.da()->sqln));
    if (fb.dsql_prepare(st, TrHandle(tr_), &handle_, 0, sql.c_str(), kDialect, out_.da())) fb.Raise(st);
    if (out_.da()->sqld > out_.da()->sqln) {
      out_.Resize(out_.da()->sqld);
      if (fb.dsql_describe(st, &handle_, kDialect, out_.da())) fb.Raise(st);
    }
    in_.Resize(std::max<int>(1, static_cast<int>(markers)));
    if (fb.dsql_describe_bind(st, &handle_, kDialect, in_.da())) fb.Raise(st);
    if (in_.da()->sqld > in_.da()->sqln) {
      in_.Resize(in_.da()->sqld);
      if (fb.dsql_describe_bind(st, &handle_, kDialect, in_.da())) fb.Raise(st);
    }
    if (in_.da()->sqld != static_cast<short>(markers))
      throw EDatabaseError("Statement parameters do not match its :NAME markers");
    ReadStatementType(fb);
    LayOutColumns();
    LayOutParams();
    keepApplied_ = false;  // the kept columns are looked up at the next execution
  } catch (...) {
    Free();
    throw;
  }
}

void Statement::ReadStatementType(FbClient& fb) {
  const char items[] = {isc_info_sql_stmt_type};
  char buf[16] = {};
  ISC_STATUS_ARRAY st{};
  if (fb.dsql_sql_info(st, &handle_, sizeof items, items, sizeof buf, buf)) fb.Raise(st);
  type_ = 0;
  if (buf[0] == isc_info_sql_stmt_type) {
    int len = ReadLittle(buf + 1, 2);
    type_ = ReadLittle(buf + 3, len);
  }
}

void Statement::LayOutColumns() {
  XSQLDA* da = out_.da();
  const int n = da->sqld;
  columns_.assign(n, Column{});
  columnIndex_.clear();
  outInd_.assign(n, 0);
  std::size_t offset = 0;  // in bytes, each column 8-byte aligned
  std::vector<std::size_t> offsets(n);
  for (int i = 0; i < n; ++i) {
    XSQLVAR& v = da->sqlvar[i];
    Column& c = columns_[i];
    c.scale = v.sqlscale;
    c.len = v.sqllen;
    std::size_t size;
    switch (v.sqltype & ~1) {
      case SQL_TEXT: c.kind = Kind::Text; size = v.sqllen; break;
      case SQL_VARYING: c.kind = Kind::Varying; size = v.sqllen + 2; break;
      case SQL_SHORT: c.kind = Kind::Short; size = 2; break;
      case SQL_LONG: c.kind = Kind::Long; size = 4; break;
      case SQL_INT64: c.kind = Kind::Int64; size = 8; break;
      case SQL_FLOAT: c.kind = Kind::Float; size = 4; break;
      case SQL_DOUBLE:
      case SQL_D_FLOAT: c.kind = Kind::Double; size = 8; break;
      case SQL_TIMESTAMP: c.kind = Kind::Timestamp; size = 8; break;
      case SQL_TYPE_DATE: c.kind = Kind::Date; size = 4; break;
      case SQL_TYPE_TIME: c.kind = Kind::Time; size = 4; break;
      case SQL_BLOB: c.kind = Kind::Blob; size = 8; break;
      case SQL_BOOLEAN: c.kind = Kind::Boolean; size = 1; break;
      case SQL_NULL: c.kind = Kind::Null; size = 0; break;
      default:
        throw EDatabaseError("Unsupported data type " + TypeName(v.sqltype & ~1) + " of column " +
                             std::string(v.aliasname, v.aliasname_length));
    }
    v.sqltype |= 1;  // always report nulls through the indicator
    offsets[i] = offset;
    offset += (size + 7) & ~std::size_t{7};
    columnIndex_.emplace(std::string(v.aliasname, v.aliasname_length), i);  // the first of a name wins
  }
  outBuffer_.assign(offset / 8 + 1, 0);
  char* base = reinterpret_cast<char*>(outBuffer_.data());
  for (int i = 0; i < n; ++i) {
    da->sqlvar[i].sqldata = base + offsets[i];
    da->sqlvar[i].sqlind = &outInd_[i];
    columns_[i].data = base + offsets[i];
    columns_[i].ind = &outInd_[i];
  }
}

void Statement::LayOutParams() {
  XSQLDA* da = in_.da();
  slots_.assign(da->sqld, ParamSlot{});
  for (int i = 0; i < da->sqld; ++i) {
    XSQLVAR& v = da->sqlvar[i];
    ParamSlot& s = slots_[i];
    s.type = static_cast<short>(v.sqltype & ~1);
    s.subtype = v.sqlsubtype;
    s.scale = v.sqlscale;
    s.len = v.sqllen;
  }
}

void Statement::KeepColumns(std::vector<std::string> names) {
  keep_ = std::move(names);
  keepApplied_ = false;  // the rows stored now keep their layout until then
}

void Statement::ApplyKept() {
  const int n = ColumnCount();
  std::vector<int> stored;
  std::vector<int> slotOf(static_cast<std::size_t>(n), -1);
  auto keep = [&](int index) {
    int& slot = slotOf[static_cast<std::size_t>(index)];
    if (slot >= 0) return;  // named twice
    slot = static_cast<int>(stored.size());
    stored.push_back(index);
  };
  if (keep_.empty()) {
    for (int i = 0; i < n; ++i) keep(i);
  }
  for (const std::string& name : keep_) {
    const auto it = columnIndex_.find(name);
    if (it == columnIndex_.end()) throw EDatabaseMisuse("Field '" + name + "' not found");
    keep(it->second);
  }
  stored_ = std::move(stored);
  slotOf_ = std::move(slotOf);
  keepApplied_ = true;
}

std::string Statement::ColumnName(int index) const {
  const XSQLVAR& v = out_.da()->sqlvar[index];
  return std::string(v.aliasname, static_cast<std::size_t>(v.aliasname_length));
}

void Statement::Bind(const std::vector<Value>& values, const std::vector<int>& occurrences,
                     const std::vector<std::string>& names) {
  FbClient& fb = Client();
  XSQLDA* da = in_.da();
  for (int i = 0; i < da->sqld; ++i)
    BindOne(fb, da->sqlvar[i], slots_[i], values[occurrences[i]], names[occurrences[i]]);
}

// Texts go to text and blob parameters as they are; other values are handed
// over in their own type and converted by the server to the parameter's type.
void Statement::BindOne(FbClient& fb, XSQLVAR& v, ParamSlot& s, const Value& value,
                        const std::string& name) {
  const Value::Storage& raw = value.Raw();
  v.sqlind = &s.ind;
  v.sqlscale = 0;
  v.sqlsubtype = s.subtype;
  s.ind = 0;
  if (value.IsNull()) {
    s.ind = -1;
    v.sqltype = static_cast<short>(s.type | 1);
    v.sqllen = s.len;
    v.sqlscale = s.scale;
    s.text.assign(static_cast<std::size_t>(std::max<short>(s.len, 0)) + 2, '\0');
    v.sqldata = s.text.data();
    return;
  }
  const std::string* text = std::get_if<std::string>(&raw);
  if (s.type == SQL_TEXT || s.type == SQL_VARYING || s.type == SQL_BLOB || text) {
    if (s.type == SQL_BLOB) {
      // A text goes to the blob straight from the value: a long text (a
      // request's log) is not copied on its way to the database.
      s.text.clear();
      s.num.quad = text ? WriteBlob(fb, DbHandle(tr_), TrHandle(tr_), *text)
                        : WriteBlob(fb, DbHandle(tr_), TrHandle(tr_), value.AsString());
      v.sqltype = SQL_BLOB | 1;
      v.sqllen = sizeof(ISC_QUAD);
      v.sqldata = reinterpret_cast<char*>(&s.num.quad);
      return;
    }
    if (text) {
      s.text.assign(*text);
    } else {
      s.text = value.AsString();
    }
    if (s.text.size() > 32765) throw EDatabaseError("Text parameter too long: " + name);
    v.sqltype = SQL_TEXT | 1;
    v.sqllen = static_cast<short>(s.text.size());
    if (s.type != SQL_TEXT && s.type != SQL_VARYING) v.sqlsubtype = 0;
    v.sqldata = s.text.data();
    return;
  }
  if (const std::int64_t* integer = std::get_if<std::int64_t>(&raw)) {
    std::int64_t x = *integer;
    if (s.type == SQL_SHORT || s.type == SQL_LONG || s.type == SQL_INT64) {
      // Scaled to the parameter's exact type, so no precision is lost.
      if (s.scale < 0) {
        double f = static_cast<double>(x) * Pow10(-s.scale);
        if (std::fabs(f) < 9.2e18) {
          x *= static_cast<std::int64_t>(Pow10(-s.scale));
          v.sqlscale = s.scale;
        } else {
          s.num.dbl = static_cast<double>(*integer);
          v.sqltype = SQL_DOUBLE | 1;
          v.sqllen = sizeof(double);
          v.sqldata = reinterpret_cast<char*>(&s.num.dbl);
          return;
        }
      }
      s.num.i64 = x;
      v.sqltype = SQL_INT64 | 1;
      v.sqllen = sizeof(std::int64_t);
    } else if (x >= INT32_MIN && x <= INT32_MAX) {
      std::int32_t small = static_cast<std::int32_t>(x);
      std::memcpy(&s.num, &small, sizeof small);
      v.sqltype = SQL_LONG | 1;
      v.sqllen = sizeof(std::int32_t);
    } else {
      s.num.i64 = x;
      v.sqltype = SQL_INT64 | 1;
      v.sqllen = sizeof(std::int64_t);
    }
    v.sqldata = reinterpret_cast<char*>(&s.num);
  } else if (const double* real = std::get_if<double>(&raw)) {
    s.num.dbl = *real;
    v.sqltype = SQL_DOUBLE | 1;
    v.sqllen = sizeof(double);
    v.sqldata = reinterpret_cast<char*>(&s.num.dbl);
  } else {
    const TDateTime t = std::get<Value::DateTime>(raw).value;
    if (!FitsFbDateTime(t)) throw EDatabaseError("Invalid date and time value: " + name);
    FbDateTime fd = ToFbDateTime(t);
    s.num.ts.timestamp_date = fd.mjd;
    s.num.ts.timestamp_time = fd.ticks;
    v.sqltype = SQL_TIMESTAMP | 1;
    v.sqllen = sizeof(ISC_TIMESTAMP);
    v.sqldata = reinterpret_cast<char*>(&s.num.ts);
  }
}

void Statement::Execute(RowSet& rows) {
  if (!keepApplied_) ApplyKept();
  FbClient& fb = Client();
  ISC_STATUS_ARRAY st{};
  isc_tr_handle* trh = TrHandle(tr_);
  XSQLDA* inDa = in_.da()->sqld == 0 ? nullptr : in_.da();
  if (type_ == isc_info_sql_stmt_exec_procedure && out_.da()->sqld > 0) {
    if (fb.dsql_execute2(st, trh, &handle_, kDialect, inDa, out_.da())) fb.Raise(st);
    StoreRow(fb, rows);
    return;
  }
  if (fb.dsql_execute(st, trh, &handle_, kDialect, inDa)) fb.Raise(st);
  if (out_.da()->sqld == 0) return;
  // Fetch everything, then close the cursor at once so that a commit
  // afterwards is safe.
  try {
    for (;;) {
      ISC_STATUS rc = fb.dsql_fetch(st, &handle_, kDialect, out_.da());
      if (rc == 100) break;
      if (rc != 0) fb.Raise(st);
      StoreRow(fb, rows);
    }
  } catch (...) {
    ISC_STATUS_ARRAY st2{};
    fb.dsql_free_statement(st2, &handle_, DSQL_close);
    rows.Clear();
    throw;
  }
  if (fb.dsql_free_statement(st, &handle_, DSQL_close)) fb.Raise(st);
}

// Appends the kept columns of the current output row to `rows`.
void Statement::StoreRow(FbClient& fb, RowSet& rows) {
  rows.BeginRow();
  for (const int index : stored_) {
    const Column& c = columns_[static_cast<std::size_t>(index)];
    if (*c.ind < 0 || c.kind == Kind::Null) {
      rows.AddNull();
      continue;
    }
    const char* d = c.data;
    switch (c.kind) {
      case Kind::Text:
        rows.AddText(std::string_view(d, static_cast<std::size_t>(c.len)));
        break;
      case Kind::Varying:
        rows.AddText(std::string_view(d + 2, Load<std::uint16_t>(d)));
        break;
      case Kind::Short:
        AddScaled(rows, Load<std::int16_t>(d), c.scale);
        break;
      case Kind::Long:
        AddScaled(rows, Load<std::int32_t>(d), c.scale);
        break;
      case Kind::Int64:
        AddScaled(rows, Load<std::int64_t>(d), c.scale);
        break;
      case Kind::Float:
        rows.AddFloat(Load<float>(d));
        break;
      case Kind::Double:
        rows.AddFloat(Load<double>(d));
        break;
      case Kind::Timestamp: {
        const auto ts = Load<ISC_TIMESTAMP>(d);
        rows.AddDateTime(FromFbDateTime(ts.timestamp_date, ts.timestamp_time));
        break;
      }
      case Kind::Date:
        rows.AddDateTime(FromFbDateTime(Load<ISC_DATE>(d), 0));
        break;
      case Kind::Time:
        rows.AddDateTime(FromFbDateTime(kMjdOf18991230, Load<ISC_TIME>(d)));
        break;
      case Kind::Blob:
        rows.AddText(ReadBlob(fb, DbHandle(tr_), TrHandle(tr_), Load<ISC_QUAD>(d)));
        break;
      case Kind::Boolean:
        rows.AddInt(*d ? 1 : 0);
        break;
      case Kind::Null:
        rows.AddNull();
        break;
    }
  }
  rows.EndRow();
}

std::int64_t Statement::RowsAffected() {
  if (!Prepared()) return 0;
  FbClient& fb = Client();
  const char items[] = {isc_info_sql_records};
  char buf[64] = {};
  ISC_STATUS_ARRAY st{};
  if (fb.dsql_sql_info(st, &handle_, sizeof items, items, sizeof buf, buf)) fb.Raise(st);
  if (buf[0] != isc_info_sql_records) return 0;
  std::int64_t total = 0;
  const char* p = buf + 3;
  const char* end = buf + sizeof buf;
  while (p + 3 <= end && *p != isc_info_end) {
    char item = *p;
    int len = ReadLittle(p + 1, 2);
    if (len < 0 || p + 3 + len > end) break;
    if (item == isc_info_req_insert_count || item == isc_info_req_update_count || item == isc_info_req_delete_count)
      total += ReadLittle(p + 3, len);
    p += 3 + len;
  }
  return total;
}

}  // namespace trelvex::db

// The attachment: connection parameters, connect and forced close.
#include "db/database.h"

#include <cstdint>

#include "common/text.h"
#include "common/watchdog.h"
#include "db/detail.h"
#include "common/texts.h"

namespace trelvex::db {
namespace {

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string QuoteLiteral(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    r += c;
    if (c == '\'') r += '\'';
  }
  return r + "'";
}

// The database parameter block of the connection parameter lines.
std::string ParameterBlock(const std::vector<std::string>& params) {
  std::string dpb;
  dpb += static_cast<char>(isc_dpb_version1);
  dpb += static_cast<char>(isc_dpb_sql_dialect);
  dpb += static_cast<char>(1);
  dpb += static_cast<char>(kDialect);
  for (const std::string& line : params) {
    std::string::size_type eq = line.find('=');
    std::string key = AsciiUpper(Trim(line.substr(0, eq)));
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    char item;
    if (key.empty()) continue;
    if (key == "USER_NAME" || key == "USER")
      item = isc_dpb_user_name;
    else if (key == "PASSWORD")
      item = isc_dpb_password;
    else if (key == "LC_CTYPE")
      item = isc_dpb_lc_ctype;
    else if (key == "SQL_ROLE_NAME")
      item = isc_dpb_sql_role_name;
    else
      throw EDatabaseError(Format(TextId::DbUnknownParameter, line));
    if (value.size() > 255) throw EDatabaseError(Format(TextId::DbParameterTooLong, key));
    dpb += item;
    dpb += static_cast<char>(value.size());
    dpb += value;
  }
  return dpb;
}

// A whole-number item of a parameter block (four bytes, least significant
// first).
void AppendInteger(std::string& dpb, char item, std::int32_t value) {
  dpb += item;
  dpb += static_cast<char>(4);
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>(static_cast<std::uint32_t>(value) >> (8 * i));
}

}  // namespace

void CreateDatabase(const std::string& name, const std::string& user, const std::string& password) {
  FbClient& fb = Client();
  std::string sql = "CREATE DATABASE " + QuoteLiteral(name) + " USER " + QuoteLiteral(user) +
                    " PASSWORD " + QuoteLiteral(password) + " PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1250";
  ISC_STATUS_ARRAY st{};
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  if (fb.dsql_execute_immediate(st, &db, &tr, 0, sql.c_str(), kDialect, nullptr)) fb.Raise(st);
  fb.detach_database(st, &db);
  fb.Check(st);
}

Database::Database() : impl_(std::make_unique<detail::Attachment>()) {}

Database::~Database() {
  ForceClose();
  for (detail::TransactionData* t : impl_->transactions) t->db = nullptr;
}

void Database::SetDatabaseName(std::string name) { impl_->name = std::move(name); }
const std::string& Database::DatabaseName() const { return impl_->name; }
void Database::SetParams(std::vector<std::string> params) { impl_->params = std::move(params); }
const std::vector<std::string>& Database::Params() const { return impl_->params; }
bool Database::Connected() const { return impl_->handle != 0; }

void Database::Connect() {
  if (impl_->handle != 0) throw EDatabaseMisuse("Database is already connected");
  FbClient& fb = Client();
  std::string dpb = ParameterBlock(impl_->params);
  // A server that does not answer the connect is given up after the time
  // limit of every wait.
  AppendInteger(dpb, isc_dpb_connect_timeout, Watchdog::Instance().LimitSeconds());
  ISC_STATUS_ARRAY st{};
  isc_db_handle handle = 0;
  if (fb.attach_database(st, 0, impl_->name.c_str(), &handle, static_cast<short>(dpb.size()), dpb.data())) {
    // There was no attachment to lose: a server that cannot be reached is an
    // ordinary failure of the connect.
    try {
      fb.Raise(st);
    } catch (const EConnectionLost& e) {
      throw EDatabaseError(e.Message());
    }
  }
  impl_->handle = handle;
  ++impl_->generation;
}

void Database::ForceClose() {
  if (impl_->handle == 0) return;
  for (detail::TransactionData* t : impl_->transactions) t->RollbackQuietly();
  try {
    ISC_STATUS_ARRAY st{};
    Client().detach_database(st, &impl_->handle);
  } catch (...) {
  }
  impl_->handle = 0;
  ++impl_->generation;
}

}  // namespace trelvex::db

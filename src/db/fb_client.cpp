// Loading the client library and turning its status vectors into exceptions.
#include "db/fb_client.h"

#include <mutex>

#include "common/error.h"
#include "common/texts.h"
#include "db/database.h"

namespace trelvex::db {
namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string r;
  for (const std::string& n : names) {
    if (!r.empty()) r += ", ";
    r += n;
  }
  return r;
}

// Codes of Firebird 4 that a Firebird 3 client (and its ibase.h) does not
// know. A server of 4 adds one of the first four to "connection shutdown"
// to say why the attachment ended, and one of the last three to a statement
// it cancelled for its time limit (StatementTimeout).
constexpr ISC_STATUS kAttShutKilled = 335545130;
constexpr ISC_STATUS kAttShutIdle = 335545131;
constexpr ISC_STATUS kAttShutDbDown = 335545132;
constexpr ISC_STATUS kAttShutEngine = 335545133;
constexpr ISC_STATUS kCfgStmtTimeout = 335545127;
constexpr ISC_STATUS kAttStmtTimeout = 335545128;
constexpr ISC_STATUS kReqStmtTimeout = 335545129;

// The text of such a code, as Firebird 4 words it; a Firebird 3 client
// would give "unknown ISC error <code>". Null for every other code, which
// the client names itself.
const char* NewerServerText(ISC_STATUS code) {
  switch (code) {
    case kAttShutKilled: return "Killed by database administrator.";
    case kAttShutIdle: return "Idle timeout expired.";
    case kAttShutDbDown: return "Database is shutdown.";
    case kAttShutEngine: return "Engine is shutdown.";
    case kCfgStmtTimeout: return "Config level timeout expired.";
    case kAttStmtTimeout: return "Attachment level timeout expired.";
    case kReqStmtTimeout: return "Statement level timeout expired.";
    default: return nullptr;
  }
}

// Error codes that mean the attachment is gone: the network failed, or the
// server or the database was shut down, or the attachment was ended.
bool IsConnectionLossCode(ISC_STATUS code) {
  switch (code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_conn_lost:
    case isc_lost_db_connection:
    case isc_shutdown:
    case isc_shutinprog:
    case isc_att_shutdown:
    case kAttShutKilled:
    case kAttShutIdle:
    case kAttShutDbDown:
    case kAttShutEngine:
      return true;
    default:
      return false;
  }
}

// Error codes of a write that met a row another unfinished transaction has
// changed.
bool IsLockConflictCode(ISC_STATUS code) {
  return code == isc_deadlock || code == isc_update_conflict || code == isc_lock_conflict ||
         code == isc_lock_timeout;
}

// Whether any error code of the status vector satisfies `test`.
template <class Test>
bool StatusHas(const ISC_STATUS* status, Test test) {
  for (const ISC_STATUS* p = status; p[0] != isc_arg_end;) {
    const ISC_STATUS arg = p[0];
    if (arg == isc_arg_gds && test(p[1])) return true;
    // isc_arg_cstring carries a length and a pointer; the others one value.
    p += arg == isc_arg_cstring ? 3 : 2;
  }
  return false;
}

}  // namespace

template <class F>
void FbClient::Load(ClientCall<F>& fn, Watchdog::Literal name) {
  void* p = library_->Symbol(name.c_str());
  if (!p) throw EDatabaseError(Format(TextId::DbClientFunctionMissing, name.c_str()));
  fn.Bind(p, name);
}

FbClient::FbClient(const ISystem& system, const std::vector<std::string>& names) {
  std::string error;
  library_ = system.LoadSharedLibrary(names, error);
  if (!library_) throw EDatabaseError(Format(TextId::DbClientNotLoaded, JoinNames(names), error));
  Load(attach_database, "isc_attach_database");
  Load(detach_database, "isc_detach_database");
  Load(start_transaction, "isc_start_transaction");
  Load(commit_transaction, "isc_commit_transaction");
  Load(rollback_transaction, "isc_rollback_transaction");
  Load(dsql_allocate_statement, "isc_dsql_allocate_statement");
  Load(dsql_prepare, "isc_dsql_prepare");
  Load(dsql_describe, "isc_dsql_describe");
  Load(dsql_describe_bind, "isc_dsql_describe_bind");
  Load(dsql_execute, "isc_dsql_execute");
  Load(dsql_execute2, "isc_dsql_execute2");
  Load(dsql_execute_immediate, "isc_dsql_execute_immediate");
  Load(dsql_fetch, "isc_dsql_fetch");
  Load(dsql_free_statement, "isc_dsql_free_statement");
  Load(dsql_sql_info, "isc_dsql_sql_info");
  Load(open_blob2, "isc_open_blob2");
  Load(create_blob2, "isc_create_blob2");
  Load(get_segment, "isc_get_segment");
  Load(put_segment, "isc_put_segment");
  Load(close_blob, "isc_close_blob");
  Load(cancel_blob, "isc_cancel_blob");
  Load(interpret, "fb_interpret");
}

std::string FbClient::StatusText(const ISC_STATUS* status) const {
  std::string text;
  const ISC_STATUS* p = status;
  char buf[1024];
  for (const ISC_STATUS* at = p; interpret(buf, sizeof buf, &p) > 0; at = p) {
    // Each call formats the code at `at` with its arguments.
    const char* own = at[0] == isc_arg_gds ? NewerServerText(at[1]) : nullptr;
    if (!text.empty()) text += "\r\n";
    text += own ? own : buf;
  }
  return text;
}

bool FbClient::IsConnectionLoss(const ISC_STATUS* status) { return StatusHas(status, IsConnectionLossCode); }

void FbClient::Raise(const ISC_STATUS* status) const {
  std::string text = StatusText(status);
  if (text.empty()) text = "Firebird error " + std::to_string(status[1]);
  if (IsConnectionLoss(status)) throw EConnectionLost(std::move(text));
  if (StatusHas(status, IsLockConflictCode)) throw ELockConflict(std::move(text));
  throw EDatabaseError(std::move(text));
}

namespace {

std::mutex clientMutex;
// Never freed: the library stays loaded until the process ends.
FbClient* loadedClient = nullptr;

}  // namespace

FbClient& Client(const ISystem& system) {
  std::lock_guard<std::mutex> lock(clientMutex);
  if (!loadedClient) loadedClient = new FbClient(system, system.FirebirdClientLibraryNames());
  return *loadedClient;
}

FbClient& Client() {
  std::lock_guard<std::mutex> lock(clientMutex);
  if (!loadedClient) throw EDatabaseError("The Firebird client library is not loaded yet");
  return *loadedClient;
}

void CheckClientLibrary(const ISystem& system, const std::vector<std::string>& names) {
  FbClient probe(system, names);
}

}  // namespace trelvex::db

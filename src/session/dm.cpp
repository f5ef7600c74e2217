// The session of one pass: switches, connection and configuration, host
// notifications, transaction helpers, locks, status writes, operator messages.
#include <memory>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "session/dm.h"
#include "session/statements.h"

namespace trelvex {

const char* const kEkspKonfSql =
    "SELECT E.*\n"
    "FROM EKSPKONF E\n"
    "WHERE E.ID = :ID";

const char* const kEkspHeadSql =
    "SELECT\n"
    "  EH.ID, EH.DATA,\n"
    "  CASE WHEN\n"
    "    (WAZNOSC = 0) OR\n"
    "    CURRENT_TIMESTAMP - EH.DATA < WAZNOSC\n"
    "  THEN 1 ELSE 0 END WAZNY,\n"
    "  EH.ILOSCPOZYCJI,\n"
    "  EH.IDOPERATORA,\n"
    "  (SELECT COUNT(ED.ID) FROM EKSPDETAIL ED WHERE ED.IDEKSPHEAD = EH.ID) ILOSCPOZYCJI2,\n"
    "  O.IMIE || ' ' || O.NAZWISKO OPERATOR\n"
    "FROM EKSPHEAD EH\n"
    "JOIN EKSPKONF EK ON EK.ID = EH.IDEKSPKONF\n"
    "LEFT JOIN OPERATOR O ON O.ID = EH.IDOPERATORA\n"
    "WHERE EH.IDEKSPKONF = :IDEKSPKONF\n"
    "  AND EH.STATUS = 0\n"
    "ORDER BY EH.DATA";

// Every SET expression sees the row's old values, so the stamps test the
// status being written (the parameter), not the column.
const char* const kEkspHeadUSql =
    "UPDATE EKSPHEAD SET\n"
    "  STATUS = :STATUS,\n"
    "  STATUSINFO = :STATUSINFO,\n"
    "  LOG = :LOG,\n"
    "  DATASTART = CASE WHEN CAST(:STATUS AS INTEGER) > 0 AND DATASTART = '30.12.1899' "
    "THEN CURRENT_TIMESTAMP ELSE DATASTART END,\n"
    "  DATAKONIEC = CASE WHEN CAST(:STATUS AS INTEGER) > 1  THEN CURRENT_TIMESTAMP ELSE DATAKONIEC END\n"
    "WHERE ID = :ID";

const char* const kEkspDetailUSql =
    "UPDATE EKSPDETAIL SET\n"
    "  STATUS = :STATUS,\n"
    "  STATUSINFO = :STATUSINFO,\n"
    "  NUMERDOK = :NUMERDOK\n"
    "WHERE ID = :ID";

const char* const kUsunBlokadeSql = "DELETE FROM BLOKADY WHERE IDBLOKADY=:ID";

// The status-1 writes: only a row still queued is taken, so that of two
// workers exactly one moves it; the row count tells which.
const char* const kEkspHeadClaimSql =
    "UPDATE EKSPHEAD SET\n"
    "  STATUS = 1,\n"
    "  STATUSINFO = :STATUSINFO,\n"
    "  LOG = :LOG,\n"
    "  DATASTART = CASE WHEN DATASTART = '30.12.1899' THEN CURRENT_TIMESTAMP ELSE DATASTART END\n"
    "WHERE ID = :ID AND STATUS = 0";

const char* const kEkspDetailClaimSql =
    "UPDATE EKSPDETAIL SET\n"
    "  STATUS = 1,\n"
    "  STATUSINFO = '',\n"
    "  NUMERDOK = ''\n"
    "WHERE ID = :ID AND STATUS = 0";

// The request this attachment works on, as a context variable that other
// attachments see in MON$CONTEXT_VARIABLES while this one lives.
const char* const kMarkRequestSql =
    "SELECT RDB$SET_CONTEXT('USER_SESSION', 'TRELVEX_EKSPHEAD', :IDTEXT) FROM RDB$DATABASE";

// Requests of the configuration left at status 1 by a worker whose
// attachment is gone.
const char* const kStaleRequestsSql =
    "SELECT\n"
    "  EH.ID, EH.DATA,\n"
    "  1 WAZNY,\n"
    "  EH.ILOSCPOZYCJI,\n"
    "  EH.IDOPERATORA,\n"
    "  EH.ILOSCPOZYCJI ILOSCPOZYCJI2,\n"
    "  O.IMIE || ' ' || O.NAZWISKO OPERATOR\n"
    "FROM EKSPHEAD EH\n"
    "LEFT JOIN OPERATOR O ON O.ID = EH.IDOPERATORA\n"
    "WHERE EH.IDEKSPKONF = :IDEKSPKONF\n"
    "  AND EH.STATUS = 1\n"
    "  AND NOT EXISTS (SELECT 1 FROM MON$CONTEXT_VARIABLES V\n"
    "    WHERE V.MON$VARIABLE_NAME = 'TRELVEX_EKSPHEAD'\n"
    "      AND V.MON$VARIABLE_VALUE = CAST(EH.ID AS VARCHAR(12)))\n"
    "ORDER BY EH.DATA";

// Whether another live attachment works on a request, and its status now.
const char* const kTakeOverSql =
    "SELECT\n"
    "  (SELECT COUNT(*) FROM MON$CONTEXT_VARIABLES V\n"
    "    WHERE V.MON$VARIABLE_NAME = 'TRELVEX_EKSPHEAD'\n"
    "      AND V.MON$VARIABLE_VALUE = :IDTEXT\n"
    "      AND V.MON$ATTACHMENT_ID <> CURRENT_CONNECTION) HOLDERS,\n"
    "  (SELECT EH.STATUS FROM EKSPHEAD EH WHERE EH.ID = :ID) STATUS\n"
    "FROM RDB$DATABASE";

// The database file on the server and its creation time: the same for every
// worker, whatever name it connects by.
const char* const kDbKeySql = "SELECT MON$DATABASE_NAME, MON$CREATION_DATE FROM MON$DATABASE";

namespace {

// Input parameters of a stored procedure in their declared order.
constexpr const char* kProcParamsSql =
    "SELECT RDB$PARAMETER_NAME FROM RDB$PROCEDURE_PARAMETERS\n"
    "WHERE RDB$PROCEDURE_NAME = :NAME AND RDB$PARAMETER_TYPE = 0\n"
    "  AND RDB$PACKAGE_NAME IS NULL\n"
    "ORDER BY RDB$PARAMETER_NUMBER";

}  // namespace

// --- statements, prepared once per session --------------------------------

// The session's statements, each created on first use and kept (prepared)
// for the rest of the session.
struct TDM::Statements {
  explicit Statements(TDM& dm) : dm_(dm) {}

  db::Query& EkspKonfQ();
  db::Query& EkspHeadQ();
  db::Query& EkspHeadUQ();
  db::Query& EkspDetailUQ();
  db::Query& SP_DODAJWIADOMOSC();
  db::Query& SP_ZALOZBLOKADE();
  db::Query& Q_USUNBLOKADE();
  db::Query& EkspHeadClaimUQ();
  db::Query& EkspDetailClaimUQ();
  db::Query& MarkRequestQ();

 private:
  static db::Query& Get(std::unique_ptr<db::Query>& slot, db::Transaction& tr, const char* sql);
  std::string ProcedureCall(db::Transaction& tr, const std::string& name);

  TDM& dm_;
  std::unique_ptr<db::Query> ekspKonfQ_, ekspHeadQ_, ekspHeadUQ_, ekspDetailUQ_;
  std::unique_ptr<db::Query> dodajWiadomosc_, zalozBlokade_, usunBlokade_;
  std::unique_ptr<db::Query> ekspHeadClaimUQ_, ekspDetailClaimUQ_, markRequestQ_;
};

db::Query& TDM::Statements::Get(std::unique_ptr<db::Query>& slot, db::Transaction& tr,
                                const char* sql) {
  if (!slot) slot = std::make_unique<db::Query>(tr, sql);
  return *slot;
}

db::Query& TDM::Statements::EkspKonfQ() { return Get(ekspKonfQ_, dm_.Transaction, kEkspKonfSql); }
db::Query& TDM::Statements::EkspHeadQ() { return Get(ekspHeadQ_, dm_.EkspHeadT, kEkspHeadSql); }
db::Query& TDM::Statements::EkspHeadUQ() { return Get(ekspHeadUQ_, dm_.Transaction, kEkspHeadUSql); }
db::Query& TDM::Statements::EkspDetailUQ() {
  return Get(ekspDetailUQ_, dm_.Transaction, kEkspDetailUSql);
}
db::Query& TDM::Statements::EkspHeadClaimUQ() {
  return Get(ekspHeadClaimUQ_, dm_.Transaction, kEkspHeadClaimSql);
}
db::Query& TDM::Statements::EkspDetailClaimUQ() {
  return Get(ekspDetailClaimUQ_, dm_.Transaction, kEkspDetailClaimSql);
}
db::Query& TDM::Statements::MarkRequestQ() {
  return Get(markRequestQ_, dm_.Transaction, kMarkRequestSql);
}
db::Query& TDM::Statements::Q_USUNBLOKADE() {
  return Get(usunBlokade_, dm_.T_BLOKADY, kUsunBlokadeSql);
}
db::Query& TDM::Statements::SP_DODAJWIADOMOSC() {
  if (!dodajWiadomosc_) {
    dodajWiadomosc_ =
        std::make_unique<db::Query>(dm_.Transaction, ProcedureCall(dm_.Transaction, "SP_DODAJWIADOMOSC"));
  }
  return *dodajWiadomosc_;
}
db::Query& TDM::Statements::SP_ZALOZBLOKADE() {
  if (!zalozBlokade_) {
    zalozBlokade_ =
        std::make_unique<db::Query>(dm_.T_BLOKADY, ProcedureCall(dm_.T_BLOKADY, "SP_ZALOZBLOKADE"));
  }
  return *zalozBlokade_;
}

std::string TDM::Statements::ProcedureCall(db::Transaction& tr, const std::string& name) {
  // The procedure's inputs are positional; their order is read from the
  // database's own catalogue so that every input gets its named parameter.
  const bool started = !tr.Active();
  if (started) tr.Start();
  std::string sql = "EXECUTE PROCEDURE " + name;
  try {
    db::Query params(tr, kProcParamsSql);
    params.SetText("NAME", name);
    params.Open();
    bool first = true;
    for (params.First(); !params.Eof(); params.Next()) {
      sql += first ? " :" : ", :";
      sql += Trim(params.FieldByName("RDB$PARAMETER_NAME").AsString());
      first = false;
    }
    params.Close();
  } catch (...) {
    if (started) tr.RollbackQuietly();
    throw;
  }
  if (started) tr.Commit();
  return sql;
}

// --- creation ----------------------------------------------------------------

TDM::TDM(ILogSink& log, IHostLink& host, const ISystem& system, TPassDM& passDM,
         const Switches& switches, RequestExporterFactory exporters)
    : system_(system),
      passDM_(passDM),
      log_(log),
      host_(host),
      exporters_(std::move(exporters)),
      q_(std::make_unique<Statements>(*this)) {
  HostGone = false;
  ReadSwitches(switches);
  JournalDir = system_.ProgramFile().parent_path() / "Journal";
}

TDM::~TDM() {
  q_.reset();  // statements go before their transactions and the connection
}

void TDM::ReadSwitches(const Switches& switches) {
  DbHost = switches.DBHOST;
  DbPath = switches.DBPATH;
  DbFile = switches.DBFILE;
  HostWnd = StrToInt64Def(switches.HANDLE, 0);
  KonfId = StrToIntDef(switches.ID, 0);
  LogLevel = StrToIntDef(switches.LOGLEVEL, 0);
}

// --- session start -------------------------------------------------------------

void TDM::Init() {
  try {
    TPassDM& pass = passDM_;
    if (!pass.GetPassword(DbHost, DbPath + DbFile)) throw Exception(".Auth " + pass.LastError);
    if (BazaDanych.Connected()) {
      q_ = std::make_unique<Statements>(*this);  // prepared on the old connection
      BazaDanych.ForceClose();
    }
    BazaDanych.SetDatabaseName(DatabaseName(DbHost, Trim(DbPath + DbFile)));
    BazaDanych.SetParams({"user_name=sysdba", "password=" + pass.Password, "lc_ctype=WIN1250"});
    BazaDanych.Connect();
  } catch (const std::exception& e) {
    throw Exception("TDM.Init.Connect " + ExceptionMessage(e));
  }

  try {
    StartTr(Transaction);
    db::Query& q = q_->EkspKonfQ();
    q.Close();
    q.SetInteger("ID", KonfId);
    q.Open();
    if (q.Eof()) {
      throw Exception(Format(TextId::ConfigurationMissing, KonfId));
    }
    auto text = [&q](const char* name) { return Trim(q.FieldByName(name).AsString()); };
    auto integer = [&q](const char* name) { return q.FieldByName(name).AsInteger(); };
    Konf.ID = integer("ID");
    Konf.NAZWA = text("NAZWA");
    Konf.IDTABELI = integer("IDTABELI");
    Konf.LOGLEVEL = integer("LOGLEVEL");
    if (Konf.LOGLEVEL > LogLevel) LogLevel = Konf.LOGLEVEL;
    Konf.OPCJE = integer("OPCJE");
    Konf.KATALOGLOG = text("KATALOGLOG");
    Konf.KATALOG = text("KATALOG");
    Konf.EVENT1 = text("EVENT1");
    Konf.EVENT2 = text("EVENT2");
    Konf.IDSYSTEMOUT = integer("IDSYSTEMOUT");
    Konf.IDTABELIOUT = integer("IDTABELIOUT");
    Konf.USUNIETY = integer("USUNIETY") == 1;
    Konf.ARC = integer("ARC") == 1;
    Konf.WERSJAZRODLA = integer("WERSJAZRODLA");
    Konf.APPNAME = text("APPNAME");
    Konf.APPPARAMS = text("APPPARAMS");
    Konf.SERWER = text("SERWER");
    Konf.SCIEZKA = text("SCIEZKA");
    Konf.LOGIN = text("LOGIN");
    Konf.HASLO = text("HASLO");
    Konf.DODATKOWE = SplitLines(text("DODATKOWE"));
    q.Close();
    CommitTr(Transaction);
  } catch (const std::exception& e) {
    Transaction.RollbackQuietly();
    throw Exception("TDM.Init.EkspKonf " + ExceptionMessage(e));
  }

  if (Konf.KATALOG.empty()) {
    throw Exception("TDM.Init.Test " + std::string(Text(TextId::FolderMissing)));
  }
}

// --- host notifications -------------------------------------------------------

void TDM::Notify(std::int32_t code, std::int32_t value, const std::string& text) {
  const HostNotice notice = MakeHostNotice(code, value, text);
  if (HostWnd != 0) {
    // A failed send is no error: its only effect is HostGone.
    std::int32_t answer = 0;
    try {
      answer = host_.Send(HostWnd, notice);
    } catch (...) {
      answer = 0;
    }
    HostGone = answer == 0;
  }
  if (code == kNoticeProgress) {
    log_.SetProgress(value);
  } else {
    log_.AddLog(NoticeLogText(notice));
  }
}

// --- transactions --------------------------------------------------------------

void TDM::StartTr(db::Transaction& tr) {
  if (!tr.Active()) tr.Start();
}

bool TDM::CommitTr(db::Transaction& tr) {
  if (!tr.Active()) return false;
  tr.Commit();
  return true;
}

bool TDM::RollbackTr(db::Transaction& tr) {
  if (!tr.Active()) return false;
  tr.Rollback();
  return true;
}

// --- locks -----------------------------------------------------------------------

bool TDM::SetObjectLock(std::int32_t type, std::int32_t id, std::int32_t session,
                        std::int32_t& lockId, bool ownTransaction, std::string* failure) {
  std::int32_t newId = 0;
  try {
    if (ownTransaction) StartTr(T_BLOKADY);
    db::Query& sp = q_->SP_ZALOZBLOKADE();
    sp.Close();
    sp.SetInteger("ATYPOBIEKTU", type);
    sp.SetInteger("AIDOBIEKTU", id);
    sp.SetInteger("AIDSESJI", session);
    sp.ExecSQL();
    // Holder, time, session and description of an existing lock are not
    // passed on.
    newId = sp.FieldByName("OIDBLOKADY").AsInteger();
    sp.Close();
    if (ownTransaction) CommitTr(T_BLOKADY);
  } catch (const EConnectionLost&) {
    T_BLOKADY.RollbackQuietly();
    throw;
  } catch (const std::exception& e) {
    if (ownTransaction) T_BLOKADY.RollbackQuietly();
    if (failure) *failure = ExceptionMessage(e);
    return false;
  }
  lockId = newId;
  return lockId != -1;
}

void TDM::ReleaseObjectLock(std::int32_t lockId, bool ownTransaction) {
  try {
    if (ownTransaction) StartTr(T_BLOKADY);
    db::Query& q = q_->Q_USUNBLOKADE();
    q.SetInteger("ID", lockId);
    q.ExecSQL();
    if (ownTransaction) CommitTr(T_BLOKADY);
  } catch (const EConnectionLost&) {
    T_BLOKADY.RollbackQuietly();
    throw;
  } catch (const std::exception& e) {
    if (ownTransaction) T_BLOKADY.RollbackQuietly();
    // Nothing is raised, but a lock left behind keeps the order from being
    // edited: the log says so.
    log_.AddLog(Format(TextId::LockNotReleased, lockId, ExceptionMessage(e)));
  }
}

// --- status writes and messages ---------------------------------------------

bool TDM::SetHeadStatus(std::int32_t id, std::int32_t status, std::string& statusText,
                        const std::string& log) {
  try {
    StartTr(Transaction);
    db::Query& q = q_->EkspHeadUQ();
    q.Close();
    q.SetInteger("ID", id);
    q.SetInteger("STATUS", status);
    q.SetText("STATUSINFO", LeftStr(statusText, 255));
    q.SetText("LOG", log);
    q.ExecSQL();
    CommitTr(Transaction);
    return true;
  } catch (const EConnectionLost&) {
    Transaction.RollbackQuietly();
    throw;
  } catch (const std::exception& e) {
    statusText = ExceptionMessage(e);
    Transaction.RollbackQuietly();
    return false;
  }
}

bool TDM::SetDetailStatus(std::int32_t id, std::int32_t status, const std::string& statusText,
                          const std::string& documentNumber) {
  try {
    StartTr(Transaction);
    db::Query& q = q_->EkspDetailUQ();
    q.Close();
    q.SetInteger("ID", id);
    q.SetInteger("STATUS", status);
    q.SetText("STATUSINFO", LeftStr(statusText, 255));
    q.SetText("NUMERDOK", LeftStr(documentNumber, 50));
    q.ExecSQL();
    CommitTr(Transaction);
    return true;
  } catch (const EConnectionLost&) {
    Transaction.RollbackQuietly();
    throw;
  } catch (const std::exception& e) {
    Notify(kNoticeError, 0, LeftStr(ExceptionMessage(e), 255));
    Transaction.RollbackQuietly();
    return false;
  }
}

void TDM::MarkRequest(std::int32_t id) {
  // The variable belongs to the attachment, not to the transaction.
  db::Query& q = q_->MarkRequestQ();
  q.Close();
  q.SetText("IDTEXT", std::to_string(id));
  q.Open();
  q.Close();
}

TDM::Claim TDM::ClaimHead(std::int32_t id, std::string& statusText) {
  try {
    StartTr(Transaction);
    // Named first, so that whoever sees the request at 1 also sees its worker.
    MarkRequest(id);
    db::Query& q = q_->EkspHeadClaimUQ();
    q.Close();
    q.SetInteger("ID", id);
    q.SetText("STATUSINFO", LeftStr(statusText, 255));
    q.SetText("LOG", "");
    q.ExecSQL();
    const bool moved = q.RowsAffected() == 1;
    CommitTr(Transaction);
    return moved ? Claim::Claimed : Claim::Taken;
  } catch (const EConnectionLost&) {
    Transaction.RollbackQuietly();
    throw;
  } catch (const ELockConflict&) {
    // Another worker is moving it right now.
    Transaction.RollbackQuietly();
    return Claim::Taken;
  } catch (const std::exception& e) {
    statusText = ExceptionMessage(e);
    Transaction.RollbackQuietly();
    return Claim::Failed;
  }
}

TDM::Claim TDM::ClaimDetail(std::int32_t id, std::string& failure) {
  try {
    StartTr(Transaction);
    db::Query& q = q_->EkspDetailClaimUQ();
    q.Close();
    q.SetInteger("ID", id);
    q.ExecSQL();
    const bool moved = q.RowsAffected() == 1;
    CommitTr(Transaction);
    return moved ? Claim::Claimed : Claim::Taken;
  } catch (const EConnectionLost&) {
    Transaction.RollbackQuietly();
    throw;
  } catch (const std::exception& e) {
    // A row another transaction is changing may still be queued once that
    // one ends: a failure to report, never taken for a claim by another.
    failure = ExceptionMessage(e);
    Notify(kNoticeError, 0, LeftStr(failure, 255));
    Transaction.RollbackQuietly();
    return Claim::Failed;
  }
}

bool TDM::TakeOverRequest(std::int32_t id) {
  // Mark first, then look: of two workers that both try, the later one to
  // look sees the other and stands back (both may stand back; neither
  // then touches the request, and a later run finishes it).
  StartTr(Transaction);
  try {
    MarkRequest(id);
    db::Query q(Transaction, kTakeOverSql);
    q.SetText("IDTEXT", std::to_string(id));
    q.SetInteger("ID", id);
    q.Open();
    const bool free = q.FieldByName("HOLDERS").AsInteger() == 0 && q.FieldByName("STATUS").AsInteger() == 1;
    q.Close();
    CommitTr(Transaction);
    if (!free) {
      StartTr(Transaction);
      MarkRequest(0);
      CommitTr(Transaction);
    }
    return free;
  } catch (...) {
    Transaction.RollbackQuietly();
    throw;
  }
}

const std::string& TDM::DbKey() {
  if (!dbKey_.empty()) return dbKey_;
  db::Transaction tr(BazaDanych);
  tr.Start();
  db::Query q(tr, kDbKeySql);
  q.Open();
  if (!q.Eof()) {
    dbKey_ = DatabaseKey(q.FieldByName("MON$DATABASE_NAME").AsString(),
                         q.FieldByName("MON$CREATION_DATE").AsString());
  }
  q.Close();
  tr.Commit();
  return dbKey_;
}

void TDM::AddMessage(std::int32_t type, std::int32_t sender, std::int32_t addressee,
                     std::int32_t group, std::int32_t objectId, std::int32_t priority,
                     TDateTime activation, const std::string& subject, const std::string& body,
                     std::int32_t tableId) {
  try {
    StartTr(Transaction);
    db::Query& sp = q_->SP_DODAJWIADOMOSC();
    sp.Close();
    sp.SetInteger("AIDOPERATORA", sender);
    sp.SetInteger("AIDTYPU", type);
    sp.SetInteger("AIDADRESATA", addressee);
    sp.SetInteger("AIDGRUPY", group);
    sp.SetInteger("APRIORYTET", priority);
    sp.SetInteger("AIDOBIEKTU", objectId);
    sp.SetDateTime("ADATAAKTYWACJI", activation);
    sp.SetText("ATEMAT", LeftStr(subject, 250));
    sp.SetText("ATRESC", body);
    sp.SetInteger("AIDTABELI", tableId);
    sp.SetInteger("AIDRODZAJU", 0);
    sp.ExecSQL();
    sp.Close();
    CommitTr(Transaction);
  } catch (const EConnectionLost&) {
    Transaction.RollbackQuietly();
    throw;
  } catch (const std::exception& e) {
    // Nothing is raised, but a message the operator never gets is not lost
    // without trace: the log names it.
    Transaction.RollbackQuietly();
    log_.AddLog(Format(TextId::MessageNotSent, addressee, LeftStr(subject, 250), ExceptionMessage(e)));
  }
}

// --- queue driver -----------------------------------------------------------------

namespace {

// done * 100 / rows, rounded to the nearest whole number, halves to even.
std::int32_t ProgressPercent(std::int32_t done, std::int32_t rows) {
  if (rows <= 0) return 0;
  const std::int64_t num = static_cast<std::int64_t>(done) * 100;
  std::int64_t q = num / rows;
  const std::int64_t twice = (num % rows) * 2;
  if (twice > rows || (twice == rows && q % 2 != 0)) ++q;
  return static_cast<std::int32_t>(q);
}

// A whole-number field as text; a null gives the empty text.
std::string CountText(const db::Value& v) {
  return v.IsNull() ? std::string() : std::to_string(v.AsInteger());
}

}  // namespace

// One row of the walk: a queued request, or one an interrupted run left at 1.
struct TDM::QueuedRequest {
  std::int32_t id = 0;
  TDateTime data = 0;
  bool valid = true;
  db::Value declared, counted;
  std::int32_t operatorId = 0;
  bool resume = false;
};

namespace {

void ReadRequests(db::Query& q, bool resume, std::vector<TDM::QueuedRequest>& out);

}  // namespace

std::int32_t TDM::Work() {
  std::int32_t result = 0;
  std::int32_t done = 0;

  Init();
  Notify(kNoticeLog, 0, std::string(Text(TextId::WorkStarted)));

  auto closing = [this] {
    Notify(kNoticeProgress, 0, "");
    Notify(kNoticeLog, 0, std::string(Text(TextId::WorkEnded)));
  };

  try {
    StartTr(EkspHeadT);
    try {
      // Requests an interrupted run left at 1 come first: they are older
      // than anything still queued.
      std::vector<QueuedRequest> rows;
      {
        db::Query stale(EkspHeadT, kStaleRequestsSql);
        stale.SetInteger("IDEKSPKONF", KonfId);
        stale.Open();
        ReadRequests(stale, true, rows);
        stale.Close();
      }
      db::Query& q = q_->EkspHeadQ();
      q.Close();
      q.SetInteger("IDEKSPKONF", KonfId);
      q.Open();
      ReadRequests(q, false, rows);
      q.Close();
      const std::int32_t total = static_cast<std::int32_t>(rows.size());
      Notify(kNoticeProgress, 0, "");
      if (rows.empty()) {
        Notify(kNoticeLog, 0, std::string(Text(TextId::NothingToProcess)));
      } else {
        Notify(kNoticeLog, 0, Format(TextId::RecordsToProcess, total));
        for (const QueuedRequest& r : rows) {
          if (HostGone) break;
          ExportRequest(r, result);
          ++done;
          Notify(kNoticeProgress, ProgressPercent(done, total), "");
          log_.ProcessMessages();
        }
      }
      CommitTr(EkspHeadT);
    } catch (const std::exception& e) {
      EkspHeadT.RollbackQuietly();
      throw Exception("TDM.Work(" + std::to_string(done) + ") " + ExceptionMessage(e));
    } catch (...) {
      EkspHeadT.RollbackQuietly();
      throw;
    }
  } catch (...) {
    closing();
    throw;
  }
  closing();
  return result;
}

namespace {

void ReadRequests(db::Query& q, bool resume, std::vector<TDM::QueuedRequest>& out) {
  for (q.First(); !q.Eof(); q.Next()) {
    TDM::QueuedRequest r;
    r.id = q.FieldByName("ID").AsInteger();
    r.data = q.FieldByName("DATA").AsDateTime();
    r.valid = q.FieldByName("WAZNY").AsInteger() != 0;
    r.declared = q.FieldByName("ILOSCPOZYCJI");
    r.counted = q.FieldByName("ILOSCPOZYCJI2");
    r.operatorId = q.FieldByName("IDOPERATORA").AsInteger();
    r.resume = resume;
    out.push_back(std::move(r));
  }
}

}  // namespace

void TDM::ExportRequest(const QueuedRequest& r, std::int32_t& result) {
  const std::int32_t id = r.id;
  const bool messages = IsBitSet(1, Konf.OPCJE);
  auto subject = [&r] {
    return Format(TextId::RequestProblemSubject, DateTimeToText(r.data));
  };
  std::string statusText;
  std::string logText;

  if (!r.resume) {
    if (r.declared.AsInteger() != r.counted.AsInteger()) {
      // Incomplete: left queued until the item count matches.
      const std::string warning = Format(TextId::RequestItemCountWrong, CountText(r.declared), CountText(r.counted));
      Notify(kNoticeWarning, 0, warning);
      result = 1;
      if (messages) AddMessage(1, -1, r.operatorId, -1, -1, 0, Now(), subject(), warning, -1);
      return;
    }
    if (!r.valid) {
      // Expired: closed without processing.
      const std::string warning(Text(TextId::RequestExpired));
      statusText = Text(TextId::StatusExpired);
      SetHeadStatus(id, 6, statusText, "");
      Notify(kNoticeWarning, 0, warning);
      result = 1;
      if (messages) AddMessage(1, -1, r.operatorId, -1, -1, 0, Now(), subject(), warning, -1);
      return;
    }
    switch (ClaimHead(id, statusText)) {
      case Claim::Claimed:
        break;
      case Claim::Taken:
        // Another worker took it first: it is that worker's to export.
        Notify(kNoticeLog, 0, Format(TextId::RequestTaken, id));
        return;
      case Claim::Failed:
        throw Exception(Format(TextId::RequestStatusNotSet, id, statusText));
    }
  } else {
    if (!TakeOverRequest(id)) {
      Notify(kNoticeLog, 0, Format(TextId::RequestTaken, id));
      return;
    }
    Notify(kNoticeLog, 0, Format(TextId::RequestResumed, id));
  }

  // The record of the order in flight; without one (a folder that cannot be
  // written) an interrupted export ends uncertain rather than imported twice.
  std::optional<JournalEntry> last;
  std::unique_ptr<RequestJournal> journal;
  try {
    const std::string& key = DbKey();
    if (!key.empty()) {
      const std::filesystem::path file = RequestJournal::FileFor(JournalDir, key, id);
      if (r.resume) last = RequestJournal::Read(file);
      journal = std::make_unique<RequestJournal>(file, !r.resume);
    }
  } catch (const EConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    log_.AddLog(ExceptionMessage(e));
  }
  Journal = journal.get();
  struct JournalReset {
    TDM& dm;
    ~JournalReset() { dm.Journal = nullptr; }
  } journalReset{*this};

  std::int32_t outcome = 0;
  {
    std::unique_ptr<IRequestExporter> exporter = exporters_(*this);
    if (!exporter) throw Exception("TdmEksporter.PEH");
    outcome = r.resume ? exporter->Resume(id, last, statusText, logText)
                       : exporter->PEH(id, statusText, logText);
  }
  bool written = false;
  switch (outcome) {
    case 1:
      written = SetHeadStatus(id, 2, statusText, logText);
      Notify(kNoticeLog, 0, statusText);
      break;
    case 2:
      result = 1;
      written = SetHeadStatus(id, 3, statusText, logText);
      Notify(kNoticeWarning, 0, statusText);
      break;
    case 3:
      result = 2;
      written = SetHeadStatus(id, 4, statusText, logText);
      Notify(kNoticeError, 0, statusText);
      break;
    default:
      break;
  }
  // A request left at 1 keeps its record for the run that finishes it.
  if (written && journal) journal->Remove();
}

}  // namespace trelvex

// The session's statement texts and its statements, prepared once per session.
#include <memory>
#include <string>
#include <string_view>

#include "common/text.h"
#include "session/session_statements.h"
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
// worker, whatever name it connects by. Firebird 4 gives the creation time
// WITH TIME ZONE, a type a Firebird 3 client cannot describe; as a plain
// TIMESTAMP it is the time in the session's zone, the server's own for every
// worker (none sets another), as Firebird 3 gives it.
const char* const kDbKeySql =
    "SELECT MON$DATABASE_NAME, CAST(MON$CREATION_DATE AS TIMESTAMP) MON$CREATION_DATE FROM MON$DATABASE";

const char* const kRequestStatusSql = "SELECT STATUS FROM EKSPHEAD WHERE ID = :ID";

const char* const kForcedWritesSql = "SELECT MON$FORCED_WRITES FROM MON$DATABASE";

const char* const kAliveSql = "SELECT 1 FROM RDB$DATABASE";

namespace {

// Input parameters of a stored procedure in their declared order.
constexpr const char* kProcParamsSql =
    "SELECT RDB$PARAMETER_NAME FROM RDB$PROCEDURE_PARAMETERS\n"
    "WHERE RDB$PROCEDURE_NAME = :NAME AND RDB$PARAMETER_TYPE = 0\n"
    "  AND RDB$PACKAGE_NAME IS NULL\n"
    "ORDER BY RDB$PARAMETER_NUMBER";

}  // namespace

// --- statements, prepared once per session --------------------------------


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
db::Query& TDM::Statements::Shared(db::Transaction& tr, const char* sql) {
  auto& byText = shared_[&tr];
  auto found = byText.find(std::string_view(sql));
  if (found == byText.end()) found = byText.emplace(sql, nullptr).first;
  return Get(found->second, tr, sql);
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

}  // namespace trelvex

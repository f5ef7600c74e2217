// The session of one pass: switches, connection and configuration, host
// notifications, transaction helpers.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "common/watchdog.h"
#include "session/dm.h"
#include "session/session_statements.h"
#include "session/statements.h"

namespace trelvex {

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
  // Until the configuration is loaded every wait has the default limit.
  Watchdog::Instance().SetLimit(kDefaultTimeLimitSeconds);
  RecordDir = system_.ProgramFile().parent_path() / "Journal";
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
  CatchEvery(
      [&] {
        TPassDM& pass = passDM_;
        if (!pass.GetPassword(DbHost, DbPath + DbFile)) throw Exception(".Auth " + pass.LastError);
        if (BazaDanych.Connected()) {
          q_ = std::make_unique<Statements>(*this);  // prepared on the old connection
          BazaDanych.ForceClose();
        }
        BazaDanych.SetDatabaseName(DatabaseName(DbHost, Trim(DbPath + DbFile)));
        BazaDanych.SetParams({"user_name=sysdba", "password=" + pass.Password, "lc_ctype=WIN1250"});
        BazaDanych.Connect();
      },
      [](const auto& e) { throw Exception("TDM.Init.Connect " + ExceptionMessage(e)); });

  CatchEvery(
      [&] {
        db::Unit unit(Transaction);
        db::Query& q = q_->EkspKonfQ();
        q.Close();
        q.SetInteger("ID", KonfId);
        q.Open();
        if (q.Eof()) {
          throw Exception(Format(TextId::ConfigurationMissing, KonfId));
        }
        // The configuration's columns, each read into its member.
        static const std::pair<const char*, std::string TKonfEksport::*> kTexts[] = {
            {"NAZWA", &TKonfEksport::NAZWA},       {"KATALOGLOG", &TKonfEksport::KATALOGLOG},
            {"KATALOG", &TKonfEksport::KATALOG},   {"EVENT1", &TKonfEksport::EVENT1},
            {"EVENT2", &TKonfEksport::EVENT2},     {"APPNAME", &TKonfEksport::APPNAME},
            {"APPPARAMS", &TKonfEksport::APPPARAMS}, {"SERWER", &TKonfEksport::SERWER},
            {"SCIEZKA", &TKonfEksport::SCIEZKA},   {"LOGIN", &TKonfEksport::LOGIN},
            {"HASLO", &TKonfEksport::HASLO}};
        static const std::pair<const char*, std::int32_t TKonfEksport::*> kIntegers[] = {
            {"ID", &TKonfEksport::ID},
            {"IDTABELI", &TKonfEksport::IDTABELI},
            {"LOGLEVEL", &TKonfEksport::LOGLEVEL},
            {"OPCJE", &TKonfEksport::OPCJE},
            {"IDSYSTEMOUT", &TKonfEksport::IDSYSTEMOUT},
            {"IDTABELIOUT", &TKonfEksport::IDTABELIOUT},
            {"WERSJAZRODLA", &TKonfEksport::WERSJAZRODLA}};
        auto text = [&q](const char* name) { return Trim(q.FieldByName(name).AsString()); };
        for (const auto& [name, member] : kTexts) Konf.*member = text(name);
        for (const auto& [name, member] : kIntegers) Konf.*member = q.FieldByName(name).AsInteger();
        if (Konf.LOGLEVEL > LogLevel) LogLevel = Konf.LOGLEVEL;
        Konf.USUNIETY = q.FieldByName("USUNIETY").AsInteger() == 1;
        Konf.ARC = q.FieldByName("ARC").AsInteger() == 1;
        Konf.DODATKOWE = SplitLines(text("DODATKOWE"));
        q.Close();
        unit.Commit();
      },
      [](const auto& e) { throw Exception("TDM.Init.EkspKonf " + ExceptionMessage(e)); });
  SetTimeLimit();

  if (Konf.KATALOG.empty()) {
    throw Exception("TDM.Init.Test " + std::string(Text(TextId::FolderMissing)));
  }
}

int TDM::RowWaitSeconds() {
  const std::int32_t half = Watchdog::Instance().LimitSeconds() / 2;
  return half < 1 ? 1 : (half < kRowWaitSeconds ? half : kRowWaitSeconds);
}

void TDM::SetTimeLimit() {
  const std::optional<std::string> value = Konf.FindOption("LIMIT_CZASU");
  std::int32_t seconds = value ? StrToIntDef(*value, 0) : 0;
  if (seconds <= 0) {
    seconds = kDefaultTimeLimitSeconds;
    if (value) log_.AddLog(Format(TextId::TimeLimitInvalid, *value, seconds));
  }
  Watchdog::Instance().SetLimit(seconds);
}

// --- host notifications -------------------------------------------------------

void TDM::Notify(std::int32_t code, std::int32_t value, const std::string& text) {
  const HostNotice notice = MakeHostNotice(code, value, text);
  if (HostWnd != 0 && !HostDead) {
    // A failed send is no error: its only effect is HostGone. The host link
    // bounds its own wait; the watchdog is there should it not.
    std::optional<std::int32_t> answer;
    try {
      Watchdog::Guard wait(EventName(code), Watchdog::Wait::Host);
      answer = host_.Send(HostWnd, notice, std::chrono::seconds(Watchdog::Instance().LimitSeconds()));
    } catch (...) {
      answer = 0;
    }
    HostDead = !answer;
    HostGone = answer.value_or(0) == 0;
  }
  if (code == kNoticeProgress) {
    log_.SetProgress(value);
  } else {
    log_.AddLog(NoticeLogText(notice));
  }
}

void TDM::EnterDir(const std::string& dir) {
  // Nothing else in the worker changes the current directory, so the same
  // directory is entered once per session.
  if (enteredDir_ && *enteredDir_ == dir) return;
  enteredDir_.reset();
  system_.SetCurrentDir(dir);
  enteredDir_ = dir;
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
  if (dbKey_.empty()) throw EDatabaseError("MON$DATABASE");
  return dbKey_;
}

}  // namespace trelvex

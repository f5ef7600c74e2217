#pragma once
// The export session of one pass: switches, connection, configuration, queue
// driver, locks, status writes, operator messages and host notifications.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/switches.h"
#include "common/system.h"
#include "db/database.h"
#include "session/host_notice.h"
#include "session/journal.h"

namespace trelvex {

// Where the session's notifications are mirrored: the worker window's log
// and progress bar.
class ILogSink {
 public:
  virtual ~ILogSink() = default;
  virtual void AddLog(const std::string& text) = 0;
  virtual void SetProgress(int value) = 0;
  // Lets pending window messages be processed (between requests).
  virtual void ProcessMessages() = 0;
};

// The export configuration (one EKSPKONF row).
class TKonfEksport {
 public:
  std::int32_t ID = 0;
  std::string NAZWA;
  std::int32_t IDTABELI = 0;
  std::int32_t LOGLEVEL = 0;
  std::int32_t OPCJE = 0;
  std::string KATALOGLOG;
  std::string KATALOG;
  std::string EVENT1;
  std::string EVENT2;
  std::int32_t IDSYSTEMOUT = 0;
  std::int32_t IDTABELIOUT = 0;
  bool USUNIETY = false;
  bool ARC = false;
  std::int32_t WERSJAZRODLA = 0;
  std::string APPNAME;
  std::string APPPARAMS;
  std::string SERWER;
  std::string SCIEZKA;
  std::string LOGIN;
  std::string HASLO;
  std::vector<std::string> DODATKOWE;  // option lines NAME=VALUE
  std::vector<std::string> Extra;      // a second list that nothing fills

  // Value of the first DODATKOWE line whose name (text before its first "=")
  // equals `name` in any letter case; empty when there is none.
  std::string Option(const std::string& name) const;
};

// Splits a text into lines at CR LF, LF or CR.
std::vector<std::string> SplitLines(const std::string& text);

// The order exporter as the queue driver sees it: exports one request and
// returns 1 (exported), 2 (warnings) or 3 (errors) with the summary and log.
class IRequestExporter {
 public:
  virtual ~IRequestExporter() = default;
  virtual std::int32_t PEH(std::int32_t requestId, std::string& summary, std::string& log) = 0;
  // Finishes a request that an interrupted run left at status 1: its items
  // still queued are exported, those left at 1 are settled without a second
  // import (`last` is the interrupted run's record, if this machine has it),
  // and the summary and log cover every item of the request.
  virtual std::int32_t Resume(std::int32_t requestId, const std::optional<JournalEntry>& last,
                              std::string& summary, std::string& log) {
    (void)last;
    return PEH(requestId, summary, log);
  }
};
class TDM;
using RequestExporterFactory = std::function<std::unique_ptr<IRequestExporter>(TDM&)>;

// Reads the administrator password as a low-privileged user; one per process
// (the program's entry keeps it), so the password is read once.
class TPassDM {
 public:
  explicit TPassDM(const ISystem& system);
  bool GetPassword(const std::string& host, const std::string& path);
  std::string Password;
  std::string LastError;

 private:
  const ISystem& system_;
  db::Database IBDB;
};

// Database name: host, a colon when the host has none (and is not empty),
// then the path.
std::string DatabaseName(const std::string& host, const std::string& path);

class TDM {
 public:
  TDM(ILogSink& log, IHostLink& host, const ISystem& system, TPassDM& passDM,
      const Switches& switches, RequestExporterFactory exporters);
  ~TDM();

  const ISystem& System() const { return system_; }

  std::string DbHost;
  std::string DbPath;
  std::string DbFile;
  std::int64_t HostWnd = 0;
  std::int32_t KonfId = 0;
  // The LOGLEVEL switch, raised by the configuration's LOGLEVEL.
  std::int32_t LogLevel = 0;
  bool HostGone = false;
  TKonfEksport Konf;

  db::Database BazaDanych;
  db::Transaction Transaction{BazaDanych};
  db::Transaction EkspHeadT{BazaDanych};
  db::Transaction T_BLOKADY{BazaDanych};

  void ReadSwitches(const Switches& switches);
  void Init();
  std::int32_t Work();

  void Notify(std::int32_t code, std::int32_t value, const std::string& text);

  void StartTr(db::Transaction& tr);
  bool CommitTr(db::Transaction& tr);
  bool RollbackTr(db::Transaction& tr);

  // One row of the walk: a queued request, or one an interrupted run left at 1.
  struct QueuedRequest;

  // A lock procedure that fails returns false with its message in `failure`
  // (when given); a lock held by someone else returns false and leaves it empty.
  bool SetObjectLock(std::int32_t type, std::int32_t id, std::int32_t session,
                     std::int32_t& lockId, bool ownTransaction, std::string* failure = nullptr);
  void ReleaseObjectLock(std::int32_t lockId, bool ownTransaction);
  // `log` is taken over (a request's log may be long): it goes to the
  // database without a copy.
  bool SetHeadStatus(std::int32_t id, std::int32_t status, std::string& statusText, std::string log);
  bool SetDetailStatus(std::int32_t id, std::int32_t status, const std::string& statusText,
                       const std::string& documentNumber);
  // The status-1 write of a request, made only while it is still queued
  // (status 0): Claimed when this worker moved it, Taken when another worker
  // has it, Failed (with the database's message in `statusText`) otherwise.
  enum class Claim { Claimed, Taken, Failed };
  Claim ClaimHead(std::int32_t id, std::string& statusText);
  // The status-1 write of an item, made only while it is still queued;
  // Failed leaves the database's message in `failure` (and notifies ERROR).
  Claim ClaimDetail(std::int32_t id, std::string& failure);
  // Whether request `id`, at status 1, may be finished by this worker: no
  // live attachment is working on it and it is still at 1. Marks this
  // worker as the one working on it.
  bool TakeOverRequest(std::int32_t id);

  // The record of the order in flight of the request being exported, or
  // nullptr when none could be kept.
  RequestJournal* Journal = nullptr;
  // Folder of the records (beside the log folder).
  std::filesystem::path JournalDir;

  void AddMessage(std::int32_t type, std::int32_t sender, std::int32_t addressee,
                  std::int32_t group, std::int32_t objectId, std::int32_t priority,
                  TDateTime activation, const std::string& subject, const std::string& body,
                  std::int32_t tableId);

 private:
  // Names request `id` as the one this attachment works on (visible to other
  // attachments through the monitoring tables, gone with the attachment).
  void MarkRequest(std::int32_t id);
  // The database's key for record file names; empty when it cannot be read.
  const std::string& DbKey();
  void ExportRequest(const QueuedRequest& r, std::int32_t& result);

  std::string dbKey_;
  const ISystem& system_;
  TPassDM& passDM_;
  ILogSink& log_;
  IHostLink& host_;
  RequestExporterFactory exporters_;
  struct Statements;
  std::unique_ptr<Statements> q_;  // prepared on first use
};

}  // namespace trelvex

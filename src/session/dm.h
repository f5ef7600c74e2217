#pragma once
// The export session of one pass: switches, connection, configuration, queue
// driver, locks, status writes, operator messages and host notifications.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/error.h"
#include "common/switches.h"
#include "common/system.h"
#include "db/database.h"
#include "session/codes.h"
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
  // The same, or nothing when no line has that name.
  std::optional<std::string> FindOption(const std::string& name) const;
};

// An internal message of the retail system to an operator (the inputs of
// SP_DODAJWIADOMOSC). The worker posts type 1, from sender -1 (the system),
// to the operator who queued the request, active at once.
struct OperatorMessage {
  std::int32_t type = 1;
  std::int32_t sender = -1;
  std::int32_t addressee = 0;
  std::int32_t group = -1;     // -1: no group
  std::int32_t objectId = -1;  // the order concerned, or -1
  std::int32_t priority = 0;   // 1 for an export's error
  TDateTime activation = 0;
  std::string subject;
  std::string body;
  std::int32_t tableId = -1;   // the object's table (52: orders), or -1
};

// Splits a text into lines at CR LF, LF or CR.
std::vector<std::string> SplitLines(const std::string& text);

// The order exporter as the queue driver sees it: exports one request and
// returns its outcome with the summary and log; Unfinished when the request
// could not be finished and stays at status 1 for a later run (the summary
// then says why).
class IRequestExporter {
 public:
  virtual ~IRequestExporter() = default;
  virtual Outcome PEH(std::int32_t requestId, std::string& summary, std::string& log) = 0;
  // Finishes a request that an interrupted run left at status 1: its items
  // still queued are exported, those left at 1 are settled without a second
  // import (`last` is the interrupted run's record, when this machine has a
  // usable one), and the summary and log cover every item of the request.
  virtual Outcome Resume(std::int32_t requestId, const std::optional<JournalEntry>& last,
                              std::string& summary, std::string& log) = 0;
  // Applies what `last`, this machine's record of request `requestId`, proves
  // about its order in flight once another worker has finished the request
  // without it: a lock left behind, an acceptance, the item's text. Whether
  // the record has served and may go.
  virtual bool SettleRecord(std::int32_t requestId, const JournalEntry& last) = 0;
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
  // The host did not answer a notification within the time limit: no later
  // notification of the pass waits for it again (HostGone stays true).
  bool HostDead = false;
  TKonfEksport Konf;

  db::Database BazaDanych;
  // The session's transactions are its own: the rest of the worker works in
  // them only through the session's operations and units below. Read-only
  // views, for checks:
  const db::Transaction& MainTransaction() const { return Transaction; }
  const db::Transaction& QueueTransaction() const { return EkspHeadT; }
  const db::Transaction& LockTransaction() const { return T_BLOKADY; }

  void ReadSwitches(const Switches& switches);
  void Init();
  // The time limit of every wait, from the configuration's LIMIT_CZASU
  // (whole seconds above 0); otherwise the default, with a log line when the
  // option is there but unreadable.
  void SetTimeLimit();
  std::int32_t Work();

  void Notify(std::int32_t code, std::int32_t value, const std::string& text);

  // Starts `tr` unless it is active, in which case the caller's work joins
  // it (the order module's transaction of a request, which its walk keeps).
  // Everywhere else a transaction is begun by a unit of work (db::Unit),
  // and beginning one that is active is a misuse.
  void StartOrJoinTr(db::Transaction& tr);
  bool CommitTr(db::Transaction& tr);
  bool RollbackTr(db::Transaction& tr);

  // How long a write waits for a row that another transaction holds: about
  // 10 seconds, and never more than half the time limit of a call.
  static constexpr int kRowWaitSeconds = 10;
  static int RowWaitSeconds();

  // A unit of work on the session's lock transaction: an order's lock with
  // its state read under it, an order's acceptance with its lock's release.
  // Begun when made (with a lock wait, rows other transactions hold are
  // waited for), committed by Commit(), rolled back when left without one.
  class LockUnit {
   public:
    explicit LockUnit(TDM& dm, int lockWaitSeconds = 0);
    // Makes an object lock (SetObjectLock in this unit).
    bool Lock(std::int32_t type, std::int32_t id, std::int32_t& lockId, std::string& failure);
    // Deletes lock `lockId`; whether it was there. Raises the database's error.
    bool Release(std::int32_t lockId);
    // A statement (of the order module), prepared once per session, that
    // runs in this unit.
    db::Query& Statement(const char* sql);
    void Commit();

   private:
    TDM& dm_;
    db::Unit unit_;
  };
  // Begins a lock unit that waits for held rows and runs `prepare` in it;
  // when the row's holder ends first (an update conflict), again in a new
  // unit, for about RowWaitSeconds() in all. The unit is handed over open,
  // for the caller to commit; a failure rolls it back and is raised.
  template <class Prepare>
  std::unique_ptr<LockUnit> PrepareWaiting(Prepare prepare);

  // One row of the walk: a queued request, or one an interrupted run left at 1.
  struct QueuedRequest;

  // A lock procedure that fails returns false with its message in `failure`
  // (when given); a lock held by someone else returns false and leaves it empty.
  bool SetObjectLock(std::int32_t type, std::int32_t id, std::int32_t session,
                     std::int32_t& lockId, bool ownTransaction, std::string* failure = nullptr);
  void ReleaseObjectLock(std::int32_t lockId, bool ownTransaction);
  // `log` is taken over (a request's log may be long): it goes to the
  // database without a copy.
  bool SetHeadStatus(std::int32_t id, RequestStatus status, std::string& statusText, std::string log);
  bool SetDetailStatus(std::int32_t id, ItemStatus status, const std::string& statusText,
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

  // The record of the order in flight of the request being exported (held
  // from before the request's claim until its final status); nullptr
  // outside a request.
  RequestJournal* Journal = nullptr;
  // Folder of the records (beside the log folder).
  std::filesystem::path JournalDir;

  // Posts an internal message (its subject cut to 250 characters); a
  // message that cannot be posted is logged, not raised.
  void AddMessage(const OperatorMessage& message);

  // Makes `dir` the current directory unless this session made it so last.
  void EnterDir(const std::string& dir);

 private:
  db::Transaction Transaction{BazaDanych};  // status writes, claims, messages, configuration
  db::Transaction EkspHeadT{BazaDanych};    // the queue's walk
  db::Transaction T_BLOKADY{BazaDanych};    // locks and acceptances (LockUnit)

  // Begins a unit with `begin(seconds)` (seconds: the lock wait left) and runs
  // `work` in it; after an update conflict, again in a new unit, until about
  // RowWaitSeconds() have passed. Hands the unit over open.
  template <class U, class Begin, class Run>
  std::unique_ptr<U> RetryOnConflict(Begin begin, Run work);
  // One short write in `tr` (writes.cpp): its own unit, waiting for held
  // rows or not, or the caller's unit.
  enum class WriteIn { OwnWaiting, OwnNoWait, Callers };
  template <class Write, class Failed>
  auto ShortWrite(db::Transaction& tr, WriteIn mode, Write write, Failed failed) -> decltype(write());

  // Names request `id` as the one this attachment works on (visible to other
  // attachments through the monitoring tables, gone with the attachment).
  void MarkRequest(std::int32_t id);
  // Names no request on this attachment any more (its own short write).
  void UnmarkRequest();
  // The database's key for record file names; empty when it cannot be read.
  const std::string& DbKey();
  void ExportRequest(const QueuedRequest& r, std::int32_t& result);
  // Reads the records in the record folder of requests that are no longer
  // in progress and applies what they prove (IRequestExporter::SettleRecord);
  // those that have served are removed.
  void SettleRecords();
  // The request's status now; nothing when there is no such request.
  std::optional<RequestStatus> StatusOf(std::int32_t requestId);

  std::string dbKey_;
  std::optional<std::string> enteredDir_;
  const ISystem& system_;
  TPassDM& passDM_;
  ILogSink& log_;
  IHostLink& host_;
  RequestExporterFactory exporters_;
  struct Statements;
  std::unique_ptr<Statements> q_;  // prepared on first use
};

template <class U, class Begin, class Run>
std::unique_ptr<U> TDM::RetryOnConflict(Begin begin, Run work) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(RowWaitSeconds());
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    std::unique_ptr<U> unit = begin(left > 1 ? static_cast<int>(left) : 1);
    try {
      work(*unit);
      return unit;
    } catch (const ELockConflict&) {
      // The unit goes with its work; a new one runs it again.
      if (Clock::now() >= deadline) throw;
    }
  }
}

template <class Prepare>
std::unique_ptr<TDM::LockUnit> TDM::PrepareWaiting(Prepare prepare) {
  return RetryOnConflict<LockUnit>([this](int seconds) { return std::make_unique<LockUnit>(*this, seconds); },
                                   prepare);
}

}  // namespace trelvex

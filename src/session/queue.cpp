// The queue driver: interrupted requests first, then the queued ones.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "common/texts.h"
#include "session/codes.h"
#include "session/dm.h"
#include "session/session_statements.h"
#include "session/statements.h"

namespace trelvex {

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
std::string LostText(std::int32_t id, const std::optional<RecordEntry>& last);

}  // namespace

std::int32_t TDM::Work() {
  std::int32_t result = kResultOk;
  std::int32_t done = 0;

  Init();
  Notify(kNoticeLog, 0, std::string(Text(TextId::WorkStarted)));

  auto closing = [this] {
    Notify(kNoticeProgress, 0, "");
    Notify(kNoticeLog, 0, std::string(Text(TextId::WorkEnded)));
  };

  try {
    db::Unit queue(EkspHeadT);
    CatchEvery(
        [&] {
          ReportForcedWrites();
          // Nothing is claimed or imported without the ledger.
          OpenLedger();
          // What this machine's records prove about requests others finished.
          SettleRecords();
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
          queue.Commit();
        },
        [&done](const auto& e) {
          throw Exception("TDM.Work(" + std::to_string(done) + ") " + ExceptionMessage(e));
        });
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

// What a worker that lost its connection in request `id` leaves, as its
// record says.
std::string LostText(std::int32_t id, const std::optional<RecordEntry>& last) {
  if (!last || last->phase == RecordPhase::Started) return Format(TextId::LostInRequest, id);
  const bool mayBeInErp = last->phase == RecordPhase::Importing || last->phase == RecordPhase::Imported ||
                          last->phase == RecordPhase::Accepted;
  return Format(mayBeInErp ? TextId::LostAfterImport : TextId::LostBeforeImport, id, last->order);
}

}  // namespace

std::optional<RequestStatus> TDM::StatusOf(std::int32_t requestId) {
  db::Unit unit(Transaction);
  db::Query& q = q_->Shared(Transaction, kRequestStatusSql);
  q.Close();
  q.SetInteger("ID", requestId);
  q.Open();
  std::optional<RequestStatus> status;
  if (!q.Eof()) status = static_cast<RequestStatus>(q.FieldByName("STATUS").AsInteger());
  q.Close();
  unit.Commit();
  return status;
}

std::filesystem::path TDM::LedgerDir() const {
  const std::string folder = Trim(Konf.Option("REJESTR_FOLDER"));
  if (!folder.empty()) return PathFromText(folder);
  return system_.ProgramFile().parent_path() / "Ledger";
}

void TDM::OpenLedger() {
  int days = Ledger::kDefaultRetentionDays;
  if (const std::optional<std::string> value = Konf.FindOption("REJESTR_DNI")) {
    days = StrToIntDef(*value, 0);
    if (days <= 0) {
      days = Ledger::kDefaultRetentionDays;
      log_.AddLog(Format(TextId::LedgerDaysInvalid, *value, days));
    }
  }
  ledger_ = Ledger::Open(system_, LedgerDir(), days);
}

void TDM::ReportForcedWrites() {
  db::Unit unit(Transaction);
  db::Query& q = q_->Shared(Transaction, kForcedWritesSql);
  q.Close();
  q.Open();
  const bool off = !q.Eof() && q.FieldByName("MON$FORCED_WRITES").AsInteger() == 0;
  q.Close();
  unit.Commit();
  if (off) Notify(kNoticeLog, 0, std::string(Text(TextId::ForcedWritesOff)));
}

void TDM::SettleRecords() {
  for (const std::int32_t id : RequestRecord::Requests(RecordDir, DbKey())) {
    // A record another process of this machine holds is that process's.
    std::unique_ptr<RequestRecord> record = RequestRecord::Take(system_, RecordDir, DbKey(), id);
    if (!record) continue;
    const std::optional<RecordEntry>& last = record->Previous();
    try {
      const std::optional<RequestStatus> status = StatusOf(id);
      // A request in progress is finished by the usual run, with its record.
      if (status == RequestStatus::InProgress) continue;
      const bool nothingInFlight = !last || last->phase == RecordPhase::Started;
      if (status == RequestStatus::Queued && !nothingInFlight) continue;
      // Finished (or gone): what the record proves is applied; a record
      // that proves nothing, or that was made before a claim that never
      // came, has nothing to give.
      bool served = true;
      if (!nothingInFlight && status != RequestStatus::Queued) {
        std::unique_ptr<IRequestExporter> exporter = exporters_(*this, nullptr);
        if (!exporter) throw Exception(std::string(Text(TextId::ExporterMissing)));
        served = exporter->SettleRecord(id, *last);
      }
      if (served) record->Remove();
    } catch (const std::exception& e) {
      // The record stays for a later run; the pass goes on.
      log_.AddLog(Format(TextId::RecordNotUsed, id, ExceptionMessage(e)));
    }
  }
}

void TDM::ExportRequest(const QueuedRequest& r, std::int32_t& result) {
  if (!r.resume && !ScreenRequest(r, result)) return;
  const std::unique_ptr<RequestRecord> record = TakeRequest(r);
  if (!record) return;
  std::string summary, log;
  const Outcome outcome = RunRequest(r, *record, summary, log);
  FinishRequest(r, outcome, *record, summary, std::move(log), result);
}

bool TDM::ScreenRequest(const QueuedRequest& r, std::int32_t& result) {
  const bool messages = Konf.Tells(MessageBit::Problems);
  auto tell = [&](const std::string& warning) {
    Notify(kNoticeWarning, 0, warning);
    result = kResultWarnings;
    if (messages) {
      AddMessage({.addressee = r.operatorId,
                  .activation = Now(),
                  .subject = Format(TextId::RequestProblemSubject, DateTimeToText(r.data)),
                  .body = warning});
    }
  };
  if (r.declared.AsInteger() != r.counted.AsInteger()) {
    // Incomplete: left queued until the item count matches.
    tell(Format(TextId::RequestItemCountWrong, CountText(r.declared), CountText(r.counted)));
    return false;
  }
  if (!r.valid) {
    // Expired: closed without processing.
    std::string statusText(Text(TextId::StatusExpired));
    SetHeadStatus(r.id, RequestStatus::Expired, statusText, "");
    tell(std::string(Text(TextId::RequestExpired)));
    return false;
  }
  return true;
}

std::unique_ptr<RequestRecord> TDM::TakeRequest(const QueuedRequest& r) {
  const std::int32_t id = r.id;
  // The request's record comes first: held by this process until the
  // request's final status is written, it keeps every other worker of this
  // machine away from the request, and without it nothing may be claimed.
  std::unique_ptr<RequestRecord> record = RequestRecord::Take(system_, RecordDir, DbKey(), id);
  if (!record) {
    // A live process of this machine is working on it.
    Notify(kNoticeLog, 0, Format(TextId::RequestTaken, id));
    return nullptr;
  }
  if (!r.resume) {
    record->Write({0, 0, -1, RecordPhase::Started}, true);
    std::string failure;
    switch (ClaimHead(id, failure)) {
      case Claim::Claimed:
        return record;
      case Claim::Taken:
        // Another worker took it first: it is that worker's to export.
        record->Remove();
        Notify(kNoticeLog, 0, Format(TextId::RequestTaken, id));
        return nullptr;
      case Claim::Failed:
        record->Remove();
        throw Exception(Format(TextId::RequestStatusNotSet, id, failure));
    }
  }
  // Written back as it stands, so that a record that cannot be written is
  // found before anything is touched, and nothing of it is lost.
  record->Write(record->Previous().value_or(RecordEntry{0, 0, -1, RecordPhase::Started}), true);
  if (!TakeOverRequest(id)) {
    if (!record->HadContent()) record->Remove();
    Notify(kNoticeLog, 0, Format(TextId::RequestTaken, id));
    return nullptr;
  }
  Notify(kNoticeLog, 0, Format(TextId::RequestResumed, id));
  return record;
}

Outcome TDM::RunRequest(const QueuedRequest& r, RequestRecord& record, std::string& summary, std::string& log) {
  try {
    std::unique_ptr<IRequestExporter> exporter = exporters_(*this, &record);
    if (!exporter) throw Exception("TdmEksporter.PEH " + std::string(Text(TextId::ExporterMissing)));
    return r.resume ? exporter->Resume(r.id, record.Previous(), summary, log) : exporter->PEH(r.id, summary, log);
  } catch (const EConnectionLost& e) {
    // The report names the request and the order in flight, and whether
    // its document may already be in the ERP.
    throw EConnectionLost(e.Message() + "; " + LostText(r.id, record.Last()));
  }
}

void TDM::FinishRequest(const QueuedRequest& r, Outcome outcome, RequestRecord& record, std::string& summary,
                 std::string log, std::int32_t& result) {
  bool written = false;
  switch (outcome) {
    case Outcome::Exported:
      written = SetHeadStatus(r.id, RequestStatus::Exported, summary, std::move(log));
      Notify(kNoticeLog, 0, summary);
      break;
    case Outcome::Warnings:
      result = kResultWarnings;
      written = SetHeadStatus(r.id, RequestStatus::WithWarnings, summary, std::move(log));
      Notify(kNoticeWarning, 0, summary);
      break;
    case Outcome::Errors:
      result = kResultErrors;
      written = SetHeadStatus(r.id, RequestStatus::WithErrors, summary, std::move(log));
      Notify(kNoticeError, 0, summary);
      break;
    case Outcome::Unfinished:
      // Left at 1 with its record: this attachment stops naming it, so that
      // a run that starts meanwhile may finish it.
      result = kResultErrors;
      Notify(kNoticeError, 0, Format(TextId::RequestUnfinished, r.id, summary));
      UnmarkRequest();
      break;
  }
  // A request left at 1 keeps its record for the run that finishes it.
  if (written) record.Remove();
}

}  // namespace trelvex

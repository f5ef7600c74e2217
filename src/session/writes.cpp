// The session's short writes, each committed at once: locks, status writes,
// claims and operator messages.
#include <optional>
#include <string>

#include "common/error.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "common/texts.h"
#include "session/codes.h"
#include "session/dm.h"
#include "session/session_statements.h"
#include "session/statements.h"

namespace trelvex {

// A short write: `write` runs in `tr` and its value is returned, the unit
// of work committed when it is the write's own. A fatal error is raised
// after a rollback; any other failure is rolled back (with the write's own
// unit) and handed to `failed`, whose value is returned instead.
template <class Write, class Failed>
auto TDM::ShortWrite(db::Transaction& tr, WriteIn mode, Write write, Failed failed) -> decltype(write()) {
  using Value = decltype(write());
  try {
    switch (mode) {
      case WriteIn::OwnWaiting: {
        Value value{};
        std::unique_ptr<db::Unit> unit = RetryOnConflict<db::Unit>(
            [&tr](int seconds) { return std::make_unique<db::Unit>(tr, seconds); },
            [&](db::Unit&) { value = write(); });
        unit->Commit();
        return value;
      }
      case WriteIn::OwnNoWait: {
        db::Unit unit(tr);
        Value value = write();
        unit.Commit();
        return value;
      }
      case WriteIn::Callers:
        break;
    }
    return write();
  } catch (const EFatal&) {
    // Passed on to the pass, which ends; nothing of the write stays.
    tr.RollbackQuietly();
    throw;
  } catch (const std::exception& e) {
    return failed(e);
  }
}

// --- locks -----------------------------------------------------------------------

bool TDM::SetObjectLock(std::int32_t type, std::int32_t id, std::int32_t session,
                        std::int32_t& lockId, bool ownTransaction, std::string* failure) {
  // The lock id changes only once the lock procedure's call is committed.
  const std::optional<std::int32_t> made = ShortWrite(
      T_BLOKADY, ownTransaction ? WriteIn::OwnNoWait : WriteIn::Callers,
      [&]() -> std::optional<std::int32_t> {
        db::Query& sp = q_->SP_ZALOZBLOKADE();
        sp.Close();
        sp.SetInteger("ATYPOBIEKTU", type);
        sp.SetInteger("AIDOBIEKTU", id);
        sp.SetInteger("AIDSESJI", session);
        sp.ExecSQL();
        // Holder, time, session and description of an existing lock are not
        // passed on.
        const std::int32_t newId = sp.FieldByName("OIDBLOKADY").AsInteger();
        sp.Close();
        return newId;
      },
      [&](const std::exception& e) -> std::optional<std::int32_t> {
        if (failure) *failure = ExceptionMessage(e);
        return std::nullopt;
      });
  if (!made) return false;
  lockId = *made;
  return lockId != -1;
}

void TDM::ReleaseObjectLock(std::int32_t lockId, bool ownTransaction) {
  ShortWrite(
      T_BLOKADY, ownTransaction ? WriteIn::OwnNoWait : WriteIn::Callers,
      [&] {
        db::Query& q = q_->Q_USUNBLOKADE();
        q.SetInteger("ID", lockId);
        q.ExecSQL();
        return true;
      },
      [&](const std::exception& e) {
        // Nothing is raised, but a lock left behind keeps the order from
        // being edited: the log says so.
        log_.AddLog(Format(TextId::LockNotReleased, lockId, ExceptionMessage(e)));
        return false;
      });
}

TDM::LockUnit::LockUnit(TDM& dm, int lockWaitSeconds) : dm_(dm), unit_(dm.T_BLOKADY, lockWaitSeconds) {}

bool TDM::LockUnit::Lock(std::int32_t type, std::int32_t id, std::int32_t& lockId, std::string& failure) {
  return dm_.SetObjectLock(type, id, -1, lockId, false, &failure);
}

bool TDM::LockUnit::Release(std::int32_t lockId) {
  db::Query& q = dm_.q_->Q_USUNBLOKADE();
  q.SetInteger("ID", lockId);
  q.ExecSQL();
  return q.RowsAffected() == 1;
}

db::Query& TDM::LockUnit::Statement(const char* sql) { return dm_.q_->Shared(dm_.T_BLOKADY, sql); }

void TDM::LockUnit::Commit() { unit_.Commit(); }

// --- status writes, claims and messages ---------------------------------------

bool TDM::SetHeadStatus(std::int32_t id, RequestStatus status, std::string& statusText, std::string log) {
  db::Query& q = q_->EkspHeadUQ();
  // The log goes into the statement once, for every attempt of the write;
  // the statement keeps its parameters, so it is forgotten after the write.
  q.SetText("LOG", std::move(log));
  ScopeExit forget([&q] { q.SetNull("LOG"); });
  return ShortWrite(
      Transaction, WriteIn::OwnWaiting,
      [&] {
        q.Close();
        q.SetInteger("ID", id);
        q.SetInteger("STATUS", Code(status));
        q.SetText("STATUSINFO", LeftStr(statusText, kStatusInfoWidth));
        q.ExecSQL();
        return true;
      },
      [&](const std::exception& e) {
        statusText = ExceptionMessage(e);
        return false;
      });
}

bool TDM::SetDetailStatus(std::int32_t id, ItemStatus status, const std::string& statusText,
                          const std::string& documentNumber) {
  return ShortWrite(
      Transaction, WriteIn::OwnWaiting,
      [&] {
        db::Query& q = q_->EkspDetailUQ();
        q.Close();
        q.SetInteger("ID", id);
        q.SetInteger("STATUS", Code(status));
        q.SetText("STATUSINFO", LeftStr(statusText, kStatusInfoWidth));
        q.SetText("NUMERDOK", LeftStr(documentNumber, kDocumentNumberWidth));
        q.ExecSQL();
        return true;
      },
      [&](const std::exception& e) {
        Notify(kNoticeError, 0, LeftStr(ExceptionMessage(e), 255));
        return false;
      });
}

void TDM::MarkRequest(std::int32_t id) {
  // The variable belongs to the attachment, not to the transaction.
  db::Query& q = q_->MarkRequestQ();
  q.Close();
  q.SetText("IDTEXT", std::to_string(id));
  q.Open();
  q.Close();
}

void TDM::UnmarkRequest() {
  ShortWrite(
      Transaction, WriteIn::OwnNoWait,
      [&] {
        MarkRequest(0);
        return true;
      },
      [](const std::exception&) { return false; });
}

TDM::Claim TDM::ClaimHead(std::int32_t id, std::string& statusText) {
  return ShortWrite(
      Transaction, WriteIn::OwnWaiting,
      [&] {
        // Named first, so that whoever sees the request at 1 also sees its
        // worker.
        MarkRequest(id);
        db::Query& q = q_->EkspHeadClaimUQ();
        q.Close();
        q.SetInteger("ID", id);
        q.SetText("STATUSINFO", LeftStr(statusText, kStatusInfoWidth));
        q.SetText("LOG", "");
        q.ExecSQL();
        if (q.RowsAffected() == 1) return Claim::Claimed;
        // Not ours: this attachment no longer names it, so that a run
        // finishing it once its worker is gone does not take us for it.
        MarkRequest(0);
        return Claim::Taken;
      },
      [&](const std::exception& e) {
        // A conflict: another worker is moving it right now.
        if (dynamic_cast<const ELockConflict*>(&e)) return Claim::Taken;
        statusText = ExceptionMessage(e);
        return Claim::Failed;
      });
}

TDM::Claim TDM::ClaimDetail(std::int32_t id, std::string& failure) {
  return ShortWrite(
      Transaction, WriteIn::OwnWaiting,
      [&] {
        db::Query& q = q_->EkspDetailClaimUQ();
        q.Close();
        q.SetInteger("ID", id);
        q.ExecSQL();
        return q.RowsAffected() == 1 ? Claim::Claimed : Claim::Taken;
      },
      [&](const std::exception& e) {
        // A row another transaction is changing may still be queued once
        // that one ends: a failure to report, never taken for a claim by
        // another worker.
        failure = ExceptionMessage(e);
        Notify(kNoticeError, 0, LeftStr(failure, 255));
        return Claim::Failed;
      });
}

bool TDM::TakeOverRequest(std::int32_t id) {
  // Mark first, then look: of two workers that both try, the later one to
  // look sees the other and stands back (both may stand back; neither then
  // touches the request, and a later run finishes it).
  db::Unit unit(Transaction);
  MarkRequest(id);
  db::Query q(Transaction, kTakeOverSql);
  q.SetText("IDTEXT", std::to_string(id));
  q.SetInteger("ID", id);
  q.Open();
  const bool free = q.FieldByName("HOLDERS").AsInteger() == 0 &&
                    q.FieldByName("STATUS").AsInteger() == Code(RequestStatus::InProgress);
  q.Close();
  if (!free) MarkRequest(0);
  unit.Commit();
  return free;
}

void TDM::AddMessage(const OperatorMessage& m) {
  ShortWrite(
      Transaction, WriteIn::OwnWaiting,
      [&] {
        db::Query& sp = q_->SP_DODAJWIADOMOSC();
        sp.Close();
        sp.SetInteger("AIDOPERATORA", m.sender);
        sp.SetInteger("AIDTYPU", m.type);
        sp.SetInteger("AIDADRESATA", m.addressee);
        sp.SetInteger("AIDGRUPY", m.group);
        sp.SetInteger("APRIORYTET", m.priority);
        sp.SetInteger("AIDOBIEKTU", m.objectId);
        sp.SetDateTime("ADATAAKTYWACJI", m.activation);
        sp.SetText("ATEMAT", LeftStr(m.subject, kSubjectWidth));
        sp.SetText("ATRESC", m.body);
        sp.SetInteger("AIDTABELI", m.tableId);
        sp.SetInteger("AIDRODZAJU", 0);
        sp.ExecSQL();
        sp.Close();
        return true;
      },
      [&](const std::exception& e) {
        // Nothing is raised, but a message the operator never gets is not
        // lost without trace: the log names it.
        log_.AddLog(Format(TextId::MessageNotSent, m.addressee, LeftStr(m.subject, kSubjectWidth), ExceptionMessage(e)));
        return false;
      });
}

}  // namespace trelvex

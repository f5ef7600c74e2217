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

namespace {

// One short write: `write` runs in `tr` (started and committed here when
// `own`) and its value is returned. A lost connection is raised after a
// rollback; any other failure is rolled back (when `own`) and handed to
// `failed`, whose value is returned instead.
template <class Write, class Failed>
auto ShortWrite(TDM& dm, db::Transaction& tr, bool own, Write write, Failed failed) -> decltype(write()) {
  try {
    if (own) dm.StartTr(tr);
    auto value = write();
    if (own) dm.CommitTr(tr);
    return value;
  } catch (const EConnectionLost&) {
    tr.RollbackQuietly();
    throw;
  } catch (const std::exception& e) {
    if (own) tr.RollbackQuietly();
    return failed(e);
  }
}

}  // namespace

// --- locks -----------------------------------------------------------------------

bool TDM::SetObjectLock(std::int32_t type, std::int32_t id, std::int32_t session,
                        std::int32_t& lockId, bool ownTransaction, std::string* failure) {
  // The lock id changes only once the lock procedure's call is committed.
  const std::optional<std::int32_t> made = ShortWrite(
      *this, T_BLOKADY, ownTransaction,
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
      *this, T_BLOKADY, ownTransaction,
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

// --- status writes, claims and messages ---------------------------------------

bool TDM::SetHeadStatus(std::int32_t id, std::int32_t status, std::string& statusText, std::string log) {
  return ShortWrite(
      *this, Transaction, true,
      [&] {
        db::Query& q = q_->EkspHeadUQ();
        q.Close();
        q.SetInteger("ID", id);
        q.SetInteger("STATUS", status);
        q.SetText("STATUSINFO", LeftStr(statusText, 255));
        q.SetText("LOG", std::move(log));
        // The statement keeps its parameters: the log is not kept past its write.
        ScopeExit forget([&q] { q.SetNull("LOG"); });
        q.ExecSQL();
        return true;
      },
      [&](const std::exception& e) {
        statusText = ExceptionMessage(e);
        return false;
      });
}

bool TDM::SetDetailStatus(std::int32_t id, std::int32_t status, const std::string& statusText,
                          const std::string& documentNumber) {
  return ShortWrite(
      *this, Transaction, true,
      [&] {
        db::Query& q = q_->EkspDetailUQ();
        q.Close();
        q.SetInteger("ID", id);
        q.SetInteger("STATUS", status);
        q.SetText("STATUSINFO", LeftStr(statusText, 255));
        q.SetText("NUMERDOK", LeftStr(documentNumber, 50));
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

TDM::Claim TDM::ClaimHead(std::int32_t id, std::string& statusText) {
  return ShortWrite(
      *this, Transaction, true,
      [&] {
        // Named first, so that whoever sees the request at 1 also sees its
        // worker.
        MarkRequest(id);
        db::Query& q = q_->EkspHeadClaimUQ();
        q.Close();
        q.SetInteger("ID", id);
        q.SetText("STATUSINFO", LeftStr(statusText, 255));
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
      *this, Transaction, true,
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
  StartTr(Transaction);
  try {
    MarkRequest(id);
    db::Query q(Transaction, kTakeOverSql);
    q.SetText("IDTEXT", std::to_string(id));
    q.SetInteger("ID", id);
    q.Open();
    const bool free =
        q.FieldByName("HOLDERS").AsInteger() == 0 && q.FieldByName("STATUS").AsInteger() == kRequestInProgress;
    q.Close();
    if (!free) MarkRequest(0);
    CommitTr(Transaction);
    return free;
  } catch (...) {
    Transaction.RollbackQuietly();
    throw;
  }
}

void TDM::AddMessage(std::int32_t type, std::int32_t sender, std::int32_t addressee,
                     std::int32_t group, std::int32_t objectId, std::int32_t priority,
                     TDateTime activation, const std::string& subject, const std::string& body,
                     std::int32_t tableId) {
  ShortWrite(
      *this, Transaction, true,
      [&] {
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
        return true;
      },
      [&](const std::exception& e) {
        // Nothing is raised, but a message the operator never gets is not
        // lost without trace: the log names it.
        log_.AddLog(Format(TextId::MessageNotSent, addressee, LeftStr(subject, 250), ExceptionMessage(e)));
        return false;
      });
}

}  // namespace trelvex

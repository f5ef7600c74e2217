// The export of one order to the ERP: its checks, its lock, the ERP's import
// of its document and its acceptance, and the settling of an order an
// interrupted run left behind.
#include <exception>

#include "common/datetime.h"
#include "common/error.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "common/texts.h"
#include "db/fields.h"
#include "export/dokument_xml.h"
#include "export/eksporter.h"
#include "export/rejestracja.h"

namespace trelvex {

namespace {

// The ERP's application open and its arguments.
constexpr std::int32_t kOpenMode = 513;
constexpr std::int32_t kOpenTimeout = 10000;

template <typename T>
T NotNull(T object, const char* what) {
  if (!object) throw EOleException(Format(TextId::ObjectMissing, what));
  return object;
}

// The state of the order on the current row of `q` (the walk's header or the
// order read again under its lock).
TdmEksporter::OrderState StateOf(const db::Query& q) {
  return {db::Int(q, "ARC"), db::Int(q, "USUNIETY"), db::Int(q, "STATUS"), db::Int(q, "STAN"),
          db::Date(q, "DATAAKCEPTACJI")};
}

// An order's failure, with the step its export had reached.
std::string FailureText(const OrderExport& ox, const std::exception& e) {
  return "TdmEksporter.EZ (" + std::to_string(ox.step) + ") " + ExceptionMessage(e);
}

}  // namespace

std::int32_t TdmEksporter::Check(const OrderState& state, std::string& message) const {
  const db::Query& h = Head();
  const std::string refused = db::Text(h, "NUMERSTR");
  const db::Value& count = h.FieldByName("ILOSCPOZYCJI");
  const db::Value& count2 = h.FieldByName("ILOSCPOZYCJI2");
  if (state.arc == 1) {
    message = Format(TextId::OrderArchived, refused);
    return kItemArchived;
  }
  if (state.usuniety == 1) {
    message = Format(TextId::OrderDeleted, refused);
    return kItemDeleted;
  }
  if (count.AsInteger() != count2.AsInteger()) {
    message = Format(TextId::OrderItemCountWrong, refused, db::IntText(count), db::IntText(count2));
    return kItemRefused;
  }
  if (count.AsInteger() == 0) {
    message = Format(TextId::OrderWithoutItems, refused);
    return kItemRefused;
  }
  if (state.status >= 2) {
    message = Format(TextId::OrderCancelled, refused);
    return kItemRefused;
  }
  if (state.stan > 0) {
    message = Format(TextId::OrderNotAccepted, refused);
    return kItemRefused;
  }
  return 0;
}

std::int32_t TdmEksporter::EZ(std::int32_t orderId, std::string& message,
                              std::string& documentNumber) {
  message.clear();
  documentNumber.clear();
  OrderExport ox;
  ScopeExit closeLines([this] { ZamDetailQ.Close(); });
  try {
    // Checks on the header as fetched when the request's walk began.
    const db::Query& h = Head();
    if (const std::int32_t refusal = Check(StateOf(h), message)) return refusal;

    ox.step = 1;
    std::string lockFailure;
    // The record names the lock before the lock is committed: a worker
    // stopped in between leaves no lock that its record does not name.
    dm_.StartTr(dm_.T_BLOKADY);
    bool locked = false;
    try {
      locked = dm_.SetObjectLock(kOrderTable, orderId, -1, ox.lockId, false, &lockFailure);
      if (locked) {
        Record(db::Int(h, "ID"), orderId, ox.lockId, JournalPhase::Locked, false);
        dm_.CommitTr(dm_.T_BLOKADY);
      }
    } catch (...) {
      dm_.T_BLOKADY.RollbackQuietly();
      throw;
    }
    if (!locked) {
      dm_.T_BLOKADY.RollbackQuietly();
      // A lock procedure that fails is a failure; only a lock held by
      // someone else is a refusal.
      if (!lockFailure.empty()) throw Exception(lockFailure);
      message = Format(TextId::OrderLocked, db::Text(h, "NUMERSTR"));
      return kItemLocked;
    }

    try {
      // The checks again on the order as committed now, under the lock: it
      // may have been accepted or changed since the walk began.
      const OrderState state = ReadOrderState(orderId);
      if (const std::int32_t refusal = Check(state, message)) {
        dm_.ReleaseObjectLock(ox.lockId, true);
        return refusal;
      }
      ExportInOptima(orderId, state, ox, message);
    } catch (const EConnectionLost&) {
      throw;
    } catch (...) {
      // Whatever of the acceptance was done goes; the lock goes too.
      dm_.T_BLOKADY.RollbackQuietly();
      dm_.ReleaseObjectLock(ox.lockId, true);
      throw;
    }
    ox.step = 80;
    return kItemExported;
  } catch (const EConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    message = FailureText(ox, e);
    return kItemFailed;
  }
}

std::int32_t TdmEksporter::Settle(std::int32_t orderId, const std::optional<JournalEntry>& last,
                                  std::string& message) {
  const db::Query& h = Head();
  const std::int32_t itemId = db::Int(h, "ID");
  OrderExport ox;  // the acceptance's steps
  try {
    if (last && last->item == itemId && last->order == orderId) {
      switch (last->phase) {
        case JournalPhase::Claiming:
        case JournalPhase::Locked: {
          // Nothing was imported: the lock left behind goes and the order is
          // exported as usual.
          if (last->phase == JournalPhase::Locked && last->lock != -1) {
            dm_.ReleaseObjectLock(last->lock, true);
          }
          std::string documentNumber;
          return EZ(orderId, message, documentNumber);
        }
        case JournalPhase::Imported: {
          // The document is in the ERP: the acceptance is made unless it was
          // committed already.
          const OrderState state = ReadOrderState(orderId);
          if (state.status == 1 && state.stan == 1) {
            dm_.ReleaseObjectLock(last->lock, true);
          } else {
            ox.lockId = last->lock;
            Accept(orderId, state, ox);
          }
          Record(itemId, orderId, -1, JournalPhase::Accepted, false);
          message = SuccessText();
          return kItemExported;
        }
        case JournalPhase::Accepted:
          dm_.ReleaseObjectLock(last->lock, true);
          message = SuccessText();
          return kItemExported;
        case JournalPhase::Importing:
          dm_.ReleaseObjectLock(last->lock, true);
          break;
      }
    }
    // The import may or may not have happened: never import it again, and
    // say so.
    message = Format(TextId::OrderUncertain, db::Text(h, "NUMERSTR"));
    return kItemFailed;
  } catch (const EConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    dm_.T_BLOKADY.RollbackQuietly();
    message = FailureText(ox, e);
    return kItemFailed;
  }
}

TdmEksporter::OrderState TdmEksporter::ReadOrderState(std::int32_t orderId) {
  dm_.StartTr(dm_.T_BLOKADY);
  ZamStanQ.Close();
  ZamStanQ.SetInteger("ID", orderId);
  ZamStanQ.Open();
  if (ZamStanQ.Eof()) {
    ZamStanQ.Close();
    throw Exception(Format(TextId::OrderMissing, orderId));
  }
  const OrderState s = StateOf(ZamStanQ);
  ZamStanQ.Close();
  return s;
}

void TdmEksporter::Record(std::int32_t item, std::int32_t order, std::int32_t lock, JournalPhase phase,
                          bool mustHold) {
  if (!dm_.Journal) return;
  try {
    dm_.Journal->Write({item, order, lock, phase});
  } catch (...) {
    // Only the record made before an import must hold: without it a run
    // finishing this request could not tell that the import may have happened.
    if (mustHold) throw;
  }
}

std::string TdmEksporter::SuccessText() const {
  return Format(TextId::OrderExported, db::Text(Head(), "NUMERSTR"), db::Text(Head(), "SKROTNAZWY"));
}

void TdmEksporter::ExportInOptima(std::int32_t orderId, const OrderState& state, OrderExport& ox,
                                  std::string& message) {
  const TKonfEksport& konf = dm_.Konf;
  ox.step = 2;
  ZamDetailQ.Close();
  ZamDetailQ.SetInteger("IDHEAD", orderId);
  ZamDetailQ.Open();
  ox.step = 3;
  dm_.System().SetCurrentDir(konf.SCIEZKA);
  ox.step = 4;
  ox.application = NotNull(automation_.CreateApplication(), "CoApplication");
  ox.step = 5;
  ox.opened = ox.application->Open(kOpenMode, kOpenTimeout);
  ox.step = 6;

  // Session, login and application are released and the ERP closed whether
  // or not the steps inside the login succeed; a failing close replaces the
  // failure being handled.
  auto closeErp = [&ox] {
    std::unique_ptr<optima::IApplication> application = std::move(ox.application);
    ox.session.reset();
    ox.login.reset();
    application->Close();
  };
  try {
    ox.login = NotNull(
        ox.application->Login(konf.LOGIN, konf.HASLO, konf.SERWER, optima::DefaultLoginFlags()),
        "Login");
    ox.step = 7;
    ox.session = NotNull(ox.login->Session(), "Session");
    ox.step = 8;
    if (konf.Option("DODAJ_KONTRAHENTA") == "1") {
      RegisterCustomer(Head(), ox);
    }
    if (konf.Option("DODAJ_TOWARY") == "1") {
      RegisterProducts(Head(), ZamDetailQ, ox);
    }
    WriteDocumentXml(Head(), ZamDetailQ, konf.KATALOG, dm_.System().PathSeparator(), ox);
    ox.step = 70;
    ox.import = NotNull(automation_.CreateImport(), "CoDokumentHaMagXml");
    ox.step = 71;
    ox.import->Login(*ox.login);
    ox.step = 72;
    const std::int32_t itemId = db::Int(Head(), "ID");
    Record(itemId, orderId, ox.lockId, JournalPhase::Importing, true);
    ox.import->ImportFromFile(ox.xmlPath, 0);
    Record(itemId, orderId, ox.lockId, JournalPhase::Imported, false);
    ox.step = 73;
  } catch (...) {
    closeErp();
    throw;
  }
  closeErp();

  // The acceptance and the lock's release are one commit: an imported order
  // never waits for the end of its request. The record stays at "imported":
  // a run finishing the request finds the acceptance committed in ZAMHEAD.
  Accept(orderId, state, ox);
  message = SuccessText();
}

void TdmEksporter::Accept(std::int32_t orderId, const OrderState& state, OrderExport& ox) {
  dm_.StartTr(dm_.T_BLOKADY);
  ZamHeadUpdateQ.Close();
  ox.step = 74;
  ZamHeadUpdateQ.SetInteger("ID", orderId);
  ox.step = 75;
  ZamHeadUpdateQ.SetInteger("STATUS", 1);
  ZamHeadUpdateQ.SetInteger("STAN", 1);
  ox.step = 76;
  // An order accepted before keeps its acceptance date; an offer is accepted
  // today. A null date is written as the zero date.
  const TDateTime accepted = state.status != 0 ? state.dataAkceptacji : Today();
  ZamHeadUpdateQ.SetDateTime("DATAAKCEPTACJI", accepted);
  ox.step = 78;
  ZamHeadUpdateQ.ExecSQL();
  ox.step = 79;
  if (ox.lockId != -1) dm_.ReleaseObjectLock(ox.lockId, false);
  dm_.CommitTr(dm_.T_BLOKADY);
}

}  // namespace trelvex

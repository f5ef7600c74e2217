// The export of one order to the ERP: its checks, its lock, the ERP's import
// of its document and its acceptance, and the settling of an order an
// interrupted run left behind.
#include <exception>
#include <optional>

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

// How often the acceptance is tried on an order that others keep changing
// while it stays exportable.
constexpr int kAcceptanceAttempts = 3;

bool IsRefusal(ItemStatus result) { return Code(result) >= Code(ItemStatus::Refused); }

// An order's failure, with the step its export had reached. A failure of
// the acceptance's preparation comes before the import: the text says that
// nothing was imported and that the order may be queued again, and the
// database's words follow on one line.
std::string FailureText(const OrderExport& ox, const std::exception& e) {
  std::string text = "TdmEksporter.EZ (" + std::to_string(StepNumber(ox.step)) + ") ";
  if (ox.step >= Step::AcceptanceId) {
    text += Text(TextId::OrderNotImported);
    text += ' ';
    text += OneLine(ExceptionMessage(e));
  } else {
    text += ExceptionMessage(e);
  }
  return text;
}

}  // namespace

std::optional<ItemStatus> TdmEksporter::Check(const OrderState& state, std::string& message) const {
  const db::Query& h = Head();
  const std::string refused = db::Text(h, "NUMERSTR");
  const db::Value& count = h.FieldByName("ILOSCPOZYCJI");
  const db::Value& count2 = h.FieldByName("ILOSCPOZYCJI2");
  if (state.arc == 1) {
    message = Format(TextId::OrderArchived, refused);
    return ItemStatus::Archived;
  }
  if (state.usuniety == 1) {
    message = Format(TextId::OrderDeleted, refused);
    return ItemStatus::Deleted;
  }
  if (count.AsInteger() != count2.AsInteger()) {
    message = Format(TextId::OrderItemCountWrong, refused, db::IntText(count), db::IntText(count2));
    return ItemStatus::Refused;
  }
  if (count.AsInteger() == 0) {
    message = Format(TextId::OrderWithoutItems, refused);
    return ItemStatus::Refused;
  }
  if (state.status >= 2) {
    message = Format(TextId::OrderCancelled, refused);
    return ItemStatus::Refused;
  }
  if (state.stan > 0) {
    message = Format(TextId::OrderNotAccepted, refused);
    return ItemStatus::Refused;
  }
  return std::nullopt;
}

void TdmEksporter::ReadOptions() {
  addCustomers_ = dm_.Konf.Option("DODAJ_KONTRAHENTA") == "1";
  addProducts_ = dm_.Konf.Option("DODAJ_TOWARY") == "1";
}

ItemStatus TdmEksporter::EZ(std::int32_t orderId, std::string& message,
                              std::string& documentNumber) {
  message.clear();
  documentNumber.clear();
  warning_.clear();
  advice_ = 0;
  OrderExport ox;
  ScopeExit closeLines([this] { ZamDetailQ.Close(); });
  try {
    // Checks on the header as fetched when the request's walk began.
    const db::Query& h = Head();
    if (const std::optional<ItemStatus> refusal = Check(StateOf(h), message)) return *refusal;

    ox.step = Step::Lock;
    std::string lockFailure;
    OrderState state;
    // The lock, the order's state read under it and the record naming the
    // lock are one unit: the record names the lock before the lock is
    // committed, so a worker stopped in between leaves no lock that its
    // record does not name.
    bool locked = false;
    {
      TDM::LockUnit lock(dm_);
      locked = lock.Lock(kOrderTable, orderId, ox.lockId, lockFailure);
      if (locked) {
        // The checks again on the order as committed now: it may have been
        // accepted or changed since the walk began. What is read here is the
        // condition of the acceptance.
        state = ReadOrderState(lock, orderId);
        Record(orderId, ox.lockId, JournalPhase::Locked);
        dm_.System().HoldPoint("lock-unit");
        lock.Commit();
      }
    }
    if (!locked) {
      // A lock procedure that fails is a failure; only a lock held by
      // someone else is a refusal.
      if (!lockFailure.empty()) throw Exception(lockFailure);
      message = Format(TextId::OrderLocked, db::Text(h, "NUMERSTR"));
      return ItemStatus::Locked;
    }

    dm_.System().HoldPoint("locked");
    try {
      std::optional<ItemStatus> refusal = Check(state, message);
      // Another worker or a user may move the order while this one is in
      // the ERP: the acceptance's condition refuses it then, before the
      // import.
      const ItemStatus result = refusal ? *refusal : ExportInOptima(orderId, state, ox, message);
      if (IsRefusal(result)) dm_.ReleaseObjectLock(ox.lockId, true);
      return result;
    } catch (const EConnectionLost&) {
      throw;  // nothing more can be done in the database
    } catch (...) {
      // Nothing was imported (whatever of the acceptance was prepared is
      // rolled back with its unit): the lock goes. The failure reported is
      // the first one, also when the connection is found lost here; the
      // next call of the pass meets that loss anyway.
      try {
        dm_.ReleaseObjectLock(ox.lockId, true);
      } catch (const EFatal&) {
      }
      throw;
    }
  } catch (const std::exception& e) {
    message = FailureText(ox, e);
    return ItemStatus::Failed;
  }
}

ItemStatus TdmEksporter::Settle(std::int32_t orderId, const std::optional<JournalEntry>& last,
                                  std::string& message) {
  const db::Query& h = Head();
  const std::int32_t itemId = db::Int(h, "ID");
  const std::string numer = db::Text(h, "NUMERSTR");
  OrderExport ox;  // the acceptance's steps
  advice_ = 0;
  try {
    // Only a record of this item and order tells what happened to it.
    const bool known = last && last->item == itemId && last->order == orderId;
    if (known && (last->phase == JournalPhase::Claiming || last->phase == JournalPhase::Locked)) {
      // Nothing was imported: the lock left behind goes and the order is
      // exported as usual.
      if (last->phase == JournalPhase::Locked && last->lock != -1) dm_.ReleaseObjectLock(last->lock, true);
      std::string documentNumber;
      return EZ(orderId, message, documentNumber);
    }

    // An accepted order went through the import: its acceptance is one
    // commit with the release of its lock, made only after the import.
    OrderState state;
    {
      TDM::LockUnit read(dm_);
      state = ReadOrderState(read, orderId);
      read.Commit();
    }
    const bool accepted = state.status == 1 && state.stan == 1;
    if (!known) {
      // Without a record nobody can say which lock the interrupted run
      // held: none is deleted, and the operator is told.
      message = accepted ? WithAdvice(SuccessText(), Text(TextId::OrderMayBeLocked))
                         : UncertainText(numer, Text(TextId::OrderMayBeLocked));
      return accepted ? ItemStatus::Exported : ItemStatus::Failed;
    }
    switch (last->phase) {
      case JournalPhase::Imported:
        if (!accepted) {
          // The document is in the ERP: the acceptance is made now.
          ox.lockId = last->lock;
          Acceptance acceptance;
          try {
            acceptance = PrepareAcceptance(orderId, state, ox, false);
          } catch (const std::exception& e) {
            message = AcceptanceFailedText(ExceptionMessage(e));
            return ItemStatus::Failed;
          }
          if (acceptance.refusal) {
            // Moved by someone else out of the exportable orders meanwhile:
            // it cannot be exported again, and stays as they left it. The
            // lock the record names is this request's.
            acceptance.unit.reset();
            if (ox.lockId != -1) dm_.ReleaseObjectLock(ox.lockId, true);
          } else {
            if (const ItemStatus failed = CommitAcceptance(*acceptance.unit, ox, message);
                failed != ItemStatus::Exported) {
              return failed;
            }
            Record(orderId, -1, JournalPhase::Accepted);
          }
        }
        message = SuccessText();
        return ItemStatus::Exported;
      case JournalPhase::Accepted:
        message = SuccessText();
        return ItemStatus::Exported;
      default:
        break;
    }
    if (accepted) {
      message = SuccessText();
      return ItemStatus::Exported;
    }
    // The import may or may not have happened: never import it again, and
    // keep the order locked until the operator has looked.
    message = UncertainText(numer, Text(TextId::OrderStaysLocked));
    return ItemStatus::Failed;
  } catch (const std::exception& e) {
    message = FailureText(ox, e);
    return ItemStatus::Failed;
  }
}

bool TdmEksporter::SettleRecord(std::int32_t requestId, const JournalEntry& last) {
  // The item's row as the walk reads it: its order's number, customer and
  // state, and who queued the request.
  dm_.StartOrJoinTr(ZamT);
  ScopeExit commit([this] { dm_.CommitTr(ZamT); });
  allItemsQ_ = std::make_unique<db::Query>(ZamT, kZamHeadAllItemsSql);
  head_ = allItemsQ_.get();
  db::Query& walk = *head_;
  walk.KeepColumns(ZamHeadColumnsRead());
  walk.SetInteger("IDEKSPHEAD", requestId);
  walk.Open();
  for (walk.First(); !walk.Eof() && db::Int(walk, "ID") != last.item; walk.Next()) {
  }
  const bool itemFound = !walk.Eof() && !walk.FieldByName("IDZAMHEAD").IsNull() &&
                         db::Int(walk, "IDZAMHEAD") == last.order;
  ScopeExit close([&walk] { walk.Close(); });

  std::string text;  // what the item's text becomes
  switch (last.phase) {
    case JournalPhase::Started:
      return true;
    case JournalPhase::Claiming:
    case JournalPhase::Locked:
      // Nothing was imported: the lock named goes, if it is still there.
      if (last.phase == JournalPhase::Locked && last.lock != -1) dm_.ReleaseObjectLock(last.lock, true);
      if (itemFound) {
        text = WithAdvice(Format(TextId::RecordNotImported, db::Text(walk, "NUMERSTR")),
                          Text(TextId::RecordLockReleased));
      }
      break;
    case JournalPhase::Importing: {
      // The import may have happened: the order stays locked until the
      // operator, having looked, removes the lock; then the record goes.
      TDM::LockUnit read(dm_);
      db::Query& q = read.Statement(kLockExistsSql);
      q.Close();
      q.SetInteger("ID", last.lock);
      q.Open();
      const bool held = q.FieldByName("N").AsInteger() > 0;
      q.Close();
      read.Commit();
      return !held;
    }
    case JournalPhase::Imported:
    case JournalPhase::Accepted: {
      // The document is in the ERP: the acceptance is made (when it is
      // not yet) and the lock released.
      OrderState state;
      {
        TDM::LockUnit read(dm_);
        state = ReadOrderState(read, last.order);
        read.Commit();
      }
      OrderExport ox;
      ox.lockId = last.lock;
      if (state.status == 1 && state.stan == 1) {
        if (last.lock != -1) dm_.ReleaseObjectLock(last.lock, true);
      } else if (itemFound) {
        Acceptance acceptance = PrepareAcceptance(last.order, state, ox, false);
        if (acceptance.refusal) {
          // Moved out of the exportable orders by someone else meanwhile.
          acceptance.unit.reset();
          if (last.lock != -1) dm_.ReleaseObjectLock(last.lock, true);
        } else {
          acceptance.unit->Commit();
        }
      } else {
        return false;  // no row to read the order's checks from: kept for a look
      }
      if (itemFound) text = Format(TextId::RecordInErp, db::Text(walk, "NUMERSTR"));
      break;
    }
  }
  if (!itemFound) return true;

  // The item keeps its status; its text is corrected where it was written
  // without this record (it then ends in the advice on a lock that may be
  // left), and the operator who was told hears what the record proves.
  db::Query item(ZamT, kItemNowSql);
  item.SetInteger("ID", last.item);
  item.Open();
  const ItemStatus status = static_cast<ItemStatus>(db::Int(item, "STATUS"));
  const std::string info = db::Text(item, "STATUSINFO");
  item.Close();
  const std::string_view mayBeLocked = Text(TextId::OrderMayBeLocked);
  if (info.size() < mayBeLocked.size() || info.compare(info.size() - mayBeLocked.size(), mayBeLocked.size(),
                                                       mayBeLocked) != 0) {
    return true;
  }
  if (status == ItemStatus::Exported) {
    advice_ = 0;
    text = SuccessText();
  }
  dm_.SetDetailStatus(last.item, status, ItemStatusInfo(text, advice_), "");
  OperatorMessage m;
  m.addressee = db::Int(walk, "EIDOPERATORA");
  m.objectId = last.order;
  m.activation = Now();
  m.subject = Format(TextId::SubjectSettled, db::Text(walk, "NUMERSTR"), db::Text(walk, "SKROTNAZWY"));
  m.body = text;
  m.tableId = kOrderTable;
  if (IsBitSet(status == ItemStatus::Exported ? 2 : 0, dm_.Konf.OPCJE)) dm_.AddMessage(m);
  return true;
}

TdmEksporter::OrderState TdmEksporter::ReadOrderState(TDM::LockUnit& unit, std::int32_t orderId) {
  db::Query& q = unit.Statement(kZamStanSql);
  q.Close();
  q.SetInteger("ID", orderId);
  q.Open();
  if (q.Eof()) {
    q.Close();
    throw Exception(Format(TextId::OrderMissing, orderId));
  }
  const OrderState s = StateOf(q);
  q.Close();
  return s;
}

void TdmEksporter::Record(std::int32_t order, std::int32_t lock, JournalPhase phase) {
  if (!dm_.Journal) return;
  const JournalEntry entry{db::Int(Head(), "ID"), order, lock, phase};
  // The entries up to and at the import must hold; after it the database
  // holds the truth (the acceptance), and the next entry that must hold ends
  // the pass if the disk is still failing.
  const bool afterImport = phase == JournalPhase::Imported || phase == JournalPhase::Accepted;
  try {
    dm_.Journal->Write(entry, phase != JournalPhase::Accepted);
  } catch (const ERecordFailed&) {
    if (!afterImport) throw;
  }
}

std::string TdmEksporter::WithAdvice(std::string said, std::string_view advice) {
  said += ' ';
  said += advice;
  advice_ = advice.size() + 1;
  return said;
}

std::string TdmEksporter::UncertainText(const std::string& numer, std::string_view advice) {
  std::string text = Format(TextId::OrderUncertain, numer);
  text += ' ';
  text += Text(TextId::OrderCheckInErp);
  const std::size_t check = Text(TextId::OrderCheckInErp).size() + 1;
  text = WithAdvice(std::move(text), advice);
  advice_ += check;
  return text;
}

std::string TdmEksporter::AcceptanceFailedText(const std::string& reason) {
  return WithAdvice(Format(TextId::OrderAcceptanceFailed, db::Text(Head(), "NUMERSTR"), reason),
                    Text(TextId::OrderAcceptByHand));
}

std::string TdmEksporter::SuccessText() const {
  return Format(TextId::OrderExported, db::Text(Head(), "NUMERSTR"), db::Text(Head(), "SKROTNAZWY"));
}

ItemStatus TdmEksporter::ExportInOptima(std::int32_t orderId, const OrderState& state, OrderExport& ox,
                                          std::string& message) {
  const TKonfEksport& konf = dm_.Konf;
  ox.step = Step::OpenLines;
  ZamDetailQ.Close();
  ZamDetailQ.SetInteger("IDHEAD", orderId);
  ZamDetailQ.Open();
  ox.step = Step::EnterErpFolder;
  dm_.EnterDir(konf.SCIEZKA);
  ox.step = Step::CreateApplication;
  ox.application = NotNull(automation_.CreateApplication(), "CoApplication");
  ox.step = Step::OpenApplication;
  ox.opened = ox.application->Open(kOpenMode, kOpenTimeout);
  ox.step = Step::Login;

  // Session, login and application are released and the ERP closed whether
  // or not the steps inside the login succeed; a failing close replaces the
  // failure being handled.
  Acceptance acceptance;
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
    ox.step = Step::FetchSession;
    ox.session = NotNull(ox.login->Session(), "Session");
    ox.step = Step::Registration;
    if (addCustomers_) RegisterCustomer(Head(), ox);
    if (addProducts_) RegisterProducts(Head(), ZamDetailQ, ox);
    WriteDocumentXml(Head(), ZamDetailQ, konf.KATALOG, dm_.System().PathSeparator(), ox);
    ox.step = Step::CreateImport;
    ox.import = NotNull(automation_.CreateImport(), "CoDokumentHaMagXml");
    ox.step = Step::ImportLogin;
    ox.import->Login(*ox.login);
    // The acceptance and the lock's release are made ready before the
    // import and committed after it: a row that cannot be changed, or a
    // lock that is no longer this worker's, stops the export before the
    // document reaches the ERP, and the commit proves the order was held.
    acceptance = PrepareAcceptance(orderId, state, ox, true);
    if (acceptance.refusal) {
      // Someone else moved the order since it was locked: it is not
      // imported, and the item gets what the checks say of it now.
      acceptance.unit.reset();
      message = std::move(acceptance.message);
      closeErp();
      return *acceptance.refusal;
    }
    dm_.System().HoldPoint("acceptance-ready");
    ox.step = Step::Import;
    Record(orderId, ox.lockId, JournalPhase::Importing);
    // The last proof of holding the order on this machine: the record this
    // process holds locked is still the one a successor would read.
    if (dm_.Journal) dm_.Journal->ProveHeld();
    dm_.System().HoldPoint("importing");
    ox.import->ImportFromFile(ox.xmlPath, 0);
    Record(orderId, ox.lockId, JournalPhase::Imported);
    dm_.System().HoldPoint("imported");
    ox.step = Step::CloseErp;
  } catch (...) {
    acceptance.unit.reset();  // rolled back: nothing was imported
    closeErp();
    throw;
  }

  // The document is in the ERP: from here on nothing may leave the order
  // exportable again. A failing close is reported, not taken for a failure
  // of the export.
  try {
    closeErp();
  } catch (const std::exception& e) {
    warning_ = FailureText(ox, e);
  }
  const ItemStatus result = CommitAcceptance(*acceptance.unit, ox, message);
  if (result == ItemStatus::Exported) message = SuccessText();
  return result;
}

TdmEksporter::Acceptance TdmEksporter::PrepareAcceptance(std::int32_t orderId, const OrderState& read,
                                                         OrderExport& ox, bool lockMustExist) {
  Acceptance made;
  // The order as last seen: the state read under the lock, or as read again
  // after someone else changed it.
  OrderState state = read;
  made.unit = dm_.PrepareWaiting([&](TDM::LockUnit& unit) {
    made.refusal.reset();
    db::Query& update = unit.Statement(kZamHeadUpdateSql);  // ZamHeadUpdateQ
    for (int attempt = 1;; ++attempt) {
      update.Close();
      ox.step = Step::AcceptanceId;
      update.SetInteger("ID", orderId);
      update.SetInteger("WAS_STATUS", state.status);
      update.SetInteger("WAS_STAN", state.stan);
      update.SetInteger("WAS_ARC", state.arc);
      update.SetInteger("WAS_USUNIETY", state.usuniety);
      ox.step = Step::AcceptanceStatus;
      update.SetInteger("STATUS", 1);
      update.SetInteger("STAN", 1);
      ox.step = Step::AcceptanceDate;
      // An order accepted before keeps its acceptance date; an offer is
      // accepted today. A null date is written as the zero date.
      update.SetDateTime("DATAAKCEPTACJI", state.status != 0 ? state.dataAkceptacji : Today());
      ox.step = Step::RunAcceptance;
      update.ExecSQL();
      if (update.RowsAffected() == 1) break;
      // The order no longer stands as it was read: someone else accepted,
      // cancelled or deleted it (or another worker exported it) since. The
      // checks on it as it stands now decide; an order that may still be
      // exported is tried again as it stands.
      state = ReadOrderState(unit, orderId);
      if (std::optional<ItemStatus> refusal = Check(state, made.message)) {
        made.refusal = refusal;
        return;
      }
      if (attempt == kAcceptanceAttempts) {
        throw Exception(Format(TextId::OrderKeepsChanging, db::Text(Head(), "NUMERSTR")));
      }
    }
    ox.step = Step::ReleaseLock;
    if (ox.lockId != -1 && !unit.Release(ox.lockId) && lockMustExist) {
      throw Exception(Format(TextId::OrderLockLost, ox.lockId));
    }
  });
  return made;
}

ItemStatus TdmEksporter::CommitAcceptance(TDM::LockUnit& acceptance, OrderExport& ox, std::string& message) {
  ox.step = Step::ReleaseLock;
  try {
    acceptance.Commit();
    return ItemStatus::Exported;
  } catch (const std::exception& e) {
    // The lock stays (the unit is rolled back when it goes), so that the
    // order is not exported a second time.
    message = AcceptanceFailedText(ExceptionMessage(e));
    return ItemStatus::Failed;
  }
}

}  // namespace trelvex

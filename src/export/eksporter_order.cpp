// The export of one order to the ERP: its checks, its lock, the ERP's import
// of its document and its acceptance, and the settling of an order an
// interrupted run left behind.
#include <exception>
#include <optional>

#include "common/datetime.h"
#include "common/encoding.h"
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

// The state of the order read again under its lock.
OrderState StateOf(const db::Query& q) {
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

std::optional<ItemStatus> TdmEksporter::Check(const OrderItem& item, const OrderState& state,
                                              std::string& message) {
  const std::string& refused = item.numer;
  if (state.arc == 1) {
    message = Format(TextId::OrderArchived, refused);
    return ItemStatus::Archived;
  }
  if (state.usuniety == 1) {
    message = Format(TextId::OrderDeleted, refused);
    return ItemStatus::Deleted;
  }
  if (item.declaredLines != item.countedLines) {
    message = Format(TextId::OrderItemCountWrong, refused, item.declaredText, item.countedText);
    return ItemStatus::Refused;
  }
  if (item.declaredLines == 0) {
    message = Format(TextId::OrderWithoutItems, refused);
    return ItemStatus::Refused;
  }
  if (state.status >= Code(OrderStatus::Cancelled)) {
    message = Format(TextId::OrderCancelled, refused);
    return ItemStatus::Refused;
  }
  if (state.stan > Code(OrderStage::Received)) {
    message = Format(TextId::OrderNotAccepted, refused);
    return ItemStatus::Refused;
  }
  return std::nullopt;
}

void TdmEksporter::ReadOptions() {
  addCustomers_ = dm_.Konf.Option("DODAJ_KONTRAHENTA") == "1";
  addProducts_ = dm_.Konf.Option("DODAJ_TOWARY") == "1";
}

ItemStatus TdmEksporter::EZ(const OrderItem& item, std::string& message) {
  message.clear();
  warning_.clear();
  advice_ = 0;
  OrderExport ox;
  ScopeExit closeLines([this] { ZamDetailQ.Close(); });
  try {
    // Checks on the order as fetched when the request's walk began.
    if (const std::optional<ItemStatus> refusal = Check(item, item.state, message)) return *refusal;

    ox.step = Step::Lock;
    OrderState state;
    // The lock, the order's state read under it and the record naming the
    // lock are one unit: the record names the lock before the lock is
    // committed, so a worker stopped in between leaves no lock that its
    // record does not name. A lock procedure that fails is a failure; only
    // a lock held by someone else is a refusal.
    {
      TDM::LockUnit lock(dm_);
      const std::optional<std::int32_t> made = lock.Lock(kOrderTable, item.order);
      if (!made) {
        message = Format(TextId::OrderLocked, item.numer);
        return ItemStatus::Locked;
      }
      ox.lockId = *made;
      // The checks again on the order as committed now: it may have been
      // accepted or changed since the walk began. What is read here is the
      // condition of the acceptance.
      state = ReadOrderState(lock, item.order);
      Record(item, ox.lockId, RecordPhase::Locked);
      dm_.System().HoldPoint("lock-unit");
      lock.Commit();
    }

    dm_.System().HoldPoint("locked");
    try {
      std::optional<ItemStatus> refusal = Check(item, state, message);
      // Another worker or a user may move the order while this one is in
      // the ERP: the acceptance's condition refuses it then, before the
      // import.
      const ItemStatus result = refusal ? *refusal : ExportInOptima(item, state, ox, message);
      if (IsRefusal(result)) dm_.ReleaseObjectLock(ox.lockId);
      return result;
    } catch (const EConnectionLost&) {
      throw;  // nothing more can be done in the database
    } catch (...) {
      // Nothing was imported (whatever of the acceptance was prepared is
      // rolled back with its unit): the lock goes. The failure reported is
      // the first one, also when the connection is found lost here; the
      // next call of the pass meets that loss anyway.
      try {
        dm_.ReleaseObjectLock(ox.lockId);
      } catch (const EFatal&) {
      }
      throw;
    }
  } catch (const std::exception& e) {
    message = FailureText(ox, e);
    return ItemStatus::Failed;
  }
}

OrderState TdmEksporter::ReadOrderState(TDM::LockUnit& unit, std::int32_t orderId) {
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

void TdmEksporter::Record(const OrderItem& item, std::int32_t lock, RecordPhase phase) {
  if (!record_) return;
  // The entries up to and at the import must hold; after it the database
  // holds the truth (the acceptance), and the next entry that must hold ends
  // the pass if the disk is still failing.
  const bool afterImport = phase == RecordPhase::Imported || phase == RecordPhase::Accepted;
  try {
    record_->Write({item.id, item.order, lock, phase}, phase != RecordPhase::Accepted);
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

std::string TdmEksporter::UncertainText(const OrderItem& item, std::string_view advice) {
  std::string text = Format(TextId::OrderUncertain, item.numer);
  text += ' ';
  text += Text(TextId::OrderCheckInErp);
  const std::size_t check = Text(TextId::OrderCheckInErp).size() + 1;
  text = WithAdvice(std::move(text), advice);
  advice_ += check;
  return text;
}

std::string TdmEksporter::AcceptanceFailedText(const OrderItem& item, const std::string& reason) {
  return WithAdvice(Format(TextId::OrderAcceptanceFailed, item.numer, reason), Text(TextId::OrderAcceptByHand));
}

void TdmEksporter::ProveHeld() const {
  // The proof of holding the order on this machine: the record this process
  // holds locked is still the one a successor would read.
  if (record_) record_->ProveHeld();
}

bool TdmEksporter::LedgerProvesReceived(const OrderItem& item) {
  Ledger* ledger = dm_.DocumentLedger();
  if (!ledger) return false;
  const LedgerFind found = ledger->Lookup(dm_.Konf.SCIEZKA, DocumentNumber(item.numer));
  return found.state == LedgerState::Received && found.entry.orderId == item.order;
}

LedgerEntry TdmEksporter::LedgerEntryFor(const OrderItem& item) const {
  LedgerEntry e;
  e.folder = dm_.Konf.SCIEZKA;
  e.number = DocumentNumber(item.numer);
  e.orderId = item.order;
  e.orderNumber = item.numer;
  e.requestId = requestId_;
  e.database = dm_.DatabaseLabel();
  return e;
}

std::string TdmEksporter::ReceivedBeforeText(const OrderItem& item, const LedgerEntry& before) {
  return WithAdvice(Format(TextId::OrderReceivedBefore, item.numer, before.number, DateTimeToText(before.time),
                           before.requestId),
                    Format(TextId::LedgerAllowAgain, PermissionFile()));
}

std::string TdmEksporter::LedgerUncertainText(const OrderItem& item, const LedgerEntry& before) {
  std::string text = Format(TextId::OrderLedgerUncertain, item.numer, before.number, DateTimeToText(before.time),
                            before.requestId, PermissionFile());
  text += ' ';
  text += Text(TextId::OrderCheckInErp);
  const std::size_t check = Text(TextId::OrderCheckInErp).size() + 1;
  text = WithAdvice(std::move(text), Text(TextId::OrderStaysLocked));
  advice_ += check;
  return text;
}

std::string TdmEksporter::PermissionFile() const {
  return TextFromPath(dm_.LedgerDir() / std::string(Ledger::kPermissionName));
}

std::string TdmEksporter::SuccessText(const OrderItem& item) {
  return Format(TextId::OrderExported, item.numer, item.customerCode);
}

ItemStatus TdmEksporter::ExportInOptima(const OrderItem& item, const OrderState& state, OrderExport& ox,
                                        std::string& message) {
  const TKonfEksport& konf = dm_.Konf;
  ox.step = Step::OpenLines;
  ZamDetailQ.Close();
  ZamDetailQ.SetInteger("IDHEAD", item.order);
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
  bool imported = false;  // the document is in the ERP (now, or before)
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
    // The acceptance and the lock's release are made ready before anything
    // of the order reaches the ERP or its folder, and committed after the
    // import: a row that cannot be changed, a lock that is no longer this
    // worker's, or an order someone else moved stops the export here, and
    // from here on this worker alone holds the order's row (for its ERP
    // session only): no second worker registers its customer or writes its
    // document file meanwhile. The commit proves the order was held.
    acceptance = PrepareAcceptance(item, state, ox, true);
    if (acceptance.refusal) {
      // Someone else moved the order since it was locked: it is not
      // imported, and the item gets what the checks say of it now.
      acceptance.unit.reset();
      message = std::move(acceptance.message);
      closeErp();
      return *acceptance.refusal;
    }
    dm_.System().HoldPoint("acceptance-ready");
    ox.step = Step::Registration;
    if (addCustomers_) RegisterCustomer(item.customer, ox);
    if (addProducts_) RegisterProducts(item.numer, ZamDetailQ, ox);
    WriteDocumentXml(item.document, ZamDetailQ, konf.KATALOG, dm_.System().PathSeparator(), ox);
    ox.step = Step::CreateImport;
    ox.import = NotNull(automation_.CreateImport(), "CoDokumentHaMagXml");
    ox.step = Step::ImportLogin;
    ox.import->Login(*ox.login);
    ox.step = Step::Import;
    // The proof of holding the order, before its intent is recorded: the
    // acceptance made ready still holds the order's row (a worker whose
    // attachment was lost meanwhile holds nothing, and another may be
    // exporting the order).
    acceptance.unit->Prove();
    Record(item, ox.lockId, RecordPhase::Importing);
    // The ledger of what the ERP received is asked, and the intent written
    // to it, before the import: a database gone back in time (a restored
    // backup, a power cut without forced writes) has this order exportable
    // again although its document is in the ERP.
    const LedgerEntry sent = LedgerEntryFor(item);
    if (Ledger* ledger = dm_.DocumentLedger()) {
      const LedgerBegin begin = ledger->BeginImport(sent);
      if (!begin.began) {
        if (begin.found.state == LedgerState::Received) {
          // Received before: not imported again; the order is accepted
          // and released as after its import.
          Record(item, ox.lockId, RecordPhase::Imported);
          imported = true;
          message = ReceivedBeforeText(item, begin.found.entry);
        } else {
          // An import began and its outcome is unknown: never again
          // without the operator; the order stays locked.
          acceptance.unit.reset();
          closeErp();
          message = LedgerUncertainText(item, begin.found.entry);
          return ItemStatus::Failed;
        }
      }
    }
    if (!imported) {
      try {
        ProveHeld();
        dm_.System().HoldPoint("importing");
        ox.import->ImportFromFile(ox.xmlPath, 0);
      } catch (...) {
        // Nothing reached the ERP: the document may be sent again. Should
        // the ledger not take it, it keeps the import as unknown.
        try {
          if (Ledger* ledger = dm_.DocumentLedger()) ledger->CancelImport(sent);
        } catch (const EFatal&) {
        }
        throw;
      }
      // From here on the database holds the truth (the acceptance); a
      // ledger that fails now leaves the import as unknown there, which
      // only ever stops a second import.
      try {
        if (Ledger* ledger = dm_.DocumentLedger()) ledger->CompleteImport(sent);
      } catch (const EFatal&) {
      }
      Record(item, ox.lockId, RecordPhase::Imported);
      imported = true;
    }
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
  const std::string receivedBefore = message;
  const ItemStatus result = CommitAcceptance(item, *acceptance.unit, ox, message);
  if (result == ItemStatus::Exported) message = receivedBefore.empty() ? SuccessText(item) : receivedBefore;
  return result;
}

TdmEksporter::Acceptance TdmEksporter::PrepareAcceptance(const OrderItem& item, const OrderState& read,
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
      update.SetInteger("ID", item.order);
      update.SetInteger("WAS_STATUS", state.status);
      update.SetInteger("WAS_STAN", state.stan);
      update.SetInteger("WAS_ARC", state.arc);
      update.SetInteger("WAS_USUNIETY", state.usuniety);
      ox.step = Step::AcceptanceStatus;
      update.SetInteger("STATUS", Code(OrderStatus::Accepted));
      update.SetInteger("STAN", Code(OrderStage::InProgress));
      ox.step = Step::AcceptanceDate;
      // An order accepted before keeps its acceptance date; an offer is
      // accepted today. A null date is written as the zero date.
      update.SetDateTime("DATAAKCEPTACJI",
                         state.status != Code(OrderStatus::Offer) ? state.dataAkceptacji : Today());
      ox.step = Step::RunAcceptance;
      update.ExecSQL();
      if (update.RowsAffected() == 1) break;
      // The order no longer stands as it was read: someone else accepted,
      // cancelled or deleted it (or another worker exported it) since. The
      // checks on it as it stands now decide; an order that may still be
      // exported is tried again as it stands.
      state = ReadOrderState(unit, item.order);
      if (std::optional<ItemStatus> refusal = Check(item, state, made.message)) {
        made.refusal = refusal;
        return;
      }
      if (attempt == kAcceptanceAttempts) {
        throw Exception(Format(TextId::OrderKeepsChanging, item.numer));
      }
    }
    ox.step = Step::ReleaseLock;
    if (ox.lockId != -1 && !unit.Release(ox.lockId) && lockMustExist) {
      throw Exception(Format(TextId::OrderLockLost, ox.lockId));
    }
  });
  return made;
}

ItemStatus TdmEksporter::CommitAcceptance(const OrderItem& item, TDM::LockUnit& acceptance, OrderExport& ox,
                                          std::string& message) {
  ox.step = Step::ReleaseLock;
  try {
    acceptance.Commit();
    return ItemStatus::Exported;
  } catch (const std::exception& e) {
    // The lock stays (the unit is rolled back when it goes), so that the
    // order is not exported a second time.
    message = AcceptanceFailedText(item, ExceptionMessage(e));
    return ItemStatus::Failed;
  }
}

}  // namespace trelvex

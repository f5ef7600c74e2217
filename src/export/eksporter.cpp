#include "export/eksporter.h"

#include <exception>
#include <unordered_map>

#include "common/datetime.h"
#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "export/dokument_xml.h"
#include "export/rejestracja.h"

namespace trelvex {

namespace {

// The ERP's application open and its arguments.
constexpr std::int32_t kOpenMode = 513;
constexpr std::int32_t kOpenTimeout = 10000;

std::string IntegerText(const db::Value& v) {
  return v.IsNull() ? std::string() : std::to_string(v.AsInt64());
}

std::string Field(const db::Query& q, std::string_view name) { return q.FieldByName(name).AsString(); }

std::int32_t IntField(const db::Query& q, std::string_view name) {
  return q.FieldByName(name).AsInteger();
}

// Closes the line query when an order's export ends, whatever happened.
class CloseOnExit {
 public:
  explicit CloseOnExit(db::Query& q) : q_(q) {}
  ~CloseOnExit() {
    try {
      q_.Close();
    } catch (...) {
    }
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  db::Query& q_;
};

// The walk of a request being finished: every item, whatever its status.
std::string AllItemsSql() {
  std::string sql = kZamHeadSql;
  const std::string queuedOnly = "\n  AND ED.STATUS = 0";
  const std::size_t at = sql.find(queuedOnly);
  if (at != std::string::npos) sql.erase(at, queuedOnly.size());
  return sql;
}

const char* const kItemStatusSql =
    "SELECT ID, STATUS, STATUSINFO FROM EKSPDETAIL WHERE IDEKSPHEAD = :IDEKSPHEAD";

template <typename T>
T NotNull(T object, const char* what) {
  if (!object) throw EOleException(Format(TextId::ObjectMissing, what));
  return object;
}

}  // namespace

// Working state of one order's export; the ERP objects still held are
// released when it ends (business objects first, the application last).
struct TdmEksporter::OrderExport {
  std::int32_t step = 0;
  LineCodeMap lineCodes;
  std::int32_t lockId = -1;
  std::unique_ptr<optima::IApplication> application;
  std::unique_ptr<optima::IHandle> opened;
  std::unique_ptr<optima::ILogin> login;
  std::unique_ptr<optima::ISession> session;
  std::unique_ptr<optima::IImport> import;
  RegistrationObjects objects;
};

TdmEksporter::TdmEksporter(TDM& dm, optima::IAutomation& automation)
    : ZamT(dm.BazaDanych),
      ZamHeadQ(ZamT, kZamHeadSql),
      ZamDetailQ(ZamT, kZamDetailSql),
      ZamHeadUpdateQ(dm.T_BLOKADY, kZamHeadUpdateSql),
      ZamStanQ(dm.T_BLOKADY, kZamStanSql),
      dm_(dm),
      automation_(automation) {}

TdmEksporter::~TdmEksporter() = default;

std::unique_ptr<IRequestExporter> CreateRequestExporter(TDM& dm, optima::IAutomation& automation) {
  return std::make_unique<TdmEksporter>(dm, automation);
}

void AppendLogLine(std::string& log, std::string_view line) {
  const bool wasEmpty = log.empty();
  log += "\r\n";
  log += line;
  std::size_t end = log.size();
  while (end > 0 && static_cast<unsigned char>(log[end - 1]) <= 32) --end;
  log.resize(end);
  // A trimmed log starts with a printable byte; only a first line can bring
  // leading blanks and the line break before it.
  if (wasEmpty) {
    std::size_t begin = 0;
    while (begin < log.size() && static_cast<unsigned char>(log[begin]) <= 32) ++begin;
    log.erase(0, begin);
  }
}

std::int32_t TdmEksporter::PEH(std::int32_t requestId, std::string& summary, std::string& log) {
  return Walk(requestId, nullptr, summary, log);
}

std::int32_t TdmEksporter::Resume(std::int32_t requestId, const std::optional<JournalEntry>& last,
                                  std::string& summary, std::string& log) {
  return Walk(requestId, &last, summary, log);
}

std::int32_t TdmEksporter::Walk(std::int32_t requestId, const std::optional<JournalEntry>* resume,
                                std::string& summary, std::string& log) {
  summary.clear();
  log.clear();
  std::int32_t outcome = kOutcomeExported;
  std::int32_t counter = 0;
  std::int32_t exported = 0;

  dm_.StartTr(ZamT);
  try {
    // Resuming walks every item of the request: those an earlier run
    // finished keep their outcome and count in the summary.
    struct Finished {
      std::int32_t status;
      std::string info;
    };
    std::unordered_map<std::int32_t, Finished> statuses;
    if (resume) {
      allItemsQ_ = std::make_unique<db::Query>(ZamT, AllItemsSql());
      head_ = allItemsQ_.get();
      db::Query items(ZamT, kItemStatusSql);
      items.SetInteger("IDEKSPHEAD", requestId);
      items.Open();
      for (items.First(); !items.Eof(); items.Next()) {
        statuses[IntField(items, "ID")] = {IntField(items, "STATUS"), Field(items, "STATUSINFO")};
      }
      items.Close();
    }
    db::Query& walk = *head_;
    walk.Close();
    walk.SetInteger("IDEKSPHEAD", requestId);
    walk.Open();
    walk.First();
    const std::int32_t total = walk.RecordCount();
    if (total <= 0 || walk.Eof()) {
      throw Exception(Format(TextId::RequestOrdersMissing, requestId));
    }
    // Every row belongs to the same request.
    const std::string requestDate = DateTimeToText(walk.FieldByName("DATA").AsDateTime());
    const std::string requester = Field(walk, "EKSPOPERATOR");
    const std::string ofTotal = "/" + std::to_string(total) + " \"";

    std::string line;
    for (; !walk.Eof(); walk.Next()) {
      ++counter;
      std::int32_t result = kItemFailed;
      std::string message;
      std::string documentNumber;
      const std::int32_t itemId = IntField(walk, "ID");
      const db::Value& orderId = walk.FieldByName("IDZAMHEAD");
      const auto found = statuses.find(itemId);
      const std::int32_t itemStatus = found == statuses.end() ? 0 : found->second.status;
      bool tell = true;  // the operator hears of the item

      if (itemStatus >= kItemExported) {
        // Finished by the interrupted run: counted, not touched again.
        result = itemStatus == kItemOrderMissing ? kItemFailed : itemStatus;
        message = found->second.info;
        tell = false;
        if (result == kItemExported) {
          ++exported;
        } else if (result == kItemFailed) {
          outcome = kOutcomeErrors;
        } else if (outcome == kOutcomeExported) {
          outcome = kOutcomeWarnings;
        }
      } else if (orderId.IsNull()) {
        message = Format(TextId::ItemOrderMissing, Field(walk, "IDREKORDU"));
        dm_.SetDetailStatus(itemId, kItemOrderMissing, message, documentNumber);
        outcome = kOutcomeErrors;
      } else {
        if (itemStatus == kItemInProgress) {
          result = Settle(orderId.AsInteger(), *resume, message);
        } else {
          Record(itemId, orderId.AsInteger(), -1, JournalPhase::Claiming, false);
          std::string failure;
          switch (dm_.ClaimDetail(itemId, failure)) {
            case TDM::Claim::Claimed:
              result = EZ(orderId.AsInteger(), message, documentNumber);
              break;
            case TDM::Claim::Taken:
              // Another worker has this item: its outcome is that worker's.
              result = 0;
              message = Text(TextId::ItemTaken);
              tell = false;
              break;
            case TDM::Claim::Failed:
              message = failure;
              break;
          }
        }
        switch (result) {
          case kItemExported:
            dm_.SetDetailStatus(itemId, kItemExported, message, documentNumber);
            ++exported;
            break;
          case kItemFailed:
            dm_.SetDetailStatus(itemId, kItemFailed, message, documentNumber);
            outcome = kOutcomeErrors;
            break;
          case kItemRefused:
          case kItemLocked:
          case kItemArchived:
          case kItemDeleted:
            dm_.SetDetailStatus(itemId, result, message, documentNumber);
            if (outcome == kOutcomeExported) outcome = kOutcomeWarnings;
            break;
          default:
            break;
        }
      }

      const std::string numerStr = Field(walk, "NUMERSTR");
      line = std::to_string(counter);
      line += ofTotal;
      line += numerStr;
      line += "\" ";
      line += message;
      AppendLogLine(log, line);
      if (!tell) continue;

      // The operator who queued the request hears of the item when the
      // configuration asks for this kind of outcome.
      const std::string customer = Field(walk, "SKROTNAZWY");
      std::string subject;
      std::uint8_t bit = 1;
      std::int32_t priority = 0;
      if (result == kItemExported) {
        subject = Format(TextId::SubjectExported, numerStr, customer);
        bit = 2;
      } else if (result == kItemFailed) {
        subject = Format(TextId::SubjectFailed, numerStr, customer);
        bit = 0;
        priority = 1;
      } else {
        subject = Format(TextId::SubjectProblem, numerStr, customer);
      }
      if (IsBitSet(bit, dm_.Konf.OPCJE)) {
        dm_.AddMessage(1, -1, IntField(walk, "EIDOPERATORA"), -1, IntField(walk, "IDREKORDU"), priority, Now(),
                       subject, message, kOrderTable);
      }
    }

    static constexpr std::string_view kNoWording;
    const std::string_view wording = outcome == kOutcomeExported   ? Text(TextId::SummaryExported)
                                     : outcome == kOutcomeWarnings ? Text(TextId::SummaryWarnings)
                                     : outcome == kOutcomeErrors   ? Text(TextId::SummaryErrors)
                                                    : kNoWording;
    summary = Format(TextId::RequestSummary, requestDate, requester, wording, exported, total);
    walk.Close();
  } catch (const EConnectionLost&) {
    // Nothing more can be recorded: the pass ends, and the request is
    // finished by a later run.
    throw;
  } catch (const std::exception& e) {
    outcome = kOutcomeErrors;
    summary = "TdmEksporter.PEH " + ExceptionMessage(e);
    try {
      head_->Close();
    } catch (...) {
    }
  }
  dm_.CommitTr(ZamT);
  return outcome;
}

std::int32_t TdmEksporter::Check(const OrderState& state, std::string& message) const {
  const db::Query& h = Head();
  const std::string refused = Field(h, "NUMERSTR");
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
    message = Format(TextId::OrderItemCountWrong, refused, IntegerText(count), IntegerText(count2));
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
  CloseOnExit closeLines(ZamDetailQ);
  try {
    // Checks on the header as fetched when the request's walk began.
    const db::Query& h = Head();
    const OrderState walked{IntField(h, "ARC"), IntField(h, "USUNIETY"), IntField(h, "STATUS"),
                            IntField(h, "STAN"), h.FieldByName("DATAAKCEPTACJI").AsDateTime()};
    if (const std::int32_t refusal = Check(walked, message)) return refusal;

    ox.step = 1;
    std::string lockFailure;
    // The record names the lock before the lock is committed: a worker
    // stopped in between leaves no lock that its record does not name.
    dm_.StartTr(dm_.T_BLOKADY);
    bool locked = false;
    try {
      locked = dm_.SetObjectLock(kOrderTable, orderId, -1, ox.lockId, false, &lockFailure);
      if (locked) {
        Record(IntField(h, "ID"), orderId, ox.lockId, JournalPhase::Locked, false);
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
      message = Format(TextId::OrderLocked, Field(h, "NUMERSTR"));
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
    message = "TdmEksporter.EZ (" + std::to_string(ox.step) + ") " + ExceptionMessage(e);
    return kItemFailed;
  }
}

std::int32_t TdmEksporter::Settle(std::int32_t orderId, const std::optional<JournalEntry>& last,
                                  std::string& message) {
  const db::Query& h = Head();
  const std::int32_t itemId = IntField(h, "ID");
  std::int32_t step = 0;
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
            Accept(orderId, state, last->lock, step);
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
    message = Format(TextId::OrderUncertain, Field(h, "NUMERSTR"));
    return kItemFailed;
  } catch (const EConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    dm_.T_BLOKADY.RollbackQuietly();
    message = "TdmEksporter.EZ (" + std::to_string(step) + ") " + ExceptionMessage(e);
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
  OrderState s{IntField(ZamStanQ, "ARC"), IntField(ZamStanQ, "USUNIETY"), IntField(ZamStanQ, "STATUS"),
               IntField(ZamStanQ, "STAN"), ZamStanQ.FieldByName("DATAAKCEPTACJI").AsDateTime()};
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
  return Format(TextId::OrderExported, Field(Head(), "NUMERSTR"), Field(Head(), "SKROTNAZWY"));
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
      RegisterCustomer(*ox.session, Head(), ox.objects, ox.step);
    }
    if (konf.Option("DODAJ_TOWARY") == "1") {
      RegisterProducts(*ox.session, Head(), ZamDetailQ, ox.lineCodes, ox.objects, ox.step);
    }
    WriteDocumentXml(Head(), ZamDetailQ, ox.lineCodes, konf.KATALOG, dm_.System().PathSeparator(),
                     message, ox.step);
    ox.step = 70;
    ox.import = NotNull(automation_.CreateImport(), "CoDokumentHaMagXml");
    ox.step = 71;
    ox.import->Login(*ox.login);
    ox.step = 72;
    const std::int32_t itemId = IntField(Head(), "ID");
    Record(itemId, orderId, ox.lockId, JournalPhase::Importing, true);
    ox.import->ImportFromFile(message, 0);
    Record(itemId, orderId, ox.lockId, JournalPhase::Imported, false);
    ox.step = 73;
  } catch (...) {
    closeErp();
    throw;
  }
  closeErp();

  // The acceptance and the lock's release are one commit: an imported order
  // never waits for the end of its request.
  Accept(orderId, state, ox.lockId, ox.step);
  message = SuccessText();
  Record(IntField(Head(), "ID"), orderId, -1, JournalPhase::Accepted, false);
}

void TdmEksporter::Accept(std::int32_t orderId, const OrderState& state, std::int32_t lockId,
                          std::int32_t& step) {
  dm_.StartTr(dm_.T_BLOKADY);
  ZamHeadUpdateQ.Close();
  step = 74;
  ZamHeadUpdateQ.SetInteger("ID", orderId);
  step = 75;
  ZamHeadUpdateQ.SetInteger("STATUS", 1);
  ZamHeadUpdateQ.SetInteger("STAN", 1);
  step = 76;
  // An order accepted before keeps its acceptance date; an offer is accepted
  // today. A null date is written as the zero date.
  const TDateTime accepted = state.status != 0 ? state.dataAkceptacji : Today();
  ZamHeadUpdateQ.SetDateTime("DATAAKCEPTACJI", accepted);
  step = 78;
  ZamHeadUpdateQ.ExecSQL();
  step = 79;
  if (lockId != -1) dm_.ReleaseObjectLock(lockId, false);
  dm_.CommitTr(dm_.T_BLOKADY);
}

}  // namespace trelvex

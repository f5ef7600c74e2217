#pragma once
// The order exporter of one queued request: the order data module with its
// three statements and their transaction, the export of the request's items
// and the export of one order to the ERP.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/database.h"
#include "export/optima.h"
#include "export/order_export.h"
#include "session/codes.h"
#include "session/dm.h"

namespace trelvex {

class TdmEksporter : public IRequestExporter {
 public:
  TdmEksporter(TDM& dm, optima::IAutomation& automation);
  ~TdmEksporter() override;

  // Exports the queued items of request `requestId`; 1 exported, 2 with
  // warnings, 3 with errors. `summary` and `log` are cleared on entry.
  Outcome PEH(std::int32_t requestId, std::string& summary, std::string& log) override;
  Outcome Resume(std::int32_t requestId, const std::optional<JournalEntry>& last, std::string& summary,
                      std::string& log) override;
  bool SettleRecord(std::int32_t requestId, const JournalEntry& last) override;

  // Exports order `orderId` while ZamHeadQ stands on its item's row; returns
  // Exported, Failed or a refusal (Refused to Deleted) with the item's
  // message. `documentNumber` stays empty.
  ItemStatus EZ(std::int32_t orderId, std::string& message, std::string& documentNumber);
  // Reads the configuration's options of the request's orders (registration
  // on or off); the walk of a request does so once before its first order.
  void ReadOptions();
  // What the last export of an order has to report beside its result (the
  // ERP's close failing after the document was imported), or empty.
  const std::string& Warning() const { return warning_; }
  // How many bytes at the end of the last order's text tell the operator
  // what to do; the item's status text keeps them whole when it is cut to
  // its column's width.
  std::size_t Advice() const { return advice_; }

  db::Transaction ZamT;
  db::Query ZamHeadQ;        // parameter IDEKSPHEAD
  db::Query ZamDetailQ;      // parameter IDHEAD
  // The acceptance (ZamHeadUpdateQ, kZamHeadUpdateSql) and the order's state
  // read under its lock run in the session's lock units, prepared once per
  // session: the acceptance and the release of the order's lock are one
  // commit.

  // What decides whether an order may be exported and how it is accepted.
  struct OrderState {
    std::int32_t arc = 0, usuniety = 0, status = 0, stan = 0;
    TDateTime dataAkceptacji = 0;
  };

 private:
  // An item that an interrupted run finished: its status and text.
  struct Finished {
    ItemStatus status;
    std::string info;
  };
  // A request being finished (left at 1 by an interrupted run): every item is
  // walked; those finished keep their outcome, those left at 1 are settled
  // from `last`, the interrupted run's record.
  struct Finishing {
    std::optional<JournalEntry> last;
    std::unordered_map<std::int32_t, Finished> earlier;  // by item id
  };
  // The counts of a walk; the outcome only rises.
  struct Tally {
    Outcome outcome = Outcome::Exported;
    std::int32_t exported = 0;
    void Add(ItemStatus result);
  };
  // What one item came to.
  struct ItemResult {
    std::optional<ItemStatus> result;  // nothing: another worker has the item
    std::string message;
    std::string warning;     // a failure after the import, reported beside it
    std::string unfinished;  // why its status could not be written
    bool tell = true;        // the operator hears of it
  };

  // The walk of a request's items: each item's export, its log line and its
  // message, then the summary.
  Outcome Walk(std::int32_t requestId, std::optional<Finishing> finishing, std::string& summary, std::string& log);
  // The item on the walk's current row: claimed and exported, settled, or
  // counted as an interrupted run left it; its status written.
  ItemResult ExportItem(const Finishing* finishing, Tally& tally);
  // The operator's message about the item, when the configuration asks for it.
  void TellOperator(const ItemResult& item);
  static std::string Summary(const Tally& tally, const std::string& requestDate, const std::string& requester,
                             std::int32_t total);
  // An item an interrupted run left at 1, settled from its record without a
  // second import.
  ItemStatus Settle(std::int32_t orderId, const std::optional<JournalEntry>& last, std::string& message);
  // The order's ERP session, import and acceptance; Exported, or Failed when
  // the document is in the ERP but the acceptance could not be committed.
  ItemStatus ExportInOptima(std::int32_t orderId, const OrderState& state, OrderExport& ox, std::string& message);
  // The order's state as committed, read in `unit`.
  OrderState ReadOrderState(TDM::LockUnit& unit, std::int32_t orderId);
  // What making an order's acceptance ready came to: the unit that holds it
  // (with the release of the order's lock), for the caller to commit after
  // the import; or, when someone else moved the order since `state` was
  // read, the checks' refusal of the order as it stands now, with its text.
  struct Acceptance {
    std::unique_ptr<TDM::LockUnit> unit;
    std::optional<ItemStatus> refusal;
    std::string message;
  };
  // Prepares in a lock unit (waiting for a row another transaction holds)
  // the order's acceptance, made only while the order still stands as
  // `state` says, and the release of `ox.lockId`; `ox.step` runs from 74 to
  // 79. With `lockMustExist` a lock that is no longer there (released by
  // someone else) fails it.
  Acceptance PrepareAcceptance(std::int32_t orderId, const OrderState& state, OrderExport& ox, bool lockMustExist);
  // Commits the prepared acceptance after the import; Exported, or Failed
  // with the text saying that the document is in the ERP and the order stays
  // locked.
  ItemStatus CommitAcceptance(TDM::LockUnit& acceptance, OrderExport& ox, std::string& message);
  // Writes the record's entry for the current item. The entries made up to
  // and at the import are synced and must hold (a failure ends the pass);
  // those after it only help a later run.
  void Record(std::int32_t order, std::int32_t lock, JournalPhase phase);
  const db::Query& Head() const { return *head_; }
  // The checks of an order in `state` (and the walk's line counts): nothing
  // when it may be exported, else the refusal with its text in `message`.
  std::optional<ItemStatus> Check(const OrderState& state, std::string& message) const;
  std::string SuccessText() const;
  // `said`, a blank and `advice`, the part to keep whole (Advice()).
  std::string WithAdvice(std::string said, std::string_view advice);
  // The text of an order whose import may or may not have happened, with
  // `advice` on its lock.
  std::string UncertainText(const std::string& numer, std::string_view advice);
  // The text of an order in the ERP whose acceptance could not be made.
  std::string AcceptanceFailedText(const std::string& reason);

  db::Query* head_ = &ZamHeadQ;  // the walk's query: ZamHeadQ, or every item when resuming
  std::unique_ptr<db::Query> allItemsQ_;
  // The registration options, read once per request.
  bool addCustomers_ = false;
  bool addProducts_ = false;
  std::string warning_;
  std::size_t advice_ = 0;

  TDM& dm_;
  optima::IAutomation& automation_;
};

// A fresh exporter for one request of the session `dm`, driving the ERP
// through `automation`.
std::unique_ptr<IRequestExporter> CreateRequestExporter(TDM& dm, optima::IAutomation& automation);

// Statement texts of the order data module.
extern const char* const kZamHeadSql;
extern const char* const kZamHeadAllItemsSql;  // the same, every item whatever its status
extern const char* const kZamDetailSql;
extern const char* const kZamHeadUpdateSql;
extern const char* const kZamStanSql;
extern const char* const kLockExistsSql;  // whether lock :ID is there (N)
extern const char* const kItemNowSql;     // an item's status and text now

// An item's text at the width of its column: its first characters, or,
// when its last `advice` bytes tell the operator what to do, those whole
// after the shortened rest. The log line and the operator's message carry
// the whole text.
std::string ItemStatusInfo(const std::string& text, std::size_t advice);
// The columns of the item query that the export reads; the walk keeps only
// these of each of the request's rows.
std::vector<std::string> ZamHeadColumnsRead();

// Appends one line to a request's item log that is already trimmed: the
// result equals trimming (log + CR LF + line), at a cost that grows with the
// line, not with the log.
void AppendLogLine(std::string& log, std::string_view line);
// Makes room in a log holding its first line for `lines` lines of about that
// size, so that a long log is not copied again and again as it grows.
void ReserveLog(std::string& log, std::int32_t lines);

}  // namespace trelvex

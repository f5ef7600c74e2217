#pragma once
// The order exporter of one queued request: the order data module with its
// three statements and their transaction, the export of the request's items
// and the export of one order to the ERP.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
  std::int32_t PEH(std::int32_t requestId, std::string& summary, std::string& log) override;
  std::int32_t Resume(std::int32_t requestId, const std::optional<JournalEntry>& last, std::string& summary,
                      std::string& log) override;

  // Exports order `orderId` while ZamHeadQ stands on its item's row; returns
  // 2, 3, 5, 6, 7 or 8 with the item's message. `documentNumber` stays empty.
  std::int32_t EZ(std::int32_t orderId, std::string& message, std::string& documentNumber);
  // Reads the configuration's options of the request's orders (registration
  // on or off); the walk of a request does so once before its first order.
  void ReadOptions();
  // What the last export of an order has to report beside its result (the
  // ERP's close failing after the document was imported), or empty.
  const std::string& Warning() const { return warning_; }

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
  std::int32_t Walk(std::int32_t requestId, const std::optional<JournalEntry>* resume, std::string& summary,
                    std::string& log);
  std::int32_t Settle(std::int32_t orderId, const std::optional<JournalEntry>& last, std::string& message);
  // The order's ERP session, import and acceptance; 2, or 3 when the
  // document is in the ERP but the acceptance could not be committed.
  std::int32_t ExportInOptima(std::int32_t orderId, const OrderState& state, OrderExport& ox, std::string& message);
  // The order's state as committed, read in `unit`.
  OrderState ReadOrderState(TDM::LockUnit& unit, std::int32_t orderId);
  // Prepares in a lock unit (waiting for a row another transaction holds)
  // the order's acceptance and the release of `ox.lockId`, handed over for
  // the caller to commit; `ox.step` runs from 74 to
  // 79. With `lockMustExist` a lock that is no longer there (released by
  // someone else) fails it.
  std::unique_ptr<TDM::LockUnit> PrepareAcceptance(std::int32_t orderId, const OrderState& state, OrderExport& ox,
                                                   bool lockMustExist);
  // Commits the prepared acceptance after the import; 2, or 3 with the
  // text saying that the document is in the ERP and the order stays locked.
  std::int32_t CommitAcceptance(TDM::LockUnit& acceptance, OrderExport& ox, std::string& message);
  // Writes the record's entry for the current item. The entries made up to
  // and at the import are synced and must hold (a failure ends the pass);
  // those after it only help a later run.
  void Record(std::int32_t order, std::int32_t lock, JournalPhase phase);
  const db::Query& Head() const { return *head_; }
  // The checks of an order in `state` (and the walk's line counts): 0 when it
  // may be exported, else the refusal's result with its text in `message`.
  std::int32_t Check(const OrderState& state, std::string& message) const;
  std::string SuccessText() const;

  db::Query* head_ = &ZamHeadQ;  // the walk's query: ZamHeadQ, or every item when resuming
  std::unique_ptr<db::Query> allItemsQ_;
  // The registration options, read once per request.
  bool addCustomers_ = false;
  bool addProducts_ = false;
  std::string warning_;

  TDM& dm_;
  optima::IAutomation& automation_;
};

// A fresh exporter for one request of the session `dm`, driving the ERP
// through `automation`.
std::unique_ptr<IRequestExporter> CreateRequestExporter(TDM& dm, optima::IAutomation& automation);

// Statement texts of the order data module.
extern const char* const kZamHeadSql;
extern const char* const kZamDetailSql;
extern const char* const kZamHeadUpdateSql;
extern const char* const kZamStanSql;

// Appends one line to a request's item log that is already trimmed: the
// result equals trimming (log + CR LF + line), at a cost that grows with the
// line, not with the log.
void AppendLogLine(std::string& log, std::string_view line);

}  // namespace trelvex

#pragma once
// The order exporter of one queued request: the order data module with its
// three statements and their transaction, the export of the request's items
// and the export of one order to the ERP.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
  std::int32_t PEH(std::int32_t requestId, std::string& summary, std::string& log) override;
  std::int32_t Resume(std::int32_t requestId, const std::optional<JournalEntry>& last, std::string& summary,
                      std::string& log) override;

  // Exports order `orderId` while ZamHeadQ stands on its item's row; returns
  // 2, 3, 5, 6, 7 or 8 with the item's message. `documentNumber` stays empty.
  std::int32_t EZ(std::int32_t orderId, std::string& message, std::string& documentNumber);

  db::Transaction ZamT;
  db::Query ZamHeadQ;        // parameter IDEKSPHEAD
  db::Query ZamDetailQ;      // parameter IDHEAD
  // The acceptance runs in the session's lock transaction, so that it and
  // the release of the order's lock are one commit.
  db::Query ZamHeadUpdateQ;  // parameters STATUS, STAN, DATAAKCEPTACJI, ID
  db::Query ZamStanQ;        // the order's state read again under its lock (ID)

  // What decides whether an order may be exported and how it is accepted.
  struct OrderState {
    std::int32_t arc = 0, usuniety = 0, status = 0, stan = 0;
    TDateTime dataAkceptacji = 0;
  };

 private:
  std::int32_t Walk(std::int32_t requestId, const std::optional<JournalEntry>* resume, std::string& summary,
                    std::string& log);
  std::int32_t Settle(std::int32_t orderId, const std::optional<JournalEntry>& last, std::string& message);
  void ExportInOptima(std::int32_t orderId, const OrderState& state, OrderExport& ox, std::string& message);
  OrderState ReadOrderState(std::int32_t orderId);
  // The order's acceptance and the release of `ox.lockId` (when not -1), one
  // commit of the lock transaction; `ox.step` runs from 74 to 79.
  void Accept(std::int32_t orderId, const OrderState& state, OrderExport& ox);
  void Record(std::int32_t item, std::int32_t order, std::int32_t lock, JournalPhase phase, bool mustHold);
  const db::Query& Head() const { return *head_; }
  // The checks of an order in `state` (and the walk's line counts): 0 when it
  // may be exported, else the refusal's result with its text in `message`.
  std::int32_t Check(const OrderState& state, std::string& message) const;
  std::string SuccessText() const;

  db::Query* head_ = &ZamHeadQ;  // the walk's query: ZamHeadQ, or every item when resuming
  std::unique_ptr<db::Query> allItemsQ_;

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

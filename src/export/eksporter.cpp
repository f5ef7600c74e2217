// The export of a queued request: the walk of its items, each item's claim,
// result and log line, and the operator's messages.
#include "export/eksporter.h"

#include <exception>
#include <optional>
#include <unordered_map>

#include "common/datetime.h"
#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "db/fields.h"

namespace trelvex {

namespace {

const char* const kItemStatusSql =
    "SELECT ID, STATUS, STATUSINFO FROM EKSPDETAIL WHERE IDEKSPHEAD = :IDEKSPHEAD";

}  // namespace

std::string ItemStatusInfo(const std::string& text, std::size_t advice) {
  if (advice == 0) return LeftStr(text, kStatusInfoWidth);
  return Shorten(text, advice, kStatusInfoWidth, Text(TextId::TextCut));
}

TdmEksporter::TdmEksporter(TDM& dm, optima::IAutomation& automation)
    : ZamT(dm.BazaDanych),
      ZamHeadQ(ZamT, kZamHeadSql),
      ZamDetailQ(ZamT, kZamDetailSql),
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

void ReserveLog(std::string& log, std::int32_t lines) {
  if (lines <= 1) return;
  // Later lines carry longer counters and numbers: a quarter more each. The
  // room is only a help: an odd first line reserves no more than the cap,
  // and a log that needs more grows as usual.
  constexpr std::size_t kCap = 32u << 20;
  const std::size_t perLine = (log.size() + 2) * 5 / 4 + std::to_string(lines).size();
  const std::size_t room = perLine > kCap / static_cast<std::size_t>(lines)
                               ? kCap
                               : perLine * static_cast<std::size_t>(lines);
  try {
    log.reserve(room);
  } catch (const std::exception&) {
  }
}

Outcome TdmEksporter::PEH(std::int32_t requestId, std::string& summary, std::string& log) {
  return Walk(requestId, std::nullopt, summary, log);
}

Outcome TdmEksporter::Resume(std::int32_t requestId, const std::optional<JournalEntry>& last, std::string& summary,
                             std::string& log) {
  return Walk(requestId, Finishing{last, {}}, summary, log);
}

void TdmEksporter::Tally::Add(ItemStatus result) {
  if (result == ItemStatus::Exported) {
    ++exported;
  } else if (result == ItemStatus::Failed) {
    outcome = Outcome::Errors;
  } else if (outcome == Outcome::Exported) {
    outcome = Outcome::Warnings;
  }
}

Outcome TdmEksporter::Walk(std::int32_t requestId, std::optional<Finishing> finishing, std::string& summary,
                           std::string& log) {
  summary.clear();
  log.clear();
  Tally tally;
  std::int32_t counter = 0;

  ReadOptions();
  dm_.StartOrJoinTr(ZamT);
  try {
    if (finishing) {
      // Finishing walks every item of the request: those an earlier run
      // finished keep their outcome and count in the summary.
      allItemsQ_ = std::make_unique<db::Query>(ZamT, kZamHeadAllItemsSql);
      head_ = allItemsQ_.get();
      db::Query items(ZamT, kItemStatusSql);
      items.SetInteger("IDEKSPHEAD", requestId);
      items.Open();
      for (items.First(); !items.Eof(); items.Next()) {
        finishing->earlier[db::Int(items, "ID")] = {static_cast<ItemStatus>(db::Int(items, "STATUS")),
                                                     db::Text(items, "STATUSINFO")};
      }
      items.Close();
    }
    db::Query& walk = *head_;
    walk.Close();
    walk.KeepColumns(ZamHeadColumnsRead());
    walk.SetInteger("IDEKSPHEAD", requestId);
    walk.Open();
    walk.First();
    const std::int32_t total = walk.RecordCount();
    if (total <= 0 || walk.Eof()) {
      throw Exception(Format(TextId::RequestOrdersMissing, requestId));
    }
    // Every row belongs to the same request.
    const std::string requestDate = DateTimeToText(db::Date(walk, "DATA"));
    const std::string requester = db::Text(walk, "EKSPOPERATOR");
    const std::string ofTotal = "/" + std::to_string(total) + " \"";

    std::string line;
    for (; !walk.Eof(); walk.Next()) {
      ++counter;
      const ItemResult item = ExportItem(finishing ? &*finishing : nullptr, tally);
      line = std::to_string(counter);
      line += ofTotal;
      line += db::Text(walk, "NUMERSTR");
      line += "\" ";
      line += item.message;
      if (!item.warning.empty()) {
        line += ' ';
        line += item.warning;
      }
      AppendLogLine(log, line);
      if (counter == 1) ReserveLog(log, total);
      // An item whose status cannot be written stops the walk: the request
      // must not get its final status over an item left at 0 or 1.
      if (!item.unfinished.empty()) {
        tally.outcome = Outcome::Unfinished;
        summary = item.unfinished;
        break;
      }
      if (item.tell) TellOperator(item);
    }
    if (tally.outcome != Outcome::Unfinished) {
      summary = Summary(tally, requestDate, requester, total);
    }
    walk.Close();
  } catch (const std::exception& e) {
    // (A fatal error is no std::exception: it ends the pass, and the request
    // is finished by a later run.)
    tally.outcome = Outcome::Errors;
    summary = "TdmEksporter.PEH " + ExceptionMessage(e);
    try {
      head_->Close();
    } catch (...) {
    }
  }
  dm_.CommitTr(ZamT);
  return tally.outcome;
}

TdmEksporter::ItemResult TdmEksporter::ExportItem(const Finishing* finishing, Tally& tally) {
  const db::Query& walk = Head();
  const std::int32_t itemId = db::Int(walk, "ID");
  const db::Value& orderId = walk.FieldByName("IDZAMHEAD");
  ItemResult item;
  const Finished* earlier = nullptr;
  if (finishing) {
    const auto found = finishing->earlier.find(itemId);
    if (found != finishing->earlier.end()) earlier = &found->second;
  }
  const ItemStatus status = earlier ? earlier->status : ItemStatus::Queued;
  std::string documentNumber;

  if (Code(status) >= Code(ItemStatus::Exported)) {
    // Finished by the interrupted run: counted, not touched again.
    item.result = status == ItemStatus::OrderMissing ? ItemStatus::Failed : status;
    item.message = earlier->info;
    item.tell = false;
    tally.Add(*item.result);
    return item;
  }
  if (orderId.IsNull()) {
    item.message = Format(TextId::ItemOrderMissing, db::Text(walk, "IDREKORDU"));
    if (!dm_.SetDetailStatus(itemId, ItemStatus::OrderMissing, item.message, documentNumber)) {
      item.unfinished = item.message;
    }
    item.result = ItemStatus::Failed;  // told as an error
    tally.outcome = Outcome::Errors;
    return item;
  }

  if (status == ItemStatus::InProgress) {
    item.result = Settle(orderId.AsInteger(), finishing->last, item.message);
  } else {
    Record(orderId.AsInteger(), -1, JournalPhase::Claiming);
    std::string failure;
    switch (dm_.ClaimDetail(itemId, failure)) {
      case TDM::Claim::Claimed:
        dm_.System().HoldPoint("claimed");
        item.result = EZ(orderId.AsInteger(), item.message, documentNumber);
        item.warning = warning_;
        break;
      case TDM::Claim::Taken:
        // Another worker has this item: its outcome is that worker's.
        item.message = Text(TextId::ItemTaken);
        item.tell = false;
        return item;
      case TDM::Claim::Failed:
        item.unfinished = failure;
        return item;
    }
  }
  if (!dm_.SetDetailStatus(itemId, *item.result, ItemStatusInfo(item.message, advice_), documentNumber)) {
    item.unfinished = item.message;
  }
  tally.Add(*item.result);
  if (!item.warning.empty()) {
    // The document is in the ERP, but something after the import failed:
    // the request ends with warnings.
    dm_.Notify(kNoticeWarning, 0, item.warning);
    if (tally.outcome == Outcome::Exported) tally.outcome = Outcome::Warnings;
  }
  return item;
}

void TdmEksporter::TellOperator(const ItemResult& item) {
  // The operator who queued the request hears of the item when the
  // configuration asks for this kind of outcome.
  const db::Query& walk = Head();
  const std::string numerStr = db::Text(walk, "NUMERSTR");
  const std::string customer = db::Text(walk, "SKROTNAZWY");
  OperatorMessage m;
  m.addressee = db::Int(walk, "EIDOPERATORA");
  m.objectId = db::Int(walk, "IDREKORDU");
  m.activation = Now();
  m.body = item.message;
  m.tableId = kOrderTable;
  std::uint8_t bit = 1;
  if (item.result == ItemStatus::Exported) {
    m.subject = Format(TextId::SubjectExported, numerStr, customer);
    bit = 2;
  } else if (item.result == ItemStatus::Failed) {
    m.subject = Format(TextId::SubjectFailed, numerStr, customer);
    m.priority = 1;
    bit = 0;
  } else {
    m.subject = Format(TextId::SubjectProblem, numerStr, customer);
  }
  if (IsBitSet(bit, dm_.Konf.OPCJE)) dm_.AddMessage(m);
}

std::string TdmEksporter::Summary(const Tally& tally, const std::string& requestDate, const std::string& requester,
                                  std::int32_t total) {
  std::string_view wording;
  switch (tally.outcome) {
    case Outcome::Exported:
      wording = Text(TextId::SummaryExported);
      break;
    case Outcome::Warnings:
      wording = Text(TextId::SummaryWarnings);
      break;
    case Outcome::Errors:
      wording = Text(TextId::SummaryErrors);
      break;
    case Outcome::Unfinished:
      break;
  }
  return Format(TextId::RequestSummary, requestDate, requester, wording, tally.exported, total);
}

}  // namespace trelvex

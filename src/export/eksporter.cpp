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

// The ERP does not tell the number it gives an imported document: an
// item's NUMERDOK is written empty.
const std::string kNoDocumentNumber;

}  // namespace

std::string ItemStatusInfo(const std::string& text, std::size_t advice) {
  if (advice == 0) return LeftStr(text, kStatusInfoWidth);
  return Shorten(text, advice, kStatusInfoWidth, Text(TextId::TextCut));
}

TdmEksporter::TdmEksporter(TDM& dm, optima::IAutomation& automation, RequestRecord* record)
    : ZamT(dm.BazaDanych),
      ZamHeadQ(ZamT, kZamHeadSql),
      ZamDetailQ(ZamT, kZamDetailSql),
      dm_(dm),
      automation_(automation),
      record_(record) {}

TdmEksporter::~TdmEksporter() = default;

std::unique_ptr<IRequestExporter> CreateRequestExporter(TDM& dm, optima::IAutomation& automation,
                                                        RequestRecord* record) {
  return std::make_unique<TdmEksporter>(dm, automation, record);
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
  return Walk(requestId, ZamHeadQ, std::nullopt, summary, log);
}

Outcome TdmEksporter::Resume(std::int32_t requestId, const std::optional<RecordEntry>& last, std::string& summary,
                             std::string& log) {
  // Finishing walks every item of the request.
  db::Query all(ZamT, kZamHeadAllItemsSql);
  return Walk(requestId, all, Finishing{last, {}}, summary, log);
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

Outcome TdmEksporter::Walk(std::int32_t requestId, db::Query& walk, std::optional<Finishing> finishing,
                           std::string& summary, std::string& log) {
  summary.clear();
  log.clear();
  requestId_ = requestId;
  Tally tally;
  std::int32_t counter = 0;

  ReadOptions();
  // The walk's reads: ended (committed) whatever happened to the request.
  db::Unit reads(ZamT);
  try {
    if (finishing) {
      // Items an earlier run finished keep their outcome and count in the
      // summary.
      db::Query items(ZamT, kItemStatusSql);
      items.SetInteger("IDEKSPHEAD", requestId);
      items.Open();
      for (items.First(); !items.Eof(); items.Next()) {
        finishing->earlier[db::Int(items, "ID")] = {static_cast<ItemStatus>(db::Int(items, "STATUS")),
                                                     db::Text(items, "STATUSINFO")};
      }
      items.Close();
    }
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
    const RequestRow request = ReadRequestRow(walk);
    const std::string ofTotal = "/" + std::to_string(total) + " \"";

    std::string line;
    for (; !walk.Eof(); walk.Next()) {
      ++counter;
      const OrderItem item = ReadOrderItem(walk);
      const ItemResult result = ExportItem(item, finishing ? &*finishing : nullptr, tally);
      line = std::to_string(counter);
      line += ofTotal;
      line += item.numer;
      line += "\" ";
      line += result.message;
      if (!result.warning.empty()) {
        line += ' ';
        line += result.warning;
      }
      AppendLogLine(log, line);
      if (counter == 1) ReserveLog(log, total);
      // An item whose status cannot be written stops the walk: the request
      // must not get its final status over an item left at 0 or 1.
      if (!result.unfinished.empty()) {
        tally.outcome = Outcome::Unfinished;
        summary = result.unfinished;
        break;
      }
      if (result.tell) TellOperator(item, result);
    }
    if (tally.outcome != Outcome::Unfinished) summary = Summary(tally, request, total);
  } catch (const std::exception& e) {
    // (A fatal error is no std::exception: it ends the pass, and the request
    // is finished by a later run.)
    tally.outcome = Outcome::Errors;
    summary = "TdmEksporter.PEH " + ExceptionMessage(e);
  }
  walk.Close();
  reads.Commit();
  return tally.outcome;
}

TdmEksporter::ItemResult TdmEksporter::ExportItem(const OrderItem& item, const Finishing* finishing,
                                                  Tally& tally) {
  ItemResult result;
  const Finished* earlier = nullptr;
  if (finishing) {
    const auto found = finishing->earlier.find(item.id);
    if (found != finishing->earlier.end()) earlier = &found->second;
  }
  const ItemStatus status = earlier ? earlier->status : ItemStatus::Queued;
  advice_ = 0;

  if (Code(status) >= Code(ItemStatus::Exported)) {
    // Finished by the interrupted run: counted, not touched again.
    result.result = status == ItemStatus::OrderMissing ? ItemStatus::Failed : status;
    result.message = earlier->info;
    result.tell = false;
    tally.Add(*result.result);
    return result;
  }
  if (!item.orderExists) {
    result.message = Format(TextId::ItemOrderMissing, item.recordText);
    if (!dm_.SetDetailStatus(item.id, ItemStatus::OrderMissing, result.message, kNoDocumentNumber)) {
      result.unfinished = result.message;
    }
    result.result = ItemStatus::Failed;  // told as an error
    tally.outcome = Outcome::Errors;
    return result;
  }

  if (status == ItemStatus::InProgress) {
    result.result = Settle(item, finishing->last, result.message);
  } else {
    Record(item, -1, RecordPhase::Claiming);
    std::string failure;
    switch (dm_.ClaimDetail(item.id, failure)) {
      case TDM::Claim::Claimed:
        dm_.System().HoldPoint("claimed");
        result.result = EZ(item, result.message);
        result.warning = warning_;
        break;
      case TDM::Claim::Taken:
        // Another worker has this item: its outcome is that worker's.
        result.message = Text(TextId::ItemTaken);
        result.tell = false;
        return result;
      case TDM::Claim::Failed:
        result.unfinished = failure;
        return result;
    }
  }
  if (!dm_.SetDetailStatus(item.id, *result.result, ItemStatusInfo(result.message, advice_), kNoDocumentNumber)) {
    result.unfinished = result.message;
  }
  tally.Add(*result.result);
  if (!result.warning.empty()) {
    // The document is in the ERP, but something after the import failed:
    // the request ends with warnings.
    dm_.Notify(kNoticeWarning, 0, result.warning);
    if (tally.outcome == Outcome::Exported) tally.outcome = Outcome::Warnings;
  }
  return result;
}

void TdmEksporter::TellOperator(const OrderItem& item, const ItemResult& result) {
  // The operator who queued the request hears of the item when the
  // configuration asks for this kind of outcome.
  OperatorMessage m;
  m.addressee = item.requester;
  m.objectId = item.record;
  m.activation = Now();
  m.body = result.message;
  m.tableId = kOrderTable;
  MessageBit bit = MessageBit::Problems;
  if (result.result == ItemStatus::Exported) {
    m.subject = Format(TextId::SubjectExported, item.numer, item.customerCode);
    bit = MessageBit::Exports;
  } else if (result.result == ItemStatus::Failed) {
    m.subject = Format(TextId::SubjectFailed, item.numer, item.customerCode);
    m.priority = 1;
    bit = MessageBit::Errors;
  } else {
    m.subject = Format(TextId::SubjectProblem, item.numer, item.customerCode);
  }
  if (dm_.Konf.Tells(bit)) dm_.AddMessage(m);
}

std::string TdmEksporter::Summary(const Tally& tally, const RequestRow& request, std::int32_t total) {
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
  return Format(TextId::RequestSummary, DateTimeToText(request.data), request.requester, wording, tally.exported,
                total);
}

}  // namespace trelvex

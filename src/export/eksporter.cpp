// The export of a queued request: the walk of its items, each item's claim,
// result and log line, and the operator's messages.
#include "export/eksporter.h"

#include <exception>
#include <unordered_map>

#include "common/datetime.h"
#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "db/fields.h"

namespace trelvex {

namespace {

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

}  // namespace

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
        statuses[db::Int(items, "ID")] = {db::Int(items, "STATUS"), db::Text(items, "STATUSINFO")};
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

    // An item's result in the counts: the outcome only rises.
    auto tally = [&](std::int32_t result) {
      if (result == kItemExported) {
        ++exported;
      } else if (result == kItemFailed) {
        outcome = kOutcomeErrors;
      } else if (outcome == kOutcomeExported) {
        outcome = kOutcomeWarnings;
      }
    };

    std::string line;
    for (; !walk.Eof(); walk.Next()) {
      ++counter;
      std::int32_t result = kItemFailed;
      std::string message;
      std::string documentNumber;
      const std::int32_t itemId = db::Int(walk, "ID");
      const db::Value& orderId = walk.FieldByName("IDZAMHEAD");
      const auto found = statuses.find(itemId);
      const std::int32_t itemStatus = found == statuses.end() ? 0 : found->second.status;
      bool tell = true;  // the operator hears of the item

      if (itemStatus >= kItemExported) {
        // Finished by the interrupted run: counted, not touched again.
        result = itemStatus == kItemOrderMissing ? kItemFailed : itemStatus;
        message = found->second.info;
        tell = false;
        tally(result);
      } else if (orderId.IsNull()) {
        message = Format(TextId::ItemOrderMissing, db::Text(walk, "IDREKORDU"));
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
          case kItemFailed:
          case kItemRefused:
          case kItemLocked:
          case kItemArchived:
          case kItemDeleted:
            dm_.SetDetailStatus(itemId, result, message, documentNumber);
            tally(result);
            break;
          default:
            break;
        }
      }

      const std::string numerStr = db::Text(walk, "NUMERSTR");
      line = std::to_string(counter);
      line += ofTotal;
      line += numerStr;
      line += "\" ";
      line += message;
      AppendLogLine(log, line);
      if (counter == 1) ReserveLog(log, total);
      if (!tell) continue;

      // The operator who queued the request hears of the item when the
      // configuration asks for this kind of outcome.
      const std::string customer = db::Text(walk, "SKROTNAZWY");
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
        dm_.AddMessage(1, -1, db::Int(walk, "EIDOPERATORA"), -1, db::Int(walk, "IDREKORDU"), priority, Now(),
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

}  // namespace trelvex

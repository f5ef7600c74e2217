// The settling of orders an interrupted run left behind: an item the run
// left at 1, settled from its record without a second import, and the
// record of a request another worker finished without it.
#include <optional>
#include <string>

#include "common/datetime.h"
#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "db/fields.h"
#include "export/dokument_xml.h"
#include "export/eksporter.h"

namespace trelvex {

ItemStatus TdmEksporter::Settle(const OrderItem& item, const std::optional<RecordEntry>& last,
                                std::string& message) {
  OrderExport ox;  // the acceptance's steps
  advice_ = 0;
  try {
    // Only a record of this item and order tells what happened to it.
    const bool known = last && last->item == item.id && last->order == item.order;
    if (known && (last->phase == RecordPhase::Claiming || last->phase == RecordPhase::Locked)) {
      // Nothing was imported: the lock left behind goes and the order is
      // exported as usual.
      if (last->phase == RecordPhase::Locked && last->lock != -1) dm_.ReleaseObjectLock(last->lock);
      return EZ(item, message);
    }

    // An accepted order went through the import: its acceptance is one
    // commit with the release of its lock, made only after the import.
    OrderState state;
    {
      TDM::LockUnit read(dm_);
      state = ReadOrderState(read, item.order);
      read.Commit();
    }
    if (!known) {
      // Without a record nobody can say which lock the interrupted run
      // held: none is deleted, and the operator is told.
      message = state.Accepted() ? WithAdvice(SuccessText(item), Text(TextId::OrderMayBeLocked))
                                 : UncertainText(item, Text(TextId::OrderMayBeLocked));
      return state.Accepted() ? ItemStatus::Exported : ItemStatus::Failed;
    }
    // The ledger proves an import that the record could only announce.
    const RecordPhase phase = last->phase == RecordPhase::Importing && LedgerProvesReceived(item)
                                  ? RecordPhase::Imported
                                  : last->phase;
    switch (phase) {
      case RecordPhase::Imported:
        if (!state.Accepted()) {
          // The document is in the ERP: the acceptance is made now.
          ox.lockId = last->lock;
          Acceptance acceptance;
          try {
            acceptance = PrepareAcceptance(item, state, ox, false);
          } catch (const std::exception& e) {
            message = AcceptanceFailedText(item, ExceptionMessage(e));
            return ItemStatus::Failed;
          }
          if (acceptance.refusal) {
            // Moved by someone else out of the exportable orders meanwhile:
            // it cannot be exported again, and stays as they left it. The
            // lock the record names is this request's.
            acceptance.unit.reset();
            if (ox.lockId != -1) dm_.ReleaseObjectLock(ox.lockId);
          } else {
            if (const ItemStatus failed = CommitAcceptance(item, *acceptance.unit, ox, message);
                failed != ItemStatus::Exported) {
              return failed;
            }
            Record(item, -1, RecordPhase::Accepted);
          }
        }
        message = SuccessText(item);
        return ItemStatus::Exported;
      case RecordPhase::Accepted:
        message = SuccessText(item);
        return ItemStatus::Exported;
      default:
        break;
    }
    if (state.Accepted()) {
      message = SuccessText(item);
      return ItemStatus::Exported;
    }
    // The import may or may not have happened: never import it again, and
    // keep the order locked until the operator has looked.
    message = UncertainText(item, Text(TextId::OrderStaysLocked));
    return ItemStatus::Failed;
  } catch (const std::exception& e) {
    message = "TdmEksporter.EZ (" + std::to_string(StepNumber(ox.step)) + ") " + ExceptionMessage(e);
    return ItemStatus::Failed;
  }
}

bool TdmEksporter::SettleRecord(std::int32_t requestId, const RecordEntry& last) {
  if (last.phase == RecordPhase::Started) return true;  // nothing was in flight
  requestId_ = requestId;
  // The record's item as the walk reads it: its order's number, customer and
  // state, and who queued the request.
  db::Unit reads(ZamT);
  db::Query all(ZamT, kZamHeadAllItemsSql);
  all.KeepColumns(ZamHeadColumnsRead());
  all.SetInteger("IDEKSPHEAD", requestId);
  all.Open();
  for (all.First(); !all.Eof() && db::Int(all, "ID") != last.item; all.Next()) {
  }
  std::optional<OrderItem> item;
  if (!all.Eof()) item = ReadOrderItem(all);
  all.Close();
  if (item && (!item->orderExists || item->order != last.order)) item.reset();

  std::string text;  // what the item's text becomes
  // The ledger proves an import that the record could only announce.
  const RecordPhase phase = last.phase == RecordPhase::Importing && item && LedgerProvesReceived(*item)
                                ? RecordPhase::Imported
                                : last.phase;
  switch (phase) {
    case RecordPhase::Started:
      return true;
    case RecordPhase::Claiming:
    case RecordPhase::Locked:
      // Nothing was imported: the lock named goes, if it is still there.
      if (last.phase == RecordPhase::Locked && last.lock != -1) dm_.ReleaseObjectLock(last.lock);
      if (item) {
        text = WithAdvice(Format(TextId::RecordNotImported, item->numer), Text(TextId::RecordLockReleased));
      }
      break;
    case RecordPhase::Importing: {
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
      reads.Commit();
      return !held;
    }
    case RecordPhase::Imported:
    case RecordPhase::Accepted: {
      // The document is in the ERP: the acceptance is made (when it is not
      // yet) and the lock released. Without the item's row (a request
      // deleted since) the order's checks cannot be read: the record stays
      // for someone to look at.
      if (!item) return false;
      OrderState state;
      {
        TDM::LockUnit read(dm_);
        state = ReadOrderState(read, last.order);
        read.Commit();
      }
      OrderExport ox;
      ox.lockId = last.lock;
      if (state.Accepted()) {
        if (last.lock != -1) dm_.ReleaseObjectLock(last.lock);
      } else {
        Acceptance acceptance = PrepareAcceptance(*item, state, ox, false);
        if (acceptance.refusal) {
          // Moved out of the exportable orders by someone else meanwhile.
          acceptance.unit.reset();
          if (last.lock != -1) dm_.ReleaseObjectLock(last.lock);
        } else {
          acceptance.unit->Commit();
        }
      }
      text = Format(TextId::RecordInErp, item->numer);
      break;
    }
  }
  if (!item) return true;

  // The item keeps its status; its text is corrected where it was written
  // without this record (it then ends in the advice on a lock that may be
  // left), and the operator who was told hears what the record proves.
  db::Query now(ZamT, kItemNowSql);
  now.SetInteger("ID", last.item);
  now.Open();
  const ItemStatus status = static_cast<ItemStatus>(db::Int(now, "STATUS"));
  const std::string info = db::Text(now, "STATUSINFO");
  now.Close();
  reads.Commit();
  const std::string_view mayBeLocked = Text(TextId::OrderMayBeLocked);
  if (info.size() < mayBeLocked.size() ||
      info.compare(info.size() - mayBeLocked.size(), mayBeLocked.size(), mayBeLocked) != 0) {
    return true;
  }
  if (status == ItemStatus::Exported) {
    advice_ = 0;
    text = SuccessText(*item);
  }
  dm_.SetDetailStatus(last.item, status, ItemStatusInfo(text, advice_), std::string());
  OperatorMessage m;
  m.addressee = item->requester;
  m.objectId = last.order;
  m.activation = Now();
  m.subject = Format(TextId::SubjectSettled, item->numer, item->customerCode);
  m.body = text;
  m.tableId = kOrderTable;
  if (dm_.Konf.Tells(status == ItemStatus::Exported ? MessageBit::Exports : MessageBit::Errors)) dm_.AddMessage(m);
  return true;
}

}  // namespace trelvex

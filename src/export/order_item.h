#pragma once
// One item of a request's walk as the export reads it: its row of the item
// query read once into a value, which the item's export, the checks, the
// export of its order, settling, the record and the operator's message all
// take. The rows of the item query keep only the columns this value and
// the request's own columns need (ZamHeadColumnsRead), derived from the
// readers' tables.
#include <cstdint>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "db/query.h"
#include "export/dokument_xml.h"
#include "export/rejestracja.h"

namespace trelvex {

// ZAMHEAD.STATUS: the order's status.
enum class OrderStatus : std::int32_t {
  Offer = 0,      // OFERTA
  Accepted = 1,   // ZAAKCEPTOWANE
  Cancelled = 2,  // ANULOWANE (and above: held)
};
// ZAMHEAD.STAN: the order's stage.
enum class OrderStage : std::int32_t {
  Received = 0,    // PRZYJĘTE: the only stage that is exported
  InProgress = 1,  // REALIZOWANE: what an accepted export sets
};
constexpr std::int32_t Code(OrderStatus s) { return static_cast<std::int32_t>(s); }
constexpr std::int32_t Code(OrderStage s) { return static_cast<std::int32_t>(s); }

// What decides whether an order may be exported and how it is accepted (a
// null reads as 0, or the zero date).
struct OrderState {
  std::int32_t arc = 0, usuniety = 0, status = 0, stan = 0;
  TDateTime dataAkceptacji = 0;
  // Accepted and in progress: what the acceptance of an exported order sets.
  bool Accepted() const {
    return status == Code(OrderStatus::Accepted) && stan == Code(OrderStage::InProgress);
  }
};

struct OrderItem {
  std::int32_t id = 0;         // EKSPDETAIL.ID
  std::int32_t record = 0;     // IDREKORDU: the order the item names
  std::string recordText;      // the same as text ("" for a null)
  std::int32_t requester = 0;  // EIDOPERATORA: who queued the request
  bool orderExists = false;    // IDZAMHEAD is not null
  std::int32_t order = 0;      // IDZAMHEAD
  std::string numer;           // NUMERSTR
  std::string customerCode;    // SKROTNAZWY
  // ILOSCPOZYCJI and ILOSCPOZYCJI2, as numbers (a null reads as 0) and as
  // text ("" for a null).
  std::int32_t declaredLines = 0, countedLines = 0;
  std::string declaredText, countedText;
  OrderState state;            // as fetched when the walk began
  DocumentHeader document;     // what the order's document shows
  CustomerRecord customer;     // what registration writes into the ERP
};

OrderItem ReadOrderItem(const db::Query& row);

// The request's own columns, the same on every row of the walk.
struct RequestRow {
  TDateTime data = 0;         // DATA
  std::string requester;      // EKSPOPERATOR
};
RequestRow ReadRequestRow(const db::Query& row);

// The columns of the item query that the walk reads.
const std::vector<std::string>& ZamHeadColumnsRead();

}  // namespace trelvex

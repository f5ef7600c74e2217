#include "export/order_item.h"

#include "db/fields.h"
#include "export/columns.h"

namespace trelvex {

namespace {

// The item's own columns, read by name from this one list.
enum ItemColumn { kId, kRecord, kRequester, kOrder, kNumer, kCustomer, kDeclared, kCounted,
                  kArc, kUsuniety, kStatus, kStan, kAccepted, kItemColumns };
constexpr const char* kItemColumnNames[kItemColumns] = {
    "ID",           "IDREKORDU",     "EIDOPERATORA", "IDZAMHEAD", "NUMERSTR", "SKROTNAZWY",     "ILOSCPOZYCJI",
    "ILOSCPOZYCJI2", "ARC",          "USUNIETY",     "STATUS",    "STAN",     "DATAAKCEPTACJI",
};

using R = RequestRow;
const Column<R> kRequestColumns[] = {{"DATA", &R::data, true}, {"EKSPOPERATOR", &R::requester}};

}  // namespace

OrderItem ReadOrderItem(const db::Query& row) {
  auto field = [&row](ItemColumn c) -> const db::Value& { return row.FieldByName(kItemColumnNames[c]); };
  auto integer = [&](ItemColumn c) { return field(c).AsInteger(); };
  OrderItem item;
  item.id = integer(kId);
  item.record = integer(kRecord);
  item.recordText = db::IntText(field(kRecord));
  item.requester = integer(kRequester);
  item.orderExists = !field(kOrder).IsNull();
  item.order = integer(kOrder);
  item.numer = field(kNumer).AsString();
  item.customerCode = field(kCustomer).AsString();
  item.declaredLines = integer(kDeclared);
  item.countedLines = integer(kCounted);
  item.declaredText = db::IntText(field(kDeclared));
  item.countedText = db::IntText(field(kCounted));
  item.state = {integer(kArc), integer(kUsuniety), integer(kStatus), integer(kStan), field(kAccepted).AsDateTime()};
  item.document = ReadDocumentHeader(row);
  item.customer = ReadCustomer(row);
  return item;
}

RequestRow ReadRequestRow(const db::Query& row) {
  RequestRow r;
  ReadColumns(row, r, kRequestColumns);
  return r;
}

const std::vector<std::string>& ZamHeadColumnsRead() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n(std::begin(kItemColumnNames), std::end(kItemColumnNames));
    AddColumnNames(n, kRequestColumns);
    AddDocumentHeaderColumns(n);
    AddCustomerColumns(n);
    return n;
  }();
  return names;
}

}  // namespace trelvex

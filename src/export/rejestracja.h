#pragma once
// Registration of an order's customer and products in the ERP before its
// document is imported: records missing in the ERP are added.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "export/order_export.h"

namespace trelvex {

// An ERP filter `column='value'`; quotes inside the value are doubled so
// that a code such as O'Brien matches exactly that record.
std::string OptimaFilter(std::string_view column, std::string_view value);

// The code under which a numbered product is kept: order number, "/", line.
std::string NumberedProductCode(const std::string& numerStr, std::int32_t lp);

// The order's customer as registration writes it into the ERP (a null reads
// as "").
struct CustomerRecord {
  std::string SKROTNAZWY;  // the code, Akronim
  std::string PELNANAZWA;
  std::string NIP;
  std::string KONTRAHENT_MIASTO;
  std::string ADRES;
  std::string ADRESDOM;
  std::string ADRESMIESZKANIE;
  std::string KODPOCZTOWY;
  std::string KONTRAHENT_KRAJ;
  std::string TYPKONTRAHENTA;
};
CustomerRecord ReadCustomer(const db::Query& head);
// Adds the columns ReadCustomer reads to `names`.
void AddCustomerColumns(std::vector<std::string>& names);

// Adds `customer` through `ox.session` unless the ERP knows its code.
// `ox.step` follows the actions done (20 when found, 21 to 36 when added).
void RegisterCustomer(const CustomerRecord& customer, OrderExport& ox);

// Looks up every line's product under its own code, then under its numbered
// code (the order's number `numerStr`, "/", the line), and adds it under the
// numbered code when neither is known; lines known under the numbered code
// get an entry in `ox.lineCodes`. `ox.step` runs from 40 to 60.
void RegisterProducts(const std::string& numerStr, db::Query& lines, OrderExport& ox);

}  // namespace trelvex

#include "export/rejestracja.h"

#include <exception>

#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "db/fields.h"
#include "export/columns.h"

namespace trelvex {

namespace {

using optima::IDispatchObject;
using optima::Variant;

const std::string kCustomers = "CDN.Kontrahenci";
const std::string kProducts = "CDN.Towary";
const std::string kProductGroups = "CDN.TwrGrupy";

std::shared_ptr<IDispatchObject> ObjectOf(const Variant& v, std::string_view member) {
  if (const auto* p = std::get_if<std::shared_ptr<IDispatchObject>>(&v); p != nullptr && *p) {
    return *p;
  }
  throw EOleException(Format(TextId::ObjectMissing, member));
}

// The collection (empty filter) or the record matching `filter`; raises when
// there is none.
std::shared_ptr<IDispatchObject> Open(optima::ISession& session, const std::string& progId,
                                      const std::string& filter) {
  auto object = session.OpenObject(progId, filter);
  if (!object) throw EOleException(Format(TextId::ObjectMissing, progId));
  return object;
}

std::shared_ptr<IDispatchObject> AddNew(IDispatchObject& collection) {
  return ObjectOf(collection.Call("AddNew", {optima::Missing{}}), "AddNew");
}

// The record matching `filter`, or nullptr when the look-up fails: a failed
// look-up means the record is missing, and its error is not reported.
std::shared_ptr<IDispatchObject> LookUp(optima::ISession& session, const std::string& progId,
                                        const std::string& filter) {
  try {
    return session.OpenObject(progId, filter);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string OptimaFilter(std::string_view column, std::string_view value) {
  std::string filter(column);
  filter += "='";
  for (char c : value) {
    if (c == '\'') filter += '\'';
    filter += c;
  }
  filter += '\'';
  return filter;
}

std::string NumberedProductCode(const std::string& numerStr, std::int32_t lp) {
  return numerStr + "/" + std::to_string(lp);
}

namespace {

using C = CustomerRecord;
const Column<C> kCustomerColumns[] = {
    {"SKROTNAZWY", &C::SKROTNAZWY}, {"PELNANAZWA", &C::PELNANAZWA}, {"NIP", &C::NIP},
    {"KONTRAHENT_MIASTO", &C::KONTRAHENT_MIASTO}, {"ADRES", &C::ADRES}, {"ADRESDOM", &C::ADRESDOM},
    {"ADRESMIESZKANIE", &C::ADRESMIESZKANIE}, {"KODPOCZTOWY", &C::KODPOCZTOWY},
    {"KONTRAHENT_KRAJ", &C::KONTRAHENT_KRAJ}, {"TYPKONTRAHENTA", &C::TYPKONTRAHENTA},
};

}  // namespace

CustomerRecord ReadCustomer(const db::Query& head) {
  CustomerRecord c;
  ReadColumns(head, c, kCustomerColumns);
  return c;
}

void AddCustomerColumns(std::vector<std::string>& names) { AddColumnNames(names, kCustomerColumns); }

void RegisterCustomer(const CustomerRecord& customer, OrderExport& ox) {
  optima::ISession& session = *ox.session;
  RegistrationObjects& o = ox.objects;
  const std::string& code = customer.SKROTNAZWY;
  if (auto found = LookUp(session, kCustomers, OptimaFilter("Knt_Kod", code))) {
    o.customer = std::move(found);
    ox.step = Step::CustomerFound;
    return;
  }

  o.customers = Open(session, kCustomers, "");
  ox.step = Step::CustomersOpened;
  o.customer = AddNew(*o.customers);
  ox.step = Step::CustomerAdded;
  o.customer->Put("Akronim", code);
  ox.step = Step::CustomerCode;
  std::string name = customer.PELNANAZWA;
  ox.step = Step::CustomerFullName;
  o.customer->Put("Nazwa1", CutLine(name, 50, " "));
  ox.step = Step::CustomerName1;
  o.customer->Put("Nazwa2", CutLine(name, 50, " "));
  ox.step = Step::CustomerName2;
  o.customer->Put("Nazwa3", CutLine(name, 250, " "));
  ox.step = Step::CustomerName3;
  o.customer->Put("NIP", customer.NIP);
  ox.step = Step::CustomerNip;

  // The address object is fetched afresh before every member.
  struct AddressPut {
    const char* member;
    std::string CustomerRecord::*value;
    Step done;
  };
  static constexpr AddressPut kAddress[] = {
      {"Miasto", &C::KONTRAHENT_MIASTO, Step::CustomerCity},
      {"Ulica", &C::ADRES, Step::CustomerStreet},
      {"NrDomu", &C::ADRESDOM, Step::CustomerHouse},
      {"NrLokalu", &C::ADRESMIESZKANIE, Step::CustomerFlat},
      {"KodPocztowyZKreska", &C::KODPOCZTOWY, Step::CustomerPostCode},
      {"Kraj", &C::KONTRAHENT_KRAJ, Step::CustomerCountry},
  };
  for (const AddressPut& a : kAddress) {
    ObjectOf(o.customer->Call("Adres"), "Adres")->Put(a.member, customer.*(a.value));
    ox.step = a.done;
  }

  o.customer->Put("Grupa", customer.TYPKONTRAHENTA);
  ox.step = Step::CustomerGroup;
  session.Save();
  ox.step = Step::CustomerSaved;
}

void RegisterProducts(const std::string& numerStr, db::Query& lines, OrderExport& ox) {
  optima::ISession& session = *ox.session;
  RegistrationObjects& o = ox.objects;
  lines.First();
  ox.step = Step::ProductLines;
  for (; !lines.Eof(); lines.Next()) {
    if (auto found = LookUp(session, kProducts, OptimaFilter("Twr_Kod", db::Text(lines, "SKROTNAZWY")))) {
      o.product = std::move(found);
      ox.step = Step::ProductFound;
      continue;
    }

    const std::int32_t lp = db::Int(lines, "LP");
    const std::string numbered = NumberedProductCode(numerStr, lp);
    if (auto found = LookUp(session, kProducts, OptimaFilter("Twr_Kod", numbered))) {
      o.product = std::move(found);
      ox.step = Step::NumberedProductFound;
    } else {
      o.products = Open(session, kProducts, "");
      ox.step = Step::ProductsOpened;
      o.product = AddNew(*o.products);
      ox.step = Step::ProductAdded;
      IDispatchObject& p = *o.product;
      const std::int32_t vat = db::Int(lines, "VATPROC");
      p.Put("Kod", numbered);
      ox.step = Step::ProductCode;
      p.Put("Nazwa", db::Text(lines, "NAZWA"));
      ox.step = Step::ProductName;
      p.Put("Opis", db::Text(lines, "MODYFIKATOR"));
      ox.step = Step::ProductDescription;
      p.Put("JM", db::Text(lines, "JEDNOSTKA"));
      ox.step = Step::ProductUnit;
      p.Put("Flaga", std::int32_t{2});
      ox.step = Step::ProductFlag;
      p.Put("Stawka", vat);
      ox.step = Step::ProductVat;
      p.Put("FlagaZak", std::int32_t{2});
      ox.step = Step::ProductPurchaseFlag;
      p.Put("StawkaZak", vat);
      ox.step = Step::ProductPurchaseVat;
      p.Put("KopiujOpis", std::int32_t{1});
      ox.step = Step::ProductCopyDescription;
      p.Put("EdycjaNazwy", std::int32_t{1});
      ox.step = Step::ProductEditName;
      p.Put("EdycjaOpisu", std::int32_t{1});
      ox.step = Step::ProductEditDescription;

      // A group the ERP does not know leaves the product without a group.
      const std::string group = db::Text(lines, "GRUPATOWAROWA");
      if (!Trim(group).empty()) {
        try {
          o.group = Open(session, kProductGroups, OptimaFilter("TwG_Kod", group));
          ox.step = Step::ProductGroupOpened;
          p.Put("TwGGIDNumer", o.group->Call("GIDNumer"));
          ox.step = Step::ProductGroup;
        } catch (const std::exception&) {
        }
      }
      session.Save();
      ox.step = Step::ProductSaved;
    }
    ox.lineCodes[std::to_string(lp)] = numbered;
    ox.step = Step::ProductCodeMapped;
  }
  ox.step = Step::ProductsDone;
}

}  // namespace trelvex

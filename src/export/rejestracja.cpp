#include "export/rejestracja.h"

#include <exception>

#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "db/fields.h"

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

void RegisterCustomer(const db::Query& head, OrderExport& ox) {
  optima::ISession& session = *ox.session;
  RegistrationObjects& o = ox.objects;
  const std::string code = db::Text(head, "SKROTNAZWY");
  if (auto found = LookUp(session, kCustomers, OptimaFilter("Knt_Kod", code))) {
    o.customer = std::move(found);
    ox.step = 20;
    return;
  }

  o.customers = Open(session, kCustomers, "");
  ox.step = 21;
  o.customer = AddNew(*o.customers);
  ox.step = 22;
  o.customer->Put("Akronim", code);
  ox.step = 23;
  std::string name = db::Text(head, "PELNANAZWA");
  ox.step = 24;
  o.customer->Put("Nazwa1", CutLine(name, 50, " "));
  ox.step = 25;
  o.customer->Put("Nazwa2", CutLine(name, 50, " "));
  ox.step = 26;
  o.customer->Put("Nazwa3", CutLine(name, 250, " "));
  ox.step = 27;
  o.customer->Put("NIP", db::Text(head, "NIP"));
  ox.step = 28;

  // The address object is fetched afresh before every member.
  struct AddressPut {
    const char* member;
    const char* column;
  };
  static constexpr AddressPut kAddress[] = {
      {"Miasto", "KONTRAHENT_MIASTO"}, {"Ulica", "ADRES"},
      {"NrDomu", "ADRESDOM"},          {"NrLokalu", "ADRESMIESZKANIE"},
      {"KodPocztowyZKreska", "KODPOCZTOWY"}, {"Kraj", "KONTRAHENT_KRAJ"},
  };
  std::int32_t next = 29;
  for (const AddressPut& a : kAddress) {
    ObjectOf(o.customer->Call("Adres"), "Adres")->Put(a.member, db::Text(head, a.column));
    ox.step = next++;  // 29 to 34
  }

  o.customer->Put("Grupa", db::Text(head, "TYPKONTRAHENTA"));
  ox.step = 35;
  session.Save();
  ox.step = 36;
}

void RegisterProducts(const db::Query& head, db::Query& lines, OrderExport& ox) {
  optima::ISession& session = *ox.session;
  RegistrationObjects& o = ox.objects;
  const std::string numerStr = db::Text(head, "NUMERSTR");
  lines.First();
  ox.step = 40;
  for (; !lines.Eof(); lines.Next()) {
    if (auto found = LookUp(session, kProducts, OptimaFilter("Twr_Kod", db::Text(lines, "SKROTNAZWY")))) {
      o.product = std::move(found);
      ox.step = 41;
      continue;
    }

    const std::int32_t lp = db::Int(lines, "LP");
    const std::string numbered = NumberedProductCode(numerStr, lp);
    if (auto found = LookUp(session, kProducts, OptimaFilter("Twr_Kod", numbered))) {
      o.product = std::move(found);
      ox.step = 42;
    } else {
      o.products = Open(session, kProducts, "");
      ox.step = 43;
      o.product = AddNew(*o.products);
      ox.step = 44;
      IDispatchObject& p = *o.product;
      const std::int32_t vat = db::Int(lines, "VATPROC");
      p.Put("Kod", numbered);
      ox.step = 45;
      p.Put("Nazwa", db::Text(lines, "NAZWA"));
      ox.step = 46;
      p.Put("Opis", db::Text(lines, "MODYFIKATOR"));
      ox.step = 47;
      p.Put("JM", db::Text(lines, "JEDNOSTKA"));
      ox.step = 48;
      p.Put("Flaga", std::int32_t{2});
      ox.step = 49;
      p.Put("Stawka", vat);
      ox.step = 50;
      p.Put("FlagaZak", std::int32_t{2});
      ox.step = 51;
      p.Put("StawkaZak", vat);
      ox.step = 52;
      p.Put("KopiujOpis", std::int32_t{1});
      ox.step = 53;
      p.Put("EdycjaNazwy", std::int32_t{1});
      ox.step = 54;
      p.Put("EdycjaOpisu", std::int32_t{1});
      ox.step = 55;

      // A group the ERP does not know leaves the product without a group.
      const std::string group = db::Text(lines, "GRUPATOWAROWA");
      if (!Trim(group).empty()) {
        try {
          o.group = Open(session, kProductGroups, OptimaFilter("TwG_Kod", group));
          ox.step = 56;
          p.Put("TwGGIDNumer", o.group->Call("GIDNumer"));
          ox.step = 57;
        } catch (const std::exception&) {
        }
      }
      session.Save();
      ox.step = 58;
    }
    ox.lineCodes[std::to_string(lp)] = numbered;
    ox.step = 59;
  }
  ox.step = 60;
}

}  // namespace trelvex

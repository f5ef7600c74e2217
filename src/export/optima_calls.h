#pragma once
// Names of the ERP's calls: what the worker reports when a call does not
// return within the time limit (export/optima_guard.h), the keys of the ERP
// stand-in's "fail" and "delay" maps (optima-sim.json) and of the in-memory
// test double's failure table. One vocabulary for all:
//
//   typed calls        CreateApplication, Open, Login, Session, Save, Close,
//                      CreateImport, Import.Login, Import.ImportFromFile,
//                      "OpenObject <ProgID>" (every open of that ProgID,
//                      with a filter or without)
//   business objects   "<object>.<Member>": the object is customers,
//                      customer, address, products, product, groups or group
//                      (a collection is named in the plural), the member as
//                      the worker spells it: customers.AddNew,
//                      customer.Nazwa1, customer.Adres, address.Kraj,
//                      product.Stawka, group.GIDNumer ...
//
// A put and a call of the same member share its name.
#include <string>
#include <string_view>

namespace trelvex::optima::fail {

inline constexpr char kCreateApplication[] = "CreateApplication";
inline constexpr char kOpen[] = "Open";
inline constexpr char kLogin[] = "Login";
inline constexpr char kSession[] = "Session";
inline constexpr char kSave[] = "Save";
inline constexpr char kClose[] = "Close";
inline constexpr char kCreateImport[] = "CreateImport";
inline constexpr char kImportLogin[] = "Import.Login";
inline constexpr char kImportFromFile[] = "Import.ImportFromFile";

inline std::string OpenObject(std::string_view progId) { return "OpenObject " + std::string(progId); }

inline std::string Member(std::string_view object, std::string_view member) {
  std::string name(object);
  name += '.';
  name += member;
  return name;
}

// The object names of each ProgID's collection and record.
struct ObjectNames {
  const char* progId;
  const char* collection;
  const char* record;
};
inline constexpr ObjectNames kObjects[] = {
    {"CDN.Kontrahenci", "customers", "customer"},
    {"CDN.Towary", "products", "product"},
    {"CDN.TwrGrupy", "groups", "group"},
};
// The customer's address object.
inline constexpr char kAddress[] = "address";

// The names for `progId`, or nullptr when it is not one of the three.
inline const ObjectNames* ObjectsOf(std::string_view progId) {
  for (const ObjectNames& names : kObjects) {
    if (progId == names.progId) return &names;
  }
  return nullptr;
}

}  // namespace trelvex::optima::fail

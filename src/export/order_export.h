#pragma once
// The working state of one order's export, in one object: the registration
// and the document writer receive it, the exporter reports its step with a
// failure.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "export/optima.h"

namespace trelvex {

// The step counter of one order's export: the last action that succeeded,
// which the operator reads in "TdmEksporter.EZ (<step>) <failure>". The
// numbers are the system's own, given by the operations that set them; the
// gaps between the ranges are unused: 9 to 19, 37 to 39 and 63 to 69, and
// there is no 77. Customer registration moves through 20 to 36 and product
// registration through 40 to 60 one member of the ERP's record at a time;
// 60 also begins the document file (its lines are built at 60).
enum class Step : std::int32_t {
  Checks = 0,              // the checks on the order's header
  Lock = 1,                // locking the order, its state read under the lock
  OpenLines = 2,           // the order's lines opened
  EnterErpFolder = 3,      // SCIEZKA made the current directory
  CreateApplication = 4,   // the ERP's application object created
  OpenApplication = 5,     // the application opened
  Login = 6,               // logged in
  FetchSession = 7,        // the ERP session fetched
  Registration = 8,        // the options read; registration until it moves on

  // Customer registration (DODAJ_KONTRAHENTA=1).
  CustomerFound = 20,      // the customer known to the ERP: nothing written
  CustomersOpened = 21,    // the collection of customers opened
  CustomerAdded = 22,      // a new record added
  CustomerCode = 23,       // Akronim
  CustomerFullName = 24,   // the full name read
  CustomerName1 = 25,
  CustomerName2 = 26,
  CustomerName3 = 27,
  CustomerNip = 28,
  CustomerCity = 29,       // the address, one member at a time (29 to 34)
  CustomerStreet = 30,
  CustomerHouse = 31,
  CustomerFlat = 32,
  CustomerPostCode = 33,
  CustomerCountry = 34,
  CustomerGroup = 35,
  CustomerSaved = 36,      // the ERP session saved

  // Product registration (DODAJ_TOWARY=1), line by line.
  ProductLines = 40,       // the first line
  ProductFound = 41,       // the line's product known under its own code
  NumberedProductFound = 42,  // known under the order's numbered code
  ProductsOpened = 43,     // the collection of products opened
  ProductAdded = 44,
  ProductCode = 45,
  ProductName = 46,
  ProductDescription = 47,
  ProductUnit = 48,
  ProductFlag = 49,
  ProductVat = 50,
  ProductPurchaseFlag = 51,
  ProductPurchaseVat = 52,
  ProductCopyDescription = 53,
  ProductEditName = 54,
  ProductEditDescription = 55,
  ProductGroupOpened = 56,
  ProductGroup = 57,
  ProductSaved = 58,       // the ERP session saved
  ProductCodeMapped = 59,  // the line's code noted for the document
  ProductsDone = 60,

  // The document file.
  DocumentLines = 60,      // its lines being built
  DocumentSaving = 61,     // being saved
  DocumentSaved = 62,

  // The import and the acceptance.
  CreateImport = 70,
  ImportLogin = 71,
  Import = 72,             // the document being imported
  CloseErp = 73,           // the ERP's objects released and the ERP closed
  AcceptanceId = 74,       // the acceptance's parameters: the order,
  AcceptanceStatus = 75,   // STATUS and STAN,
  AcceptanceDate = 76,     // DATAAKCEPTACJI
  RunAcceptance = 78,      // the update run
  ReleaseLock = 79,        // the lock's release, and the commit
};

// The step as the operator reads it.
inline std::int32_t StepNumber(Step step) { return static_cast<std::int32_t>(step); }

// Order line number (decimal text) -> product code under which the line's
// product is known in the ERP; filled by product registration.
using LineCodeMap = std::map<std::string, std::string>;

// The ERP's business objects of one order's registration.
struct RegistrationObjects {
  std::shared_ptr<optima::IDispatchObject> customer;
  std::shared_ptr<optima::IDispatchObject> customers;
  std::shared_ptr<optima::IDispatchObject> product;
  std::shared_ptr<optima::IDispatchObject> products;
  std::shared_ptr<optima::IDispatchObject> group;
};

// The ERP objects still held are released when it ends: business objects
// first, the application last (members go in reverse order).
struct OrderExport {
  // The last action done, reported as "TdmEksporter.EZ (<step>) ..." when the
  // export fails.
  Step step = Step::Checks;
  std::int32_t lockId = -1;  // the order's lock, -1 while none is held
  LineCodeMap lineCodes;
  std::string xmlPath;  // the document file, once written
  std::unique_ptr<optima::IApplication> application;
  std::unique_ptr<optima::IHandle> opened;
  std::unique_ptr<optima::ILogin> login;
  std::unique_ptr<optima::ISession> session;
  std::unique_ptr<optima::IImport> import;
  RegistrationObjects objects;
};

}  // namespace trelvex

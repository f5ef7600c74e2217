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
  std::int32_t step = 0;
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

#pragma once
// The ERP's automation interface with every call under the time limit: each
// call of the automation object and of every object it hands out
// (application, login, session, import, business objects), and each release
// of one, arms the watchdog (common/watchdog.h) for as long as it runs. A
// call is named as export/optima_calls.h names it ("Login",
// "Import.ImportFromFile", "customer.Nazwa1" ...), a release by the call
// that made the object and ".Release" ("Login.Release").
#include <memory>

#include "export/optima.h"

namespace trelvex::optima {

std::unique_ptr<IAutomation> GuardedAutomation(std::unique_ptr<IAutomation> inner);

}  // namespace trelvex::optima

#pragma once
// The business objects of the ERP stand-in, driven late-bound by member name:
// the collections (AddNew), the customer, product and group records and the
// customer's address object. Changes are held by the session until its save.
#include <memory>
#include <string>
#include <vector>

#include "erp_standin/state_store.h"
#include "export/optima.h"

namespace trelvex::erp_standin {

struct AppState {
  bool closed = false;
};

struct LoginState {
  std::shared_ptr<DirState> dir;
  std::shared_ptr<AppState> app;
  bool Active() const { return !app->closed; }
};

class Record;

// What a session holds until it is saved: records added and records changed.
struct SessionCore {
  std::shared_ptr<LoginState> login;
  std::vector<std::shared_ptr<Record>> pending;
};

// Raises when the login's application was closed or released.
void RequireActive(const LoginState& login);

// The collection of `kind` (empty filter of open object).
std::shared_ptr<optima::IDispatchObject> OpenCollection(Kind kind, const std::shared_ptr<SessionCore>& session);

// The saved record `data` of `kind`, stored under `code` (UTF-8).
std::shared_ptr<optima::IDispatchObject> OpenRecord(Kind kind, const Json& data, const std::string& code,
                                                    const std::shared_ptr<SessionCore>& session);

// Stores the session's pending records; a refused save leaves them pending.
void SavePending(SessionCore& session);

}  // namespace trelvex::erp_standin

#include "export/optima_guard.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/watchdog.h"
#include "export/optima_calls.h"

namespace trelvex::optima {

namespace {

// Drops the ERP's object `held` with the watchdog armed: a release is a call
// into the ERP too.
template <class Held>
void Release(Held& held, std::string_view maker) noexcept {
  if (!held) return;
  Watchdog::Guard wait(std::string(maker) + ".Release");
  held.reset();
}

// Runs `call` (which makes one of the ERP's objects) with the watchdog armed
// for `what`; the object it makes is put under the watchdog as a `Wrapper`.
template <class Wrapper, class Call>
auto Made(Watchdog::Literal what, Call call) -> decltype(call()) {
  decltype(call()) made;
  {
    Watchdog::Guard wait(what);
    made = call();
  }
  if (!made) return made;
  return std::make_unique<Wrapper>(std::move(made));
}

// The name of the object a business object's member hands out: a
// collection's new record, a customer's address, else the member's name.
std::string ChildName(std::string_view object, std::string_view member) {
  if (member == "AddNew") {
    for (const fail::ObjectNames& names : fail::kObjects) {
      if (object == names.collection) return names.record;
    }
  }
  if (member == "Adres") return fail::kAddress;
  return std::string(member);
}

class GuardedObject : public IDispatchObject {
 public:
  GuardedObject(std::shared_ptr<IDispatchObject> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  ~GuardedObject() override { Release(inner_, name_); }

  Variant Call(const std::string& member, const std::vector<Variant>& args) override {
    std::vector<Variant> inner;
    inner.reserve(args.size());
    for (const Variant& arg : args) inner.push_back(Unwrapped(arg));
    Variant result;
    {
      Watchdog::Guard wait(fail::Member(name_, member));
      result = inner_->Call(member, inner);
    }
    return Wrapped(std::move(result), ChildName(name_, member));
  }

  void Put(const std::string& member, const Variant& value) override {
    Watchdog::Guard wait(fail::Member(name_, member));
    inner_->Put(member, Unwrapped(value));
  }

  // An object handed out by the ERP, under the watchdog too.
  static Variant Wrapped(Variant value, std::string name) {
    if (auto* object = std::get_if<std::shared_ptr<IDispatchObject>>(&value); object && *object) {
      return std::shared_ptr<IDispatchObject>(std::make_shared<GuardedObject>(std::move(*object), std::move(name)));
    }
    return value;
  }
  // An object passed to the ERP goes as the ERP's own.
  static Variant Unwrapped(const Variant& value) {
    if (const auto* object = std::get_if<std::shared_ptr<IDispatchObject>>(&value)) {
      if (const auto guarded = std::dynamic_pointer_cast<GuardedObject>(*object)) return guarded->inner_;
    }
    return value;
  }

 private:
  std::shared_ptr<IDispatchObject> inner_;
  std::string name_;
};

class GuardedSession : public ISession {
 public:
  explicit GuardedSession(std::unique_ptr<ISession> inner) : inner_(std::move(inner)) {}
  ~GuardedSession() override { Release(inner_, fail::kSession); }

  std::shared_ptr<IDispatchObject> OpenObject(const std::string& progId, const std::string& filter) override {
    std::shared_ptr<IDispatchObject> object;
    {
      Watchdog::Guard wait(fail::OpenObject(progId));
      object = inner_->OpenObject(progId, filter);
    }
    if (!object) return object;
    const fail::ObjectNames* names = fail::ObjectsOf(progId);
    const bool collection = filter.find_first_not_of(' ') == std::string::npos;
    std::string name = !names ? progId : collection ? names->collection : names->record;
    return std::make_shared<GuardedObject>(std::move(object), std::move(name));
  }

  void Save() override {
    Watchdog::Guard wait(fail::kSave);
    inner_->Save();
  }

 private:
  std::unique_ptr<ISession> inner_;
};

class GuardedLogin : public ILogin {
 public:
  explicit GuardedLogin(std::unique_ptr<ILogin> inner) : inner_(std::move(inner)) {}
  ~GuardedLogin() override { Release(inner_, fail::kLogin); }

  std::unique_ptr<ISession> Session() override {
    return Made<GuardedSession>(fail::kSession, [&] { return inner_->Session(); });
  }

  ILogin& Inner() { return *inner_; }

 private:
  std::unique_ptr<ILogin> inner_;
};

class GuardedHandle : public IHandle {
 public:
  explicit GuardedHandle(std::unique_ptr<IHandle> inner) : inner_(std::move(inner)) {}
  ~GuardedHandle() override { Release(inner_, fail::kOpen); }

 private:
  std::unique_ptr<IHandle> inner_;
};

class GuardedApplication : public IApplication {
 public:
  explicit GuardedApplication(std::unique_ptr<IApplication> inner) : inner_(std::move(inner)) {}
  ~GuardedApplication() override { Release(inner_, fail::kCreateApplication); }

  std::unique_ptr<IHandle> Open(std::int32_t a, std::int32_t b) override {
    return Made<GuardedHandle>(fail::kOpen, [&] { return inner_->Open(a, b); });
  }

  std::unique_ptr<ILogin> Login(const std::string& login, const std::string& password, const std::string& server,
                                const LoginFlags& flags) override {
    return Made<GuardedLogin>(fail::kLogin, [&] { return inner_->Login(login, password, server, flags); });
  }

  void Close() override {
    Watchdog::Guard wait(fail::kClose);
    inner_->Close();
  }

 private:
  std::unique_ptr<IApplication> inner_;
};

class GuardedImport : public IImport {
 public:
  explicit GuardedImport(std::unique_ptr<IImport> inner) : inner_(std::move(inner)) {}
  ~GuardedImport() override { Release(inner_, fail::kCreateImport); }

  void Login(ILogin& login) override {
    // The ERP's import takes the ERP's own login object.
    auto* guarded = dynamic_cast<GuardedLogin*>(&login);
    Watchdog::Guard wait(fail::kImportLogin);
    inner_->Login(guarded ? guarded->Inner() : login);
  }

  void ImportFromFile(const std::string& path, std::int32_t flag) override {
    Watchdog::Guard wait(fail::kImportFromFile);
    inner_->ImportFromFile(path, flag);
  }

 private:
  std::unique_ptr<IImport> inner_;
};

class Guarded : public IAutomation {
 public:
  explicit Guarded(std::unique_ptr<IAutomation> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<IApplication> CreateApplication() override {
    return Made<GuardedApplication>(fail::kCreateApplication, [&] { return inner_->CreateApplication(); });
  }

  std::unique_ptr<IImport> CreateImport() override {
    return Made<GuardedImport>(fail::kCreateImport, [&] { return inner_->CreateImport(); });
  }

 private:
  std::unique_ptr<IAutomation> inner_;
};

}  // namespace

std::unique_ptr<IAutomation> GuardedAutomation(std::unique_ptr<IAutomation> inner) {
  return std::make_unique<Guarded>(std::move(inner));
}

}  // namespace trelvex::optima

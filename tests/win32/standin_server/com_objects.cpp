#include "com_objects.h"

#include <oleauto.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "erp_standin/standin.h"
#include "export/optima.h"

namespace trelvex::standin_com {

// Exported through the header; server.cpp maps these class ids to their factories and writes them
// into the registry.
const CLSID kClsidApplication = {0x2C83934E, 0x47CE, 0x4B1E, {0x93, 0xFA, 0x5F, 0x86, 0x56, 0xBC, 0xFA, 0x0C}};
const CLSID kClsidImport = {0x00D360C9, 0x0750, 0x424E, {0x81, 0x3C, 0xC0, 0x09, 0x8D, 0x77, 0x41, 0x83}};

namespace {

// Interface ids the worker queries for; the Implements of Application and Import accept them, next
// to IUnknown and IDispatch.
const IID kIidApplication = {0x31B87CF8, 0x92E3, 0x4912, {0x94, 0x72, 0x2A, 0xB2, 0x70, 0xA5, 0x6C, 0xC6}};
const IID kIidImport = {0xDE2F49DE, 0xF3DA, 0x48E2, {0x81, 0x29, 0x09, 0x61, 0xE3, 0x99, 0x1A, 0xE9}};
// Our own: hands the login object behind an interface pointer to import login.
const IID kIidStandinLogin = {0x6F1D2B7A, 0x3C44, 0x4E0B, {0x9A, 0x51, 0x7E, 0x22, 0xC4, 0x0D, 0x18, 0x93}};

// Counts constructed objects not yet destroyed: ObjectBase's constructor adds one, and the last
// Release takes it away again.
LONG live = 0;

// One stand-in per process: it keeps each ERP directory's state.
optima::IAutomation& Automation() {
  // A function-local static, so it is built on the first Application or Import construction and
  // then shared by all of them until the process ends.
  static const std::unique_ptr<optima::IAutomation> automation = erp_standin::CreateOptimaStandIn();
  return *automation;
}

std::wstring Wide(const std::string& cp1250) {
  // The early return matters: MultiByteToWideChar fails on a zero-length input, and a returned 0
  // would size the buffer to nothing anyway.
  if (cp1250.empty()) return {};
  // The first call only measures the UTF-16 length; the second fills a buffer of exactly that
  // size.
  const int n = MultiByteToWideChar(1250, 0, cp1250.data(), static_cast<int>(cp1250.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(1250, 0, cp1250.data(), static_cast<int>(cp1250.size()), wide.data(), n);
  return wide;
}

std::string Cp1250(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  // Same two-call pattern as Wide: measure the Windows-1250 byte count first, then convert into a
  // string of that size.
  const int n = WideCharToMultiByte(1250, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(1250, 0, text, static_cast<int>(size), bytes.data(), n, nullptr, nullptr);
  return bytes;
}

// A null BSTR reads as an empty text; otherwise SysStringLen gives the length, so embedded nulls
// are kept.
std::string FromBstr(BSTR b) { return b == nullptr ? std::string() : Cp1250(b, SysStringLen(b)); }

// Sets the error information to `text` and returns E_FAIL.
HRESULT Failure(const std::string& text) {
  ICreateErrorInfo* create = nullptr;
  // The error information is set on the calling thread, where the caller's COM layer picks it up;
  // if it cannot be created, the caller still gets E_FAIL, only without a text.
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    std::wstring wide = Wide(text);
    create->SetDescription(wide.data());
    create->SetSource(const_cast<LPOLESTR>(L"OptimaStandin"));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return E_FAIL;
}

// Runs `body`, turning its failure into error information.
template <typename F>
HRESULT Guard(F&& body) {
  // EOleException and std::exception keep their text through Failure; anything else yields
  // E_UNEXPECTED with no error information.
  try {
    body();
    return S_OK;
  } catch (const EOleException& e) {
    return Failure(e.Message());
  } catch (const std::exception& e) {
    return Failure(e.what());
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Reference counting and IDispatch entries 3 to 6 (unused by typed callers).
// No virtual destructor: it would shift the method-table entries.
template <class Derived>
class ObjectBase : public IDispatch {
 public:
  // Every derived object bumps the module-wide count here, matched by the decrement in Release.
  ObjectBase() { InterlockedIncrement(&live); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Every accepted interface id returns the same IDispatch pointer, so the typed methods that
    // follow in the derived class's method table are reached through it.
    if (iid == IID_IUnknown || iid == IID_IDispatch || static_cast<Derived*>(this)->Implements(iid)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Interlocked operations keep the count correct when references are taken or dropped on
  // different threads.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) {
      InterlockedDecrement(&live);
      // The cast to Derived lets delete run the derived class's members' destructors without a
      // virtual destructor.
      delete static_cast<Derived*>(this);
    }
    return static_cast<ULONG>(n);
  }
  // Reports no type information; callers must already know the method-table entries or go through
  // a derived GetIDsOfNames and Invoke.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  // Starts at 1 so the creator owns the first reference: code that writes a fresh `new` object
  // into an out parameter hands that reference to the caller without an AddRef.
  LONG refs_ = 1;
};

// An entry the worker never calls.
#define STANDIN_UNUSED(n) \
  virtual HRESULT STDMETHODCALLTYPE Unused##n() { return E_NOTIMPL; }

// ---------------------------------------------------------------------------
// Business objects, by member name

// Member names get their ids on first look-up, the same for every object.
std::vector<std::wstring>& MemberNames() {
  // Ids are positions in this list plus one, so a name keeps its id across all BusinessObjects for
  // the life of the process.
  static std::vector<std::wstring> names;
  return names;
}

class BusinessObject;
HRESULT ToVariant(const optima::Variant& value, VARIANT* out);

optima::Variant FromVariant(const VARIANT& in);

class BusinessObject final : public ObjectBase<BusinessObject> {
 public:
  explicit BusinessObject(std::shared_ptr<optima::IDispatchObject> object) : object_(std::move(object)) {}
  bool Implements(REFIID) const { return false; }
  const std::shared_ptr<optima::IDispatchObject>& Object() const { return object_; }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Only names[0], the member name, is looked up; argument names are not supported.
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    std::vector<std::wstring>& known = MemberNames();
    const std::wstring name(names[0]);
    std::size_t i = 0;
    while (i < known.size() && known[i] != name) ++i;
    if (i == known.size()) known.push_back(name);
    ids[0] = static_cast<DISPID>(i + 1);
    // Named-argument ids are marked unknown and the whole call reports DISP_E_UNKNOWNNAME, while
    // ids[0] is still valid.
    for (UINT k = 1; k < count; ++k) ids[k] = DISPID_UNKNOWN;
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* excep, UINT*) override {
    const std::vector<std::wstring>& known = MemberNames();
    // Rejects ids that GetIDsOfNames never handed out, including 0 and negative ones.
    if (id < 1 || static_cast<std::size_t>(id) > known.size()) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr) return E_INVALIDARG;
    const std::string member = Cp1250(known[id - 1].data(), known[id - 1].size());
    std::string text;
    try {
      if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
        // A property write must carry exactly one value, the value being put.
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        object_->Put(member, FromVariant(params->rgvarg[0]));
        return S_OK;
      }
      // Arguments come last first.
      std::vector<optima::Variant> args;
      // Walking rgvarg from its end restores source order: for a call (a, b), rgvarg[0] is b and
      // rgvarg[1] is a, so a is pushed first.
      for (UINT i = params->cArgs; i > 0; --i) args.push_back(FromVariant(params->rgvarg[i - 1]));
      const optima::Variant value = object_->Call(member, args);
      // When the caller discards the result, the returned value is dropped without conversion.
      return result != nullptr ? ToVariant(value, result) : S_OK;
    } catch (const EOleException& e) {
      text = e.Message();
    } catch (const std::exception& e) {
      text = e.what();
    }
    if (excep != nullptr) {
      *excep = EXCEPINFO{};
      excep->bstrSource = SysAllocString(L"OptimaStandin");
      const std::wstring wide = Wide(text);
      excep->bstrDescription = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      excep->scode = E_FAIL;
    }
    return DISP_E_EXCEPTION;
  }

 private:
  std::shared_ptr<optima::IDispatchObject> object_;
};

HRESULT ToVariant(const optima::Variant& value, VARIANT* out) {
  // VariantInit leaves VT_EMPTY, which is what any alternative not matched below produces, such as
  // std::monostate or optima::Missing.
  VariantInit(out);
  if (const auto* i = std::get_if<std::int32_t>(&value)) {
    out->vt = VT_I4;
    out->lVal = *i;
  } else if (const auto* d = std::get_if<double>(&value)) {
    out->vt = VT_R8;
    out->dblVal = *d;
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    const std::wstring wide = Wide(*s);
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if (const auto* o = std::get_if<std::shared_ptr<optima::IDispatchObject>>(&value)) {
    out->vt = VT_DISPATCH;
    out->pdispVal = *o ? new BusinessObject(*o) : nullptr;
  } else if (std::holds_alternative<optima::Null>(value)) {
    out->vt = VT_NULL;
  }
  return S_OK;
}

optima::Variant FromVariant(const VARIANT& in) {
  VARIANT direct;
  VariantInit(&direct);
  const VARIANT* v = &in;
  // A by-reference argument is dereferenced into the local copy `direct`, which is then read in
  // its place and cleared before returning or throwing.
  if ((in.vt & VT_BYREF) != 0) {
    if (FAILED(VariantCopyInd(&direct, const_cast<VARIANT*>(&in)))) throw EOleException("Nieobs\xB3ugiwany typ");
    v = &direct;
  }
  optima::Variant value;
  switch (v->vt) {
    case VT_EMPTY: value = std::monostate{}; break;
    case VT_NULL: value = optima::Null{}; break;
    case VT_ERROR:
      // DISP_E_PARAMNOTFOUND is how COM marks an omitted optional argument, so it becomes Missing;
      // any other error code passes through as a plain integer.
      if (v->scode == DISP_E_PARAMNOTFOUND) {
        value = optima::Missing{};
      } else {
        value = static_cast<std::int32_t>(v->scode);
      }
      break;
    case VT_I4: value = static_cast<std::int32_t>(v->lVal); break;
    case VT_I2: value = static_cast<std::int32_t>(v->iVal); break;
    // VARIANT_TRUE is -1, so a true flag arrives as the integer -1 and false as 0.
    case VT_BOOL: value = static_cast<std::int32_t>(v->boolVal); break;
    case VT_R8: value = v->dblVal; break;
    case VT_BSTR: value = FromBstr(v->bstrVal); break;
    case VT_DISPATCH: {
      auto* ours = dynamic_cast<BusinessObject*>(v->pdispVal);
      value = ours != nullptr ? ours->Object() : std::shared_ptr<optima::IDispatchObject>();
      break;
    }
    default:
      VariantClear(&direct);
      throw EOleException("Nieobs\xB3ugiwany typ argumentu " + std::to_string(v->vt));
  }
  // The shared pointer was already copied into `value`, so clearing the by-reference copy cannot
  // free the object it refers to.
  VariantClear(&direct);
  return value;
}

// ---------------------------------------------------------------------------
// Typed objects

class Held final : public ObjectBase<Held> {
 public:
  explicit Held(std::unique_ptr<optima::IHandle> handle) : handle_(std::move(handle)) {}
  bool Implements(REFIID) const { return false; }

 private:
  std::unique_ptr<optima::IHandle> handle_;
};

class Session final : public ObjectBase<Session> {
 public:
  explicit Session(std::unique_ptr<optima::ISession> session) : session_(std::move(session)) {}
  bool Implements(REFIID) const { return false; }

  STANDIN_UNUSED(7)
  STANDIN_UNUSED(8)
  // Entry 9.
  virtual HRESULT STDMETHODCALLTYPE OpenObject(BSTR progId, VARIANT filter, IDispatch** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return Guard([&] {
      const optima::Variant f = FromVariant(filter);
      const std::string* text = std::get_if<std::string>(&f);
      auto object = session_->OpenObject(FromBstr(progId), text != nullptr ? *text : std::string());
      *out = new BusinessObject(std::move(object));
    });
  }
  STANDIN_UNUSED(10)
  // Entry 11.
  virtual HRESULT STDMETHODCALLTYPE Save() {
    return Guard([&] { session_->Save(); });
  }

 private:
  std::unique_ptr<optima::ISession> session_;
};

class Login final : public ObjectBase<Login> {
 public:
  explicit Login(std::unique_ptr<optima::ILogin> login) : login_(std::move(login)) {}
  bool Implements(REFIID iid) const { return iid == kIidStandinLogin; }
  optima::ILogin& Get() { return *login_; }

  STANDIN_UNUSED(7)
  STANDIN_UNUSED(8)
  STANDIN_UNUSED(9)
  // Entry 10.
  virtual HRESULT STDMETHODCALLTYPE GetSession(IUnknown** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The new Session's first reference goes straight to the caller through `out`.
    return Guard([&] { *out = static_cast<IDispatch*>(new Session(login_->Session())); });
  }

 private:
  std::unique_ptr<optima::ILogin> login_;
};

class Application final : public ObjectBase<Application> {
 public:
  Application() : app_(Automation().CreateApplication()) {}
  bool Implements(REFIID iid) const { return iid == kIidApplication; }

  STANDIN_UNUSED(7)
  STANDIN_UNUSED(8)
  STANDIN_UNUSED(9)
  STANDIN_UNUSED(10)
  STANDIN_UNUSED(11)
  STANDIN_UNUSED(12)
  // Entry 13: operator, password, server, then 18 flags.
  virtual HRESULT STDMETHODCALLTYPE LogIn(VARIANT login, VARIANT password, VARIANT server, VARIANT f1, VARIANT f2,
                                          VARIANT f3, VARIANT f4, VARIANT f5, VARIANT f6, VARIANT f7, VARIANT f8,
                                          VARIANT f9, VARIANT f10, VARIANT f11, VARIANT f12, VARIANT f13,
                                          VARIANT f14, VARIANT f15, VARIANT f16, VARIANT f17, VARIANT f18,
                                          IUnknown** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return Guard([&] {
      // Pointers keep the eighteen trailing parameters in call order, so flag i fills slot i of
      // LoginFlags.
      const VARIANT* flags[] = {&f1, &f2, &f3, &f4, &f5, &f6, &f7, &f8, &f9,
                                &f10, &f11, &f12, &f13, &f14, &f15, &f16, &f17, &f18};
      optima::LoginFlags values{};
      for (std::size_t i = 0; i < values.size(); ++i) {
        const optima::Variant v = FromVariant(*flags[i]);
        // Slots start at zero from value initialization, and only arguments that convert to an
        // integer overwrite them; texts, doubles or missing arguments leave 0.
        if (const auto* n = std::get_if<std::int32_t>(&v)) values[i] = *n;
      }
      auto result = app_->Login(Text(login), Text(password), Text(server), values);
      *out = static_cast<IDispatch*>(new Login(std::move(result)));
    });
  }
  // Entry 14.
  virtual HRESULT STDMETHODCALLTYPE Open(LONG a, LONG b, VARIANT, VARIANT, VARIANT, VARIANT, IUnknown** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The four trailing VARIANT parameters are accepted only to keep the entry's signature and are
    // not read.
    return Guard([&] { *out = static_cast<IDispatch*>(new Held(app_->Open(a, b))); });
  }
  // Entry 15.
  virtual HRESULT STDMETHODCALLTYPE Close() {
    return Guard([&] { app_->Close(); });
  }

 private:
  // A login, password or server argument that is not a text becomes an empty string rather than an
  // error.
  static std::string Text(const VARIANT& v) {
    const optima::Variant value = FromVariant(v);
    const std::string* text = std::get_if<std::string>(&value);
    return text != nullptr ? *text : std::string();
  }

  std::unique_ptr<optima::IApplication> app_;
};

class Import final : public ObjectBase<Import> {
 public:
  Import() : import_(Automation().CreateImport()) {}
  bool Implements(REFIID iid) const { return iid == kIidImport; }

  // Entry 7.
  virtual HRESULT STDMETHODCALLTYPE ImportFromFile(BSTR path, LONG flag) {
    return Guard([&] { import_->ImportFromFile(FromBstr(path), flag); });
  }
  STANDIN_UNUSED(8)
  STANDIN_UNUSED(9)
  STANDIN_UNUSED(10)
  STANDIN_UNUSED(11)
  STANDIN_UNUSED(12)
  STANDIN_UNUSED(13)
  STANDIN_UNUSED(14)
  STANDIN_UNUSED(15)
  // Entry 16.
  virtual HRESULT STDMETHODCALLTYPE LogIn(IUnknown* login) {
    if (login == nullptr) return E_POINTER;
    Login* ours = nullptr;
    // Fails for any object that did not come from Login in this module, returning E_FAIL with a
    // fixed text.
    if (FAILED(login->QueryInterface(kIidStandinLogin, reinterpret_cast<void**>(&ours))) || ours == nullptr)
      return Failure("Nieprawid\xB3owy obiekt logowania");
    const HRESULT hr = Guard([&] { import_->Login(ours->Get()); });
    // Drops the reference that the successful QueryInterface added, after the import login has
    // finished using it.
    ours->Release();
    return hr;
  }

 private:
  std::unique_ptr<optima::IImport> import_;
};

// A new object of T queried for `iid`; T's constructor may fail with the
// stand-in's text (the ERP not installed in the current directory).
template <class T>
HRESULT Create(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  T* object = nullptr;
  const HRESULT hr = Guard([&] { object = new T(); });
  if (FAILED(hr)) return hr;
  // Reference trace: new leaves 1, a successful QueryInterface makes 2, Release returns to 1 held
  // by the caller; if the query fails, Release drops 1 to 0 and deletes the object.
  const HRESULT qi = object->QueryInterface(iid, out);
  object->Release();
  return qi;
}

}  // namespace

// Read without a lock; only the count at the moment of the call is meaningful.
LONG LiveObjects() { return live; }

// These two are the creators the class factories in server.cpp call for each CreateInstance.
HRESULT CreateApplication(REFIID iid, void** out) { return Create<Application>(iid, out); }
HRESULT CreateImport(REFIID iid, void** out) { return Create<Import>(iid, out); }

}  // namespace trelvex::standin_com

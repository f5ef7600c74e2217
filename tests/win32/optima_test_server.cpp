// The test automation server of optima_test_server.h: the objects, their
// class factories and their registration.
#include "optima_test_server.h"

#include <objbase.h>

#include <cstdio>

#include "common/encoding.h"
#include "platform/win32/optima_com.h"
#include "platform/win32/win_text.h"

using namespace trelvex;

namespace server {

// A log filled by Outcome, by each GetIDsOfNames and Invoke of a business object, and by the
// deferred fill-in; Reset clears it, and tests compare it to expected records.
std::vector<std::string> events;
// Raised in the ObjectBase constructor and lowered when a Release drops the count to zero;
// factories are not counted, so tests can see leaked or over-released objects.
int live = 0;
// Keyed by the call name passed to Outcome (such as "app.Login"), not by the recorded text with
// its arguments.
std::map<std::string, Failure> failures;

// `live` is left alone, so objects still held stay counted across a reset.
void Reset() {
  events.clear();
  failures.clear();
}

// Builds an error-info object with `text` as its description and sets it on the thread, so a
// caller's GetErrorInfo after the failing return finds it. SetErrorInfo keeps its own reference,
// so both local references are released.
void SetInfo(const std::wstring& text) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return;
  create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
  IErrorInfo* info = nullptr;
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  SetErrorInfo(0, info);
  info->Release();
  create->Release();
}

// Records the call; the injected outcome, S_OK by default.
HRESULT Outcome(const std::string& call, const std::string& record) {
  events.push_back(record);
  auto it = failures.find(call);
  if (it == failures.end()) return S_OK;
  if (!it->second.info.empty()) SetInfo(it->second.info);
  return it->second.nullResult ? S_OK : it->second.hr;
}

// A separate lookup, because Outcome reports only an HRESULT.
bool NullResult(const std::string& call) {
  auto it = failures.find(call);
  return it != failures.end() && it->second.nullResult;
}

// A null BSTR is read as empty; the length comes from SysStringLen, so embedded nulls are kept
// before the conversion to CP1250 bytes.
std::string Text(BSTR b) { return WideToCp1250(std::wstring_view(b ? b : L"", SysStringLen(b))); }

// A common base whose name Describe can recover from any IDispatch it meets; a dispatch from
// elsewhere prints as "?".
class Named : public IDispatch {
 public:
  std::string name;
};

// Formats one VARIANT for the event records as tag:value; for example, VT_I4 holding 5 gives
// "I4:5", VT_ERROR holding E_FAIL gives "ERROR:80004005", and any type not listed gives "VT:" and
// its number.
std::string Describe(const VARIANT& v) {
  char buffer[64];
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_R8: std::snprintf(buffer, sizeof buffer, "R8:%g", v.dblVal); return buffer;
    case VT_BSTR: return "BSTR:" + Text(v.bstrVal);
    case VT_ERROR: std::snprintf(buffer, sizeof buffer, "ERROR:%08lx", static_cast<unsigned long>(v.scode)); return buffer;
    case VT_DISPATCH: {
      auto* named = dynamic_cast<Named*>(v.pdispVal);
      return "DISPATCH:" + (named ? named->name : std::string("?"));
    }
    default: return "VT:" + std::to_string(v.vt);
  }
}

// Reference counting and the IDispatch entries (3 to 6) of every object.
template <class Derived>
class ObjectBase : public Named {
 public:
  // refs_ starts at 1, so whoever creates the object owns one reference without calling AddRef.
  ObjectBase() { ++live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Each class names its own interface id through Derived::Iid(); all answers return the same
    // pointer, because the typed methods continue the same method table after IDispatch.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == Derived::Iid()) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The count is copied before the delete so the return never reads the freed object; deleting
  // through Derived runs the whole object's destructor.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      --live;
      delete static_cast<Derived*>(this);
    }
    return n;
  }
  // No type information, so callers reach objects either by name through GetIDsOfNames and Invoke
  // or by position in the method table.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  ULONG refs_ = 1;
};

// Fills method-table slot n with an E_NOTIMPL method so the next declared method lands at the slot
// the adapter calls. Slots 0 to 2 are IUnknown and 3 to 6 are IDispatch; in Session, STUB(7) and
// STUB(8) put OpenObject at 9, and STUB(10) puts Save at 11.
#define STUB(n) \
  virtual HRESULT STDMETHODCALLTYPE Stub##n() { return E_NOTIMPL; }

// A business object driven by name.
class Business final : public ObjectBase<Business> {
 public:
  explicit Business(std::string n) { name = std::move(n); }
  static const IID& Iid() { return IID_IDispatch; }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    // A name's DISPID is its index plus one, so "Adres" gets 2 and "Stawka" gets 11; only 1 to 6
    // have their own behaviour in Invoke.
    static const char* const known[] = {"AddNew", "Adres", "GIDNumer", "Failing", "FailingInfo",
                                        "FailingScode", "Akronim", "Miasto", "Flaga", "TwGGIDNumer",
                                        "Stawka"};
    // Only the first name is matched; any named-argument names after it get DISPID_UNKNOWN.
    const std::string member = WideToCp1250(names[0]);  // a plain string, not a BSTR
    events.push_back(name + " name " + member);
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (DISPID i = 0; i < DISPID(std::size(known)); ++i) {
      if (member == known[i]) {
        ids[0] = i + 1;
        return S_OK;
      }
    }
    return DISP_E_UNKNOWNNAME;
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* excep, UINT*) override {
    std::string record = name + " invoke " + std::to_string(id) + " flags " + std::to_string(flags) + " [";
    // Arguments appear in rgvarg order, which in IDispatch calls is the reverse of their order in
    // the call; the DISPIDs of named arguments follow.
    for (UINT i = 0; i < params->cArgs; ++i) record += (i ? ", " : "") + Describe(params->rgvarg[i]);
    record += "] named [";
    for (UINT i = 0; i < params->cNamedArgs; ++i) {
      record += (i ? ", " : "") + std::to_string(params->rgdispidNamedArgs[i]);
    }
    record += "]";
    events.push_back(record);
    // A member with no return value leaves result as VT_EMPTY; cases 1 to 3 write through result,
    // so their callers pass one.
    if (result != nullptr) VariantInit(result);
    switch (id) {
      case 1:  // AddNew
        result->vt = VT_DISPATCH;
        // The new object's starting reference is handed to the caller inside the VARIANT.
        result->pdispVal = new Business(name + ".new");
        return S_OK;
      case 2:  // Adres
        result->vt = VT_DISPATCH;
        result->pdispVal = new Business(name + ".address");
        return S_OK;
      case 3:  // GIDNumer
        result->vt = VT_I4;
        result->lVal = 77;
        return S_OK;
      case 4:  // Failing: the text comes from the deferred fill-in
        *excep = EXCEPINFO{};
        excep->bstrSource = SysAllocString(L"Test");
        excep->bstrHelpFile = SysAllocString(L"help.hlp");
        excep->pfnDeferredFillIn = &FillIn;
        return DISP_E_EXCEPTION;
      case 5:  // FailingInfo
        // Reports through thread error info and a plain E_FAIL, not through EXCEPINFO.
        SetInfo(L"B\u0142\u0105d zapisu");
        return E_FAIL;
      case 6:  // FailingScode
        *excep = EXCEPINFO{};
        // Only scode is set, with no description, source or fill-in.
        excep->scode = E_ACCESSDENIED;
        return DISP_E_EXCEPTION;
      default:
        // The other ids, 7 to 11 included, succeed with nothing returned.
        return S_OK;
    }
  }

 private:
  static HRESULT STDMETHODCALLTYPE FillIn(EXCEPINFO* excep) {
    events.push_back("deferred fill-in");
    excep->bstrDescription = SysAllocString(L"Nieprawid\u0142owa warto\u015B\u0107");
    excep->scode = E_FAIL;
    return S_OK;
  }
};

class Session final : public ObjectBase<Session> {
 public:
  Session() { name = "session"; }
  static const IID& Iid() { return IID_IDispatch; }
  STUB(7) STUB(8)
  virtual HRESULT STDMETHODCALLTYPE OpenObject(BSTR progId, VARIANT filter, IDispatch** out) {
    *out = nullptr;
    const HRESULT hr = Outcome("session.OpenObject",
                               "session.OpenObject(" + Text(progId) + ", " + Describe(filter) + ")");
    // An injected nullResult ends here with S_OK and a null object.
    if (FAILED(hr) || NullResult("session.OpenObject")) return hr;
    const std::string f = filter.vt == VT_BSTR ? Text(filter.bstrVal) : "?";
    // A filter containing BRAK stands for a record that is not found. Otherwise the object is
    // named after the progId and filter: "X" with filter "1" gives "X[1]", and an empty filter
    // gives just "X".
    if (f.find("BRAK") != std::string::npos) {
      SetInfo(L"Nie znaleziono rekordu");
      return E_FAIL;
    }
    *out = new Business(Text(progId) + (f.empty() ? std::string() : "[" + f + "]"));
    return S_OK;
  }
  STUB(10)
  virtual HRESULT STDMETHODCALLTYPE Save() { return Outcome("session.Save", "session.Save()"); }
};

class Login final : public ObjectBase<Login> {
 public:
  Login() { name = "login"; }
  static const IID& Iid() { return IID_IDispatch; }
  STUB(7) STUB(8) STUB(9)
  virtual HRESULT STDMETHODCALLTYPE GetSession(IUnknown** out) {
    *out = nullptr;
    const HRESULT hr = Outcome("login.Session", "login.Session()");
    if (FAILED(hr) || NullResult("login.Session")) return hr;
    *out = static_cast<IDispatch*>(new Session());
    return S_OK;
  }
};
// Not owned and never AddRef'd; Import::DoLogin uses it only to compare pointers.
IUnknown* lastLogin = nullptr;

class Held final : public ObjectBase<Held> {
 public:
  Held() { name = "held"; }
  static const IID& Iid() { return IID_IDispatch; }
};

class Application final : public ObjectBase<Application> {
 public:
  Application() { name = "application"; }
  static const IID& Iid() { return win32::kIidApplication; }
  // The stubs fill slots 7 to 12, so DoLogin sits at 13, Open at 14 and Close at 15.
  STUB(7) STUB(8) STUB(9) STUB(10) STUB(11) STUB(12)
  virtual HRESULT STDMETHODCALLTYPE DoLogin(VARIANT a0, VARIANT a1, VARIANT a2, VARIANT a3, VARIANT a4,
                                            VARIANT a5, VARIANT a6, VARIANT a7, VARIANT a8, VARIANT a9,
                                            VARIANT a10, VARIANT a11, VARIANT a12, VARIANT a13,
                                            VARIANT a14, VARIANT a15, VARIANT a16, VARIANT a17,
                                            VARIANT a18, VARIANT a19, VARIANT a20, IUnknown** out) {
    *out = nullptr;
    // The 21 VARIANTs arrive by value; the array lets one loop describe them in order a0 to a20.
    const VARIANT* args[] = {&a0,  &a1,  &a2,  &a3,  &a4,  &a5,  &a6,  &a7,  &a8,  &a9, &a10,
                             &a11, &a12, &a13, &a14, &a15, &a16, &a17, &a18, &a19, &a20};
    std::string record = "app.Login(";
    for (std::size_t i = 0; i < std::size(args); ++i) record += (i ? ", " : "") + Describe(*args[i]);
    const HRESULT hr = Outcome("app.Login", record + ")");
    if (FAILED(hr) || NullResult("app.Login")) return hr;
    auto* login = new Login();
    lastLogin = static_cast<IDispatch*>(login);
    *out = lastLogin;
    return S_OK;
  }
  virtual HRESULT STDMETHODCALLTYPE Open(LONG a, LONG b, VARIANT c, VARIANT d, VARIANT e, VARIANT f,
                                         IUnknown** out) {
    *out = nullptr;
    const HRESULT hr = Outcome("app.Open", "app.Open(" + std::to_string(a) + ", " + std::to_string(b) +
                                               ", " + Describe(c) + ", " + Describe(d) + ", " +
                                               Describe(e) + ", " + Describe(f) + ")");
    // Open honours an injected HRESULT but not nullResult.
    if (FAILED(hr)) return hr;
    *out = static_cast<IDispatch*>(new Held());
    return S_OK;
  }
  virtual HRESULT STDMETHODCALLTYPE Close() { return Outcome("app.Close", "app.Close()"); }
};

class Import final : public ObjectBase<Import> {
 public:
  Import() { name = "import"; }
  // Application and Import also answer QueryInterface for the adapter's interface ids from
  // optima_com.h.
  static const IID& Iid() { return win32::kIidDokumentHaMagXml; }
  virtual HRESULT STDMETHODCALLTYPE ImportFromFile(BSTR path, LONG flag) {
    return Outcome("import.ImportFromFile",
                   "import.ImportFromFile(" + Text(path) + ", " + std::to_string(flag) + ")");
  }
  // ImportFromFile is at slot 7, and stubs 8 to 15 put DoLogin at 16.
  STUB(8) STUB(9) STUB(10) STUB(11) STUB(12) STUB(13) STUB(14) STUB(15)
  virtual HRESULT STDMETHODCALLTYPE DoLogin(IUnknown* login) {
    // Pointer identity shows whether the adapter hands over the object that app.Login returned.
    return Outcome("import.Login",
                   std::string("import.Login(") + (login == lastLogin ? "the login" : "other") + ")");
  }
};

template <class T>
class Factory final : public IClassFactory {
 public:
  explicit Factory(const char* call) : call_(call) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factories are globals that are never deleted, so their reference counts are fixed values.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The call name doubles as the record, for example "create application"; a failure injected
    // under it fails creation before any object exists.
    const HRESULT hr = Outcome(call_, call_);
    if (FAILED(hr)) return hr;
    T* object = new T();
    // QueryInterface adds the caller's reference and Release drops the creation reference; for an
    // unsupported iid the object is deleted and E_NOINTERFACE is returned.
    const HRESULT qi = object->QueryInterface(iid, out);
    object->Release();
    return qi;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  const char* call_;
};


IDispatch* NewBusiness(const std::string& name) { return new Business(name); }

Factory<Application> applicationFactory("create application");
Factory<Import> importFactory("create import");

// Registers both factories in this process with multiple use, so in-process creation under the
// ERP's class ids reaches them; the cookies are kept for revocation. Reset gives each test empty
// events and failures.
Registration::Registration() {
  CoRegisterClassObject(win32::kClsidCoApplication, &applicationFactory, CLSCTX_INPROC_SERVER,
                        REGCLS_MULTIPLEUSE, &app_);
  CoRegisterClassObject(win32::kClsidCoDokumentHaMagXml, &importFactory, CLSCTX_INPROC_SERVER,
                        REGCLS_MULTIPLEUSE, &import_);
  Reset();
}

// Revokes both classes and clears the log and injected failures, so no test's state reaches the
// next one.
Registration::~Registration() {
  CoRevokeClassObject(app_);
  CoRevokeClassObject(import_);
  Reset();
}

}  // namespace server

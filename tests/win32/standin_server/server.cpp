// The in-process server's entry points: class objects and self-registration
// (wine regsvr32 OptimaStandin.dll) under the class ids the worker creates.
#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include <string>

#include "com_objects.h"

namespace {

using namespace trelvex::standin_com;

// Set once in DllMain so DllRegisterServer can find this DLL's own path.
HMODULE module = nullptr;
LONG locks = 0;

// One static instance per class id, each delegating creation to the matching function from
// com_objects.h.
class Factory final : public IClassFactory {
 public:
  using Creator = HRESULT (*)(REFIID, void**);
  explicit Factory(Creator create) : create_(create) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factories are static: counting is not needed.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    // The out pointer is cleared before the aggregation check, so a refused call never leaves it
    // dangling.
    if (out != nullptr) *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return create_(iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      InterlockedIncrement(&locks);
    } else {
      InterlockedDecrement(&locks);
    }
    return S_OK;
  }

 private:
  Creator create_;
};

// Static objects that live as long as the DLL, so handing out raw pointers without counting
// references is sound.
Factory applicationFactory(&CreateApplication);
Factory importFactory(&CreateImport);

struct Registered {
  const CLSID* clsid;
  const wchar_t* name;
  const wchar_t* progId;
};
// Each entry becomes a CLSID key with its display name, InprocServer32 path and apartment
// threading, a ProgID link, and a ProgID key pointing back to the class id.
const Registered kClasses[] = {
    {&kClsidApplication, L"Optima stand-in: CoApplication", L"Trelvex.OptimaStandin.Application"},
    {&kClsidImport, L"Optima stand-in: CoDokumentHaMagXml", L"Trelvex.OptimaStandin.DokumentHaMagXml"},
};

std::wstring GuidText(const GUID& id) {
  wchar_t text[64];
  // The braced text form of a GUID needs 39 wide characters with its terminator, well within the
  // 64-character buffer.
  StringFromGUID2(id, text, 64);
  return text;
}

// A null `name` writes the key's default value; the size is in bytes and includes the terminator,
// so "Apartment" is (9 + 1) * 2 = 20 bytes.
bool SetValue(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS) return false;
  const LONG rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    module = instance;
    // Thread attach and detach notifications are not needed, so they are turned off.
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  if (clsid == kClsidApplication) {
    factory = &applicationFactory;
  } else if (clsid == kClsidImport) {
    factory = &importFactory;
  } else {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  // Hands out the static factory through its own QueryInterface, which rejects any interface but
  // IUnknown and IClassFactory.
  return factory->QueryInterface(iid, out);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  // The stand-in keeps the state of the ERP directories for the process.
  return S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  // A result equal to MAX_PATH means the path was cut off, so registration stops before writing a
  // wrong server path.
  if (n == 0 || n == MAX_PATH) return SELFREG_E_CLASS;
  for (const Registered& c : kClasses) {
    const std::wstring key = L"CLSID\\" + GuidText(*c.clsid);
    // Registration stops at the first write that fails, leaving any keys already written in place.
    if (!SetValue(HKEY_CLASSES_ROOT, key, nullptr, c.name) ||
        !SetValue(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", nullptr, path) ||
        !SetValue(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel", L"Apartment") ||
        !SetValue(HKEY_CLASSES_ROOT, key + L"\\ProgID", nullptr, c.progId) ||
        !SetValue(HKEY_CLASSES_ROOT, c.progId, nullptr, c.name) ||
        !SetValue(HKEY_CLASSES_ROOT, std::wstring(c.progId) + L"\\CLSID", nullptr, GuidText(*c.clsid)))
      return SELFREG_E_CLASS;
  }
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  for (const Registered& c : kClasses) {
    // Failures, such as keys that are already absent, are ignored, so unregistering always reports
    // success.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + GuidText(*c.clsid)).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, c.progId);
  }
  return S_OK;
}

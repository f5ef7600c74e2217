// The ERP automation adapter against the test automation server of
// optima_test_server.h, registered in this process under the ERP's class ids.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "common/encoding.h"
#include "common/error.h"
#include "optima_test_server.h"
#include "platform/win32/optima_com.h"
#include "platform/win32/win_text.h"

using namespace trelvex;
using optima::Variant;
using Object = std::shared_ptr<optima::IDispatchObject>;

namespace {

// The typed calls of one order in their order; the failure's text, or empty.
std::string RunOrder(bool withImport = true) {
  try {
    auto automation = win32::CreateOptimaAutomation();
    auto app = automation->CreateApplication();
    auto held = app->Open(513, 10000);
    {
      auto login = app->Login("Jan", "has\xB3o \xBF", "SERWER\\OPTIMA", optima::DefaultLoginFlags());
      auto session = login->Session();
      auto customer = session->OpenObject("CDN.Kontrahenci", "Knt_Kod='AB'");
      session->Save();
      if (withImport) {
        auto import = automation->CreateImport();
        import->Login(*login);
        import->ImportFromFile("C:\\Eksport\\Zam\xF3wienia\\12345.xml", 0);
      }
    }
    app->Close();
    return {};
  } catch (const EOleException& e) {
    return e.Message();
  }
}

// The system's text for a code, or the code itself where the system has none
// (Wine has no text for some COM codes).
std::string SystemText(HRESULT hr) {
  std::string text = win32::SystemErrorText(static_cast<std::uint32_t>(hr));
  if (text.empty()) {
    char code[32];
    std::snprintf(code, sizeof code, "OLE error %.8lx", static_cast<unsigned long>(hr));
    text = code;
  }
  return text;
}

// The variant holds a value of T equal to `expected`.
template <typename T>
bool Holds(const Variant& v, const T& expected) {
  return std::holds_alternative<T>(v) && std::get<T>(v) == expected;
}

std::string Flags() {
  std::string text;
  const auto flags = optima::DefaultLoginFlags();
  for (std::int32_t f : flags) text += ", I4:" + std::to_string(f);
  return text;
}

// A session of the ERP on the test server, opened as the worker opens one.
struct OpenSession {
  std::unique_ptr<optima::IAutomation> automation = win32::CreateOptimaAutomation();
  std::unique_ptr<optima::IApplication> app = automation->CreateApplication();
  std::unique_ptr<optima::ILogin> login = app->Login("a", "b", "c", optima::DefaultLoginFlags());
  std::unique_ptr<optima::ISession> session = login->Session();
};

}  // namespace

TEST_CASE("automation: class and interface ids of the ERP") {
  auto same = [](const GUID& id, const wchar_t* text) {
    GUID parsed{};
    return SUCCEEDED(CLSIDFromString(const_cast<LPOLESTR>(text), &parsed)) && parsed == id;
  };
  CHECK(same(win32::kClsidCoApplication, L"{2C83934E-47CE-4B1E-93FA-5F8656BCFA0C}"));
  CHECK(same(win32::kIidApplication, L"{31B87CF8-92E3-4912-9472-2AB270A56CC6}"));
  CHECK(same(win32::kClsidCoDokumentHaMagXml, L"{00D360C9-0750-424E-813C-C0098D774183}"));
  CHECK(same(win32::kIidDokumentHaMagXml, L"{DE2F49DE-F3DA-48E2-8129-0961E3991AE9}"));
}

TEST_CASE("automation: typed calls arrive at their entries with their arguments in order") {
  server::Registration registration;
  CHECK_EQ(RunOrder(), std::string());
  const std::vector<std::string> expected = {
      "create application",
      "app.Open(513, 10000, NULL, NULL, NULL, NULL)",
      "app.Login(BSTR:Jan, BSTR:has\xB3o \xBF, BSTR:SERWER\\OPTIMA" + Flags() + ")",
      "login.Session()",
      "session.OpenObject(CDN.Kontrahenci, BSTR:Knt_Kod='AB')",
      "session.Save()",
      "create import",
      "import.Login(the login)",
      "import.ImportFromFile(C:\\Eksport\\Zam\xF3wienia\\12345.xml, 0)",
      "app.Close()",
  };
  CHECK(server::events == expected);
  for (std::size_t i = 0; i < server::events.size() && i < expected.size(); ++i) {
    if (server::events[i] != expected[i]) CHECK_EQ(server::events[i], expected[i]);
  }
  CHECK(Flags() == ", I4:0, I4:0, I4:0, I4:0, I4:0, I4:1, I4:0, I4:0, I4:0, I4:0, I4:0, I4:0, I4:0, "
                   "I4:0, I4:1, I4:0, I4:0, I4:0");
  CHECK_EQ(server::live, 0);  // every interface released
}

TEST_CASE("automation: a failure at each typed call raises with the server's text") {
  const char* const calls[] = {"create application", "app.Open",      "app.Login",
                               "login.Session",      "session.OpenObject", "session.Save",
                               "create import",      "import.Login",  "import.ImportFromFile",
                               "app.Close"};
  for (const char* call : calls) {
    server::Registration registration;
    server::failures[call] = {E_FAIL, L"B\u0142\u0105d: " + Cp1250ToWide(call), false};
    const std::string text = RunOrder();
    CHECK_EQ(text, "B\xB3\xB9" "d: " + std::string(call));
    CHECK_EQ(server::events.back().substr(0, std::string(call).size()), std::string(call));
    CHECK_EQ(server::live, 0);
  }
}

TEST_CASE("automation: without error information the system's text; an old text never returns") {
  server::Registration registration;
  // Save succeeds but leaves error information behind; the import then fails
  // without setting any.
  server::failures["session.Save"] = {S_OK, L"stara informacja", false};
  server::failures["import.ImportFromFile"] = {E_FAIL, L"", false};
  CHECK_EQ(RunOrder(), win32::SystemErrorText(static_cast<std::uint32_t>(E_FAIL)));
  CHECK(!win32::SystemErrorText(static_cast<std::uint32_t>(E_FAIL)).empty());

  server::failures.clear();
  server::failures["app.Close"] = {static_cast<HRESULT>(0xA0041234), L"", false};
  CHECK_EQ(RunOrder(), std::string("OLE error a0041234"));
  CHECK_EQ(server::live, 0);
}

TEST_CASE("automation: a call that succeeds without its object raises") {
  for (const char* call : {"app.Login", "login.Session", "session.OpenObject"}) {
    server::Registration registration;
    server::failures[call] = {S_OK, L"", true};
    CHECK_EQ(RunOrder(), std::string("Wywo\xB3" "anie nie zwr\xF3" "ci\xB3o obiektu."));
    CHECK_EQ(server::live, 0);
  }
}

TEST_CASE("automation: an ERP that is not registered") {
  server::Reset();
  IUnknown* probe = nullptr;
  const HRESULT hr = CoCreateInstance(win32::kClsidCoApplication, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                      win32::kIidApplication, reinterpret_cast<void**>(&probe));
  REQUIRE(FAILED(hr));
  auto automation = win32::CreateOptimaAutomation();
  std::string text;
  CHECK_THROWS_TEXT(automation->CreateApplication(), EOleException, text);
  CHECK_EQ(text, SystemText(hr));
  CHECK_THROWS_TEXT(automation->CreateImport(), EOleException, text);
  CHECK(!text.empty());
}

TEST_CASE("business objects: names looked up, calls and puts as the server sees them") {
  server::Registration registration;
  {
    OpenSession erp;
    server::events.clear();

    Object customers = erp.session->OpenObject("CDN.Kontrahenci", "");
    Variant added = customers->Call("AddNew", {optima::Missing{}});
    REQUIRE(std::holds_alternative<Object>(added));
    Object customer = std::get<Object>(added);
    REQUIRE(customer != nullptr);
    customer->Put("Akronim", std::string("KOWALSKI \xA3\xD3" "D\x8F"));
    customer->Put("Flaga", std::int32_t{2});
    Variant address = customer->Call("Adres");
    REQUIRE(std::holds_alternative<Object>(address));
    std::get<Object>(address)->Put("Miasto", std::string("\xA3\xF3" "d\x9F"));

    Object group = erp.session->OpenObject("CDN.TwrGrupy", "TwG_Kod='G1'");
    Variant gid = group->Call("GIDNumer");
    REQUIRE(std::holds_alternative<std::int32_t>(gid));
    CHECK_EQ(std::get<std::int32_t>(gid), 77);
    customer->Put("TwGGIDNumer", gid);
    customer->Put("Stawka", 23.5);
    customer->Put("TwGGIDNumer", optima::Null{});
  }
  const std::string get = std::to_string(DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  const std::string put = std::to_string(DISPATCH_PROPERTYPUT);
  const std::string k = "CDN.Kontrahenci";
  const std::vector<std::string> expected = {
      "session.OpenObject(CDN.Kontrahenci, BSTR:)",
      k + " name AddNew",
      k + " invoke 1 flags " + get + " [ERROR:80020004] named []",
      k + ".new name Akronim",
      k + ".new invoke 7 flags " + put + " [BSTR:KOWALSKI \xA3\xD3" "D\x8F] named [-3]",
      k + ".new name Flaga",
      k + ".new invoke 9 flags " + put + " [I4:2] named [-3]",
      k + ".new name Adres",
      k + ".new invoke 2 flags " + get + " [] named []",
      k + ".new.address name Miasto",
      k + ".new.address invoke 8 flags " + put + " [BSTR:\xA3\xF3" "d\x9F] named [-3]",
      "session.OpenObject(CDN.TwrGrupy, BSTR:TwG_Kod='G1')",
      "CDN.TwrGrupy[TwG_Kod='G1'] name GIDNumer",
      "CDN.TwrGrupy[TwG_Kod='G1'] invoke 3 flags " + get + " [] named []",
      k + ".new name TwGGIDNumer",
      k + ".new invoke 10 flags " + put + " [I4:77] named [-3]",
      k + ".new name Stawka",
      k + ".new invoke 11 flags " + put + " [R8:23.5] named [-3]",
      k + ".new name TwGGIDNumer",
      k + ".new invoke 10 flags " + put + " [NULL] named [-3]",
  };
  CHECK(server::events == expected);
  for (std::size_t i = 0; i < server::events.size() && i < expected.size(); ++i) {
    if (server::events[i] != expected[i]) CHECK_EQ(server::events[i], expected[i]);
  }
  CHECK_EQ(server::live, 0);
}

TEST_CASE("business objects: failures raise with the text the object reports") {
  server::Registration registration;
  {
    OpenSession erp;
    Object customer = erp.session->OpenObject("CDN.Kontrahenci", "Knt_Kod='X'");
    std::string text;

    server::events.clear();
    CHECK_THROWS_TEXT(customer->Put("Failing", std::string("x")), EOleException, text);
    CHECK_EQ(text, std::string("Nieprawid\xB3owa warto\x9C\xE6"));
    CHECK_EQ(server::events.back(), std::string("deferred fill-in"));

    CHECK_THROWS_TEXT(customer->Call("FailingInfo"), EOleException, text);
    CHECK_EQ(text, std::string("B\xB3\xB9" "d zapisu"));

    CHECK_THROWS_TEXT(customer->Call("FailingScode"), EOleException, text);
    CHECK_EQ(text, SystemText(E_ACCESSDENIED));

    CHECK_THROWS_TEXT(customer->Put("Nieznana", std::int32_t{1}), EOleException, text);
    CHECK_EQ(text, SystemText(DISP_E_UNKNOWNNAME));

    // A look-up that finds nothing fails with the server's text.
    CHECK_THROWS_TEXT(erp.session->OpenObject("CDN.Towary", "Twr_Kod='BRAK'"), EOleException, text);
    CHECK_EQ(text, std::string("Nie znaleziono rekordu"));
  }
  CHECK_EQ(server::live, 0);
}

TEST_CASE("variants: each kind there and back") {
  auto round = [](const Variant& v, VARTYPE vt) {
    VARIANT out;
    VariantInit(&out);
    win32::ToVariant(v, out);
    const bool typeOk = out.vt == vt;
    Variant back = win32::FromVariant(out);
    VariantClear(&out);
    return std::make_pair(typeOk, back);
  };
  CHECK(round(std::monostate{}, VT_EMPTY).first);
  CHECK(std::holds_alternative<std::monostate>(round(std::monostate{}, VT_EMPTY).second));
  CHECK(std::holds_alternative<optima::Null>(round(optima::Null{}, VT_NULL).second));
  CHECK(round(optima::Missing{}, VT_ERROR).first);
  CHECK(std::holds_alternative<optima::Missing>(round(optima::Missing{}, VT_ERROR).second));
  CHECK(Holds(round(std::int32_t{-7}, VT_I4).second, std::int32_t{-7}));
  CHECK(Holds(round(2.25, VT_R8).second, 2.25));
  const std::string polish("Za\xBF\xF3\xB3\xE6 \x9D\0x", 11);  // embedded NUL kept
  CHECK(round(polish, VT_BSTR).first);
  CHECK(Holds(round(polish, VT_BSTR).second, polish));
  CHECK(Holds(round(std::string(), VT_BSTR).second, std::string()));
  CHECK(Holds(round(Object(), VT_DISPATCH).second, Object()));

  // A business object goes over as its own interface.
  IDispatch* raw = server::NewBusiness("x");
  Object wrapped = win32::WrapDispatch(raw);
  raw->Release();
  VARIANT out;
  VariantInit(&out);
  win32::ToVariant(wrapped, out);
  CHECK(out.vt == VT_DISPATCH && out.pdispVal == static_cast<IDispatch*>(raw));
  Variant back = win32::FromVariant(out);
  VariantClear(&out);
  REQUIRE(std::holds_alternative<Object>(back));
  std::get<Object>(back)->Put("Flaga", std::int32_t{1});  // the same server object
  back = std::monostate{};
  wrapped.reset();
  CHECK_EQ(server::live, 0);

  // An object that is not a COM object cannot go over.
  struct Foreign : optima::IDispatchObject {
    Variant Call(const std::string&, const std::vector<Variant>&) override { return {}; }
    void Put(const std::string&, const Variant&) override {}
  };
  VariantInit(&out);
  std::string text;
  CHECK_THROWS_TEXT(win32::ToVariant(Object(std::make_shared<Foreign>()), out), EOleException, text);
}

TEST_CASE("variants: what a server may return") {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = -3;
  CHECK(Holds(win32::FromVariant(v), std::int32_t{-3}));
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  CHECK(Holds(win32::FromVariant(v), std::int32_t{-1}));
  v.vt = VT_R4;
  v.fltVal = 1.5f;
  CHECK(Holds(win32::FromVariant(v), 1.5));
  v.vt = VT_UI4;
  v.ulVal = 3000000000u;
  CHECK(Holds(win32::FromVariant(v), 3000000000.0));
  LONG target = 41;
  v.vt = VT_I4 | VT_BYREF;
  v.plVal = &target;
  CHECK(Holds(win32::FromVariant(v), std::int32_t{41}));
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  CHECK(std::holds_alternative<optima::Missing>(win32::FromVariant(v)));
  v.vt = VT_ARRAY | VT_I4;
  v.parray = nullptr;
  std::string text;
  CHECK_THROWS_TEXT(win32::FromVariant(v), EOleException, text);
  CHECK(!text.empty());
}

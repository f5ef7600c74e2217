// The ERP stand-in: what the worker and the end-to-end tests rely on (login
// check, look-ups and registration of customers and products, import
// recording documents, the fail map, the journal), its files as outside tools
// see them, and several worker processes sharing one ERP directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/error.h"
#include "erp_standin/fail_names.h"
#include "erp_standin/standin.h"

namespace trelvex::erp_standin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using optima::Variant;

// Texts in this file are UTF-8; the interface takes Windows-1250.
std::string W(std::string_view utf8) { return Utf8ToCp1250(utf8); }

const char* const kBaseState = R"({
  "operators": [ { "login": "ADMIN", "password": "hasło", "server": "SERWER\\OPTIMA" } ],
  "customers": [ { "Akronim": "BAŁTYK", "Nazwa1": "Bałtyk sp. z o.o.",
                   "Adres": { "Miasto": "Gdańsk" } },
                 { "Akronim": "O'NEIL", "Nazwa1": "O'Neil" } ],
  "products": [ { "Kod": "PL", "Nazwa": "Płyty", "Stawka": 23 } ],
  "groups": [ { "Kod": "KABLE", "GIDNumer": 7 } ]
})";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A document import file as the XML writer makes it, in Windows-1250.
std::string DocumentXml(const std::string& payer, const std::vector<std::string>& products,
                        const std::string& ns = "http://www.cdn.com.pl/optima/dokument") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\r\n<ROOT xmlns=\"" + ns +
                    "\">\r\n  <DOKUMENT>\r\n    <NAGLOWEK>\r\n"
                    "      <NUMER_PELNY>Z:AB/7</NUMER_PELNY>\r\n"
                    "      <PLATNIK>\r\n        <KOD>" + payer + "</KOD>\r\n      </PLATNIK>\r\n"
                    "      <ODBIORCA>\r\n        <KOD>" + payer + "</KOD>\r\n      </ODBIORCA>\r\n"
                    "    </NAGLOWEK>\r\n    <POZYCJE>\r\n";
  for (const std::string& code : products)
    xml += "      <POZYCJA>\r\n        <TOWAR>\r\n          <KOD>" + code +
           "</KOD>\r\n        </TOWAR>\r\n      </POZYCJA>\r\n";
  xml += "    </POZYCJE>\r\n  </DOKUMENT>\r\n</ROOT>\r\n";
  return W(xml);
}

class ErpStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() / ("trelvex-erp-standin-" + std::to_string(stamp));
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void WriteState(std::string_view text) { WriteFile(dir_ / "optima-sim.json", text); }
  json State() const { return json::parse(ReadFile(dir_ / "optima-sim.json")); }
  std::vector<std::string> Journal() const { return ReadLines(dir_ / "optima-sim.log"); }
  std::vector<std::string> Documents() const {
    return ReadLines(dir_ / "optima-sim-documents.jsonl");
  }
  std::string WriteXml(const std::string& name, const std::string& content) {
    WriteFile(dir_ / name, content);
    return TextFromPath(dir_ / name);
  }

  fs::path dir_;
  fs::path previous_;
};

// One order's objects, opened as the per-order export opens them.
struct Order {
  explicit Order(optima::IAutomation& automation, const std::string& login = "ADMIN",
                 const std::string& password = W("hasło"), const std::string& server = "SERWER\\OPTIMA") {
    app = automation.CreateApplication();
    handle = app->Open(513, 10000);
    this->login = app->Login(login, password, server, optima::DefaultLoginFlags());
    session = this->login->Session();
  }
  std::unique_ptr<optima::IApplication> app;
  std::unique_ptr<optima::IHandle> handle;
  std::unique_ptr<optima::ILogin> login;
  std::unique_ptr<optima::ISession> session;
};

std::shared_ptr<optima::IDispatchObject> AsObject(const Variant& v) {
  return std::get<std::shared_ptr<optima::IDispatchObject>>(v);
}

std::string Message(const std::function<void()>& call) {
  try {
    call();
  } catch (const EOleException& e) {
    return Cp1250ToUtf8(e.Message());
  }
  ADD_FAILURE() << "no EOleException";
  return {};
}


TEST_F(ErpStandIn, WithoutAReadableStateFileTheErpFails) {
  auto automation = CreateOptimaStandIn();
  const std::string text = Message([&] { automation->CreateApplication(); });
  EXPECT_NE(text.find("nie jest zainstalowana"), std::string::npos) << text;
  EXPECT_NE(text.find(dir_.string()), std::string::npos) << text;
  EXPECT_NE(Message([&] { automation->CreateImport(); }).find("nie jest zainstalowana"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "optima-sim.log"));

  // A file that no longer reads fails the next order with a text, not a crash.
  for (const char* state : {"{\"products\": [", R"({"products": {"Kod": "PL"}})", R"({"fail": {"Open": 1}})",
                            R"({"operators": [{"login": "A"}]})"}) {
    WriteState(state);
    EXPECT_NE(Message([&] { automation->CreateApplication(); }).find("uszkodzony"), std::string::npos) << state;
  }
  // Installing it later is noticed.
  WriteState("{}");
  EXPECT_NO_THROW(automation->CreateApplication());
}

TEST_F(ErpStandIn, LoginNeedsAnExactOperatorMatch) {
  WriteState(kBaseState);
  auto automation = CreateOptimaStandIn();
  EXPECT_NO_THROW(Order{*automation});
  struct Case {
    const char* login;
    const char* password;
    const char* server;
  };
  for (const Case& c : {Case{"admin", "hasło", "SERWER\\OPTIMA"}, Case{"ADMIN", "haslo", "SERWER\\OPTIMA"},
                        Case{"ADMIN", "hasło", "SERWER"}, Case{"ADMIN", "hasło ", "SERWER\\OPTIMA"}}) {
    EXPECT_NE(Message([&] { Order(*automation, W(c.login), W(c.password), W(c.server)); }).find("Logowanie"),
              std::string::npos)
        << c.login << " " << c.password << " " << c.server;
  }

  // Without the operators key anyone logs in; an empty list admits no one.
  WriteState(R"({"customers": []})");
  EXPECT_NO_THROW(Order(*automation, "kto", "cokolwiek", ""));
  WriteState(R"({"operators": []})");
  EXPECT_THROW(Order{*automation}, EOleException);
}

TEST_F(ErpStandIn, OpenObjectFindsByCodeOrFails) {
  WriteState(kBaseState);
  auto automation = CreateOptimaStandIn();
  Order order(*automation);
  struct Case {
    const char* progId;
    const char* filter;  // UTF-8
    const char* member;
    const char* value;     // what the member reads (UTF-8), a number as digits
    const char* expected;  // the failure's text; nullptr: found
  };
  const Case cases[] = {
      {"CDN.Kontrahenci", "Knt_Kod='BAŁTYK'", "Nazwa1", "Bałtyk sp. z o.o.", nullptr},
      {"CDN.Towary", "Twr_Kod='PL'", "Stawka", "23", nullptr},
      {"CDN.TwrGrupy", "TwG_Kod='KABLE'", "GIDNumer", "7", nullptr},
      // A doubled quote stands for one; blanks around the parts are allowed.
      {"CDN.Kontrahenci", "Knt_Kod='O''NEIL'", "Nazwa1", "O'Neil", nullptr},
      {"CDN.Towary", " twr_kod = 'PL' ", "Kod", "PL", nullptr},
      {"CDN.Towary", "Twr_Kod='XX'", nullptr, nullptr, "Nie znaleziono"},
      {"CDN.Towary", "Twr_Kod='pl'", nullptr, nullptr, "Nie znaleziono"},
      {"CDN.Kontrahenci", "Knt_Kod=''", nullptr, nullptr, "Nie znaleziono"},
      {"CDN.Nieznane", "Kod='PL'", nullptr, nullptr, "Nie można utworzyć obiektu CDN.Nieznane"},
      {"CDN.Towary", "Twr_Kod=PL", nullptr, nullptr, "Nieprawidłowy filtr"},
      {"CDN.Towary", "Twr_Kod='PL", nullptr, nullptr, "Nieprawidłowy filtr"},
      {"CDN.Towary", "Twr_Kod='PL' OR 1=1", nullptr, nullptr, "Nieprawidłowy filtr"},
      {"CDN.Towary", "Knt_Kod='PL'", nullptr, nullptr, "Nieprawidłowy filtr"},
      {"CDN.Towary", "='PL'", nullptr, nullptr, "Nieprawidłowy filtr"},
      // An undoubled quote inside the value, as the worker sends a code with
      // a quote, does not read as a filter.
      {"CDN.Kontrahenci", "Knt_Kod='O'NEIL'", nullptr, nullptr, "Nieprawidłowy filtr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.progId) + " " + c.filter);
    if (c.expected) {
      const std::string text = Message([&] { order.session->OpenObject(c.progId, W(c.filter)); });
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    } else {
      const Variant value = order.session->OpenObject(c.progId, W(c.filter))->Call(c.member);
      if (const auto* i = std::get_if<std::int32_t>(&value)) {
        EXPECT_EQ(std::to_string(*i), c.value);
      } else {
        EXPECT_EQ(std::get<std::string>(value), W(c.value));
      }
    }
  }
  auto customer = order.session->OpenObject("CDN.Kontrahenci", W("Knt_Kod='BAŁTYK'"));
  EXPECT_EQ(std::get<std::string>(AsObject(customer->Call("Adres"))->Call("Miasto")), W("Gdańsk"));
  auto product = order.session->OpenObject("CDN.Towary", "Twr_Kod='PL'");
  EXPECT_NE(Message([&] { product->Put("Cena", 5); }).find("Cena"), std::string::npos);
  EXPECT_NE(Message([&] { product->Put("Nazwa", 5); }).find("Niezgodność typów"), std::string::npos);
}

TEST_F(ErpStandIn, AddedRecordsAreStoredAtSave) {
  WriteState(kBaseState);
  auto automation = CreateOptimaStandIn();
  {
    Order order(*automation);
    auto customers = order.session->OpenObject("CDN.Kontrahenci", "");
    auto customer = AsObject(customers->Call("AddNew", {optima::Missing{}}));
    customer->Put("Akronim", W("ŻUK"));
    customer->Put("Nazwa1", W("Żuk i syn"));
    customer->Put("Nazwa2", "");
    customer->Put("Nazwa3", "");
    customer->Put("NIP", "123");
    AsObject(customer->Call("Adres"))->Put("Miasto", W("Łódź"));
    AsObject(customer->Call("Adres"))->Put("Ulica", "Piotrkowska");
    customer->Put("Grupa", "ODBIORCY");
    order.session->Save();

    auto products = order.session->OpenObject("CDN.Towary", "");
    auto product = AsObject(products->Call("AddNew", {optima::Missing{}}));
    product->Put("Kod", "AB/7/3");
    product->Put("Nazwa", W("Kabel <2m>"));
    product->Put("Opis", "linia 1\r\nlinia 2");
    product->Put("JM", "szt.");
    product->Put("Flaga", 2);
    product->Put("Stawka", 23);
    auto group = order.session->OpenObject("CDN.TwrGrupy", "TwG_Kod='KABLE'");
    product->Put("TwGGIDNumer", group->Call("GIDNumer"));
    order.session->Save();
    order.app->Close();
  }
  const json state = State();
  EXPECT_EQ(state["customers"][2],
            json::parse(R"({"Akronim": "ŻUK", "Nazwa1": "Żuk i syn", "Nazwa2": "", "Nazwa3": "",
                            "NIP": "123", "Adres": {"Miasto": "Łódź", "Ulica": "Piotrkowska"},
                            "Grupa": "ODBIORCY"})"));
  EXPECT_EQ(state["products"][1],
            json::parse(R"({"Kod": "AB/7/3", "Nazwa": "Kabel <2m>", "Opis": "linia 1\r\nlinia 2",
                            "JM": "szt.", "Flaga": 2, "Stawka": 23, "TwGGIDNumer": 7})"));
  // Everything else stays as it was, and no temporary file is left behind.
  EXPECT_EQ(state["operators"], json::parse(kBaseState)["operators"]);
  EXPECT_EQ(state["groups"], json::parse(kBaseState)["groups"]);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"optima-sim.json", "optima-sim.json.lock", "optima-sim.log"}));

  // Another process (a fresh stand-in) finds the saved records.
  auto other = CreateOptimaStandIn();
  Order order(*other);
  EXPECT_EQ(std::get<std::string>(order.session->OpenObject("CDN.Kontrahenci", W("Knt_Kod='ŻUK'"))->Call("NIP")),
            "123");
  EXPECT_NO_THROW(order.session->OpenObject("CDN.Towary", "Twr_Kod='AB/7/3'"));
}

TEST_F(ErpStandIn, UnsavedRecordsAreLostAndDuplicatesRefused) {
  WriteState(kBaseState);
  const std::string before = ReadFile(dir_ / "optima-sim.json");
  auto automation = CreateOptimaStandIn();
  {
    Order order(*automation);
    auto product = AsObject(order.session->OpenObject("CDN.Towary", "")->Call("AddNew", {optima::Missing{}}));
    product->Put("Kod", "NOWY");
    order.app->Close();
  }
  EXPECT_EQ(ReadFile(dir_ / "optima-sim.json"), before);
  Order order(*automation);
  EXPECT_THROW(order.session->OpenObject("CDN.Towary", "Twr_Kod='NOWY'"), EOleException);
  order.session->Save();  // nothing pending: the file is not rewritten
  EXPECT_EQ(ReadFile(dir_ / "optima-sim.json"), before);

  // A code that is already taken, or none at all, refuses the save.
  auto products = order.session->OpenObject("CDN.Towary", "");
  AsObject(products->Call("AddNew", {optima::Missing{}}))->Put("Kod", "PL");
  EXPECT_NE(Message([&] { order.session->Save(); }).find("już istnieje"), std::string::npos);
  Order second(*automation);
  AsObject(second.session->OpenObject("CDN.Towary", "")->Call("AddNew", {optima::Missing{}}))->Put("Nazwa", "x");
  EXPECT_NE(Message([&] { second.session->Save(); }).find("brak kodu"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "optima-sim.json"), before);
}

TEST_F(ErpStandIn, ImportRecordsTheDocument) {
  WriteState(kBaseState);
  auto automation = CreateOptimaStandIn();
  const std::string path = WriteXml("101.xml", DocumentXml("BAŁTYK", {"PL", "PL"}));
  for (int i = 0; i < 2; ++i) {
    Order order(*automation);
    auto import = automation->CreateImport();
    import->Login(*order.login);
    import->ImportFromFile(path, 0);
    order.app->Close();
  }
  const std::vector<std::string> lines = Documents();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1]), json::parse(R"({"file": ")" + (dir_ / "101.xml").string() +
                                               R"(", "NUMER_PELNY": "Z:AB/7", "PLATNIK": "BAŁTYK",
                                                  "TOWARY": ["PL", "PL"]})"));
}

TEST_F(ErpStandIn, ImportWorksInTheOpenApplicationsFolder) {
  // A second ERP folder, made current after the application was created.
  WriteState(kBaseState);
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  WriteFile(other / "optima-sim.json", kBaseState);
  auto automation = CreateOptimaStandIn();
  const std::string path = WriteXml("101.xml", DocumentXml("BAŁTYK", {"PL"}));
  {
    Order order(*automation);
    fs::current_path(other);
    auto import = automation->CreateImport();
    import->Login(*order.login);
    import->ImportFromFile(path, 0);
    order.app->Close();
  }
  EXPECT_EQ(Journal().size(), 8u);  // the order's calls, the import's among them
  EXPECT_EQ(Documents().size(), 1u);
  EXPECT_FALSE(fs::exists(other / "optima-sim.log"));

  // With no application open, the import is the current folder's.
  automation->CreateImport();
  EXPECT_EQ(ReadLines(other / "optima-sim.log"), std::vector<std::string>{"CreateImport"});
  fs::remove(other / "optima-sim.json");
  EXPECT_NE(Message([&] { automation->CreateImport(); }).find("nie jest zainstalowana"), std::string::npos);
}

TEST_F(ErpStandIn, ImportFailures) {
  WriteState(kBaseState);
  auto automation = CreateOptimaStandIn();
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"malformed", DocumentXml("BAŁTYK", {"PL"}).substr(0, 200), "nie jest poprawnym dokumentem XML"},
      {"namespace", DocumentXml("BAŁTYK", {"PL"}, "http://example.com/inny"), "przestrzeni nazw"},
      {"customer", DocumentXml("NIKT", {"PL"}), "kontrahenta o kodzie NIKT"},
      {"product", DocumentXml("BAŁTYK", {"PL", "BRAK"}), "towaru o kodzie BRAK"},
      {"no payer", W("<?xml version=\"1.0\" encoding=\"windows-1250\"?>"
                     "<ROOT xmlns=\"http://www.cdn.com.pl/optima/dokument\"><DOKUMENT/></ROOT>"),
       "kodu płatnika"},
      {"two roots", DocumentXml("BAŁTYK", {"PL"}) + "<ROOT/>", "jednego elementu"},
      {"encoding", W("<?xml version=\"1.0\" encoding=\"koi8-r\"?><ROOT/>"), "kodowanie koi8-r"},
      // An entity defined in the file is not expanded, nor fetched.
      {"entity", W("<?xml version=\"1.0\"?><!DOCTYPE ROOT [<!ENTITY x SYSTEM \"/etc/hostname\">]>"
                   "<ROOT xmlns=\"http://www.cdn.com.pl/optima/dokument\"><DOKUMENT><NAGLOWEK>"
                   "<PLATNIK><KOD>&x;</KOD></PLATNIK></NAGLOWEK></DOKUMENT></ROOT>"),
       "kontrahenta o kodzie &x; ("},
  };
  Order order(*automation);
  auto import = automation->CreateImport();
  import->Login(*order.login);
  for (const Case& c : cases) {
    const std::string path = WriteXml(std::string(c.name) + ".xml", c.content);
    const std::string text = Message([&] { import->ImportFromFile(path, 0); });
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_NE(Message([&] { import->ImportFromFile(TextFromPath(dir_ / "missing.xml"), 0); }).find("missing.xml"),
            std::string::npos);

  // Without an import login, or once the application is closed, nothing is imported.
  const std::string good = WriteXml("good.xml", DocumentXml("BAŁTYK", {"PL"}));
  EXPECT_NE(Message([&] { automation->CreateImport()->ImportFromFile(good, 0); }).find("zalogowania"),
            std::string::npos);
  order.app->Close();
  EXPECT_NE(Message([&] { import->ImportFromFile(good, 0); }).find("zalogowania"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "optima-sim-documents.jsonl"));
}

// Runs one order through every call the export makes, registration included;
// returns the text of the first failure, empty when all went well.
std::string RunOrder(optima::IAutomation& automation, const std::string& xmlPath) {
  try {
    auto app = automation.CreateApplication();
    auto handle = app->Open(513, 10000);
    auto login = app->Login("ADMIN", W("hasło"), "SERWER\\OPTIMA", optima::DefaultLoginFlags());
    auto session = login->Session();
    auto customer = AsObject(session->OpenObject("CDN.Kontrahenci", "")->Call("AddNew", {optima::Missing{}}));
    customer->Put("Akronim", "NOWY");
    customer->Put("Nazwa1", W("Nowy klient"));
    AsObject(customer->Call("Adres"))->Put("Miasto", W("Łódź"));
    session->Save();
    auto product = AsObject(session->OpenObject("CDN.Towary", "")->Call("AddNew", {optima::Missing{}}));
    product->Put("Kod", "AB/7/1");
    product->Put("Opis", "a\r\nb");
    product->Put("Flaga", 2);
    product->Put("TwGGIDNumer", session->OpenObject("CDN.TwrGrupy", "TwG_Kod='KABLE'")->Call("GIDNumer"));
    session->Save();
    auto import = automation.CreateImport();
    import->Login(*login);
    import->ImportFromFile(xmlPath, 0);
    app->Close();
  } catch (const EOleException& e) {
    return Cp1250ToUtf8(e.Message());
  }
  return {};
}

TEST_F(ErpStandIn, JournalHasOneLinePerCall) {
  WriteState(kBaseState);
  auto automation = CreateOptimaStandIn();
  const std::string path = WriteXml("1.xml", DocumentXml("NOWY", {"AB/7/1"}));
  ASSERT_EQ(RunOrder(*automation, path), "");
  const std::vector<std::string> expected = {
      "CreateApplication",
      "Open 513 10000",
      "Login ADMIN hasło SERWER\\OPTIMA",
      "Session",
      "OpenObject CDN.Kontrahenci ",
      "Call AddNew",
      "Put Akronim NOWY",
      "Put Nazwa1 Nowy klient",
      "Call Adres",
      "Put Miasto Łódź",
      "Save",
      "OpenObject CDN.Towary ",
      "Call AddNew",
      "Put Kod AB/7/1",
      "Put Opis a\\r\\nb",
      "Put Flaga 2",
      "OpenObject CDN.TwrGrupy TwG_Kod='KABLE'",
      "Call GIDNumer",
      "Put TwGGIDNumer 7",
      "Save",
      "CreateImport",
      "ImportLogin",
      "Import " + (dir_ / "1.xml").string(),
      "Close",
  };
  EXPECT_EQ(Journal(), expected);

  // A journal removed from outside is started afresh by the next order.
  fs::remove(dir_ / "optima-sim.log");
  automation->CreateApplication()->Close();
  EXPECT_EQ(Journal(), (std::vector<std::string>{"CreateApplication", "Close"}));
}

TEST_F(ErpStandIn, FailMapMakesTheNamedCallFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CreateApplication", "CreateApplication"},
      {"Open", "Open 513 10000"},
      {"Login", "Login ADMIN"},
      {"Session", "Session"},
      {"OpenObject CDN.Towary", "OpenObject CDN.Towary "},
      {"customers.AddNew", "Call AddNew"},
      {"customer.Nazwa1", "Put Nazwa1"},
      {"customer.Adres", "Call Adres"},
      {"address.Miasto", "Put Miasto"},
      {"products.AddNew", "Call AddNew"},
      {"product.Opis", "Put Opis"},
      {"group.GIDNumer", "Call GIDNumer"},
      {"product.TwGGIDNumer", "Put TwGGIDNumer"},
      {"Save", "Save"},
      {"CreateImport", "CreateImport"},
      {"Import.Login", "ImportLogin"},
      {"Import.ImportFromFile", "Import "},
      {"Close", "Close"},
  };
  for (const auto& [call, lastLine] : cases) {
    json state = json::parse(kBaseState);
    state["fail"] = {{call, "Błąd " + call}};
    WriteState(state.dump());
    fs::remove(dir_ / "optima-sim.log");
    auto automation = CreateOptimaStandIn();
    const std::string path = WriteXml("1.xml", DocumentXml("NOWY", {"AB/7/1"}));
    EXPECT_EQ(RunOrder(*automation, path), "Błąd " + call);
    // The failing call is journaled, and it is the last one.
    const std::vector<std::string> journal = Journal();
    ASSERT_FALSE(journal.empty()) << call;
    EXPECT_EQ(journal.back().substr(0, lastLine.size()), lastLine) << call;
  }
}

// A call named in the delay map writes its journal line, waits inside the
// call, then goes on as usual (failing if the fail map says so).
TEST_F(ErpStandIn, DelayMapWaitsInsideTheNamedCall) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    json state = json::parse(kBaseState);
    state["delay"] = {{"Import.ImportFromFile", 1}};
    if (failing) state["fail"] = {{"Import.ImportFromFile", "Błąd importu"}};
    WriteState(state.dump());
    fs::remove(dir_ / "optima-sim.log");
    fs::remove(dir_ / "optima-sim-documents.jsonl");
    auto automation = CreateOptimaStandIn();
    const std::string path = WriteXml("1.xml", DocumentXml("NOWY", {"AB/7/1"}));
    std::atomic<bool> returned{false};
    bool journaledInside = false;
    std::thread watcher([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!returned && std::chrono::steady_clock::now() < until) {
        const std::vector<std::string> journal = Journal();
        if (!journal.empty() && journal.back().rfind("Import ", 0) == 0) {
          journaledInside = !returned;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = RunOrder(*automation, path);
    const auto spent = std::chrono::steady_clock::now() - start;
    returned = true;
    watcher.join();
    EXPECT_TRUE(journaledInside);
    EXPECT_GE(spent, std::chrono::seconds(1));
    EXPECT_EQ(failure, failing ? "Błąd importu" : "");
    EXPECT_EQ(Documents().size(), failing ? 0u : 1u);
  }
  // Seconds are numbers, not below 0.
  for (const char* delay : {R"("x")", "-1", "-0.5", "[1]", "1e10"}) {
    WriteState(std::string(R"({"delay": {"Open": )") + delay + "}}");
    auto automation = CreateOptimaStandIn();
    EXPECT_NE(Message([&] { automation->CreateApplication(); }).find("uszkodzony"), std::string::npos) << delay;
  }
  WriteState(R"({"delay": 3})");
  EXPECT_NE(Message([&] { CreateOptimaStandIn()->CreateApplication(); }).find("uszkodzony"), std::string::npos);
}

// A fraction of a second counts to the millisecond, as the ERP's own time
// for a call; a whole number is still seconds.
TEST_F(ErpStandIn, DelayMapTakesFractionsOfASecond) {
  json state = json::parse(kBaseState);
  state["delay"] = {{"Import.ImportFromFile", 0.25}, {"Import.Login", 0}};
  WriteState(state.dump());
  auto automation = CreateOptimaStandIn();
  const std::string path = WriteXml("1.xml", DocumentXml("NOWY", {"AB/7/1"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunOrder(*automation, path), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(Documents().size(), 1u);
}

TEST_F(ErpStandIn, OutsideEditsAreSeen) {
  WriteState(kBaseState);
  auto automation = CreateOptimaStandIn();
  {
    Order order(*automation);
    EXPECT_THROW(order.session->OpenObject("CDN.Towary", "Twr_Kod='NOWY'"), EOleException);
  }
  json state = json::parse(kBaseState);
  state["products"].push_back({{"Kod", "NOWY"}});
  WriteState(state.dump());
  {
    Order order(*automation);
    EXPECT_NO_THROW(order.session->OpenObject("CDN.Towary", "Twr_Kod='NOWY'"));
    // An edit made while the order runs is kept by the order's save.
    state["groups"].push_back({{"Kod", "RURY"}, {"GIDNumer", 9}});
    WriteState(state.dump(1));
    AsObject(order.session->OpenObject("CDN.Towary", "")->Call("AddNew", {optima::Missing{}}))->Put("Kod", "X");
    order.session->Save();
  }
  EXPECT_EQ(State()["groups"][1]["Kod"], "RURY");
  EXPECT_EQ(State()["products"].size(), 3u);
}

// Worker processes sharing one ERP directory: each registers customers of
// its own and imports a document for each, all at once. No saved customer,
// document line or journal line may be lost or torn.
TEST_F(ErpStandIn, SeveralProcessesLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kOrders = 15;
  WriteState(kBaseState);
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kOrders; ++k) {
      const std::string code = "K" + std::to_string(p) + "-" + std::to_string(k);
      WriteXml(code + ".xml", DocumentXml(code, {"PL"}));
    }
  }

  // The children start together when the pipe's write end closes.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char c;
      (void)!::read(start[0], &c, 1);
      int status = 0;
      try {
        auto automation = CreateOptimaStandIn();
        for (int k = 0; k < kOrders; ++k) {
          const std::string code = "K" + std::to_string(p) + "-" + std::to_string(k);
          Order order(*automation);
          auto customer =
              AsObject(order.session->OpenObject("CDN.Kontrahenci", "")->Call("AddNew", {optima::Missing{}}));
          customer->Put("Akronim", code);
          customer->Put("Nazwa1", W("Klient z długą nazwą ") + code);
          order.session->Save();
          auto import = automation->CreateImport();
          import->Login(*order.login);
          import->ImportFromFile(TextFromPath(dir_ / (code + ".xml")), 0);
          order.app->Close();
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);

  // Every child ends within the time allowed, successfully.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const pid_t pid : children) {
    int status = -1;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "a worker process did not end in time";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kOrders; ++k) expected.insert("K" + std::to_string(p) + "-" + std::to_string(k));
  }
  const json state = State();
  std::set<std::string> customers;
  for (const json& c : state["customers"]) customers.insert(c["Akronim"].get<std::string>());
  for (const std::string& code : expected) EXPECT_TRUE(customers.count(code)) << code;
  EXPECT_EQ(state["customers"].size(), expected.size() + 2);

  std::set<std::string> payers;
  for (const std::string& line : Documents()) {
    const json document = json::parse(line);  // a torn line would not parse
    EXPECT_EQ(document["TOWARY"], json::array({"PL"}));
    EXPECT_TRUE(payers.insert(document["PLATNIK"].get<std::string>()).second) << line;
  }
  EXPECT_EQ(payers, expected);

  // Each order's calls: 13 lines, each one whole.
  const std::vector<std::string> journal = Journal();
  EXPECT_EQ(journal.size(), static_cast<std::size_t>(kProcesses * kOrders * 13));
  const std::set<std::string> names = {"CreateApplication", "Open", "Login", "Session", "OpenObject", "Call",
                                       "Put", "Save", "CreateImport", "ImportLogin", "Import", "Close"};
  for (const std::string& line : journal) EXPECT_TRUE(names.count(line.substr(0, line.find(' ')))) << line;
}

}  // namespace
}  // namespace trelvex::erp_standin

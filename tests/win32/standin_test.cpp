// The ERP stand-in's COM server (OptimaStandin.dll, registered in the Wine
// prefix by scripts/wine-standin.sh) driven through the worker's automation
// adapter: one order's calls, the document recorded in the stand-in's
// documents file, and failures whose texts arrive through the error
// information.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "check.h"
#include "common/encoding.h"
#include "common/error.h"
#include "platform/win32/optima_com.h"

using namespace trelvex;
using Object = std::shared_ptr<optima::IDispatchObject>;
namespace fs = std::filesystem;

namespace {

// The stand-in's state: texts in UTF-8, as the stand-in's files hold them.
std::string State(const std::string& fail = "{}") {
  return R"({
  "operators": [ { "login": "ADMIN", "password": "tajne", "server": "SERWER\\OPTIMA" } ],
  "customers": [ { "Akronim": "BAŁTYK", "Nazwa1": "Bałtyk sp. z o.o.", "Adres": { "Miasto": "Gdańsk" } } ],
  "products": [ { "Kod": "PL", "Nazwa": "Płyty" } ],
  "groups": [ { "Kod": "KABLE", "GIDNumer": 7 } ],
  "fail": )" + fail + "\n}\n";
}

// A fresh ERP directory with the stand-in's state, current while it lives.
class ErpDir {
 public:
  explicit ErpDir(const std::string& state) {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id and a running counter keep directories of parallel runs and of successive
    // ErpDir objects in one test apart.
    dir = fs::path(temp) / (L"trelvex-standin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++));
    fs::create_directories(dir);
    // An empty state writes no state file, which is how the last test makes the ERP look not
    // installed.
    if (!state.empty()) Write("optima-sim.json", state);
    previous_ = fs::current_path();
    fs::current_path(dir);
  }
  ~ErpDir() {
    // The previous directory is restored first so the temporary one is no longer current when it
    // is removed; the error_code overload keeps cleanup from throwing in a destructor.
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir;

 private:
  fs::path previous_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string TextOf(const optima::Variant& v) {
  const std::string* text = std::get_if<std::string>(&v);
  // A fixed placeholder makes a non-text result fail the equality checks instead of comparing as
  // empty.
  return text != nullptr ? *text : std::string("<not a text>");
}

// The import file of one document, in Windows-1250 ("BA\xA3TYK" is BAŁTYK).
const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\r\n"
    "<ROOT xmlns=\"http://www.cdn.com.pl/optima/dokument\"><DOKUMENT><NAGLOWEK>"
    "<NUMER_PELNY>Z:AB/7</NUMER_PELNY><PLATNIK><KOD>BA\xA3TYK</KOD></PLATNIK></NAGLOWEK>"
    "<POZYCJE><POZYCJA><TOWAR><KOD>PL</KOD></TOWAR></POZYCJA>"
    "<POZYCJA><TOWAR><KOD>AB/7/1</KOD></TOWAR></POZYCJA></POZYCJE></DOKUMENT></ROOT>\r\n";

}  // namespace

TEST_CASE("stand-in server: an order through the adapter records its document") {
  ErpDir erp(State());
  erp.Write("1.xml", kDocument);
  auto automation = win32::CreateOptimaAutomation();
  std::string text;
  {
    auto app = automation->CreateApplication();
    // `held` keeps the opened handle alive across the login and everything after it.
    auto held = app->Open(513, 10000);
    {
      auto login = app->Login("ADMIN", "tajne", "SERWER\\OPTIMA", optima::DefaultLoginFlags());
      auto session = login->Session();
      Object customer = session->OpenObject("CDN.Kontrahenci", "Knt_Kod='BA\xA3TYK'");
      CHECK_EQ(TextOf(customer->Call("Nazwa1")), std::string("Ba\xB3tyk sp. z o.o."));
      optima::Variant address = customer->Call("Adres");
      REQUIRE(std::holds_alternative<Object>(address));
      CHECK_EQ(TextOf(std::get<Object>(address)->Call("Miasto")), std::string("Gda\xF1sk"));

      // A product registered as the worker registers one.
      Object products = session->OpenObject("CDN.Towary", "");
      optima::Variant added = products->Call("AddNew", {optima::Missing{}});
      REQUIRE(std::holds_alternative<Object>(added));
      Object product = std::get<Object>(added);
      product->Put("Kod", std::string("AB/7/1"));
      product->Put("Flaga", std::int32_t{2});
      // The group's GIDNumer result is put into the product unchanged, whatever type the call
      // returns.
      product->Put("TwGGIDNumer", session->OpenObject("CDN.TwrGrupy", "TwG_Kod='KABLE'")->Call("GIDNumer"));
      session->Save();

      // Failures of business objects and look-ups carry the stand-in's text.
      CHECK_THROWS_TEXT(customer->Put("Cena", std::int32_t{5}), EOleException, text);
      CHECK(Contains(text, "Cena"));
      CHECK_THROWS_TEXT(session->OpenObject("CDN.Towary", "Twr_Kod='BRAK'"), EOleException, text);
      CHECK(Contains(text, "Nie znaleziono"));

      auto import = automation->CreateImport();
      import->Login(*login);
      import->ImportFromFile(TextFromPath(erp.dir / "1.xml"), 0);
    }
    app->Close();
  }
  const std::string documents = erp.Read("optima-sim-documents.jsonl");
  // The recorded line carries the document number, the payer and both product codes in file order,
  // the payer's code converted to UTF-8.
  CHECK(Contains(documents, "\"NUMER_PELNY\":\"Z:AB/7\",\"PLATNIK\":\"BAŁTYK\",\"TOWARY\":[\"PL\",\"AB/7/1\"]}\n"));
  CHECK(Contains(documents, "1.xml\""));
  // The only newline is the last character, so exactly one document was recorded.
  CHECK_EQ(documents.find('\n'), documents.size() - 1);  // one line
  CHECK(Contains(erp.Read("optima-sim.json"), "\"Kod\": \"AB/7/1\""));
  const std::string journal = erp.Read("optima-sim.log");
  // rfind with position 0 tests only for a prefix, so the journal must open with these three calls
  // in this order.
  CHECK_EQ(journal.rfind("CreateApplication\nOpen 513 10000\nLogin ADMIN tajne SERWER\\OPTIMA\n", 0), 0u);
  CHECK(Contains(journal, "\nImportLogin\nImport "));
  CHECK(Contains(journal, "\nClose\n"));
}

TEST_CASE("stand-in server: a refused login carries its text through the error information") {
  std::string text;
  {
    ErpDir erp(State(R"({"Login": "Nieprawidłowe hasło operatora"})"));
    auto automation = win32::CreateOptimaAutomation();
    auto app = automation->CreateApplication();
    auto held = app->Open(513, 10000);
    CHECK_THROWS_TEXT(app->Login("ADMIN", "tajne", "SERWER\\OPTIMA", optima::DefaultLoginFlags()), EOleException,
                      text);
    // The UTF-8 text from the state comes back converted to Windows-1250 bytes.
    CHECK_EQ(text, std::string("Nieprawid\xB3owe has\xB3o operatora"));
    app->Close();
  }
  {
    ErpDir erp(State());
    auto automation = win32::CreateOptimaAutomation();
    auto app = automation->CreateApplication();
    CHECK_THROWS_TEXT(app->Login("ADMIN", "inne", "SERWER\\OPTIMA", optima::DefaultLoginFlags()), EOleException,
                      text);
    CHECK_EQ(text.rfind("Logowanie nie powiod\xB3o si\xEA", 0), 0u);
  }
  {
    // Not installed in the current directory: creating the application fails.
    ErpDir erp("");
    auto automation = win32::CreateOptimaAutomation();
    CHECK_THROWS_TEXT(automation->CreateApplication(), EOleException, text);
    CHECK(Contains(text, "nie jest zainstalowana"));
  }
}

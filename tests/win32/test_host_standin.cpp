// The test host's cases with the ERP stand-in registered (OptimaStandin.dll,
// scripts/wine-standin.sh): the cases named "stand-in:" run after the
// registration. This file: a request of mixed outcomes, and the ERP's refusals.
#include <string>

#include "test_host.h"

using namespace host;

TEST_CASE("stand-in: a request of mixed outcomes, recorded everywhere") {
  World world("mixed.fdb");
  const std::string data1 = SummaryDate(world.DateTime("SELECT DATA FROM EKSPHEAD WHERE ID = 1"));
  HostWindow host;
  // U+0165 is the byte 0x9D in Windows-1250 and has no byte in 1252: the
  // program's path in the log shows which ANSI code page Wine gave it.
  const std::wstring exe = PrepareClientFolder(L"fb-mieszane-\u0165");
  Worker worker(exe, DbSwitches("mixed.fdb", 1, host.hwnd()));
  RequireOwnEnd(worker, 60000);
  CheckRecords(worker);

  const std::string ok101 = "Eksport zamówienia \"ZAM/2026/101\" dla \"KOWALSKI\" do Optimy zakończono powodzeniem.";
  const std::string refused = "Zamówienie ZAM/2026/102 ma stan inny niż \"Przyjęte\". Eksport zamówienia anulowany.";
  const std::string locked = "Zamówienie ZAM/2026/103 jest w trakcie edycji. Eksport zamówienia anulowany.";
  const std::string missing = "Nie znaleziono zamówienia EKSPDETAIL.IDREKORDU=999";
  const std::string summary1 =
      "Zlecenie z " + data1 + " od Anna Nowak zakończono z błędami. Przetworzono 1 z 4 pozycji.";

  // Items and requests.
  CHECK(world.Rows("SELECT ID, STATUS, STATUSINFO FROM EKSPDETAIL WHERE IDEKSPHEAD = 1 ORDER BY ID") ==
        Lines({"1|2|" + ok101, "2|5|" + refused, "3|6|" + locked, "4|4|" + missing}));
  CHECK(world.Rows("SELECT STATUS, STATUSINFO, CAST(LOG AS VARCHAR(2000)) FROM EKSPHEAD WHERE ID = 1") ==
        Lines({"4|" + summary1 + "|1/4 \"ZAM/2026/101\" " + ok101 + "\r\n2/4 \"ZAM/2026/102\" " + refused +
               "\r\n3/4 \"ZAM/2026/103\" " + locked + "\r\n4/4 \"\" " + missing}));
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM EKSPHEAD WHERE DATASTART > '31.12.1899' AND DATAKONIEC >= DATASTART"),
           std::string("3"));
  // Request 2 has expired, request 3 lacks two of its items (it waits),
  // request 4 exports order 104.
  CHECK(world.Rows("SELECT ID, STATUS FROM EKSPHEAD ORDER BY ID") == Lines({"1|4", "2|6", "3|0", "4|2"}));
  CHECK(world.Rows("SELECT ID, STATUS FROM EKSPDETAIL WHERE IDEKSPHEAD IN (3, 4) ORDER BY ID") ==
        Lines({"6|0", "7|2"}));

  // Operator messages (OPCJE 7): the expired request's first, then one per
  // item of request 1 to its requester.
  const Lines messages = world.Rows(
      "SELECT IDADRESATA, PRIORYTET, IDOBIEKTU, TEMAT, CAST(TRESC AS VARCHAR(2000)) FROM WIADOMOSCI ORDER BY ID");
  REQUIRE(messages.size() >= 5);
  CHECK(messages[0].rfind("2|0|-1|Problem przy eksporcie zleconym ", 0) == 0);
  CHECK(messages[0].find(" (eksport anulowany)|Przekroczony czas ważności danych do eksportu. Eksport anulowany.") !=
        std::string::npos);
  CHECK_EQ(messages[1], "1|0|101|Eksport zamówienia \"ZAM/2026/101\" dla \"KOWALSKI\" zakończono powodzeniem|" + ok101);
  CHECK_EQ(messages[2], "1|0|102|Problem przy eksporcie zamówienia \"ZAM/2026/102\" dla \"BAŁTYK\" "
                        "(nie wyeksportowano)|" + refused);
  CHECK_EQ(messages[3], "1|0|103|Problem przy eksporcie zamówienia \"ZAM/2026/103\" dla \"BAŁTYK\" "
                        "(nie wyeksportowano)|" + locked);
  CHECK_EQ(messages[4], "1|1|999|Błąd przy eksporcie zamówienia \"\" dla \"\" (nie wyeksportowano)|" + missing);

  // Exported orders accepted and in progress, the others untouched; only the
  // other user's lock is left.
  CHECK(world.Rows("SELECT ID, STATUS, STAN FROM ZAMHEAD ORDER BY ID") ==
        Lines({"101|1|1", "102|0|3", "103|0|0", "104|1|1"}));
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM ZAMHEAD WHERE ID = 104 AND DATAAKCEPTACJI = CAST('TODAY' AS DATE)"),
           std::string("1"));
  CHECK(world.Rows("SELECT TYPOBIEKTU, IDOBIEKTU FROM BLOKADY") == Lines({"52|103"}));

  // The XML files of the exported orders, Windows-1250 with CR LF.
  const std::string xmlDir = Env("TRELVEX_FB_ROOT") + "\\mixed\\xml\\";
  const std::string xml101 = ReadAll(xmlDir + "101.xml");
  CHECK(xml101.rfind("<?xml version=\"1.0\" encoding=\"windows-1250\"?>\r\n", 0) == 0);
  CHECK(xml101.find(W("<KOD>SPRZEDAŻ</KOD>\r\n")) != std::string::npos);
  CHECK(xml101.find("<NAZWA>Kabel &lt;2m&gt; &amp; wtyk &quot;F&quot;</NAZWA>\r\n") != std::string::npos);
  CHECK(FileExists(xmlDir + "104.xml"));
  CHECK(!FileExists(xmlDir + "102.xml") && !FileExists(xmlDir + "103.xml"));

  // The stand-in: the new customer and product registered, one document per
  // exported order, naming its XML file by its Windows path.
  const std::string state = ErpFile("mixed", "optima-sim.json");
  CHECK(state.find("\"Akronim\": \"KOWALSKI\"") != std::string::npos);
  CHECK(state.find("\"Kod\": \"ZAM/2026/101/2\"") != std::string::npos);
  CHECK(state.find("\"TwGGIDNumer\": 7") != std::string::npos);
  const Lines documents = SplitLines(ErpFile("mixed", "optima-sim-documents.jsonl"));
  REQUIRE(documents.size() == 2);
  CHECK(documents[0].find("\"NUMER_PELNY\":\"Z:ZAM/2026/101\"") != std::string::npos);
  CHECK(documents[0].find("\\\\mixed\\\\xml\\\\101.xml\"") != std::string::npos);
  CHECK(documents[1].find("\"NUMER_PELNY\":\"Z:ZAM/2026/104\"") != std::string::npos);

  // The host's records in order.
  const std::string data4 = SummaryDate(world.DateTime("SELECT DATA FROM EKSPHEAD WHERE ID = 4"));
  CheckNotices({{2, 0, ""},
                {5, 0, W("Rozpoczęcie pracy")},
                {4, 0, ""},
                {5, 0, W("Do przetworzenia: 4 rekordów")},
                {6, 0, W("Przekroczony czas ważności danych do eksportu. Eksport anulowany.")},
                {4, 25, ""},
                {7, 0, W(summary1)},
                {4, 50, ""},
                {6, 0, W("Niezgodna ilość pozycji do eksportu (3, 1)")},
                {4, 75, ""},
                {5, 0, W("Zlecenie z " + data4 + " od Piotr Wiśniewski zakończono powodzeniem. Przetworzono 1 z 1 pozycji.")},
                {4, 100, ""},
                {4, 0, ""},
                {5, 0, W("Koniec pracy")},
                {8, 1, ""}});

  // The log file: Windows-1250 with CR LF, the program's path in the ANSI
  // code page 1250, then every record but progress, and the end message.
  std::wstring fileName;
  std::string raw;
  const Lines log = ReadLog(exe, fileName, raw);
  CHECK(fileName.size() > 16 && fileName.compare(fileName.size() - 16, 16, L"_Trelvex.exe.log") == 0);
  CHECK(raw.find('\n') == raw.find("\r\n") + 1);
  REQUIRE(log.size() > 4);
  CHECK(Stamped(log[0], "Uruchomienie aplikacji"));
  CHECK(Stamped(log[1], ToCp1250(exe)));
  CHECK(log[1].find('\x9D') != std::string::npos);
  CHECK_EQ(log[3], std::string());
  Lines expected;
  for (const Notice& n : notices) {
    static const char* const names[] = {"", "", "START", "", "", "LOG", "WARNING", "ERROR", "KONIEC"};
    if (n.code == 4 || n.code < 2 || n.code > 8) continue;
    expected.push_back(std::string(names[n.code]) + "(" + std::to_string(n.value) + ", \"" + n.text + "\")");
  }
  expected.push_back("Otrzymano komunikat \"APP_TERMINATE\"");
  REQUIRE(log.size() == 4 + expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) CHECK(Stamped(log[4 + i], expected[i]));
}

// The ERP refuses the login (6) or the import (72); its text reaches the
// item. Step 4 (no ERP registered) is the case "an order that fails when the
// worker starts the ERP" above.
TEST_CASE("stand-in: the ERP's refusals at login and import, its text in the item") {
  struct Failure {
    const char* db;
    const wchar_t* folder;
    const char* info;
    bool xmlWritten;
  };
  for (const Failure& c : {Failure{"fail6", L"fb-fail6", "TdmEksporter.EZ (6) Nieprawidłowe hasło operatora", false},
                           Failure{"fail72", L"fb-fail72", "TdmEksporter.EZ (72) Błąd importu: nieznany kontrahent",
                                   true}}) {
    std::printf("      %s\n", c.db);
    World world(std::string(c.db) + ".fdb");
    const std::string data = SummaryDate(world.DateTime("SELECT DATA FROM EKSPHEAD WHERE ID = 1"));
    RunWithClient(c.folder, (std::string(c.db) + ".fdb").c_str(), 2);
    const std::string summary =
        "Zlecenie z " + data + " od Piotr Wiśniewski zakończono z błędami. Przetworzono 0 z 1 pozycji.";
    CHECK(world.Rows("SELECT STATUS, STATUSINFO FROM EKSPDETAIL WHERE ID = 11") ==
          Lines({std::string("3|") + c.info}));
    CHECK(world.Rows("SELECT STATUS, STATUSINFO FROM EKSPHEAD WHERE ID = 1") == Lines({"4|" + summary}));
    CHECK(world.Rows("SELECT STATUS, STAN FROM ZAMHEAD WHERE ID = 201") == Lines({"1|0"}));
    CHECK_EQ(world.Text("SELECT COUNT(*) FROM BLOKADY"), std::string("0"));
    const auto errors = WithCode(7);
    CHECK(errors.size() == 1 && errors[0]->text == W(summary));
    const auto ends = WithCode(8);
    CHECK(ends.size() == 1 && ends[0]->value == 2);
    CHECK_EQ(FileExists(Env("TRELVEX_FB_ROOT") + "\\" + c.db + "\\xml\\201.xml"), c.xmlWritten);
    CHECK_EQ(ErpFile(c.db, "optima-sim-documents.jsonl"), std::string());
    const Lines journal = SplitLines(ErpFile(c.db, "optima-sim.log"));
    CHECK(!journal.empty() && (journal.back() == "Close" || journal.back() == "Close\r"));
  }
}

// The ERP hangs inside the import (a dialog of its own, say) for longer than
// the configuration's time limit: the worker ends by itself, its log file and
// the host closing with the ERROR that names the call and KONIEC 2, and the
// statuses are left for the next run.
TEST_CASE("stand-in: an import delayed past the time limit ends the worker, which leaves its log file") {
  World world("slow.fdb");
  world.Exec("UPDATE EKSPKONF SET DODATKOWE = 'LIMIT_CZASU=3' WHERE ID = 2");
  DelayErpCalls("slow", "{ \"Import.ImportFromFile\": 300 }");

  HostWindow host;
  const std::wstring exe = PrepareClientFolder(L"fb-slow");
  Worker worker(exe, DbSwitches("slow.fdb", 2, host.hwnd()));
  // Far less than the import's delay.
  RequireOwnEnd(worker, 60000);
  CheckRecords(worker);

  const std::string error = "Przekroczono limit czasu (3 s): Import.ImportFromFile";
  REQUIRE(notices.size() >= 2);
  CHECK_EQ(notices[notices.size() - 2].code, 7);
  CHECK_EQ(notices[notices.size() - 2].text, error);
  CHECK_EQ(notices.back().code, 8);
  CHECK_EQ(notices.back().value, 2);
  std::wstring fileName;
  std::string raw;
  const Lines log = ReadLog(exe, fileName, raw);
  REQUIRE(log.size() >= 2);
  CHECK(Stamped(log[log.size() - 2], "ERROR(0, \"" + error + "\")"));
  CHECK(Stamped(log.back(), "KONIEC(2, \"\")"));

  // The worker ended inside the import; the request and its item stay at 1.
  const Lines journal = SplitLines(ErpFile("slow", "optima-sim.log"));
  REQUIRE(!journal.empty());
  CHECK(journal.back().rfind("Import ", 0) == 0);
  CHECK(world.Rows("SELECT STATUS FROM EKSPHEAD WHERE ID = 1") == Lines({"1"}));
  CHECK(world.Rows("SELECT STATUS FROM EKSPDETAIL WHERE ID = 11") == Lines({"1"}));
  CHECK(world.Rows("SELECT STATUS, STAN FROM ZAMHEAD WHERE ID = 201") == Lines({"1|0"}));
  CHECK_EQ(ErpFile("slow", "optima-sim-documents.jsonl"), std::string());
}

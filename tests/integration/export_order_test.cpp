// Export of one order: checks, lock, the ERP calls in order, the document
// file, the header update, and the step counter of every failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "common/encoding.h"
#include "common/texts.h"
#include "export_fixture.h"

namespace trelvex {
namespace {

using test::W;

class ExportOrderTest : public test::ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    db.AddRequest(1, 1, "CURRENT_TIMESTAMP", 1);
  }

  // ZAMHEAD's STATUS, STAN and DATAAKCEPTACJI as one comparable text.
  std::string HeaderState(int id = 1001) {
    const std::string where = " FROM ZAMHEAD WHERE ID = " + std::to_string(id);
    return std::to_string(db.Int("SELECT STATUS" + where)) + "/" +
           std::to_string(db.Int("SELECT STAN" + where)) + "/" +
           FormatLogStamp(db.Value("SELECT DATAAKCEPTACJI" + where, "DATAAKCEPTACJI").AsDateTime());
  }
  std::int64_t Locks() { return db.Count("SELECT IDBLOKADY FROM BLOKADY"); }
};

TEST_F(ExportOrderTest, OfferIsExportedAndAcceptedToday) {
  AddOrder(1001, {1, 4});
  std::string message;
  ASSERT_EQ(ItemStatus::Exported, ExportFirst(1, message));
  EXPECT_EQ(Format(TextId::OrderExported, "ZAM/1", "KOWAL"), message);

  const std::string path = XmlPath(1001);
  const std::vector<std::string> expected = {
      "CreateApplication",
      "Open 513 10000",
      "Login OPERATOR tajne SRV 0,0,0,0,0,1,0,0,0,0,0,0,0,0,1,0,0,0",
      "Session",
      "CreateImport",
      "Import.Login",
      "Import.ImportFromFile " + path + " 0",
      "~Session",
      "~Login",
      "Close",
      "~Application",
      "~Import",
      "~Handle",
  };
  EXPECT_EQ(expected, erp.calls);
  EXPECT_EQ(TextFromPath(erpDir_), erp.applicationDir);

  // The file imported is the one left in the export directory.
  std::ifstream in(PathFromText(path), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, erp.imported[path]);
  EXPECT_NE(std::string::npos, bytes.find("<NUMER_PELNY>Z:ZAM/1</NUMER_PELNY>\r\n"));
  EXPECT_NE(std::string::npos, bytes.find("<KOD>PL</KOD>\r\n"));
  EXPECT_NE(std::string::npos, bytes.find("<DATA_DOKUMENTU>2024-01-15</DATA_DOKUMENTU>"));
  EXPECT_NE(std::string::npos, bytes.find("<TERMIN>2024-02-29</TERMIN>"));
  EXPECT_NE(std::string::npos, bytes.find("<RABAT>10.00</RABAT>"));

  EXPECT_EQ("1/1/" + FormatLogStamp(Today()), HeaderState());
  EXPECT_EQ(0, Locks());
}

TEST_F(ExportOrderTest, AcceptedOrderKeepsItsAcceptanceDate) {
  AddOrder(1001);
  db.Exec("UPDATE ZAMHEAD SET STATUS = 1 WHERE ID = 1001");
  const std::string before = HeaderState();
  std::string message;
  ASSERT_EQ(ItemStatus::Exported, ExportFirst(1, message));
  EXPECT_EQ("1/1/" + before.substr(4), HeaderState());
  EXPECT_EQ("1/1/15.01.2024 10:00:00:000", HeaderState());

  // A null acceptance date is written as the zero date.
  db.AddRequest(2, 1, "CURRENT_TIMESTAMP", 1);
  db.Exec("UPDATE ZAMHEAD SET STATUS = 1, STAN = 0, DATAAKCEPTACJI = NULL WHERE ID = 1001");
  ASSERT_EQ(ItemStatus::Exported, ExportFirst(2, message));
  EXPECT_EQ("1/1/30.12.1899 00:00:00:000", HeaderState());
}

TEST_F(ExportOrderTest, ChecksRefuseWithoutTouchingAnything) {
  struct Case {
    const char* update;  // applied to ZAMHEAD 1001
    ItemStatus result;
    const char* utf8;
  } cases[] = {
      {"ARC = 1, USUNIETY = 1", ItemStatus::Archived,
       "Zamówienie ZAM/1 zostało przeniesione do archiwum. Eksport zamówienia anulowany."},
      {"USUNIETY = 1", ItemStatus::Deleted, "Zamówienie ZAM/1 zostało usunięte. Eksport zamówienia anulowany."},
      {"ILOSCPOZYCJI = 2", ItemStatus::Refused,
       "Zamówienie ZAM/1 ma niezgodną ilość pozycji (2/3). Eksport zamówienia anulowany."},
      {"ILOSCPOZYCJI = NULL", ItemStatus::Refused,
       "Zamówienie ZAM/1 ma niezgodną ilość pozycji (/3). Eksport zamówienia anulowany."},
      {"STATUS = 2, STAN = 3", ItemStatus::Refused,
       "Zamówienie ZAM/1 zostało anulowane lub wstrzymane. Eksport zamówienia anulowany."},
      {"STATUS = 3", ItemStatus::Refused,
       "Zamówienie ZAM/1 zostało anulowane lub wstrzymane. Eksport zamówienia anulowany."},
      {"STAN = 1", ItemStatus::Refused,
       "Zamówienie ZAM/1 ma stan inny niż \"Przyjęte\". Eksport zamówienia anulowany."},
  };
  AddOrder(1001, {1, 2, 3});
  for (const Case& c : cases) {
    db.Exec("UPDATE ZAMHEAD SET ARC = 0, USUNIETY = 0, ILOSCPOZYCJI = 3, STATUS = 0, STAN = 0 "
            "WHERE ID = 1001");
    db.Exec(std::string("UPDATE ZAMHEAD SET ") + c.update + " WHERE ID = 1001");
    const std::string before = HeaderState();
    std::string message;
    EXPECT_EQ(c.result, ExportFirst(1, message)) << c.update;
    EXPECT_EQ(W(c.utf8), message) << c.update;
    EXPECT_EQ(before, HeaderState());
  }
  EXPECT_TRUE(erp.calls.empty());
  EXPECT_EQ(0, Locks());
  EXPECT_FALSE(std::filesystem::exists(PathFromText(XmlPath(1001))));
}

TEST_F(ExportOrderTest, OrderWithoutLinesHasNoSpecification) {
  AddOrder(1001, {});
  std::string message;
  EXPECT_EQ(ItemStatus::Refused, ExportFirst(1, message));
  EXPECT_EQ(Format(TextId::OrderWithoutItems, "ZAM/1"), message);
}

TEST_F(ExportOrderTest, LockedOrderIsRefused) {
  AddOrder(1001);
  db.Exec("INSERT INTO BLOKADY (IDBLOKADY, TYPOBIEKTU, IDOBIEKTU, OPERATOR) VALUES (99, 52, 1001, 'ANNA')");
  std::string message;
  EXPECT_EQ(ItemStatus::Locked, ExportFirst(1, message));
  EXPECT_EQ(Format(TextId::OrderLocked, "ZAM/1"), message);
  EXPECT_TRUE(erp.calls.empty());
  EXPECT_EQ(1, Locks());  // the other user's lock stays
  EXPECT_EQ("0/0/15.01.2024 10:00:00:000", HeaderState());
}

TEST_F(ExportOrderTest, ALockProcedureThatFailsIsAFailureAtStep1) {
  AddOrder(1001);
  db.Exec("CREATE EXCEPTION E_LOCKS 'lock table unavailable'");
  db.Exec("CREATE TRIGGER BLOKADY_DOWN FOR BLOKADY BEFORE INSERT AS BEGIN EXCEPTION E_LOCKS; END");
  std::string message;
  EXPECT_EQ(ItemStatus::Failed, ExportFirst(1, message));
  EXPECT_EQ(0u, message.rfind("TdmEksporter.EZ (1) ", 0)) << message;
  EXPECT_NE(message.find("lock table unavailable"), std::string::npos) << message;
  EXPECT_TRUE(erp.calls.empty());
  EXPECT_EQ("0/0/15.01.2024 10:00:00:000", HeaderState());
}

// The order as committed once it is locked decides, not the values the walk
// of the request read.
TEST_F(ExportOrderTest, AnOrderChangedSinceTheWalkBeganIsCheckedAgainUnderItsLock) {
  struct Case {
    const char* change;
    ItemStatus result;
    const char* text;
  } cases[] = {
      {"STATUS = 1, STAN = 1", ItemStatus::Refused,
       "Zamówienie ZAM/1 ma stan inny niż \"Przyjęte\". Eksport zamówienia anulowany."},
      {"STATUS = 2", ItemStatus::Refused,
       "Zamówienie ZAM/1 zostało anulowane lub wstrzymane. Eksport zamówienia anulowany."},
      {"ARC = 1", ItemStatus::Archived,
       "Zamówienie ZAM/1 zostało przeniesione do archiwum. Eksport zamówienia anulowany."},
      {"USUNIETY = 1", ItemStatus::Deleted, "Zamówienie ZAM/1 zostało usunięte. Eksport zamówienia anulowany."},
  };
  int order = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ++order;
    db.Exec("DELETE FROM EKSPDETAIL");
    db.Exec("INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (1, 1, " + std::to_string(order) +
            ", 0)");
    AddOrder(order);
    erp.calls.clear();
    OpenItems(1);
    db.Exec(std::string("UPDATE ZAMHEAD SET ") + c.change + " WHERE ID = " + std::to_string(order));
    std::string message, documentNumber;
    EXPECT_EQ(c.result, ex->EZ(order, message, documentNumber));
    EXPECT_EQ(W(c.text), message);
    ex->ZamHeadQ.Close();
    dm->CommitTr(ex->ZamT);
    EXPECT_TRUE(erp.calls.empty());
    EXPECT_EQ(0, Locks());
  }
}

TEST_F(ExportOrderTest, TheAcceptanceIsCommittedWithTheLockReleaseNotAtTheEndOfTheRequest) {
  AddOrder(1001);
  OpenItems(1);
  std::string message, documentNumber;
  ASSERT_EQ(ItemStatus::Exported, ex->EZ(1001, message, documentNumber));
  // Seen by another attachment while the request's own transaction is open.
  EXPECT_TRUE(ex->ZamT.Active());
  EXPECT_EQ(0u, HeaderState().rfind("1/1/", 0)) << HeaderState();
  EXPECT_EQ(0, Locks());
  EXPECT_FALSE(dm->LockTransaction().Active());
  ex->ZamHeadQ.Close();
  dm->CommitTr(ex->ZamT);
}

// Each failing ERP call, the step it reports and whether the ERP was closed.
TEST_F(ExportOrderTest, EveryFailureReportsItsStep) {
  struct Case {
    const char* failing;
    const char* options;  // DODATKOWE
    int step;
    bool closed;
  } cases[] = {
      {"CreateApplication", "", 4, false},
      {"Open", "", 5, false},
      {"Login", "", 6, true},
      {"Session", "", 7, true},
      {"OpenObject CDN.Kontrahenci", "DODAJ_KONTRAHENTA=1", 8, true},
      {"customers.AddNew", "DODAJ_KONTRAHENTA=1", 21, true},
      {"customer.Akronim", "DODAJ_KONTRAHENTA=1", 22, true},
      {"customer.Nazwa1", "DODAJ_KONTRAHENTA=1", 24, true},
      {"customer.Nazwa3", "DODAJ_KONTRAHENTA=1", 26, true},
      {"customer.NIP", "DODAJ_KONTRAHENTA=1", 27, true},
      {"customer.Adres", "DODAJ_KONTRAHENTA=1", 28, true},
      {"address.Miasto", "DODAJ_KONTRAHENTA=1", 28, true},
      {"address.Kraj", "DODAJ_KONTRAHENTA=1", 33, true},
      {"customer.Grupa", "DODAJ_KONTRAHENTA=1", 34, true},
      {"Save", "DODAJ_KONTRAHENTA=1", 35, true},
      {"OpenObject CDN.Towary", "DODAJ_TOWARY=1", 40, true},
      {"products.AddNew", "DODAJ_TOWARY=1", 43, true},
      {"product.Kod", "DODAJ_TOWARY=1", 44, true},
      {"product.Stawka", "DODAJ_TOWARY=1", 49, true},
      {"product.EdycjaOpisu", "DODAJ_TOWARY=1", 54, true},
      {"Save", "DODAJ_TOWARY=1", 57, true},
      {"CreateImport", "", 70, true},
      {"Import.Login", "", 71, true},
      {"Import.ImportFromFile", "", 72, true},
  };
  db.Exec("INSERT INTO TOWARY (ID, SKROTNAZWY, IDGRUPYTOWAROWEJ) VALUES (6, 'NOWY', 8)");
  erp.groups["Kable"] = 77;
  AddOrder(1001, {6});
  int request = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    if (request > 1) db.AddRequest(request, 1, "CURRENT_TIMESTAMP", 1);
    erp.calls.clear();
    erp.failures = {{c.failing, W("Błąd Optimy ") + c.failing}};
    dm->Konf.DODATKOWE = {c.options};
    std::string message;
    EXPECT_EQ(ItemStatus::Failed, ExportFirst(request++, message));
    EXPECT_EQ("TdmEksporter.EZ (" + std::to_string(c.step) + ") " + W("Błąd Optimy ") + c.failing,
              message);
    EXPECT_EQ(c.closed, erp.IndexOf("Close") >= 0);
    EXPECT_EQ(c.step > 4, erp.IndexOf("~Application") >= 0);  // the application is released
    EXPECT_EQ(0, Locks());
    EXPECT_EQ("0/0/15.01.2024 10:00:00:000", HeaderState());
  }
}

TEST_F(ExportOrderTest, FileSystemFailuresReportTheirSteps) {
  AddOrder(1001);
  std::string message;
  dm->Konf.SCIEZKA = TextFromPath(root_ / "brak");
  EXPECT_EQ(ItemStatus::Failed, ExportFirst(1, message));
  EXPECT_EQ(0u, message.rfind("TdmEksporter.EZ (3) ", 0)) << message;
  EXPECT_TRUE(erp.calls.empty());

  db.AddRequest(2, 1, "CURRENT_TIMESTAMP", 1);
  dm->Konf.SCIEZKA = TextFromPath(erpDir_);
  dm->Konf.KATALOG = TextFromPath(root_ / "brak");
  EXPECT_EQ(ItemStatus::Failed, ExportFirst(2, message));
  EXPECT_EQ(0u, message.rfind("TdmEksporter.EZ (61) ", 0)) << message;
  EXPECT_GE(erp.IndexOf("Close"), 0);
  EXPECT_LT(erp.IndexOf("CreateImport"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "brak"));
  EXPECT_EQ(0, Locks());
  EXPECT_EQ("0/0/15.01.2024 10:00:00:000", HeaderState());
}

TEST_F(ExportOrderTest, CloseFailingDuringAFailureReplacesItsTextButKeepsItsStep) {
  AddOrder(1001);
  erp.failures = {{"Session", "sesja"}, {"Close", "zamkni\xEA" "cie"}};
  std::string message;
  EXPECT_EQ(ItemStatus::Failed, ExportFirst(1, message));
  EXPECT_EQ("TdmEksporter.EZ (7) zamkni\xEA" "cie", message);
  EXPECT_GE(erp.IndexOf("~Application"), 0);
  EXPECT_EQ(0, Locks());
}

// Once the document is in the ERP, a failing close does not undo the export:
// the order is accepted and its lock released, and the failure is a warning.
TEST_F(ExportOrderTest, CloseFailingAfterTheImportIsAWarning) {
  AddOrder(1001);
  erp.failures = {{"Close", W("Błąd Optimy Close")}};
  std::string message;
  EXPECT_EQ(ItemStatus::Exported, ExportFirst(1, message));
  EXPECT_EQ(Format(TextId::OrderExported, "ZAM/1", "KOWAL"), message);
  EXPECT_EQ("TdmEksporter.EZ (73) " + W("Błąd Optimy Close"), ex->Warning());
  EXPECT_EQ(1u, erp.imported.size());
  EXPECT_EQ(0u, HeaderState().rfind("1/1/", 0)) << HeaderState();
  EXPECT_EQ(0, Locks());
  // A later export of the same order clears it.
  db.AddRequest(2, 1, "CURRENT_TIMESTAMP", 1);
  db.Exec("UPDATE ZAMHEAD SET STATUS = 0, STAN = 0 WHERE ID = 1001");
  erp.failures.clear();
  EXPECT_EQ(ItemStatus::Exported, ExportFirst(2, message));
  EXPECT_EQ("", ex->Warning());
}

// The acceptance is made ready before the import and committed after it: a
// row another transaction holds is waited for; what still stands in the way
// stops the export before the document reaches the ERP; only a commit that
// fails after the import leaves a document without acceptance, and then the
// order stays locked so that it is never exported again.
TEST_F(ExportOrderTest, TheAcceptanceIsReadyBeforeTheImport) {
  AddOrder(1001);
  const std::string unchanged = "0/0/15.01.2024 10:00:00:000";
  std::string message;

  // Held, then committed within the wait: exported once.
  {
    auto blocker = std::make_unique<test::RowBlocker>(db.Path(), "UPDATE ZAMHEAD SET UWAGI = 'x' WHERE ID = 1001");
    std::thread holder([&blocker] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      blocker->Commit();
    });
    EXPECT_EQ(ItemStatus::Exported, ExportFirst(1, message)) << message;
    holder.join();
  }
  EXPECT_EQ(1u, erp.imported.size());
  EXPECT_EQ(0u, HeaderState().rfind("1/1/", 0)) << HeaderState();
  EXPECT_EQ(0, Locks());

  // Held past the wait: not imported, unlocked, unchanged.
  db.Exec("UPDATE ZAMHEAD SET STATUS = 0, STAN = 0, DATAAKCEPTACJI = '15.01.2024 10:00' WHERE ID = 1001");
  erp.imported.clear();
  db.AddRequest(2, 1, "CURRENT_TIMESTAMP", 1);
  {
    test::RowBlocker blocker(db.Path(), "UPDATE ZAMHEAD SET UWAGI = 'x' WHERE ID = 1001");
    EXPECT_EQ(ItemStatus::Failed, ExportFirst(2, message));
  }
  // The text says that nothing was imported and that the order may be
  // queued again; the database's words follow on one line.
  const std::string notImported = "TdmEksporter.EZ (78) " + std::string(Text(TextId::OrderNotImported)) + " ";
  EXPECT_EQ(0u, message.rfind(notImported, 0)) << message;
  EXPECT_NE(message.find("update conflicts with concurrent update"), std::string::npos) << message;
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  EXPECT_TRUE(erp.imported.empty());
  EXPECT_GE(erp.IndexOf("Close"), 0);
  EXPECT_EQ(0, Locks());
  EXPECT_EQ(unchanged, HeaderState());

  // Refused by the database: the same.
  db.Exec("CREATE EXCEPTION E_ZAMHEAD_REFUSED 'zmiana zablokowana'");
  db.Exec("CREATE TRIGGER ZAMHEAD_REFUSE FOR ZAMHEAD BEFORE UPDATE AS BEGIN "
          "IF (NEW.STATUS = 1) THEN EXCEPTION E_ZAMHEAD_REFUSED; END");
  ex = std::make_unique<TdmEksporter>(*dm, erp);  // a statement prepared before keeps the old triggers
  db.AddRequest(3, 1, "CURRENT_TIMESTAMP", 1);
  EXPECT_EQ(ItemStatus::Failed, ExportFirst(3, message));
  EXPECT_EQ(0u, message.rfind(notImported, 0)) << message;
  EXPECT_NE(message.find("zmiana zablokowana"), std::string::npos) << message;
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  EXPECT_TRUE(erp.imported.empty());
  EXPECT_EQ(0, Locks());
  EXPECT_EQ(unchanged, HeaderState());
  db.Exec("DROP TRIGGER ZAMHEAD_REFUSE");
  ex = std::make_unique<TdmEksporter>(*dm, erp);

  // The lock released by someone else meanwhile: the order is no longer
  // this worker's, so it is not imported.
  db.AddRequest(4, 1, "CURRENT_TIMESTAMP", 1);
  erp.onCall = [this](const std::string& call) {
    if (call == "Import.Login") db.Exec("DELETE FROM BLOKADY");
  };
  EXPECT_EQ(ItemStatus::Failed, ExportFirst(4, message));
  erp.onCall = nullptr;
  EXPECT_EQ(0u, message.rfind("TdmEksporter.EZ (79) ", 0)) << message;
  EXPECT_NE(message.find("BLOKADY.IDBLOKADY="), std::string::npos) << message;
  EXPECT_TRUE(erp.imported.empty());
  EXPECT_EQ(unchanged, HeaderState());

  // The commit refused after the import: the document is in the ERP, the
  // order is not accepted and keeps its lock, and the text says so.
  db.Exec("CREATE TRIGGER ZAMHEAD_MARK FOR ZAMHEAD AFTER UPDATE AS BEGIN "
          "IF (NEW.STATUS = 1) THEN RDB$SET_CONTEXT('USER_TRANSACTION', 'ACCEPTED', '1'); END");
  db.Exec("CREATE TRIGGER COMMIT_REFUSE ON TRANSACTION COMMIT AS BEGIN "
          "IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'ACCEPTED') = '1') THEN EXCEPTION E_ZAMHEAD_REFUSED; END");
  {
    // An attachment takes the database's triggers when it connects.
    ex.reset();
    const TKonfEksport konf = dm->Konf;
    dm->Init();
    dm->Konf = konf;
    ex = std::make_unique<TdmEksporter>(*dm, erp);
  }
  db.AddRequest(5, 1, "CURRENT_TIMESTAMP", 1);
  EXPECT_EQ(ItemStatus::Failed, ExportFirst(5, message));
  db.Exec("DROP TRIGGER COMMIT_REFUSE");
  EXPECT_EQ(0u, message.rfind(W("Zamówienie ZAM/1: dokument zaimportowano do Optimy"), 0)) << message;
  EXPECT_NE(message.find("zmiana zablokowana"), std::string::npos) << message;
  EXPECT_EQ(1u, erp.imported.size());
  EXPECT_EQ(unchanged, HeaderState());
  EXPECT_EQ(1, Locks());
  // So a new request for it is refused as being edited.
  db.AddRequest(6, 1, "CURRENT_TIMESTAMP", 1);
  EXPECT_EQ(ItemStatus::Locked, ExportFirst(6, message));
  EXPECT_EQ(1u, erp.imported.size());
}

TEST_F(ExportOrderTest, OnlyTheExactValueOneSwitchesRegistrationOn) {
  AddOrder(1001);
  int request = 1;
  for (const char* value : {"01", "1 ", "", "true"}) {
    if (request > 1) db.AddRequest(request, 1, "CURRENT_TIMESTAMP", 1);
    db.Exec("UPDATE ZAMHEAD SET STATUS = 0, STAN = 0 WHERE ID = 1001");
    dm->Konf.DODATKOWE = {std::string("DODAJ_KONTRAHENTA=") + value,
                          std::string("DODAJ_TOWARY=") + value};
    erp.calls.clear();
    std::string message;
    EXPECT_EQ(ItemStatus::Exported, ExportFirst(request++, message)) << message;
    EXPECT_TRUE(erp.CallsStartingWith("OpenObject").empty()) << "[" << value << "]";
  }
}

}  // namespace
}  // namespace trelvex

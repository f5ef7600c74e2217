// Finishing a request an interrupted run left at status 1: what the run's
// record says of the order in flight decides whether the order is exported,
// accepted without a second import, or left for the operator to check.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.h"
#include "common/texts.h"
#include "export_fixture.h"

namespace trelvex {
namespace {

using test::W;

class ExportResumeTest : public test::ExportTest {
 protected:
  // Request 1 at status 1 with item 11 (order 1001) left at 1, item 12
  // (order 1002) still queued and item 13 (order 1003) exported before.
  void SetUp() override {
    ExportTest::SetUp();
    db.AddRequest(1, 1, "'01.02.2024 08:30:00'", 0, "3");
    db.Exec("UPDATE EKSPHEAD SET STATUS = 1");
    for (int i = 1; i <= 3; ++i) AddOrder(1000 + i, {4}, "ZAM/" + std::to_string(i));
    db.Exec("INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (11, 1, 1001, 1)");
    db.Exec("INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (12, 1, 1002, 0)");
    db.Exec("INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS, STATUSINFO) VALUES "
            "(13, 1, 1003, 2, 'exported before')");
    db.Exec("UPDATE ZAMHEAD SET STATUS = 1, STAN = 1 WHERE ID = 1003");
  }

  std::int64_t Int(const std::string& sql) { return db.Int(sql); }
  bool Imported(int order) const {
    return erp.imported.count(TextFromPath(outDir_ / (std::to_string(order) + ".xml"))) > 0;
  }
};

TEST_F(ExportResumeTest, TheRecordOfTheOrderInFlightDecidesItsOutcome) {
  const std::string uncertain =
      Format(TextId::OrderUncertain, "ZAM/1") + " " + std::string(Text(TextId::OrderCheckInErp));
  const std::string exported = Format(TextId::OrderExported, "ZAM/1", "KOWAL");
  const std::string staysLocked = uncertain + " " + std::string(Text(TextId::OrderStaysLocked));
  // Without a usable record the lock cannot be known: none is deleted, and
  // the operator is told it may be there.
  const std::string mayBeLocked = " " + std::string(Text(TextId::OrderMayBeLocked));
  struct Case {
    const char* name;
    std::optional<JournalEntry> last;
    const char* before;     // ZAMHEAD STATUS/STAN of order 1001 when the run resumes
    bool lockLeft;          // the interrupted run's lock 55 is still there
    ItemStatus item;        // item 11's status afterwards
    std::string text;       // and its text
    bool importedAgain;     // order 1001 imported by this run
    const char* after;      // ZAMHEAD STATUS/STAN afterwards
    bool lockAfter;         // lock 55 still there afterwards
  } cases[] = {
      {"claiming", JournalEntry{11, 1001, -1, JournalPhase::Claiming}, "0/0", false, ItemStatus::Exported, exported,
       true, "1/1", false},
      {"locked", JournalEntry{11, 1001, 55, JournalPhase::Locked}, "0/0", true, ItemStatus::Exported, exported, true,
       "1/1", false},
      // The import may have happened: never again, and the order stays
      // locked until the operator has looked.
      {"importing", JournalEntry{11, 1001, 55, JournalPhase::Importing}, "0/0", true, ItemStatus::Failed, staysLocked,
       false, "0/0", true},
      // Its acceptance is committed only after the import, with the lock's
      // release.
      {"importing, then accepted", JournalEntry{11, 1001, 55, JournalPhase::Importing}, "1/1", false,
       ItemStatus::Exported, exported, false, "1/1", false},
      {"imported", JournalEntry{11, 1001, 55, JournalPhase::Imported}, "0/0", true, ItemStatus::Exported, exported,
       false, "1/1", false},
      {"imported and accepted", JournalEntry{11, 1001, 55, JournalPhase::Imported}, "1/1", false, ItemStatus::Exported,
       exported, false, "1/1", false},
      {"accepted", JournalEntry{11, 1001, 55, JournalPhase::Accepted}, "1/1", false, ItemStatus::Exported, exported,
       false, "1/1", false},
      {"no record", std::nullopt, "0/0", true, ItemStatus::Failed, uncertain + mayBeLocked, false, "0/0", true},
      {"no record, accepted", std::nullopt, "1/1", true, ItemStatus::Exported, exported + mayBeLocked, false, "1/1",
       true},
      {"another item's record", JournalEntry{12, 1002, 56, JournalPhase::Imported}, "0/0", true, ItemStatus::Failed,
       uncertain + mayBeLocked, false, "0/0", true},
      {"another order's record", JournalEntry{11, 1002, 55, JournalPhase::Imported}, "0/0", true, ItemStatus::Failed,
       uncertain + mayBeLocked, false, "0/0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("UPDATE EKSPDETAIL SET STATUS = 1 WHERE ID = 11");
    db.Exec("UPDATE EKSPDETAIL SET STATUS = 0 WHERE ID = 12");
    db.Exec("UPDATE ZAMHEAD SET STATUS = 0, STAN = 0 WHERE ID IN (1001, 1002)");
    db.Exec(std::string("UPDATE ZAMHEAD SET STATUS = ") + c.before[0] + ", STAN = " + c.before[2] +
            " WHERE ID = 1001");
    db.Exec("DELETE FROM BLOKADY");
    if (c.lockLeft) {
      db.Exec("INSERT INTO BLOKADY (IDBLOKADY, TYPOBIEKTU, IDOBIEKTU, OPERATOR) VALUES (55, 52, 1001, 'SYSDBA')");
    }
    erp.imported.clear();
    ex = std::make_unique<TdmEksporter>(*dm, erp);

    std::string summary, log;
    const Outcome outcome = ex->Resume(1, c.last, summary, log);

    EXPECT_EQ(Int("SELECT STATUS FROM EKSPDETAIL WHERE ID = 11"), Code(c.item));
    EXPECT_EQ(db.Text("SELECT STATUSINFO FROM EKSPDETAIL WHERE ID = 11"), LeftStr(c.text, 255));
    EXPECT_EQ(Imported(1001), c.importedAgain);
    EXPECT_EQ(std::to_string(Int("SELECT STATUS FROM ZAMHEAD WHERE ID = 1001")) + "/" +
                  std::to_string(Int("SELECT STAN FROM ZAMHEAD WHERE ID = 1001")),
              c.after);
    EXPECT_EQ(db.Count("SELECT IDBLOKADY FROM BLOKADY WHERE IDBLOKADY = 55"), c.lockAfter ? 1 : 0);
    // The queued item is exported as usual; the one finished before counts.
    EXPECT_EQ(Int("SELECT STATUS FROM EKSPDETAIL WHERE ID = 12"), Code(ItemStatus::Exported));
    EXPECT_TRUE(Imported(1002));
    EXPECT_FALSE(Imported(1003));
    const int done = c.item == ItemStatus::Exported ? 3 : 2;
    EXPECT_EQ(outcome, c.item == ItemStatus::Exported ? Outcome::Exported : Outcome::Errors);
    EXPECT_NE(summary.find("Przetworzono " + std::to_string(done) + " z 3 pozycji."), std::string::npos) << summary;
    EXPECT_NE(log.find("1/3 \"ZAM/1\" " + c.text), std::string::npos) << log;
    EXPECT_NE(log.find("3/3 \"ZAM/3\" exported before"), std::string::npos) << log;
  }
}

// Texts longer than the item's column: what the operator is to do stays
// whole at its end, the rest is shortened at a word; the log and the
// operator's message carry the whole text.
TEST_F(ExportResumeTest, AnItemTextKeepsItsAdviceWithinItsColumn) {
  // A shop's order numbers may be longer than this schema's 30 characters.
  db.Exec("ALTER TABLE ZAMHEAD ALTER NUMERSTR TYPE VARCHAR(60)");
  const std::string numer = "ZAM/" + std::string(46, 'N');
  db.Exec("UPDATE ZAMHEAD SET NUMERSTR = '" + numer + "' WHERE ID = 1001");
  dm->Konf.OPCJE = 1;
  struct Case {
    const char* name;
    std::optional<JournalEntry> last;
    std::string_view advice;
  } cases[] = {
      {"no record", std::nullopt, Text(TextId::OrderMayBeLocked)},
      {"importing", JournalEntry{11, 1001, 55, JournalPhase::Importing}, Text(TextId::OrderStaysLocked)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("UPDATE EKSPDETAIL SET STATUS = 1 WHERE ID = 11");
    db.Exec("UPDATE EKSPDETAIL SET STATUS = 0 WHERE ID = 12");
    db.Exec("UPDATE ZAMHEAD SET STATUS = 0, STAN = 0 WHERE ID IN (1001, 1002)");
    db.Exec("DELETE FROM WIADOMOSCI");
    ex = std::make_unique<TdmEksporter>(*dm, erp);
    std::string summary, log;
    ex->Resume(1, c.last, summary, log);

    const std::string whole = Format(TextId::OrderUncertain, numer) + " " +
                              std::string(Text(TextId::OrderCheckInErp)) + " " + std::string(c.advice);
    ASSERT_GT(whole.size(), 255u);
    const std::string info = db.Text("SELECT STATUSINFO FROM EKSPDETAIL WHERE ID = 11");
    EXPECT_LE(info.size(), 255u);
    const std::string tail = std::string(Text(TextId::OrderCheckInErp)) + " " + std::string(c.advice);
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail) << info;
    EXPECT_EQ(0u, info.rfind("Zam", 0)) << info;
    EXPECT_NE(info.find(Text(TextId::TextCut)), std::string::npos) << info;
    EXPECT_NE(log.find(whole), std::string::npos) << log;
    EXPECT_EQ(db.Text("SELECT TRESC FROM WIADOMOSCI WHERE IDOBIEKTU = 1001"), whole);
  }
}

// An interrupted run's order whose document is in the ERP but whose
// acceptance the database refuses now: never exported again, its lock kept.
TEST_F(ExportResumeTest, AnAcceptanceRefusedNowKeepsTheLockAndSaysWhy) {
  db.Exec("INSERT INTO BLOKADY (IDBLOKADY, TYPOBIEKTU, IDOBIEKTU, OPERATOR) VALUES (55, 52, 1001, 'SYSDBA')");
  db.Exec("CREATE EXCEPTION E_ZAMHEAD_REFUSED 'zmiana zablokowana'");
  db.Exec("CREATE TRIGGER ZAMHEAD_REFUSE FOR ZAMHEAD BEFORE UPDATE AS BEGIN "
          "IF (NEW.ID = 1001) THEN EXCEPTION E_ZAMHEAD_REFUSED; END");
  std::string summary, log;
  EXPECT_EQ(Outcome::Errors, ex->Resume(1, JournalEntry{11, 1001, 55, JournalPhase::Imported}, summary, log));
  EXPECT_EQ(Int("SELECT STATUS FROM EKSPDETAIL WHERE ID = 11"), Code(ItemStatus::Failed));
  const std::string info = db.Text("SELECT STATUSINFO FROM EKSPDETAIL WHERE ID = 11");
  EXPECT_EQ(0u, info.rfind(W("Zamówienie ZAM/1: dokument zaimportowano do Optimy"), 0)) << info;
  EXPECT_NE(log.find("zmiana zablokowana"), std::string::npos) << log;
  EXPECT_FALSE(Imported(1001));
  EXPECT_EQ(Int("SELECT STATUS FROM ZAMHEAD WHERE ID = 1001"), 0);
  EXPECT_EQ(db.Count("SELECT IDBLOKADY FROM BLOKADY WHERE IDBLOKADY = 55"), 1);
}

}  // namespace
}  // namespace trelvex

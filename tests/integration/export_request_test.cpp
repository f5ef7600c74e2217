// Export of one queued request: item statuses, outcome, summary, log and
// operator messages.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/datetime.h"
#include "common/text.h"
#include "common/texts.h"
#include "export_fixture.h"

namespace trelvex {
namespace {

using test::W;

// The item log as defined: the old log trimmed, CR LF, the line, all trimmed.
std::string NaiveAppend(const std::string& log, const std::string& line) {
  return Trim(Trim(log) + "\r\n" + line);
}

TEST(ExportRequestLog, AppendingEqualsTrimmingTheWholeLog) {
  const char* lines[] = {" \t", "1/5 \"A\" ok ", "", "\r\n", "2/5 \"\" x\r\n\r\n", "  3/5 \"B\"\t"};
  std::string log;
  std::string naive;
  for (const char* line : lines) {
    AppendLogLine(log, line);
    naive = NaiveAppend(naive, line);
    EXPECT_EQ(naive, log) << "after [" << line << "]";
  }
}

TEST(ExportRequestLog, HundredThousandItemsAppendInLinearTime) {
  std::string log;
  const std::string line = "/100000 \"ZAM/2024/000123\" Eksport zam\xF3wienia zako\xF1" "czono powodzeniem.";
  for (int i = 1; i <= 100000; ++i) AppendLogLine(log, std::to_string(i) + line);
  EXPECT_EQ(0u, log.rfind("1/100000 ", 0));
  EXPECT_EQ(100000u * line.size() + 488895u + 99999u * 2u, log.size());
}

class ExportRequestTest : public test::ExportTest {
 protected:
  std::int64_t Item(int id) {
    return db.Int("SELECT STATUS FROM EKSPDETAIL WHERE ID = " + std::to_string(id));
  }
  std::string ItemText(int id) {
    return db.Text("SELECT STATUSINFO FROM EKSPDETAIL WHERE ID = " + std::to_string(id));
  }
  std::int64_t Messages() { return db.Count("SELECT ID FROM WIADOMOSCI"); }

  Outcome Run(int requestId) { return ex->PEH(requestId, summary, logText); }

  std::string Summary(const char* wording, int exported, int total) {
    return "Zlecenie z 01.02.2024 08:30:00 od Jan Nowak " + W(wording) + "Przetworzono " +
           std::to_string(exported) + " z " + std::to_string(total) + " pozycji.";
  }

  std::string summary = "old";
  std::string logText = "old";
};

TEST_F(ExportRequestTest, AllItemsExported) {
  dm->Konf.OPCJE = 7;
  db.AddRequest(1, 1, "'01.02.2024 08:30'", 3);
  AddOrder(1001, {4}, "Z/1");
  AddOrder(1002, {4}, "Z/2");
  AddOrder(1003, {4}, "Z/3");
  EXPECT_EQ(Outcome::Exported, Run(1));
  EXPECT_EQ(Summary("zakończono powodzeniem. ", 3, 3), summary);
  for (int id : {101, 102, 103}) EXPECT_EQ(Code(ItemStatus::Exported), Item(id));
  auto ok = [](const char* order) { return Format(TextId::OrderExported, order, "KOWAL"); };
  EXPECT_EQ("1/3 \"Z/1\" " + ok("Z/1") + "\r\n" + "2/3 \"Z/2\" " + ok("Z/2") + "\r\n" + "3/3 \"Z/3\" " + ok("Z/3"),
            logText);
  ASSERT_EQ(3, Messages());
  EXPECT_EQ(Format(TextId::SubjectExported, "Z/2", "KOWAL"),
            db.Text("SELECT TEMAT FROM WIADOMOSCI WHERE IDOBIEKTU = 1002"));
  EXPECT_EQ(3, db.Count("SELECT ID FROM WIADOMOSCI WHERE PRIORYTET = 0 AND IDADRESATA = 7 AND "
                        "IDTABELI = 52 AND IDTYPU = 1 AND IDOPERATORA = -1 AND IDGRUPY = -1"));
  // The header updates are committed with the end of the request.
  EXPECT_EQ(3, db.Count("SELECT ID FROM ZAMHEAD WHERE STATUS = 1 AND STAN = 1"));
  EXPECT_FALSE(ex->ZamT.Active());
}

// An item another worker took is left to it. An item another transaction is
// changing is waited for; one still held after the wait stops the walk, and
// the request is left unfinished (at 1, for a later run) rather than closed
// over an item that was never exported.
TEST_F(ExportRequestTest, ItemsTakenOrBeingChangedByOthers) {
  AddOrder(1001, {4}, "Z/1");
  AddOrder(1002, {4}, "Z/2");
  AddOrder(1003, {4}, "Z/3");
  for (const bool releasedInTime : {true, false}) {
    SCOPED_TRACE(releasedInTime ? "released in time" : "held past the wait");
    const int request = releasedInTime ? 1 : 2;
    db.AddRequest(request, 1, "'01.02.2024 08:30'", 3);
    db.Exec("UPDATE ZAMHEAD SET STATUS = 0, STAN = 0");
    erp.imported.clear();
    log.lines.clear();
    // While the first order is imported, another worker takes the second
    // item and another transaction starts changing the third.
    const int first = request * 100 + 1, second = first + 1, third = first + 2;
    std::unique_ptr<test::RowBlocker> blocker;
    std::thread holder;
    erp.onCall = [&](const std::string& call) {
      if (call.rfind("Import.ImportFromFile", 0) != 0 || blocker) return;
      db.Exec("UPDATE EKSPDETAIL SET STATUS = 1 WHERE ID = " + std::to_string(second));
      blocker = std::make_unique<test::RowBlocker>(
          db.Path(), "UPDATE EKSPDETAIL SET STATUSINFO = 'held' WHERE ID = " + std::to_string(third));
      if (releasedInTime) {
        holder = std::thread([&blocker] {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          blocker->Commit();
        });
      }
    };
    ex = std::make_unique<TdmEksporter>(*dm, erp);
    const Outcome outcome = Run(request);
    if (holder.joinable()) holder.join();
    blocker.reset();
    erp.onCall = nullptr;
    EXPECT_EQ(Code(ItemStatus::Exported), Item(first));
    EXPECT_EQ(Code(ItemStatus::InProgress), Item(second));
    EXPECT_NE(logText.find(W("2/3 \"Z/2\" Pozycję przetwarza inny proces eksportu.")), std::string::npos)
        << logText;
    if (releasedInTime) {
      EXPECT_EQ(Outcome::Exported, outcome);
      EXPECT_EQ(Code(ItemStatus::Exported), Item(third));
      EXPECT_EQ(2u, erp.imported.size());
      EXPECT_EQ(Summary("zakończono powodzeniem. ", 2, 3), summary);
    } else {
      EXPECT_EQ(Outcome::Unfinished, outcome);
      EXPECT_EQ(Code(ItemStatus::Queued), Item(third));
      EXPECT_EQ(1u, erp.imported.size());
      EXPECT_NE(summary.find("conflict"), std::string::npos) << summary;
      // The failed claim is reported as it happens.
      ASSERT_FALSE(log.lines.empty());
      EXPECT_EQ(0u, log.lines.back().rfind("ERROR(0, \"", 0)) << log.lines.back();
    }
  }
}

TEST_F(ExportRequestTest, FailedRefusedAndMissingOrders) {
  dm->Konf.OPCJE = 1;
  db.AddRequest(1, 1, "'01.02.2024 08:30'", 4);
  AddOrder(1001, {4}, "Z/1");
  AddOrder(1002, {4}, "Z/2");
  AddOrder(1003, {4}, "Z/3");
  db.Exec("UPDATE ZAMHEAD SET STAN = 2 WHERE ID = 1002");
  db.Exec("UPDATE ZAMHEAD SET ARC = 1 WHERE ID = 1003");
  erp.failures = {{"Import.ImportFromFile", "odmowa"}};
  // 1001 fails in the ERP, 1002 and 1003 are refused, 1004 does not exist.
  EXPECT_EQ(Outcome::Errors, Run(1));
  EXPECT_EQ(Summary("zakończono z błędami. ", 0, 4), summary);
  EXPECT_EQ(Code(ItemStatus::Failed), Item(101));
  EXPECT_EQ("TdmEksporter.EZ (72) odmowa", ItemText(101));
  EXPECT_EQ(Code(ItemStatus::Refused), Item(102));
  EXPECT_EQ(Code(ItemStatus::Archived), Item(103));
  EXPECT_EQ(Code(ItemStatus::OrderMissing), Item(104));
  EXPECT_EQ(Format(TextId::ItemOrderMissing, 1004), ItemText(104));
  EXPECT_NE(std::string::npos,
            logText.find("\r\n4/4 \"\" " + Format(TextId::ItemOrderMissing, 1004)));

  // OPCJE bit 0: errors only, with priority 1.
  ASSERT_EQ(2, Messages());
  EXPECT_EQ(Format(TextId::SubjectFailed, "", ""),
            db.Text("SELECT TEMAT FROM WIADOMOSCI WHERE IDOBIEKTU = 1004"));
  EXPECT_EQ(1, db.Int("SELECT PRIORYTET FROM WIADOMOSCI WHERE IDOBIEKTU = 1004"));
  EXPECT_EQ(Format(TextId::SubjectFailed, "Z/1", "KOWAL"),
            db.Text("SELECT TEMAT FROM WIADOMOSCI WHERE IDOBIEKTU = 1001"));
  EXPECT_EQ("TdmEksporter.EZ (72) odmowa", db.Text("SELECT TRESC FROM WIADOMOSCI WHERE IDOBIEKTU = 1001"));
}

TEST_F(ExportRequestTest, RefusalsAfterExportsGiveWarnings) {
  dm->Konf.OPCJE = 2;
  db.AddRequest(1, 1, "'01.02.2024 08:30'", 3);
  AddOrder(1001, {4}, "Z/1");
  AddOrder(1002, {4}, "Z/2");
  AddOrder(1003, {4}, "Z/3");
  db.Exec("INSERT INTO BLOKADY (IDBLOKADY, TYPOBIEKTU, IDOBIEKTU) VALUES (999, 52, 1002)");
  EXPECT_EQ(Outcome::Warnings, Run(1));
  EXPECT_EQ(Summary("zakończono z ostrzerzeniami. ", 2, 3), summary);
  EXPECT_EQ(Code(ItemStatus::Locked), Item(102));
  ASSERT_EQ(1, Messages());
  EXPECT_EQ(Format(TextId::SubjectProblem, "Z/2", "KOWAL"),
            db.Text("SELECT TEMAT FROM WIADOMOSCI WHERE IDOBIEKTU = 1002"));
}

TEST_F(ExportRequestTest, RefusalAfterAFailureLeavesErrors) {
  db.AddRequest(1, 1, "'01.02.2024 08:30'", 2);
  AddOrder(1002, {4}, "Z/2");
  db.Exec("UPDATE ZAMHEAD SET USUNIETY = 1 WHERE ID = 1002");
  EXPECT_EQ(Outcome::Errors, Run(1));  // 1001 is missing, 1002 deleted
  EXPECT_EQ(Code(ItemStatus::Deleted), Item(102));
  EXPECT_EQ(0, Messages());  // OPCJE 0
}

TEST_F(ExportRequestTest, NoQueuedItemFailsTheRequest) {
  db.AddRequest(5, 1, "'01.02.2024 08:30'", 1);
  db.Exec("UPDATE EKSPDETAIL SET STATUS = 2 WHERE IDEKSPHEAD = 5");
  EXPECT_EQ(Outcome::Errors, Run(5));
  EXPECT_EQ("TdmEksporter.PEH " + Format(TextId::RequestOrdersMissing, 5), summary);
  EXPECT_EQ("", logText);
  EXPECT_EQ(Code(ItemStatus::Exported), Item(501));
  EXPECT_FALSE(ex->ZamT.Active());
}

TEST_F(ExportRequestTest, LongMessageIsCutOnlyInTheItemStatus) {
  dm->Konf.OPCJE = 1;
  db.AddRequest(1, 1, "'01.02.2024 08:30'", 1);
  AddOrder(1001, {4}, "Z/1");
  const std::string text(300, 'e');
  erp.failures = {{"Login", text}};
  EXPECT_EQ(Outcome::Errors, Run(1));
  const std::string message = "TdmEksporter.EZ (6) " + text;
  EXPECT_EQ(message.substr(0, 255), ItemText(101));
  EXPECT_EQ("1/1 \"Z/1\" " + message, logText);
  EXPECT_EQ(message, db.Text("SELECT TRESC FROM WIADOMOSCI WHERE IDOBIEKTU = 1001"));
}

TEST_F(ExportRequestTest, MidnightRequestDateShowsNoTime) {
  db.AddRequest(1, 1, "'01.02.2024'", 1);
  AddOrder(1001, {4}, "Z/1");
  EXPECT_EQ(Outcome::Exported, Run(1));
  EXPECT_EQ(0u, summary.rfind("Zlecenie z 01.02.2024 od Jan Nowak ", 0)) << summary;
}

}  // namespace
}  // namespace trelvex

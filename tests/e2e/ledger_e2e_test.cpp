// A database that goes back in time imports nothing twice: the worker's
// ledger of the documents the ERP received refuses a document it holds as
// received, whatever the database says of its order. Tried with a backup
// restored after an export (through a private server), with a database file
// that lost its last commits (forced writes off, copied back from before the
// run), with an operator's permission to import one document again, and with
// a ledger folder that cannot be used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "support/e2e_fixture.h"
#include "support/fb_server.h"
#include "support/held_worker.h"
#include "support/worker_process.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;
using test::FbServer;
using test::WorkerOptions;
using test::WorkerResult;
using test::WorkerWorld;

constexpr std::int32_t kNoticeLog = 5;
constexpr std::int32_t kNoticeError = 7;
constexpr std::int32_t kNoticeEnd = 8;

void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::map<std::int32_t, int> Counted(const std::vector<std::int32_t>& documents) {
  std::map<std::int32_t, int> n;
  for (std::int32_t id : documents) ++n[id];
  return n;
}

constexpr const char* kReceivedBefore = "dokument Z:ZAM/";
constexpr const char* kAlready = "zaimportowano już do Optimy";

// A gbak backup taken before a run that exports a request, restored after
// it: the database is a new one to the worker (another creation time), its
// orders exportable again; the ERP received their documents.
class LedgerServerE2E : public test::HeldWorkerTest {};

TEST_F(LedgerServerE2E, ABackupRestoredAfterAnExportImportsNothingAgain) {
  AddOrders({101, 102, 103});
  AddRequest(1, {101, 102, 103});
  Serve(test::Locks::UniqueKey);
  test::TempDir program("trelvex-ledger");
  const fs::path binary = test::CopyWorkerBinary(program.path());
  const std::string service = FbServer::HostPrefix() + "service_mgr";
  const std::string credentials = std::string(" -user SYSDBA -password ") + FbServer::kSysdbaPassword + " ";
  const std::string backup = w.Db().Path() + ".fbk";
  server_.Reset();
  Shell("gbak -b -se " + service + credentials + w.Db().Path() + " " + backup + " >/dev/null 2>&1");

  const WorkerResult first = Run("", nullptr, binary);
  ASSERT_EQ(first.RecordsWithCode(kNoticeEnd).back().Value, 0) << first.stdoutText;
  ASSERT_EQ(w.Documents().size(), 3u);
  const std::string created = server_.Rows("SELECT CAST(MON$CREATION_DATE AS TIMESTAMP) FROM MON$DATABASE")[0][0];

  server_.Reset();
  Shell("gbak -rep -se " + service + credentials + backup + " " + w.Db().Path() + " >/dev/null 2>&1");
  EXPECT_NE(server_.Rows("SELECT CAST(MON$CREATION_DATE AS TIMESTAMP) FROM MON$DATABASE")[0][0], created);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 0"), 3);

  const WorkerResult again = Run("", nullptr, binary);
  ASSERT_FALSE(again.RecordsWithCode(kNoticeEnd).empty()) << again.stdoutText;
  EXPECT_EQ(again.RecordsWithCode(kNoticeEnd).back().Value, 0) << again.stdoutText;
  EXPECT_EQ(w.Documents().size(), 3u);  // nothing imported again
  for (const auto& item : Items()) {
    EXPECT_EQ(item[1], "2");
    const std::string text = Cp1250ToUtf8(item[2]);
    EXPECT_NE(text.find(kReceivedBefore), std::string::npos) << text;
    EXPECT_NE(text.find(kAlready), std::string::npos) << text;
    EXPECT_NE(text.find("(zlecenie EKSPHEAD.ID=1)"), std::string::npos) << text;
    EXPECT_NE(text.find("ponow.txt"), std::string::npos) << text;
  }
  ExpectOneDocumentEach({101, 102, 103});
}

// An embedded database run without forced writes: a power cut may take its
// last commits, which the test does by copying back the file saved before
// the run.
class LedgerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    w.AddKonf(1);  // operator messages about errors
    w.WriteErpState();
    w.AddOrder(101, "ZAM/101", 2, 0, 0, {1});
    w.AddOrder(102, "ZAM/102", 2, 0, 0, {1});
    w.AddRequest(1, 0.1, {101, 102});
    w.Db().Close();
    binary_ = test::CopyWorkerBinary(program_.path());
  }

  WorkerResult Run() {
    WorkerOptions o;
    o.binary = binary_;
    return w.Run(o);
  }
  // The database file as it is now, and back to it later.
  void Save() { fs::copy_file(w.Db().Path(), saved_, fs::copy_options::overwrite_existing); }
  void GoBack() {
    w.Db().Close();
    fs::copy_file(saved_, w.Db().Path(), fs::copy_options::overwrite_existing);
  }
  std::vector<std::vector<std::string>> Items() {
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : w.Db().Rows("SELECT ID, STATUS, STATUSINFO FROM EKSPDETAIL ORDER BY ID")) {
      rows.push_back({r[0].AsString(), r[1].AsString(), r[2].AsString()});
    }
    w.Db().Close();
    return rows;
  }

  WorkerWorld w;
  test::TempDir program_{"trelvex-ledger"};
  fs::path binary_;
  std::string saved_ = w.Db().Path() + ".before";
};

TEST_F(LedgerE2E, ADatabaseThatLostItsLastCommitsImportsNothingTwice) {
  Shell("gfix -write async -user SYSDBA -password masterkey " + w.Db().Path());
  Save();
  const WorkerResult first = Run();
  ASSERT_EQ(first.RecordsWithCode(kNoticeEnd).back().Value, 0) << first.stdoutText;
  EXPECT_EQ(w.Documents(), (std::vector<std::int32_t>{101, 102}));
  // Forced writes off is said once, as a LOG line; the result is unchanged.
  int said = 0;
  for (const HostNotice& n : first.RecordsWithCode(kNoticeLog)) {
    said += Cp1250ToUtf8(test::RecordText(n)).rfind("Baza danych pracuje bez wymuszonego zapisu", 0) == 0;
  }
  EXPECT_EQ(said, 1) << first.stdoutText;

  GoBack();
  const WorkerResult second = Run();
  EXPECT_EQ(second.RecordsWithCode(kNoticeEnd).back().Value, 0) << second.stdoutText;
  EXPECT_EQ(w.Documents(), (std::vector<std::int32_t>{101, 102}));
  for (const auto& item : Items()) {
    EXPECT_EQ(item[1], "2");
    EXPECT_NE(Cp1250ToUtf8(item[2]).find(kAlready), std::string::npos) << Cp1250ToUtf8(item[2]);
  }
  EXPECT_EQ(w.Db().Int("SELECT COUNT(*) FROM ZAMHEAD WHERE STATUS = 1 AND STAN = 1"), 2);
  EXPECT_EQ(w.Db().Int("SELECT COUNT(*) FROM BLOKADY"), 0);
}

// An operator who deleted a document in the ERP allows it once more: one
// line of the permission file, used up by that one import.
TEST_F(LedgerE2E, ADeliberateSecondExportIsAllowedOnceForOneOrder) {
  Save();
  ASSERT_EQ(Run().RecordsWithCode(kNoticeEnd).back().Value, 0);
  GoBack();
  const fs::path permission = program_.path() / "Ledger" / "ponow.txt";
  std::ofstream(permission, std::ios::binary) << "# usunięty w Optimie\r\nZ:ZAM/102\r\n";
  const WorkerResult again = Run();
  EXPECT_EQ(again.RecordsWithCode(kNoticeEnd).back().Value, 0) << again.stdoutText;
  EXPECT_EQ(Counted(w.Documents()), (std::map<std::int32_t, int>{{101, 1}, {102, 2}}));
  const auto items = Items();
  EXPECT_NE(Cp1250ToUtf8(items[0][2]).find(kAlready), std::string::npos) << Cp1250ToUtf8(items[0][2]);
  EXPECT_EQ(Cp1250ToUtf8(items[1][2]), "Eksport zamówienia \"ZAM/102\" dla \"BAŁTYK\" do Optimy zakończono powodzeniem.");
  EXPECT_EQ(test::ReadWholeFile(permission).find("Z:ZAM/102"), std::string::npos);

  // Used up: the next time the database goes back, it is refused again.
  GoBack();
  Run();
  EXPECT_EQ(Counted(w.Documents()), (std::map<std::int32_t, int>{{101, 1}, {102, 2}}));
}

// A ledger that cannot be opened stops the pass before anything is claimed,
// with one ERROR naming its folder.
TEST_F(LedgerE2E, ALedgerFolderThatCannotBeUsedClaimsNothing) {
  const fs::path blocked = program_.path() / "Ledger";
  std::ofstream(blocked) << "not a folder";
  const WorkerResult r = Run();
  ASSERT_FALSE(r.RecordsWithCode(kNoticeEnd).empty()) << r.stdoutText;
  EXPECT_EQ(r.RecordsWithCode(kNoticeEnd).back().Value, 2);
  ASSERT_EQ(r.RecordsWithCode(kNoticeError).size(), 1u) << r.stdoutText;
  const std::string error = Cp1250ToUtf8(test::RecordText(r.RecordsWithCode(kNoticeError)[0]));
  EXPECT_NE(error.find("rejestru dokumentów"), std::string::npos) << error;
  EXPECT_NE(error.find(blocked.string()), std::string::npos) << error;
  EXPECT_TRUE(w.Documents().empty());
  EXPECT_EQ(w.Db().Int("SELECT COUNT(*) FROM EKSPHEAD WHERE STATUS = 0"), 1);
  EXPECT_EQ(w.Db().Int("SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 0"), 2);
}

}  // namespace
}  // namespace trelvex

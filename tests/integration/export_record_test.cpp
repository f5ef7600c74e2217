// The record of the order in flight within a whole pass: what is on the disk
// before each step that cannot be undone, and what a record that cannot be
// written leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "export_fixture.h"
#include "session/codes.h"

namespace trelvex {
namespace {

// The phase letter of a record entry's bytes ("TRX2 key request item order
// lock phase check").
char PhaseOf(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  std::string token;
  for (int i = 0; i < 7 && in >> token; ++i) {
  }
  return token.empty() ? '?' : token[0];
}

// The platform's files, with every record write shown to the test first.
class WatchedSystem : public posix::PosixSystem {
 public:
  // Called with the phase letter and whether the write is synced; may throw
  // to stand for a disk that fails.
  std::function<void(char phase, bool sync)> onWrite;

  std::unique_ptr<ILockedFile> LockFile(const std::filesystem::path& file) const override {
    std::unique_ptr<ILockedFile> real = posix::PosixSystem::LockFile(file);
    if (!real) return nullptr;
    return std::make_unique<File>(std::move(real), *this);
  }

 private:
  class File : public ILockedFile {
   public:
    File(std::unique_ptr<ILockedFile> real, const WatchedSystem& owner) : real_(std::move(real)), owner_(owner) {}
    std::string Read(std::size_t limit) override { return real_->Read(limit); }
    void Write(std::string_view bytes, bool sync) override {
      if (owner_.onWrite) owner_.onWrite(PhaseOf(bytes), sync);
      real_->Write(bytes, sync);
    }
    void Remove() noexcept override { real_->Remove(); }
    bool IsAtPath() const override { return real_->IsAtPath(); }

   private:
    std::unique_ptr<ILockedFile> real_;
    const WatchedSystem& owner_;
  };
};

class ExportRecordTest : public test::ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    db.Exec("UPDATE EKSPKONF SET SCIEZKA = '" + TextFromPath(erpDir_) + "'");
    AddOrder(1001);
    db.AddRequest(1, 1, "CURRENT_TIMESTAMP", 1);
    ex.reset();
    NewSession();
  }

  // A fresh session (a new attachment) whose exporter drives the recording ERP.
  void NewSession() {
    dm.reset();
    dm = std::make_unique<TDM>(log, host, system, entry.pass, entry.switches,
                               [this](TDM& session) { return CreateRequestExporter(session, erp); });
    test::PrepareSession(*dm, db, 1);
    dm->JournalDir = root_ / "Journal";
  }

  std::int64_t Int(const std::string& sql) { return db.Int(sql); }
  std::string State() {
    return std::to_string(Int("SELECT STATUS FROM EKSPHEAD WHERE ID = 1")) + "/" +
           std::to_string(Int("SELECT STATUS FROM EKSPDETAIL WHERE ID = 101")) + "/" +
           std::to_string(db.Count("SELECT IDBLOKADY FROM BLOKADY")) + "/" + std::to_string(erp.imported.size());
  }

  WatchedSystem system;
  std::vector<std::string> events;
};

// Every entry up to the import is on the disk before the step it announces:
// the request's before its claim, the lock's before the lock is committed,
// the import's before the ERP is asked to import.
TEST_F(ExportRecordTest, EachEntryIsOnTheDiskBeforeItsStep) {
  system.onWrite = [this](char phase, bool sync) {
    // What another attachment sees at that moment: request, item, committed
    // locks, ZAMHEAD status.
    events.push_back(std::string("record ") + phase + (sync ? " synced " : " ") + State() + "/" +
                     std::to_string(Int("SELECT STATUS FROM ZAMHEAD WHERE ID = 1001")));
  };
  erp.onCall = [this](const std::string& call) {
    if (call.rfind("Import.ImportFromFile", 0) == 0) events.push_back("import");
  };
  EXPECT_EQ(kResultOk, dm->Work());
  const std::vector<std::string> expected = {
      "record S synced 0/0/0/0/0",  // before the request's claim
      "record C synced 1/0/0/0/0",  // before the item's claim
      "record L synced 1/1/0/0/0",  // before the lock is committed
      "record I synced 1/1/1/0/0",  // the lock held, the acceptance not yet committed
      "import",
      "record D synced 1/1/1/1/0",  // the document in the ERP
  };
  EXPECT_EQ(expected, events);
  EXPECT_EQ("2/2/0/1", State());
  // Gone with the request's final status.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "Journal"));
}

// A record that cannot be written ends the pass where it stands: nothing
// after it is claimed, locked or imported, and the next run finishes the
// request with one import.
TEST_F(ExportRecordTest, ARecordThatFailsStopsBeforeTheStepItAnnounces) {
  struct Case {
    char phase;         // the write that fails
    const char* state;  // request/item/locks/imports afterwards
  } cases[] = {
      {'S', "0/0/0/0"},  // nothing claimed
      {'C', "1/0/0/0"},  // the request claimed, not the item
      {'L', "1/1/0/0"},  // the lock never committed
      {'I', "1/1/0/0"},  // not imported; the lock released again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.phase));
    db.Exec("UPDATE EKSPHEAD SET STATUS = 0 WHERE ID = 1");
    db.Exec("UPDATE EKSPDETAIL SET STATUS = 0, STATUSINFO = '' WHERE ID = 101");
    db.Exec("UPDATE ZAMHEAD SET STATUS = 0, STAN = 0 WHERE ID = 1001");
    erp.imported.clear();
    system.onWrite = [&c](char phase, bool) {
      if (phase == c.phase) throw Exception("No space left on device");
    };
    NewSession();
    try {
      dm->Work();
      ADD_FAILURE() << "the pass went on";
    } catch (const Exception& e) {
      EXPECT_EQ(0u, e.Message().rfind("TDM.Work(0) Nie mo\xBFna zapisa\xE6 rekordu eksportu w folderze ", 0))
          << e.Message();
      EXPECT_NE(e.Message().find("No space left on device"), std::string::npos);
    }
    EXPECT_EQ(c.state, State());

    system.onWrite = nullptr;
    NewSession();
    EXPECT_EQ(kResultOk, dm->Work());
    EXPECT_EQ("2/2/0/1", State());
  }
}

// Once the document is in the ERP the database holds the truth: an entry
// after the import that cannot be written does not undo the export.
TEST_F(ExportRecordTest, AnEntryAfterTheImportThatFailsDoesNotUndoTheExport) {
  system.onWrite = [](char phase, bool) {
    if (phase == 'D') throw Exception("No space left on device");
  };
  EXPECT_EQ(kResultOk, dm->Work());
  EXPECT_EQ("2/2/0/1", State());
  EXPECT_EQ(1, Int("SELECT STATUS FROM ZAMHEAD WHERE ID = 1001"));
}

}  // namespace
}  // namespace trelvex

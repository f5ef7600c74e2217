// The worker program with a record folder it cannot use: a file where the
// folder should be, a read-only folder, a full disk. Nothing is claimed or
// imported, and the pass ends with one ERROR naming the folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/encoding.h"
#include "support/e2e_fixture.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;
using test::WorkerWorld;

constexpr std::int32_t kNoticeError = 7;
constexpr std::int32_t kNoticeEnd = 8;

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A folder made unusable in one way; undone when it goes.
class BadFolder {
 public:
  enum Kind { File, ReadOnly, Full };

  BadFolder(Kind kind, const fs::path& folder) : folder_(folder) {
    switch (kind) {
      case File:
        std::ofstream(folder) << "a file, not a folder";
        ready_ = true;
        break;
      case ReadOnly:
        fs::create_directories(folder);
        if (::geteuid() != 0) {
          fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
          ready_ = true;
        } else {
          // The administrator writes anywhere a mode allows nothing: a
          // read-only mount of the folder over itself.
          mounted_ = Shell("mount --bind '" + folder.string() + "' '" + folder.string() + "'");
          ready_ = mounted_ && Shell("mount -o remount,bind,ro '" + folder.string() + "'");
        }
        break;
      case Full: {
        fs::create_directories(folder);
        mounted_ = Shell("mount -t tmpfs -o size=16k tmpfs '" + folder.string() + "'");
        if (!mounted_) break;
        std::ofstream fill(folder / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
        ready_ = true;
        break;
      }
    }
  }
  ~BadFolder() {
    if (mounted_) Shell("umount '" + folder_.string() + "'");
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all, ec);
  }
  bool Ready() const { return ready_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  bool ready_ = false;
};

class RecordFolderE2E : public ::testing::TestWithParam<BadFolder::Kind> {};

TEST_P(RecordFolderE2E, NothingIsClaimedWithoutARecord) {
  WorkerWorld w;
  w.AddKonf(0);
  w.AddOrder(1001, "ZAM/1", 2, 0, 0, {1});
  w.AddRequest(1, 0.1, {1001});
  w.WriteErpState();
  test::TempDir program;
  const fs::path folder = program.path() / "Journal";
  BadFolder bad(GetParam(), folder);
  if (!bad.Ready()) GTEST_SKIP() << "this machine cannot make such a folder here";

  test::WorkerOptions o;
  o.binary = test::CopyWorkerBinary(program.path());
  const test::WorkerResult r = w.Run(o);

  const auto errors = r.RecordsWithCode(kNoticeError);
  ASSERT_EQ(1u, errors.size()) << r.stdoutText;
  const std::string error = Cp1250ToUtf8(test::RecordText(errors[0]));
  const std::string expected =
      "TEWForm.Go Exception \"TDM.Work(0) Nie można zapisać rekordu eksportu w folderze " + folder.string() + ": ";
  EXPECT_EQ(0u, error.rfind(expected, 0)) << error;
  EXPECT_GT(error.size(), expected.size() + 1) << "the system's words follow";
  ASSERT_FALSE(r.RecordsWithCode(kNoticeEnd).empty());
  EXPECT_EQ(2, r.RecordsWithCode(kNoticeEnd).back().Value);
  EXPECT_EQ(0, w.Db().Int("SELECT STATUS FROM EKSPHEAD WHERE ID = 1"));
  EXPECT_EQ(0, w.Db().Int("SELECT STATUS FROM EKSPDETAIL WHERE IDEKSPHEAD = 1"));
  EXPECT_EQ(0, w.Db().Int("SELECT COUNT(*) FROM BLOKADY"));
  EXPECT_EQ("", w.ErpFile("optima-sim-documents.jsonl"));
}

std::string FolderName(const ::testing::TestParamInfo<BadFolder::Kind>& info) {
  static const char* const kNames[] = {"AFile", "ReadOnly", "Full"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Folders, RecordFolderE2E,
                         ::testing::Values(BadFolder::File, BadFolder::ReadOnly, BadFolder::Full), FolderName);

}  // namespace
}  // namespace trelvex

// The ledger of documents the ERP received: what its file holds, which lines
// it trusts, how processes share it, retention and compaction (with real
// processes killed while compacting), a folder that cannot be written, and
// the operator's permission to import a document again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/posix/process.h"
#include "session/ledger.h"
#include "support/worker_process.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;

const std::string kFolder = "C:\\Optima\\Firma";

LedgerEntry Entry(const std::string& number, std::int32_t order = 1001, std::int32_t request = 7,
                  TDateTime time = 0) {
  LedgerEntry e;
  e.folder = kFolder;
  e.number = number;
  e.orderId = order;
  e.orderNumber = number.substr(number.find(':') + 1);
  e.requestId = request;
  e.database = "srv:C:\\Dane\\SKLEP.FDB";
  e.time = time;
  return e;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

void AppendRaw(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

// The entries of a ledger file that are whole, in order.
std::vector<LedgerEntry> Entries(const fs::path& file) {
  std::vector<LedgerEntry> out;
  const std::string bytes = ReadAll(file);
  std::size_t pos = 0;
  for (std::size_t end; (end = bytes.find('\n', pos)) != std::string::npos; pos = end + 1) {
    if (auto e = Ledger::Decode(std::string_view(bytes).substr(pos, end - pos))) out.push_back(*e);
  }
  return out;
}

// An order's row held by one worker at a time, as the database holds it
// under an acceptance made ready: here a blocking exclusive flock of a file
// of its own, held while the object lives.
class OrderRow {
 public:
  explicit OrderRow(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("the order's row cannot be held");
  }
  ~OrderRow() { ::close(fd_); }
  OrderRow(const OrderRow&) = delete;
  OrderRow& operator=(const OrderRow&) = delete;

 private:
  int fd_;
};

// Waits for a child process; its exit status.
int Wait(pid_t pid) {
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "a child process did not end in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

class LedgerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Ledger> Open(int retention = Ledger::kDefaultRetentionDays) {
    return Ledger::Open(system_, dir_, retention);
  }
  fs::path File() const { return dir_ / Ledger::kFileName; }

  test::TempDir temp_;
  posix::PosixSystem system_;
  fs::path dir_ = temp_.path() / "Ledger";
};

TEST(LedgerLine, EveryTextReadsBackAsWritten) {
  const std::string longFolder = "\\\\serwer\\udzia\xB3 wsp\xF3lny\\" + std::string(230, 'k') + "\\";
  struct Case {
    const char* name;
    std::string folder, number, database;
  } cases[] = {
      {"usual", kFolder, "Z:ZAM/2026/101", "srv:C:\\Dane\\SKLEP.FDB"},
      {"blanks and line ends", "C:\\Moje dokumenty\\Optima 1", "Z:ZAM 2026\n101\r", "a b\tc"},
      {"escape characters", "C:\\100%\\~x", "Z:%41~", "%%~~"},
      {"empty texts", "", "", ""},
      {"Polish letters", "C:\\Firma \xA3\xF3\xBF", "Z:\xA5\xCA/1", "\xB9\xEA"},
      {"255 characters of folder", longFolder, "Z:ZAM/2026/1", std::string(300, 'd')},
  };
  for (const Case& c : cases) {
    LedgerEntry e = Entry(c.number, -5, 2147483647, EncodeDateTime({2026, 1, 5, 14, 22, 33, 0}));
    e.kind = LedgerKind::Received;
    e.folder = c.folder;
    e.database = c.database;
    const std::string line = Ledger::Encode(e);
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(0u, line.rfind("TLG1 R 2026-01-05T14:22:33 ", 0)) << c.name;
    const auto back = Ledger::Decode(line);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->kind, LedgerKind::Received);
    EXPECT_EQ(back->folder, c.folder) << c.name;
    EXPECT_EQ(back->number, c.number) << c.name;
    EXPECT_EQ(back->database, c.database) << c.name;
    EXPECT_EQ(back->orderNumber, e.orderNumber) << c.name;
    EXPECT_EQ(back->orderId, -5);
    EXPECT_EQ(back->requestId, 2147483647);
    EXPECT_DOUBLE_EQ(back->time, e.time);
  }
}

TEST(LedgerLine, ADamagedLineIsNeverTrusted) {
  LedgerEntry e = Entry("Z:ZAM/2026/101");
  e.time = EncodeDateTime({2026, 1, 5, 14, 22, 33, 0});
  const std::string line = Ledger::Encode(e);
  ASSERT_TRUE(Ledger::Decode(line));
  std::string digit = line;
  digit[line.find("1001")] = '2';  // another order
  std::string kind = line;
  kind[5] = 'C';
  std::string key = line;
  key[27] = key[27] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string line;
  } damaged[] = {
      {"a changed digit", digit},
      {"another kind", kind},
      {"another folder key", key},
      {"torn", line.substr(0, line.size() / 2)},
      {"without its check", line.substr(0, line.rfind(' '))},
      {"zeros", std::string(line.size(), '\0')},
      {"empty", ""},
      {"another layout", "TLG9" + line.substr(4)},
  };
  for (const Case& c : damaged) EXPECT_FALSE(Ledger::Decode(c.line)) << c.name;
  // A line whose check holds but whose folder key does not stand for its
  // folder (written by something else) is not taken either.
  LedgerEntry other = e;
  other.folder = "C:\\Inna";
  std::string forged = Ledger::Encode(other);
  const std::string realKey = Ledger::FolderKey(kFolder);
  forged = forged.substr(0, forged.rfind(' '));
  forged.replace(forged.find(Ledger::FolderKey("C:\\Inna")), 16, realKey);
  EXPECT_FALSE(Ledger::Decode(forged + " 00000000"));
}

TEST(LedgerLine, FolderKeyIgnoresLetterCaseAndTrailingSeparators) {
  const std::string key = Ledger::FolderKey("C:\\Optima\\Firma \xA3\xF3\xBF");
  for (const char* same : {"c:\\optima\\firma \xB3\xF3\xBF", "C:\\Optima\\Firma \xA3\xD3\xAF\\", " C:/Optima/Firma \xA3\xF3\xBF/ ",
                           "C:\\OPTIMA\\FIRMA \xA3\xD3\xAF\\\\"}) {
    EXPECT_EQ(Ledger::FolderKey(same), key) << same;
  }
  for (const char* other : {"C:\\Optima\\Firma2", "D:\\Optima\\Firma \xA3\xF3\xBF", "C:\\Optima"}) {
    EXPECT_NE(Ledger::FolderKey(other), key) << other;
  }
}

TEST_F(LedgerTest, ADocumentGoesFromImportingToReceivedAndIsNotBegunTwice) {
  auto ledger = Open();
  EXPECT_TRUE(fs::is_regular_file(File()));
  EXPECT_EQ(ledger->Lookup(kFolder, "Z:ZAM/2026/101").state, LedgerState::None);

  const LedgerBegin begun = ledger->BeginImport(Entry("Z:ZAM/2026/101", 1001, 7));
  EXPECT_TRUE(begun.began);
  EXPECT_EQ(begun.found.state, LedgerState::None);
  // The folder as the ERP knows it, in another letter case and with a
  // trailing separator, names the same document; another number does not.
  const LedgerFind importing = ledger->Lookup("c:\\optima\\firma\\", "Z:ZAM/2026/101");
  EXPECT_EQ(importing.state, LedgerState::Importing);
  EXPECT_EQ(importing.entry.requestId, 7);
  EXPECT_FALSE(importing.allowedAgain);
  EXPECT_EQ(ledger->Lookup(kFolder, "Z:ZAM/2026/102").state, LedgerState::None);
  EXPECT_EQ(ledger->Lookup("C:\\Optima\\Firma2", "Z:ZAM/2026/101").state, LedgerState::None);

  // A second begin (another request of a restored database) is refused.
  const LedgerBegin again = ledger->BeginImport(Entry("Z:ZAM/2026/101", 1001, 9));
  EXPECT_FALSE(again.began);
  EXPECT_EQ(again.found.state, LedgerState::Importing);

  const TDateTime before = Now();
  ledger->CompleteImport(Entry("Z:ZAM/2026/101", 1001, 7));
  // What a later run (another process, a fresh load) finds: when, and in
  // which request.
  auto later = Open();
  const LedgerFind received = later->Lookup(kFolder, "Z:ZAM/2026/101");
  ASSERT_EQ(received.state, LedgerState::Received);
  EXPECT_EQ(received.entry.requestId, 7);
  EXPECT_EQ(received.entry.orderId, 1001);
  EXPECT_EQ(received.entry.orderNumber, "ZAM/2026/101");
  EXPECT_EQ(received.entry.database, "srv:C:\\Dane\\SKLEP.FDB");
  EXPECT_NEAR(received.entry.time, before, 5.0 / 86400);
  const LedgerBegin refused = later->BeginImport(Entry("Z:ZAM/2026/101", 1001, 12));
  EXPECT_FALSE(refused.began);
  EXPECT_EQ(refused.found.state, LedgerState::Received);

  // An import that returned an error leaves the document free again.
  ASSERT_TRUE(later->BeginImport(Entry("Z:ZAM/2026/103", 1003, 12)).began);
  later->CancelImport(Entry("Z:ZAM/2026/103", 1003, 12));
  EXPECT_EQ(ledger->Lookup(kFolder, "Z:ZAM/2026/103").state, LedgerState::None);
  EXPECT_TRUE(ledger->BeginImport(Entry("Z:ZAM/2026/103", 1003, 13)).began);

  const std::vector<LedgerEntry> all = Entries(File());
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(std::string(1, static_cast<char>(all[0].kind)) + static_cast<char>(all[1].kind) +
                static_cast<char>(all[2].kind) + static_cast<char>(all[3].kind) + static_cast<char>(all[4].kind),
            "IRICI");
}

TEST_F(LedgerTest, DamagedAndTornLinesAreSkippedAndLaterAppendsStillRead) {
  auto ledger = Open();
  for (int i = 1; i <= 3; ++i) {
    const std::string number = "Z:ZAM/2026/" + std::to_string(i);
    ASSERT_TRUE(ledger->BeginImport(Entry(number, i)).began);
    ledger->CompleteImport(Entry(number, i));
  }
  // The Received line of document 2 damaged in the middle of the file, and
  // a torn write (half a line) and a run of zeros (a size grown without its
  // data) at its end.
  std::string bytes = ReadAll(File());
  const std::size_t second = bytes.find("TLG1 R ", bytes.find("Z:ZAM/2026/2"));
  bytes[bytes.find("ZAM/2026/2", second)] = 'X';
  const std::string torn = Ledger::Encode([] {
    LedgerEntry e = Entry("Z:ZAM/2026/4", 4);
    e.kind = LedgerKind::Received;
    e.time = Now();
    return e;
  }());
  WriteAll(File(), bytes + torn.substr(0, 60));

  auto fresh = Open();
  EXPECT_EQ(fresh->DamagedLines(), 1u);
  EXPECT_EQ(fresh->Lookup(kFolder, "Z:ZAM/2026/1").state, LedgerState::Received);
  EXPECT_EQ(fresh->Lookup(kFolder, "Z:ZAM/2026/2").state, LedgerState::Importing);  // its damaged line is not trusted
  EXPECT_EQ(fresh->Lookup(kFolder, "Z:ZAM/2026/3").state, LedgerState::Received);
  EXPECT_EQ(fresh->Lookup(kFolder, "Z:ZAM/2026/4").state, LedgerState::None);

  AppendRaw(File(), std::string(100, '\0'));
  // The next append closes the torn bytes as a line of their own; every
  // reader, old or new, reads it.
  ASSERT_TRUE(fresh->BeginImport(Entry("Z:ZAM/2026/5", 5)).began);
  EXPECT_EQ(ledger->Lookup(kFolder, "Z:ZAM/2026/5").state, LedgerState::Importing);
  auto third = Open();
  EXPECT_EQ(third->Lookup(kFolder, "Z:ZAM/2026/5").state, LedgerState::Importing);
  EXPECT_EQ(third->Lookup(kFolder, "Z:ZAM/2026/3").state, LedgerState::Received);
  EXPECT_EQ(third->DamagedLines(), 2u);
}

TEST_F(LedgerTest, AReaderReadsOnlyTheTailAndNeverAHalfWrittenLine) {
  auto writer = Open();
  auto reader = Open();
  ASSERT_TRUE(writer->BeginImport(Entry("Z:ZAM/2026/1", 1)).began);
  EXPECT_EQ(reader->Lookup(kFolder, "Z:ZAM/2026/1").state, LedgerState::Importing);
  // Half of a line being written by another process: not read yet, and not
  // counted as damaged; once whole, it is read.
  LedgerEntry e = Entry("Z:ZAM/2026/1", 1);
  e.kind = LedgerKind::Received;
  e.time = Now();
  const std::string line = Ledger::Encode(e) + "\n";
  AppendRaw(File(), line.substr(0, 50));
  EXPECT_EQ(reader->Lookup(kFolder, "Z:ZAM/2026/1").state, LedgerState::Importing);
  AppendRaw(File(), line.substr(50));
  EXPECT_EQ(reader->Lookup(kFolder, "Z:ZAM/2026/1").state, LedgerState::Received);
  EXPECT_EQ(reader->DamagedLines(), 0u);
  EXPECT_EQ(reader->Documents(), 1u);
}

TEST_F(LedgerTest, ProcessesAppendingAtOnceLoseNothingAndBeginADocumentOnce) {
  constexpr int kProcesses = 4, kOwn = 60, kShared = 30;
  Open();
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
        auto ledger = Ledger::Open(system_, dir_, Ledger::kDefaultRetentionDays);
        for (int k = 0; k < kOwn + kShared; ++k) {
          // Each its own documents, and all of them the shared ones.
          const std::string number =
              k < kOwn ? "Z:P" + std::to_string(p) + "/" + std::to_string(k) : "Z:S/" + std::to_string(k);
          const LedgerEntry entry = Entry(number, k, 100 + p);
          // A shared document's order is held, from before its begin to
          // after its completion, by one worker at a time, as the database
          // holds the order's row under the acceptance made ready.
          std::optional<OrderRow> row;
          if (k >= kOwn) row.emplace(temp_.path() / ("row-" + std::to_string(k)));
          if (ledger->BeginImport(entry).began) ledger->CompleteImport(entry);
        }
        // Reading while the others appended, it never took a line in
        // flight for a damaged one.
        if (ledger->DamagedLines() != 0) status = 2;
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t pid : children) {
    const int status = Wait(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // Every line whole; every own document begun and received by its process;
  // every shared one begun once, by one process, and received by it.
  std::map<std::string, std::vector<LedgerEntry>> byNumber;
  for (const LedgerEntry& e : Entries(File())) byNumber[e.number].push_back(e);
  EXPECT_EQ(byNumber.size(), static_cast<std::size_t>(kProcesses * kOwn + kShared));
  for (const auto& [number, entries] : byNumber) {
    ASSERT_EQ(entries.size(), 2u) << number;
    EXPECT_EQ(entries[0].kind, LedgerKind::Importing) << number;
    EXPECT_EQ(entries[1].kind, LedgerKind::Received) << number;
    EXPECT_EQ(entries[0].requestId, entries[1].requestId) << number;
  }
  auto ledger = Open();
  EXPECT_EQ(ledger->DamagedLines(), 0u);
  EXPECT_EQ(ledger->Documents(), static_cast<std::size_t>(kProcesses * kOwn + kShared));
}

TEST_F(LedgerTest, EntriesPastTheRetentionCountAsAbsentAndCompactionDropsOnlyThem) {
  const TDateTime now = Now();
  {
    auto ledger = Open();
    for (int i = 0; i < 20; ++i) {
      // Imported 500 days ago, then (some of them) again 10 days ago.
      const std::string number = "Z:ZAM/" + std::to_string(i);
      ledger->BeginImport(Entry(number, i, 1, now - 500));
      ledger->CompleteImport(Entry(number, i, 1, now - 500));
      if (i % 4 == 0) ledger->CompleteImport(Entry(number, i, 2, now - 10));
    }
  }
  const std::size_t sizeBefore = fs::file_size(File());
  // With a longer retention nothing is due.
  EXPECT_EQ(Open(1000)->Lookup(kFolder, "Z:ZAM/1").state, LedgerState::Received);
  EXPECT_EQ(fs::file_size(File()), sizeBefore);

  // With 400 days, most of it has expired: opening compacts it.
  auto old = Open(1000);
  auto ledger = Open(400);
  EXPECT_LT(fs::file_size(File()), sizeBefore / 4);
  const std::vector<LedgerEntry> kept = Entries(File());
  ASSERT_EQ(kept.size(), 5u);
  for (const LedgerEntry& e : kept) EXPECT_EQ(e.requestId, 2);
  for (int i = 0; i < 20; ++i) {
    const LedgerFind found = ledger->Lookup(kFolder, "Z:ZAM/" + std::to_string(i));
    EXPECT_EQ(found.state, i % 4 == 0 ? LedgerState::Received : LedgerState::None) << i;
  }
  // The ledger goes on after its file was replaced, in this process and in
  // one that read the old file (which reads the new one from its start).
  ASSERT_TRUE(ledger->BeginImport(Entry("Z:NEW/1", 1)).began);
  EXPECT_EQ(old->Lookup(kFolder, "Z:NEW/1").state, LedgerState::Importing);
  EXPECT_EQ(old->Lookup(kFolder, "Z:ZAM/1").state, LedgerState::None);
  EXPECT_EQ(old->Lookup(kFolder, "Z:ZAM/4").state, LedgerState::Received);
}

TEST_F(LedgerTest, AProcessKilledWhileCompactingLosesNoEntryWithinTheRetention) {
  const TDateTime now = Now();
  for (const Ledger::CompactionPoint point :
       {Ledger::CompactionPoint::Begun, Ledger::CompactionPoint::NewFileWritten,
        Ledger::CompactionPoint::Replaced}) {
    SCOPED_TRACE(static_cast<int>(point));
    fs::remove_all(dir_);
    {
      auto ledger = Open(1000);
      for (int i = 0; i < 40; ++i) {
        ledger->CompleteImport(Entry("Z:OLD/" + std::to_string(i), i, 1, now - 500));
        ledger->CompleteImport(Entry("Z:NEW/" + std::to_string(i), i, 2, now - 1));
      }
      ASSERT_TRUE(ledger->BeginImport(Entry("Z:OPEN/1", 1, 3)).began);
    }
    // A leftover of an earlier compaction killed while writing.
    WriteAll(dir_ / Ledger::kNewFileName, "TLG1 H garbage");

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Ledger::SetCompactionHookForTests([point](Ledger::CompactionPoint at) {
        if (at == point) ::kill(::getpid(), SIGKILL);
      });
      try {
        Ledger::Open(system_, dir_, 400);  // compaction is due
      } catch (...) {
      }
      ::_exit(3);  // never reached
    }
    const int status = Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    auto ledger = Open(400);
    EXPECT_EQ(ledger->DamagedLines(), 0u);
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(ledger->Lookup(kFolder, "Z:NEW/" + std::to_string(i)).state, LedgerState::Received) << i;
      EXPECT_EQ(ledger->Lookup(kFolder, "Z:OLD/" + std::to_string(i)).state, LedgerState::None) << i;
    }
    EXPECT_EQ(ledger->Lookup(kFolder, "Z:OPEN/1").state, LedgerState::Importing);
    // Compacted by now (by the child or by this open), and still appended to.
    EXPECT_EQ(Entries(File()).size(), 41u);
    ASSERT_TRUE(ledger->BeginImport(Entry("Z:AFTER/1", 1)).began);
    EXPECT_EQ(Open(400)->Lookup(kFolder, "Z:AFTER/1").state, LedgerState::Importing);
  }
}

TEST_F(LedgerTest, AFolderThatCannotBeUsedGivesOneErrorNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> spoil;
  } cases[] = {
      {"a file in the folder's place", [](const fs::path& dir) { WriteAll(dir, "not a folder"); }},
      {"a folder in the ledger file's place",
       [](const fs::path& dir) { fs::create_directories(dir / Ledger::kFileName); }},
      {"a folder in the lock file's place",
       [](const fs::path& dir) { fs::create_directories(dir / Ledger::kLockName); }},
      {"a file in a parent folder's place",
       [](const fs::path& dir) {
         fs::remove_all(dir.parent_path());
         WriteAll(dir.parent_path(), "not a folder");
       }},
  };
  for (const Case& c : cases) {
    test::TempDir temp;
    const fs::path dir = temp.path() / "sub" / "Ledger";
    fs::create_directories(dir.parent_path());
    c.spoil(dir);
    try {
      Ledger::Open(system_, dir, 400);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const ERecordFailed& e) {
      const std::string prefix = "Nie mo\xBFna zapisa\xE6 rejestru dokument\xF3w przekazanych do Optimy w folderze " +
                                 dir.string() + ": ";
      EXPECT_EQ(0u, e.Message().rfind(prefix, 0)) << c.name << ": " << e.Message();
      EXPECT_GT(e.Message().size(), prefix.size() + 3) << c.name;  // the system's own words follow
    }
  }
}

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A mount over a folder, undone when it goes.
class Mount {
 public:
  explicit Mount(const fs::path& folder) : folder_(folder) {}
  ~Mount() {
    if (mounted_) Shell("umount '" + folder_.string() + "'");
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  // The folder over itself, read-only (the administrator writes anywhere a
  // mode allows nothing).
  bool ReadOnly() {
    mounted_ = Shell("mount --bind '" + folder_.string() + "' '" + folder_.string() + "'");
    return mounted_ && Shell("mount -o remount,bind,ro '" + folder_.string() + "'");
  }
  // A file system of 64 KiB, to be filled.
  bool Small() { return mounted_ = Shell("mount -t tmpfs -o size=64k tmpfs '" + folder_.string() + "'"); }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

void Fill(const fs::path& folder) {
  std::ofstream fill(folder / "fill", std::ios::binary);
  const std::string block(4096, 'x');
  while (fill.write(block.data(), block.size()) && fill.flush()) {
  }
}

TEST_F(LedgerTest, AReadOnlyOrFullFolderGivesAnErrorNamingItAndLosesNothingWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string prefix =
      "Nie mo\xBFna zapisa\xE6 rejestru dokument\xF3w przekazanych do Optimy w folderze " + dir_.string() + ": ";
  auto named = [&prefix](const ERecordFailed& e) {
    return e.Message().rfind(prefix, 0) == 0 && e.Message().size() > prefix.size() + 3;
  };
  {
    // Read-only, empty and with a ledger.
    fs::create_directories(dir_);
    Mount empty(dir_);
    if (!empty.ReadOnly()) GTEST_SKIP() << "this machine cannot mount here";
    try {
      Open();
      ADD_FAILURE() << "opened";
    } catch (const ERecordFailed& e) {
      EXPECT_TRUE(named(e)) << e.Message();
    }
  }
  Open()->CompleteImport(Entry("Z:ZAM/1"));
  {
    Mount withLedger(dir_);
    ASSERT_TRUE(withLedger.ReadOnly());
    try {
      Open();
      ADD_FAILURE() << "opened";
    } catch (const ERecordFailed& e) {
      EXPECT_TRUE(named(e)) << e.Message();
    }
  }
  // A full disk: the append fails, and what was written before stays whole.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  Mount small(dir_);
  ASSERT_TRUE(small.Small());
  auto ledger = Open();
  ledger->CompleteImport(Entry("Z:ZAM/1"));
  Fill(dir_);
  LedgerEntry big = Entry("Z:ZAM/2");
  big.database = std::string(8000, 'd');
  try {
    ledger->BeginImport(big);
    ADD_FAILURE() << "begun on a full disk";
  } catch (const ERecordFailed& e) {
    EXPECT_TRUE(named(e)) << e.Message();
  }
  fs::remove(dir_ / "fill");
  auto again = Open();
  EXPECT_EQ(again->Lookup(kFolder, "Z:ZAM/1").state, LedgerState::Received);
  EXPECT_EQ(again->Lookup(kFolder, "Z:ZAM/2").state, LedgerState::None);
  EXPECT_TRUE(again->BeginImport(Entry("Z:ZAM/2")).began);
}

TEST_F(LedgerTest, AFolderThatTurnsUnwritableFailsTheNextWrite) {
  auto ledger = Open();
  ASSERT_TRUE(ledger->BeginImport(Entry("Z:ZAM/1", 1)).began);
  // The file replaced by a folder while the ledger is in use.
  fs::remove(File());
  fs::create_directories(File());
  EXPECT_THROW(ledger->CompleteImport(Entry("Z:ZAM/1", 1)), ERecordFailed);
}

TEST_F(LedgerTest, ALockHeldTooLongIsWaitedForABoundedTime) {
  auto ledger = Open();
  ledger->SetLockWait(std::chrono::milliseconds(300));
  // Another process's hold, as flock sees it: another open of the file.
  auto held = system_.LockFile(dir_ / Ledger::kLockName);
  ASSERT_TRUE(held);
  try {
    ledger->BeginImport(Entry("Z:ZAM/1", 1));
    ADD_FAILURE() << "begun under another's lock";
  } catch (const ERecordFailed& e) {
    EXPECT_NE(e.Message().find("rejestr jest zaj\xEAty przez inny proces d\xB3u\xBF" "ej ni\xBF 1 s"), std::string::npos)
        << e.Message();
  }
  held.reset();
  EXPECT_TRUE(ledger->BeginImport(Entry("Z:ZAM/1", 1)).began);
}

// A process that holds the ledger's lock as every ordinary operation does
// (shared) and is then frozen, as by a debugger or a paused machine, until
// it is killed.
class FrozenHolder {
 public:
  explicit FrozenHolder(const posix::PosixSystem& system, const fs::path& lock) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const auto held = system.LockFileShared(lock);
      if (!held) ::_exit(1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    // Stopped: it holds the lock.
    int status = 0;
    frozen_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~FrozenHolder() { Kill(); }
  FrozenHolder(const FrozenHolder&) = delete;
  FrozenHolder& operator=(const FrozenHolder&) = delete;

  bool Frozen() const { return frozen_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool frozen_ = false;
};

TEST_F(LedgerTest, AFrozenHolderOfTheLockStopsOnlyWhatReplacesAFile) {
  const TDateTime now = Now();
  {
    auto ledger = Open(1000);
    for (int i = 0; i < 20; ++i) ledger->CompleteImport(Entry("Z:OLD/" + std::to_string(i), i, 1, now - 500));
    ASSERT_TRUE(ledger->BeginImport(Entry("Z:ZAM/1", 1)).began);
    ledger->CompleteImport(Entry("Z:ZAM/1", 1));
  }
  const std::string listing = "Z:ZAM/1\n";
  WriteAll(dir_ / Ledger::kPermissionName, listing);
  const std::string before = ReadAll(File());

  FrozenHolder holder(system_, dir_ / Ledger::kLockName);
  ASSERT_TRUE(holder.Frozen());
  // Ordinary work goes on at once, with the wait as it is in use; the bound
  // only tells a wait for the frozen holder from none.
  const auto start = std::chrono::steady_clock::now();
  // Compaction is due (most has expired) but left for another time.
  auto ledger = Open(400);
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(ledger->Lookup(kFolder, "Z:OLD/3").state, LedgerState::None);  // expired all the same
  EXPECT_EQ(ledger->Lookup(kFolder, "Z:ZAM/2").state, LedgerState::None);
  ASSERT_TRUE(ledger->BeginImport(Entry("Z:ZAM/2", 2)).began);
  ledger->CompleteImport(Entry("Z:ZAM/2", 2));
  ASSERT_TRUE(ledger->BeginImport(Entry("Z:ZAM/3", 3)).began);
  ledger->CancelImport(Entry("Z:ZAM/3", 3));
  auto other = Open(400);
  EXPECT_EQ(other->Lookup(kFolder, "Z:ZAM/2").state, LedgerState::Received);
  EXPECT_EQ(other->Lookup(kFolder, "Z:ZAM/3").state, LedgerState::None);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(Ledger::kLockWaitSeconds / 2));

  // Using up a permission line waits for the lock, a bounded time, and then
  // imports nothing: the document is reported as found and the line stays.
  ledger->SetLockWait(std::chrono::milliseconds(300));
  const LedgerFind listed = ledger->Lookup(kFolder, "Z:ZAM/1");
  EXPECT_EQ(listed.state, LedgerState::Received);
  EXPECT_TRUE(listed.allowedAgain);
  const LedgerBegin refused = ledger->BeginImport(Entry("Z:ZAM/1", 1, 8));
  EXPECT_FALSE(refused.began);
  EXPECT_EQ(refused.found.state, LedgerState::Received);
  EXPECT_EQ(refused.found.entry.requestId, 7);
  EXPECT_TRUE(refused.found.allowedAgain);
  EXPECT_EQ(ReadAll(dir_ / Ledger::kPermissionName), listing);
  EXPECT_EQ(other->Lookup(kFolder, "Z:ZAM/1").state, LedgerState::Received);

  // Once the holder is gone, the line is used and the next open compacts.
  holder.Kill();
  const LedgerBegin allowed = ledger->BeginImport(Entry("Z:ZAM/1", 1, 9));
  EXPECT_TRUE(allowed.began);
  EXPECT_TRUE(allowed.found.allowedAgain);
  EXPECT_EQ(ReadAll(dir_ / Ledger::kPermissionName), "");
  auto compacting = Open(400);
  std::string kinds;
  for (const LedgerEntry& e : Entries(File())) kinds += static_cast<char>(e.kind);
  EXPECT_EQ(kinds, "IRIRICAI");
  EXPECT_EQ(other->Lookup(kFolder, "Z:ZAM/1").state, LedgerState::Importing);
  EXPECT_EQ(other->Lookup(kFolder, "Z:ZAM/2").state, LedgerState::Received);
}

TEST_F(LedgerTest, APermissionLineAllowsOneMoreImportAndIsUsedUp) {
  auto ledger = Open();
  for (const char* number : {"Z:ZAM/2026/101", "Z:ZAM/2026/102", "Z:ZAM/2026/103"}) {
    ASSERT_TRUE(ledger->BeginImport(Entry(number)).began);
    ledger->CompleteImport(Entry(number));
  }
  ASSERT_TRUE(ledger->BeginImport(Entry("Z:ZAM/2026/104")).began);  // outcome unknown
  const fs::path permission = dir_ / Ledger::kPermissionName;
  const std::string comment = "# dokumenty do ponownego importu\r\n";
  const std::string listing = comment +
                              "  z:zam/2026/101 ; c:\\optima\\firma\\ \r\n"  // this folder, written loosely
                              "Z:ZAM/2026/102;C:\\Optima\\Inna\r\n"          // another ERP folder
                              "\r\n"
                              "Z:ZAM/2026/104";                              // no line end
  WriteAll(permission, listing);
  EXPECT_FALSE(ledger->Lookup(kFolder, "Z:ZAM/2026/103").allowedAgain);
  EXPECT_FALSE(ledger->Lookup(kFolder, "Z:ZAM/2026/102").allowedAgain);
  const LedgerFind listed = ledger->Lookup(kFolder, "Z:ZAM/2026/101");
  EXPECT_EQ(listed.state, LedgerState::Received);
  EXPECT_TRUE(listed.allowedAgain);
  EXPECT_EQ(ReadAll(permission), listing);  // a look uses nothing up

  const LedgerBegin begun = ledger->BeginImport(Entry("Z:ZAM/2026/101", 1001, 20));
  EXPECT_TRUE(begun.began);
  EXPECT_TRUE(begun.found.allowedAgain);
  EXPECT_EQ(begun.found.state, LedgerState::Received);
  EXPECT_EQ(begun.found.entry.requestId, 7);
  EXPECT_EQ(ReadAll(permission), comment + "Z:ZAM/2026/102;C:\\Optima\\Inna\r\n\r\nZ:ZAM/2026/104");
  ledger->CompleteImport(Entry("Z:ZAM/2026/101", 1001, 20));
  // Used up: the next one is refused again.
  EXPECT_FALSE(ledger->BeginImport(Entry("Z:ZAM/2026/101", 1001, 21)).began);
  EXPECT_FALSE(ledger->BeginImport(Entry("Z:ZAM/2026/102", 1002, 21)).began);

  // An import whose outcome is unknown, checked by the operator.
  const LedgerBegin unknown = ledger->BeginImport(Entry("Z:ZAM/2026/104", 1004, 21));
  EXPECT_TRUE(unknown.began);
  EXPECT_EQ(unknown.found.state, LedgerState::Importing);
  EXPECT_EQ(ReadAll(permission), comment + "Z:ZAM/2026/102;C:\\Optima\\Inna\r\n\r\n");

  std::string kinds;
  for (const LedgerEntry& e : Entries(File())) {
    if (e.number == "Z:ZAM/2026/101" || e.number == "Z:ZAM/2026/104") kinds += static_cast<char>(e.kind);
  }
  EXPECT_EQ(kinds, "IRIAIRAI");
}

}  // namespace
}  // namespace trelvex

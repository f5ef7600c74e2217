// The worker's record of its work in hand: what a record file holds, which
// records a later run may trust, and the lock that keeps a request with the
// live process that holds its record.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/posix/process.h"
#include "session/journal.h"
#include "support/worker_process.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "0123456789abcdef";

bool Same(const std::optional<JournalEntry>& a, const JournalEntry& b) {
  return a && a->item == b.item && a->order == b.order && a->lock == b.lock && a->phase == b.phase;
}

TEST(RequestJournalTest, OnlyAWholeEntryOfThisDatabaseAndRequestIsTrusted) {
  const JournalEntry entry{101, 1001, 55, JournalPhase::Importing};
  const std::string bytes = RequestJournal::Encode(kKey, 7, entry);
  ASSERT_EQ(128u, bytes.size());
  EXPECT_TRUE(Same(RequestJournal::Decode(bytes, kKey, 7), entry));

  std::string flipped = bytes;
  flipped[bytes.find("1001")] = '2';  // another order, as a damaged sector could make it
  std::string torn = bytes;
  torn.replace(64, 64, std::string(64, '\0'));
  // The layout used before this one named its database and request only by
  // the file's name; it is not read.
  std::string earlier = "101 1001 55 D";
  earlier.resize(47, ' ');
  earlier += '\n';
  struct Case {
    const char* name;
    std::string bytes;
    std::string key;
    std::int32_t request;
  } untrusted[] = {
      {"another database", bytes, "fedcba9876543210", 7},
      {"another request", bytes, kKey, 8},
      {"a changed digit", flipped, kKey, 7},
      {"torn", torn, kKey, 7},
      {"truncated", bytes.substr(0, 100), kKey, 7},
      {"empty", "", kKey, 7},
      {"garbage", std::string(128, 'x'), kKey, 7},
      {"the earlier layout", earlier, kKey, 7},
  };
  for (const Case& c : untrusted) {
    EXPECT_FALSE(RequestJournal::Decode(c.bytes, c.key, c.request)) << c.name;
  }
}

TEST(RequestJournalTest, ARecordIsHeldByOneTakerAtATime) {
  test::TempDir dir;
  const posix::PosixSystem system;
  const fs::path folder = dir.path() / "Journal";
  const fs::path file = RequestJournal::FileFor(folder, kKey, 7);
  {
    auto first = RequestJournal::Take(system, folder, kKey, 7);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->HadContent());
    EXPECT_FALSE(first->Previous());
    first->Write({101, 1001, 55, JournalPhase::Locked}, true);
    // Another taker (another open of the file) finds it held.
    EXPECT_FALSE(RequestJournal::Take(system, folder, kKey, 7));
    // Other requests are free.
    EXPECT_TRUE(RequestJournal::Take(system, folder, kKey, 8));
  }
  {
    // Released with its holder; the next taker reads what it left.
    auto next = RequestJournal::Take(system, folder, kKey, 7);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->HadContent());
    EXPECT_TRUE(Same(next->Previous(), {101, 1001, 55, JournalPhase::Locked}));
    // Removed while held: a taker meanwhile gets a new file, not the old one.
    next->Remove();
    EXPECT_FALSE(fs::exists(file));
    auto fresh = RequestJournal::Take(system, folder, kKey, 7);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->HadContent());
  }
}

TEST(RequestJournalTest, ARecordThatCannotBeKeptNamesItsFolder) {
  test::TempDir dir;
  const posix::PosixSystem system;
  const fs::path folder = dir.path() / "Journal";
  std::ofstream(folder) << "not a folder";
  try {
    RequestJournal::Take(system, folder, kKey, 7);
    FAIL() << "taken";
  } catch (const ERecordFailed& e) {
    const std::string text = e.Message();
    EXPECT_EQ(0u, text.rfind("Nie mo\xBFna zapisa\xE6 rekordu eksportu w folderze " + folder.string() + ": ", 0))
        << text;
    EXPECT_GT(text.size(), text.find(": ") + 2);  // the system's own words follow
  }
}

}  // namespace
}  // namespace trelvex

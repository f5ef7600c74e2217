// A record outlives its request only until it has been used. Worker A, run
// from one program folder, is killed at a point of its order's export; a
// worker from a second folder (another machine: no record there) takes the
// request over and finishes it, with the order's outcome unknown to it. The
// next run from the first folder reads A's record and applies what it
// proves: the item's text, the operator's message, the lock, the acceptance;
// then the record goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "support/held_worker.h"
#include "support/worker_process.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;
using test::WorkerResult;

constexpr std::int32_t kNoticeEnd = 8;

struct PhaseCase {
  const char* point;     // where worker A is killed
  bool imported;         // A's document is in the ERP
  const char* settled;   // the start of the item's text once the record is used
  bool lockAfter;        // a lock is left once the record is used
  bool recordAfter;      // the record is still there then
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.point; }

class RecordSettleE2E : public test::HeldWorkerTest, public ::testing::WithParamInterface<PhaseCase> {
 protected:
  void SetUp() override {
    opcje_ = 7;  // the operator hears of every item
    HeldWorkerTest::SetUp();
  }

  std::vector<fs::path> Records(const fs::path& folder) {
    std::vector<fs::path> records;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "Journal", ec)) records.push_back(e.path());
    return records;
  }
};

TEST_P(RecordSettleE2E, TheRecordOfTheOtherMachineIsUsedAndGoes) {
  const PhaseCase& c = GetParam();
  AddOrders({7001});
  AddRequest(1, {7001});
  Serve(test::Locks::UniqueKey);
  test::TempDir first("trelvex-first"), second("trelvex-second");
  const fs::path a = test::CopyWorkerBinary(first.path());
  const fs::path b = test::CopyWorkerBinary(second.path());

  StartHeld(c.point, a);
  if (HasFatalFailure()) return;
  KillHeld();
  ASSERT_EQ(Records(first.path()).size(), 1u);
  EXPECT_EQ(w.Documents().size(), c.imported ? 1u : 0u);

  // The other machine finishes the request without A's record: the order's
  // outcome is unknown there.
  const WorkerResult takeover = Run("", nullptr, b);
  ASSERT_FALSE(takeover.RecordsWithCode(kNoticeEnd).empty()) << takeover.stdoutText;
  const auto before = Items();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0][1], "3") << Cp1250ToUtf8(before[0][2]);
  EXPECT_NE(Cp1250ToUtf8(before[0][2]).find("Sprawdź w Optimie"), std::string::npos) << Cp1250ToUtf8(before[0][2]);
  server_.Exec("DELETE FROM WIADOMOSCI");

  // The next run from the first folder uses the record.
  const WorkerResult again = Run("", nullptr, a);
  ASSERT_FALSE(again.RecordsWithCode(kNoticeEnd).empty()) << again.stdoutText;
  EXPECT_EQ(again.RecordsWithCode(kNoticeEnd).back().Value, 0) << again.stdoutText;
  const auto after = Items();
  EXPECT_EQ(after[0][1], "3");  // the item keeps its status
  const std::string text = Cp1250ToUtf8(after[0][2]);
  EXPECT_EQ(text.rfind(c.settled, 0), 0u) << text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM BLOKADY"), c.lockAfter ? 1 : 0);
  EXPECT_EQ(Records(first.path()).size(), c.recordAfter ? 1u : 0u);
  EXPECT_EQ(w.Documents().size(), c.imported ? 1u : 0u);  // nothing imported again
  const auto messages = server_.Rows("SELECT TEMAT, TRESC FROM WIADOMOSCI");
  if (c.recordAfter) {
    EXPECT_TRUE(messages.empty());
    // Once the operator has looked and removed the lock, the record goes.
    server_.Exec("DELETE FROM BLOKADY");
    Run("", nullptr, a);
    EXPECT_TRUE(Records(first.path()).empty());
  } else {
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Cp1250ToUtf8(messages[0][0]), "Wyjaśniono eksport zamówienia \"ZAM/7001\" dla \"BAŁTYK\"");
    EXPECT_EQ(Cp1250ToUtf8(messages[0][1]).rfind(c.settled, 0), 0u) << Cp1250ToUtf8(messages[0][1]);
  }
  if (c.imported && !c.recordAfter) {
    EXPECT_EQ(server_.Rows("SELECT STATUS, STAN FROM ZAMHEAD WHERE ID = 7001"),
              (std::vector<std::vector<std::string>>{{"1", "1"}}));
  }
}

constexpr const char* kNotImported =
    "Zamówienie ZAM/7001: eksport przerwany przed importem, dokumentu nie zaimportowano do Optimy";
constexpr const char* kInErp = "Zamówienie ZAM/7001: dokument zaimportowano do Optimy (potwierdza to rekord";
constexpr const char* kUncertain = "Zamówienie ZAM/7001: eksport przerwany, nie wiadomo";

INSTANTIATE_TEST_SUITE_P(Phases, RecordSettleE2E,
                         ::testing::Values(PhaseCase{"claimed", false, kNotImported, false, false},
                                           PhaseCase{"locked", false, kNotImported, false, false},
                                           PhaseCase{"importing", false, kUncertain, true, true},
                                           PhaseCase{"imported", true, kInErp, false, false}),
                         [](const ::testing::TestParamInfo<PhaseCase>& info) {
                           return std::string(info.param.point);
                         });

}  // namespace
}  // namespace trelvex

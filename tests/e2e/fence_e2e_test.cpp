// Of any number of workers that reach one order, exactly one imports it,
// whatever the retail database's lock procedure lets through: the same
// orders queued in several requests and exported by workers held at chosen
// points or running free, an operator changing the order while a worker is
// in the ERP, and a worker whose record was replaced by a copy. The workers
// are real processes on a private server; unless a case says otherwise, the
// lock procedure is a shop's, which reads and then inserts with no unique
// key behind it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "support/e2e_fixture.h"
#include "support/fb_server.h"
#include "support/held_worker.h"
#include "support/server_view.h"
#include "support/session_fixtures.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FbServer;
using test::WorkerOptions;
using test::WorkerResult;
using test::WorkerWorld;

constexpr std::int32_t kNoticeStart = 2;
constexpr std::int32_t kNoticeError = 7;
constexpr std::int32_t kNoticeEnd = 8;

using FenceE2E = test::HeldWorkerTest;

// Worker A takes request 1 and stops at a point of its first order's export;
// worker B exports request 2, which names the same order; then A goes on.
struct HeldCase {
  const char* point;
  test::Locks locks;
  // What the items of A (request 1) and B (request 2) come to.
  const char* itemA;
  const char* itemB;
  const char* textA;  // the start of A's item text
  const char* textB;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.point << " " << test::LocksName(c.locks); }

class FenceHeld : public FenceE2E, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(FenceHeld, OneDocumentWhateverTheLockProcedure) {
  const HeldCase& c = GetParam();
  AddOrders({7001});
  AddRequest(1, {7001});
  AddRequest(2, {7001});
  Serve(c.locks);

  StartHeld(c.point);
  if (HasFatalFailure()) return;
  const WorkerResult b = Run();
  ASSERT_FALSE(b.RecordsWithCode(kNoticeEnd).empty()) << b.stdoutText;
  const WorkerResult& a = Release();
  ASSERT_FALSE(a.RecordsWithCode(kNoticeEnd).empty()) << a.stdoutText;

  ExpectOneDocumentEach({7001});
  const auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0][1], c.itemA) << Cp1250ToUtf8(items[0][2]);
  EXPECT_EQ(items[1][1], c.itemB) << Cp1250ToUtf8(items[1][2]);
  EXPECT_EQ(Cp1250ToUtf8(items[0][2]).rfind(c.textA, 0), 0u) << Cp1250ToUtf8(items[0][2]);
  EXPECT_EQ(Cp1250ToUtf8(items[1][2]).rfind(c.textB, 0), 0u) << Cp1250ToUtf8(items[1][2]);
  EXPECT_TRUE(a.RecordsWithCode(kNoticeError).empty()) << a.stdoutText;
  EXPECT_TRUE(b.RecordsWithCode(kNoticeError).empty()) << b.stdoutText;
}

constexpr const char* kExported = "Eksport zamówienia \"ZAM/7001\"";
constexpr const char* kNoLongerReceived = "Zamówienie ZAM/7001 ma stan inny niż \"Przyjęte\"";
constexpr const char* kBeingEdited = "Zamówienie ZAM/7001 jest w trakcie edycji";

INSTANTIATE_TEST_SUITE_P(
    Points, FenceHeld,
    ::testing::Values(
        // Both workers hold a lock of their own: B exports, A's acceptance
        // finds the order accepted and A is refused.
        HeldCase{"lock-unit", test::Locks::ReadThenInsert, "5", "2", kNoLongerReceived, kExported},
        // The project's lock procedure refuses B while A's lock is not yet
        // committed.
        HeldCase{"lock-unit", test::Locks::UniqueKey, "2", "6", kExported, kBeingEdited},
        HeldCase{"locked", test::Locks::ReadThenInsert, "2", "6", kExported, kBeingEdited},
        HeldCase{"acceptance-ready", test::Locks::ReadThenInsert, "2", "6", kExported, kBeingEdited}),
    [](const ::testing::TestParamInfo<HeldCase>& info) {
      std::string name = info.param.point;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name + "_" + test::LocksName(info.param.locks);
    });

// Workers running free over requests that name the same orders in different
// orders: not one second document in any round.
class FenceRace : public FenceE2E, public ::testing::WithParamInterface<int> {};

TEST_P(FenceRace, NoOrderIsImportedTwice) {
  const int workers = GetParam();
  constexpr int kRounds = 20, kOrders = 6, kRequests = 3;
  std::mt19937 random(20261213 + workers);
  std::vector<std::int32_t> all;
  int request = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::int32_t> orders;
    for (int o = 1; o <= kOrders; ++o) orders.push_back(10000 + round * 100 + o);
    AddOrders(orders);
    all.insert(all.end(), orders.begin(), orders.end());
    for (int r = 0; r < kRequests; ++r) {
      std::shuffle(orders.begin(), orders.end(), random);
      AddRequest(++request, orders);
    }
  }
  Serve();
  // Each round's requests are released to the workers together: the later
  // rounds wait in the database as requests of another configuration.
  server_.Exec("UPDATE EKSPHEAD SET IDEKSPKONF = 99");
  for (int round = 0; round < kRounds; ++round) {
    server_.Exec("UPDATE EKSPHEAD SET IDEKSPKONF = 1 WHERE ID > " + std::to_string(round * kRequests) +
                 " AND ID <= " + std::to_string((round + 1) * kRequests));
    std::vector<WorkerResult> results(workers);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back([this, &results, i] { results[i] = Run(); });
    for (auto& t : threads) t.join();
    for (const WorkerResult& r : results) ASSERT_FALSE(r.RecordsWithCode(kNoticeEnd).empty()) << r.stdoutText;
  }
  ExpectOneDocumentEach(all);
  // One item per order exported; every other item refused with its text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 2"), static_cast<std::int64_t>(all.size()));
  for (const auto& item : Items()) {
    if (item[1] == "2") continue;
    EXPECT_TRUE(item[1] == "5" || item[1] == "6") << item[0] << ": " << item[1] << " " << Cp1250ToUtf8(item[2]);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, FenceRace, ::testing::Values(2, 3));

// An operator (another attachment) changes the order while the worker is in
// the ERP: the order is not imported, and the item says why.
struct OperatorCase {
  const char* name;
  const char* change;  // the SET of the operator's update of ZAMHEAD
  bool heldRow;        // the change holds the row while the worker waits for it
  const char* status;
  const char* text;
};

void PrintTo(const OperatorCase& c, std::ostream* os) { *os << c.name; }

class FenceOperator : public FenceE2E, public ::testing::WithParamInterface<OperatorCase> {};

TEST_P(FenceOperator, AnOrderChangedMeanwhileIsNotImported) {
  const OperatorCase& c = GetParam();
  AddOrders({7001});
  AddRequest(1, {7001});
  Serve();
  // The stand-in waits 3 s inside the import's log-in: the worker is in its
  // ERP session, locked, its acceptance not yet made ready.
  w.WriteErpState("{}", "{ \"Import.Login\": 3 }");
  const std::string update = "UPDATE ZAMHEAD SET " + std::string(c.change) + " WHERE ID = 7001";
  std::unique_ptr<test::RowBlocker> holder;
  std::thread operatorThread([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (w.ErpFile("optima-sim.log").find("ImportLogin") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    if (!c.heldRow) {
      server_.Exec(update);
      return;
    }
    // Held from before the acceptance, committed while the worker waits.
    holder = std::make_unique<test::RowBlocker>(FbServer::HostPrefix() + w.Db().Path(), update,
                                                FbServer::kSysdbaPassword);
    std::this_thread::sleep_for(5s);
    holder->Commit();
  });
  const WorkerResult a = Run();
  operatorThread.join();
  ASSERT_FALSE(a.RecordsWithCode(kNoticeEnd).empty()) << a.stdoutText;

  EXPECT_TRUE(w.Documents().empty());
  const auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0][1], c.status) << Cp1250ToUtf8(items[0][2]);
  EXPECT_EQ(Cp1250ToUtf8(items[0][2]).rfind(c.text, 0), 0u) << Cp1250ToUtf8(items[0][2]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM BLOKADY"), 0);
  // The ERP was closed, as after any failure before the import.
  const std::string journal = w.ErpFile("optima-sim.log");
  EXPECT_NE(journal.find("Close"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("ImportFromFile"), std::string::npos) << journal;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FenceOperator,
    ::testing::Values(
        OperatorCase{"AcceptedByHand", "STATUS = 1, STAN = 1", false, "5", kNoLongerReceived},
        OperatorCase{"Cancelled", "STATUS = 2", false, "5", "Zamówienie ZAM/7001 zostało anulowane lub wstrzymane"},
        OperatorCase{"DeletedWhileTheWorkerWaitsForTheRow", "USUNIETY = 1", true, "8",
                     "Zamówienie ZAM/7001 zostało usunięte"},
        OperatorCase{"CancelledWhileTheWorkerWaitsForTheRow", "STATUS = 2", true, "5",
                     "Zamówienie ZAM/7001 zostało anulowane lub wstrzymane"}),
    [](const ::testing::TestParamInfo<OperatorCase>& info) { return std::string(info.param.name); });

// Worker A is held between its prepared acceptance and the import when a
// restore tool puts a copy of its record in the record's place, and then
// its attachment is lost. Worker B of the same program folder takes the copy
// (nobody holds it), finds the order locked but not imported and exports it;
// A, let go, finds its record replaced and imports nothing.
TEST_F(FenceE2E, ARecordReplacedByACopyIsNoProofOfHolding) {
  AddOrders({7001});
  AddRequest(1, {7001});
  Serve();
  test::TempDir program("trelvex-fence");
  const fs::path binary = test::CopyWorkerBinary(program.path());

  StartHeld("acceptance-ready", binary);
  if (HasFatalFailure()) return;
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(program.path() / "Journal")) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  const fs::path copy = records[0].string() + ".copy";
  fs::copy_file(records[0], copy);
  fs::rename(copy, records[0]);
  server_.Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " + std::to_string(pid_.load()));

  const WorkerResult b = Run("", nullptr, binary);
  ASSERT_FALSE(b.RecordsWithCode(kNoticeEnd).empty()) << b.stdoutText;
  EXPECT_EQ(b.RecordsWithCode(kNoticeEnd).back().Value, 0) << b.stdoutText;
  EXPECT_EQ(w.Documents(), (std::vector<std::int32_t>{7001}));

  const WorkerResult& a = Release();
  ASSERT_FALSE(a.RecordsWithCode(kNoticeEnd).empty()) << a.stdoutText;
  EXPECT_EQ(a.RecordsWithCode(kNoticeEnd).back().Value, 2) << a.stdoutText;
  ASSERT_EQ(a.RecordsWithCode(kNoticeError).size(), 1u) << a.stdoutText;
  EXPECT_NE(Cp1250ToUtf8(test::RecordText(a.RecordsWithCode(kNoticeError)[0])).find("zastąpiony"), std::string::npos)
      << a.stdoutText;
  ExpectOneDocumentEach({7001});
}

}  // namespace
}  // namespace trelvex

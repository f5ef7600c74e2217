// Every order reaches the ERP once, whatever runs beside the worker or however
// it is stopped: several workers on one configuration, workers killed at
// different moments, a worker frozen while another runs, the database server
// killed mid-run. The workers are real processes on a private server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/encoding.h"
#include "support/e2e_fixture.h"
#include "support/fb_server.h"
#include "support/server_view.h"
#include "support/session_fixtures.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;
using test::FbServer;
using test::WorkerOptions;
using test::WorkerResult;
using test::WorkerWorld;

constexpr std::int32_t kNoticeError = 7;
constexpr std::int32_t kNoticeEnd = 8;
constexpr std::int32_t kNoticeLog = 5;
constexpr std::int32_t kNoticeWarning = 6;

class ExactlyOnceE2E : public test::ServerWorldTest {
 protected:

  // `requests` requests of `orders` orders each (customer BAŁTYK, one line of
  // product PL, both known to the ERP); with `ownCustomers` every request's
  // orders belong to a customer of its own that the ERP does not know yet.
  void Queue(int requests, int orders, bool ownCustomers = false, test::Locks locks = test::Locks::UniqueKey) {
    w.AddKonf(0, ownCustomers ? "'DODAJ_KONTRAHENTA=1'" : "NULL");
    for (int r = 1; r <= requests; ++r) {
      std::int32_t customer = 2;
      if (ownCustomers) {
        customer = 100 + r;
        w.Db().Exec("INSERT INTO KONTRAHENT (ID, SKROTNAZWY, PROSTYNIP, PELNANAZWA, NIP, KODPOCZTOWY, ADRES, "
                    "ADRESDOM, IDMIASTO, IDKRAJ, IDTYPKONTRAHENTA) VALUES (" +
                    std::to_string(customer) + ", 'KLIENT" + std::to_string(r) + "', '11122233" +
                    std::to_string(10 + r) + "', 'Klient " + std::to_string(r) +
                    "', '111-222-33-44', '30-001', 'ul. Polna', '1', 1, 2, 5)");
      }
      // Request r, its items and orders numbered r*1000 + 1, 2, ...
      w.Db().Exec("INSERT INTO EKSPHEAD (ID, IDEKSPKONF, DATA, STATUS, STATUSINFO, ILOSCPOZYCJI, IDOPERATORA) "
                  "VALUES (" + std::to_string(r) + ", " + std::to_string(WorkerWorld::kKonfId) +
                  ", CURRENT_TIMESTAMP - " + std::to_string(0.5 - r * 0.001) + ", 0, '', " +
                  std::to_string(orders) + ", " + std::to_string(WorkerWorld::kOperatorId) + ")");
      for (int o = 1; o <= orders; ++o) {
        const std::int32_t id = r * 1000 + o;
        w.AddOrder(id, "ZAM/" + std::to_string(id), customer, 0, 0, {1});
        w.Db().Exec("INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (" + std::to_string(id) +
                    ", " + std::to_string(r) + ", " + std::to_string(id) + ", 0)");
      }
    }
    orderCount_ = requests * orders;
    w.Db().Close();  // from here on the server alone opens the file
    if (locks == test::Locks::ReadThenInsert) test::UseReadThenInsertLocks(server_);
  }

  // One worker on the server; `onRecord` sees every host record as it comes.
  WorkerResult Run(std::function<void(const HostNotice&)> onRecord = {}) {
    WorkerOptions o = OnServer();
    o.answer = [onRecord](const HostNotice& n, std::size_t) {
      if (onRecord) onRecord(n);
      return 1;
    };
    return test::RunWorker(o);
  }

  // Several workers started together.
  std::vector<WorkerResult> RunTogether(int n) {
    std::vector<WorkerResult> results(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([this, &results, i] { results[i] = Run(); });
    for (auto& t : threads) t.join();
    return results;
  }

  // A worker killed with SIGKILL once `when` says so (asked on every host
  // record and every 2 ms with the number of documents imported so far).
  WorkerResult RunAndKill(std::function<bool(const HostNotice*, std::size_t documents)> when) {
    std::atomic<int> pid{0};
    std::atomic<bool> done{false}, killed{false};
    auto kill = [&] {
      if (!killed.exchange(true) && pid > 0) ::kill(pid, SIGKILL);
    };
    std::thread watcher([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done && !killed && std::chrono::steady_clock::now() < until) {
        if (pid > 0 && when(nullptr, Documents().size())) kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    WorkerResult r = Run([&](const HostNotice& n) {
      if (n.Code == 2) pid = n.Value;  // START carries the process id
      if (when(&n, Documents().size())) kill();
    });
    done = true;
    watcher.join();
    EXPECT_TRUE(killed) << "the worker ended before it could be killed";
    WaitUntilGone(pid);
    return r;
  }

  // The server drops a killed worker's attachment as soon as it sees its
  // socket closed; the next run is started once it has (bounded wait).
  void WaitUntilGone(int pid) {
    EXPECT_TRUE(server_.WaitUntilGone(pid)) << "the killed worker's attachment is still there";
  }

  std::vector<std::int32_t> Documents() const { return w.Documents(); }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return server_.Rows(sql); }
  std::int64_t Count(const std::string& sql) { return server_.Count(sql); }

  // Each order imported at most once, at most `uncertain` items left at 3.
  void ExpectEveryOrderOnce(int uncertain = 0) { test::ExpectEveryOrderOnce(w, server_, orderCount_, uncertain); }

  static void ExpectNoConflictText(const WorkerResult& r) {
    for (const char* word : {"deadlock", "conflict"}) {
      EXPECT_EQ(r.stdoutText.find(word), std::string::npos) << r.stdoutText;
    }
  }

  int orderCount_ = 0;
};

// Several workers on one queue, with the project's lock procedure and with
// a shop's that lets two transactions lock one order.
class ExactlyOnceTogether : public ExactlyOnceE2E,
                            public ::testing::WithParamInterface<std::tuple<int, test::Locks>> {};

TEST_P(ExactlyOnceTogether, WorkersStartedTogetherExportEveryOrderOnce) {
  {
    Queue(12, 25, false, std::get<1>(GetParam()));
    const auto results = RunTogether(std::get<0>(GetParam()));
    for (const WorkerResult& r : results) {
      ASSERT_FALSE(r.timedOut);
      ASSERT_FALSE(r.RecordsWithCode(kNoticeEnd).empty()) << r.stdoutText;
      EXPECT_EQ(r.RecordsWithCode(kNoticeEnd).back().Value, 0) << r.stdoutText;
      ExpectNoConflictText(r);
    }
    ExpectEveryOrderOnce();
    EXPECT_EQ(static_cast<int>(Documents().size()), orderCount_);
    for (const auto& row : Rows("SELECT STATUS, STATUSINFO, LOG FROM EKSPHEAD")) {
      EXPECT_EQ(row[0], "2");
      EXPECT_NE(row[1].find("Przetworzono 25 z 25 pozycji."), std::string::npos) << Cp1250ToUtf8(row[1]);
      EXPECT_EQ((row[1] + row[2]).find("conflict"), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, ExactlyOnceTogether,
                         ::testing::Combine(::testing::Values(2, 3, 3),
                                            ::testing::Values(test::Locks::UniqueKey, test::Locks::ReadThenInsert)),
                         [](const ::testing::TestParamInfo<std::tuple<int, test::Locks>>& info) {
                           return std::to_string(std::get<0>(info.param)) + "_" +
                                  test::LocksName(std::get<1>(info.param)) + "_" + std::to_string(info.index);
                         });

class ExactlyOnceLocks : public ExactlyOnceE2E, public ::testing::WithParamInterface<test::Locks> {};

TEST_P(ExactlyOnceLocks, WorkersRegisteringCustomersTogetherLoseNone) {
  Queue(12, 25, true, GetParam());
  const auto results = RunTogether(2);
  for (const WorkerResult& r : results) {
    ASSERT_FALSE(r.RecordsWithCode(kNoticeEnd).empty()) << r.stdoutText;
    EXPECT_EQ(r.RecordsWithCode(kNoticeEnd).back().Value, 0) << r.stdoutText;
    ExpectNoConflictText(r);
  }
  ExpectEveryOrderOnce();
  const std::string state = w.ErpFile("optima-sim.json");
  for (int r = 1; r <= 12; ++r) {
    EXPECT_NE(state.find("\"KLIENT" + std::to_string(r) + "\""), std::string::npos) << r;
  }
}

TEST_F(ExactlyOnceE2E, AKilledWorkerLeavesNothingTheNextRunDoesNotFinish) {
  Queue(3, 25);
  // After the first import, in the middle of the first request, then at the
  // boundary after the second request's summary.
  RunAndKill([](const HostNotice*, std::size_t documents) { return documents >= 1; });
  RunAndKill([](const HostNotice*, std::size_t documents) { return documents >= 13; });
  int summaries = 0;
  RunAndKill([&summaries](const HostNotice* n, std::size_t) {
    if (n && n->Code == kNoticeLog && test::RecordText(*n).rfind("Zlecenie z ", 0) == 0) ++summaries;
    return summaries >= 2;
  });
  const WorkerResult last = Run();
  EXPECT_EQ(last.RecordsWithCode(kNoticeEnd).back().Value, 0) << last.stdoutText;
  ExpectEveryOrderOnce(3);
}

TEST_F(ExactlyOnceE2E, AWorkerKilledWhileFinishingAnInterruptedRequest) {
  Queue(2, 25);
  RunAndKill([](const HostNotice*, std::size_t documents) { return documents >= 10; });
  RunAndKill([](const HostNotice*, std::size_t documents) { return documents >= 18; });
  const WorkerResult last = Run();
  EXPECT_EQ(last.RecordsWithCode(kNoticeEnd).back().Value, 0) << last.stdoutText;
  ExpectEveryOrderOnce(2);
  EXPECT_EQ(static_cast<int>(Documents().size()) + static_cast<int>(Count(
      "SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 3")) >= orderCount_, true);
}

TEST_P(ExactlyOnceLocks, AFrozenWorkersRequestIsLeftAloneUntilItDies) {
  Queue(2, 25, false, GetParam());
  // The first worker is frozen in the middle of request 1.
  std::atomic<int> pid{0};
  std::thread first([&] {
    Run([&](const HostNotice& n) {
      if (n.Code == 2) pid = n.Value;
    });
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((pid == 0 || Documents().size() < 5) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSTOP);
  const std::size_t before = Documents().size();

  // A second worker takes request 2 and leaves request 1 to its live worker.
  const WorkerResult second = Run();
  EXPECT_EQ(second.RecordsWithCode(kNoticeEnd).back().Value, 0) << second.stdoutText;
  EXPECT_EQ(Rows("SELECT STATUS FROM EKSPHEAD WHERE ID = 1").at(0).at(0), "1");
  EXPECT_EQ(Rows("SELECT STATUS FROM EKSPHEAD WHERE ID = 2").at(0).at(0), "2");
  EXPECT_EQ(Documents().size(), before + 25);

  // Once it is killed, the next run finishes its request.
  ::kill(pid, SIGKILL);
  ::kill(pid, SIGCONT);
  first.join();
  WaitUntilGone(pid);
  const WorkerResult third = Run();
  EXPECT_EQ(third.RecordsWithCode(kNoticeEnd).back().Value, 0) << third.stdoutText;
  ExpectEveryOrderOnce(1);
}

INSTANTIATE_TEST_SUITE_P(Locks, ExactlyOnceLocks,
                         ::testing::Values(test::Locks::UniqueKey, test::Locks::ReadThenInsert),
                         [](const ::testing::TestParamInfo<test::Locks>& info) { return test::LocksName(info.param); });

TEST_F(ExactlyOnceE2E, AServerKilledMidRunEndsThePassAtOnce) {
  Queue(2, 25);
  std::vector<HostNotice> after;
  std::atomic<bool> killing{false};
  std::mutex m;
  std::chrono::steady_clock::time_point killedAt;
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Documents().size() < 8 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    killedAt = std::chrono::steady_clock::now();
    killing = true;
    FbServer::Kill();
  });
  const WorkerResult r = Run([&](const HostNotice& n) {
    std::lock_guard<std::mutex> lock(m);
    if (killing) after.push_back(n);
  });
  const auto ended = std::chrono::steady_clock::now();
  killer.join();
  ASSERT_FALSE(r.timedOut);
  ASSERT_TRUE(killing);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(ended - killedAt).count(), 10);
  // One ERROR naming the lost connection, then KONIEC 2; no other notice
  // but the closing progress and "Koniec pracy".
  ASSERT_EQ(r.RecordsWithCode(kNoticeError).size(), 1u) << r.stdoutText;
  const std::string error = test::RecordText(r.RecordsWithCode(kNoticeError)[0]);
  EXPECT_EQ(error.rfind("TEWForm.Go Exception \"TDM.Work(0) ", 0), 0u) << error;
  EXPECT_NE(error.find("connection"), std::string::npos) << error;
  EXPECT_EQ(r.RecordsWithCode(kNoticeEnd).back().Value, 2);
  int notices = 0;
  for (const HostNotice& n : after) notices += n.Code != 4 ? 1 : 0;
  EXPECT_LE(notices, 3) << r.stdoutText;

  // After a restart the next run finishes the work; no order was said to be
  // edited by someone else.
  FbServer::Start();
  server_.Reset();
  const WorkerResult next = Run();
  EXPECT_EQ(next.RecordsWithCode(kNoticeEnd).back().Value, 0) << next.stdoutText;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 6"), 0);
  ExpectEveryOrderOnce(1);
}

// A worker whose connection is gone while it still runs keeps its request
// on this machine: worker A is held inside the ERP's import login of its first
// order (after its lock, before its import), then loses its attachment (an
// administrator drops it, or the server is killed and restarted). Worker B,
// started from the same program folder, finds A's record held and stands
// back. A, let go, imports nothing; the next run finishes the request.
class ExactlyOnceHeld : public ExactlyOnceE2E, public ::testing::WithParamInterface<std::tuple<bool, test::Locks>> {};

TEST_P(ExactlyOnceHeld, AWorkerThatLostItsConnectionImportsNothing) {
  const bool restartServer = std::get<0>(GetParam());
  Queue(1, 3, false, std::get<1>(GetParam()));
  w.WriteErpState("{}", "{ \"Import.Login\": 4 }");
  std::atomic<int> pid{0};
  WorkerResult a;
  std::thread first([&] {
    a = Run([&pid](const HostNotice& n) {
      if (n.Code == 2) pid = n.Value;
    });
  });
  // The stand-in writes the call's journal line, then waits inside it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (w.ErpFile("optima-sim.log").find("ImportLogin") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(pid, 0);
  ASSERT_NE(w.ErpFile("optima-sim.log").find("ImportLogin"), std::string::npos);
  ::kill(pid, SIGSTOP);
  w.WriteErpState();  // the orders after A's wait without it
  if (restartServer) {
    server_.Reset();
    FbServer::Kill();
    FbServer::Start();
  } else {
    server_.Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " + std::to_string(pid.load()));
  }
  ASSERT_EQ(Count("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " + std::to_string(pid.load())), 0);

  // The request is at 1 with no live attachment, but A's process holds its
  // record.
  const WorkerResult b = Run();
  ASSERT_FALSE(b.RecordsWithCode(kNoticeEnd).empty()) << b.stdoutText;
  EXPECT_EQ(b.RecordsWithCode(kNoticeEnd).back().Value, 0) << b.stdoutText;
  bool named = false;
  for (const HostNotice& n : b.RecordsWithCode(kNoticeLog)) {
    named = named || test::RecordText(n) == "Zlecenie (EKSPHEAD.ID=1) przetwarza inny proces eksportu";
  }
  EXPECT_TRUE(named) << b.stdoutText;
  EXPECT_EQ(Rows("SELECT STATUS FROM EKSPHEAD WHERE ID = 1").at(0).at(0), "1");
  EXPECT_TRUE(Documents().empty());

  // A, let go, finds its connection gone before the import and ends.
  ::kill(pid, SIGCONT);
  first.join();
  ASSERT_FALSE(a.RecordsWithCode(kNoticeEnd).empty()) << a.stdoutText;
  EXPECT_EQ(a.RecordsWithCode(kNoticeEnd).back().Value, 2) << a.stdoutText;
  ASSERT_EQ(a.RecordsWithCode(kNoticeError).size(), 1u) << a.stdoutText;
  // It names the request and the order in flight, and says that the
  // order's document did not reach the ERP.
  const std::string error = Cp1250ToUtf8(test::RecordText(a.RecordsWithCode(kNoticeError)[0]));
  EXPECT_NE(error.find("zlecenie (EKSPHEAD.ID=1), zamówienie ZAMHEAD.ID=1001: dokumentu nie zaimportowano"),
            std::string::npos)
      << error;
  EXPECT_TRUE(Documents().empty());

  const WorkerResult c = Run();
  EXPECT_EQ(c.RecordsWithCode(kNoticeEnd).back().Value, 0) << c.stdoutText;
  ExpectEveryOrderOnce();
  EXPECT_EQ(Documents().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Attachment, ExactlyOnceHeld,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(test::Locks::UniqueKey, test::Locks::ReadThenInsert)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, test::Locks>>& info) {
                           return std::string(std::get<0>(info.param) ? "ServerRestarted" : "Dropped") + "_" +
                                  test::LocksName(std::get<1>(info.param));
                         });

// After the import, nothing leaves the order exportable again: the ERP's close
// failing after a successful import, a ZAMHEAD row held for a while, a row
// held past the wait, a trigger refusing the acceptance. Each order is then
// queued again in a new request: one document per order in every case.
TEST_F(ExactlyOnceE2E, NothingAfterTheImportMakesAnOrderExportableAgain) {
  Queue(1, 4);
  server_.Exec("CREATE EXCEPTION E_ZAMHEAD_REFUSED 'zmiana zablokowana'");
  server_.Exec("CREATE TRIGGER ZAMHEAD_REFUSE FOR ZAMHEAD BEFORE UPDATE AS BEGIN "
               "IF (NEW.ID = 1004 AND NEW.STATUS = 1) THEN EXCEPTION E_ZAMHEAD_REFUSED; END");
  // The ERP's close fails for every order: after a successful import it is a
  // warning, the order exported.
  w.WriteErpState("{ \"Close\": \"B\u0142\u0105d zamkni\u0119cia\" }");
  // Order 1002's row held for 2 s from when order 1001's document is in the
  // ERP; order 1003's for longer than the wait.
  std::unique_ptr<test::RowBlocker> shortHold, longHold;
  std::thread releaser;
  const WorkerResult r = Run([&](const HostNotice& n) {
    if (n.Code != kNoticeWarning || shortHold) return;
    const std::string database = test::FbServer::HostPrefix() + w.Db().Path();
    shortHold = std::make_unique<test::RowBlocker>(database, "UPDATE ZAMHEAD SET UWAGI = 'x' WHERE ID = 1002",
                                                   FbServer::kSysdbaPassword);
    longHold = std::make_unique<test::RowBlocker>(database, "UPDATE ZAMHEAD SET UWAGI = 'x' WHERE ID = 1003",
                                                  FbServer::kSysdbaPassword);
    releaser = std::thread([&shortHold] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      shortHold->Commit();
    });
  });
  if (releaser.joinable()) releaser.join();
  shortHold.reset();
  longHold.reset();
  EXPECT_EQ(r.RecordsWithCode(kNoticeEnd).back().Value, 2) << r.stdoutText;
  auto item = [this](int id) {
    return Rows("SELECT STATUS, STATUSINFO FROM EKSPDETAIL WHERE ID = " + std::to_string(id)).at(0);
  };
  EXPECT_EQ(item(1001).at(0), "2");
  EXPECT_EQ(item(1002).at(0), "2");
  // Not imported: the row could not be changed, the acceptance was refused
  // (the failing close replaces the text, as for any failure before the
  // import).
  EXPECT_EQ(item(1003).at(0), "3");
  EXPECT_EQ(item(1004).at(0), "3");
  EXPECT_EQ(0u, item(1003).at(1).rfind("TdmEksporter.EZ (78) ", 0)) << item(1003).at(1);
  EXPECT_EQ(0u, item(1004).at(1).rfind("TdmEksporter.EZ (78) ", 0)) << item(1004).at(1);
  EXPECT_EQ(Documents(), (std::vector<std::int32_t>{1001, 1002}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM BLOKADY"), 0);
  EXPECT_GE(r.RecordsWithCode(kNoticeWarning).size(), 2u);

  // Everything queued again, the ERP and the database healthy now.
  server_.Exec("DROP TRIGGER ZAMHEAD_REFUSE");
  w.WriteErpState();
  server_.Exec("INSERT INTO EKSPHEAD (ID, IDEKSPKONF, DATA, STATUS, STATUSINFO, ILOSCPOZYCJI, IDOPERATORA) "
               "VALUES (2, 1, CURRENT_TIMESTAMP, 0, '', 4, 2)");
  for (int o = 1; o <= 4; ++o) {
    server_.Exec("INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (" + std::to_string(2000 + o) +
                 ", 2, " + std::to_string(1000 + o) + ", 0)");
  }
  const WorkerResult again = Run();
  EXPECT_EQ(again.RecordsWithCode(kNoticeEnd).back().Value, 1) << again.stdoutText;
  std::vector<std::int32_t> documents = Documents();
  std::sort(documents.begin(), documents.end());
  EXPECT_EQ(documents, (std::vector<std::int32_t>{1001, 1002, 1003, 1004}));
  EXPECT_EQ(Rows("SELECT STATUS FROM EKSPDETAIL WHERE ID = 2001").at(0).at(0), "5");  // accepted before
  EXPECT_EQ(Rows("SELECT STATUS FROM EKSPDETAIL WHERE ID = 2003").at(0).at(0), "2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM BLOKADY"), 0);
}

}  // namespace
}  // namespace trelvex

// A run always ends: a server that freezes, a network that stops forwarding,
// an ERP call that hangs and a folder on a share that stops answering end
// the worker within the time limit (LIMIT_CZASU), with ERROR and KONIEC 2 in
// its log, its log file and at the host, its statuses left for the next run;
// a host that stops answering counts as gone within the limit, and a
// standard output nobody reads holds nothing up. Real worker processes, a
// real server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "session/record.h"
#include "session/statements.h"
#include "support/e2e_fixture.h"
#include "support/fb_server.h"
#include "support/server_view.h"
#include "support/tcp_proxy.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FbServer;
using test::WorkerOptions;
using test::WorkerResult;
using test::WorkerWorld;

constexpr std::int32_t kNoticeLog = 5, kNoticeError = 7, kNoticeEnd = 8;
// How long after its limit a worker may take to end itself.
constexpr auto kFewSeconds = 6s;

// A worker's run with one thing done to its surroundings on the way.
struct WorkerRun {
  WorkerResult result;
  bool acted = false;
  Clock::duration afterAct{};  // from the act to the worker's end
};

class TimeLimitE2E : public test::ServerWorldTest {
 protected:

  // `requests` requests of `orders` orders each (customer BAŁTYK, one line of
  // product PL, both known to the ERP); DODATKOWE is `options`.
  void Queue(int requests, int orders, const std::string& options) {
    w.AddKonf(0, "'" + options + "'");
    for (int r = 1; r <= requests; ++r) {
      std::vector<std::int32_t> ids;
      for (int o = 1; o <= orders; ++o) {
        const std::int32_t id = r * 10 + o;
        w.AddOrder(id, "ZAM/" + std::to_string(id), 2, 0, 0, {1});
        ids.push_back(id);
      }
      w.AddRequest(r, 0.5 - r * 0.001, ids);
    }
    orders_ = requests * orders;
    w.Db().Close();  // from here on the server alone opens the file
  }

  // A worker through the server (or the proxy at `host`), its program in a
  // folder of its own (for its Log folder), with log level 1. `when` is asked
  // every 2 ms (at most 60 s) whether to `act` now; the act is done once.
  WorkerRun RunWorker(std::function<bool()> when = {}, std::function<void()> act = {}, WorkerOptions o = {},
                const std::string& host = FbServer::HostPrefix()) {
    const fs::path file(w.Db().Path());
    o.binary = test::CopyWorkerBinary(dir_.path());
    o.args = {"-DBHOST=" + host, "-DBPATH=" + file.parent_path().string() + "/",
              "-DBFILE=" + file.filename().string(), "-ID=" + std::to_string(WorkerWorld::kKonfId),
              test::HandleSwitch(), "-LOGLEVEL=1"};
    o.timeout = 120s;
    WorkerRun run;
    std::atomic<bool> done{false};
    Clock::time_point actedAt;
    std::thread watcher([&] {
      const auto until = Clock::now() + 60s;
      while (when && !done && Clock::now() < until) {
        if (when()) {
          actedAt = Clock::now();
          act();
          run.acted = true;
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    run.result = test::RunWorker(o);
    const auto ended = Clock::now();
    done = true;
    watcher.join();
    if (run.acted) run.afterAct = ended - actedAt;
    return run;
  }

  // The worker ended itself within `limit` and a few seconds of the act: the
  // ERROR naming what it waited for (beginning with `what`), then KONIEC 2,
  // closing its log on standard output, in its log file and at the host.
  void ExpectEndedByTheLimit(const WorkerRun& run, int limit, const std::string& what) {
    const WorkerResult& r = run.result;
    ASSERT_TRUE(run.acted);
    ASSERT_FALSE(r.timedOut) << r.stdoutText;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(run.afterAct, std::chrono::seconds(limit) + kFewSeconds);
    ASSERT_GE(r.records.size(), 2u);
    const HostNotice& last = r.records.back();
    const HostNotice& beforeLast = r.records[r.records.size() - 2];
    const std::string error = test::RecordText(beforeLast);
    EXPECT_EQ(beforeLast.Code, kNoticeError);
    EXPECT_EQ(error.rfind("Przekroczono limit czasu (" + std::to_string(limit) + " s): " + what, 0), 0u) << error;
    EXPECT_EQ(last.Code, kNoticeEnd);
    EXPECT_EQ(last.Value, 2);
    EXPECT_EQ(r.RecordsWithCode(kNoticeError).size(), 1u);

    const std::vector<std::string> echoed = r.StdoutLines();
    ASSERT_GE(echoed.size(), 2u);
    EXPECT_EQ(test::StampedText(echoed[echoed.size() - 2]), "ERROR(0, \"" + error + "\")");
    EXPECT_EQ(test::StampedText(echoed.back()), "KONIEC(2, \"\")");

    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir_.path() / "Log")) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    const std::vector<std::string> saved = test::SplitLines(test::ReadWholeFile(logs[0]));
    ASSERT_GE(saved.size(), 2u);
    EXPECT_EQ(Cp1250ToUtf8(saved[saved.size() - 2]), echoed[echoed.size() - 2]);
    EXPECT_EQ(Cp1250ToUtf8(saved.back()), echoed.back());
    fs::remove_all(dir_.path() / "Log");
  }

  // The request the worker was in stays at 1, looking interrupted, until
  // the next run; the run after the server has dropped the worker finishes
  // it.
  void ExpectTheNextRunFinishes(const WorkerResult& ended, int uncertain) {
    ASSERT_TRUE(server_.WaitUntilGone(ended.pid)) << "the ended worker's attachment is still there";
    EXPECT_EQ(server_.Count("SELECT COUNT(*) FROM EKSPHEAD WHERE STATUS = 1"), 1);
    const WorkerRun next = RunWorker();
    ASSERT_FALSE(next.result.RecordsWithCode(kNoticeEnd).empty()) << next.result.stdoutText;
    test::ExpectEveryOrderOnce(w, server_, orders_, uncertain);
    // An item left uncertain is an error of its request.
    const bool unsure = server_.Count("SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 3") > 0;
    EXPECT_EQ(next.result.RecordsWithCode(kNoticeEnd).back().Value, unsure ? 2 : 0) << next.result.stdoutText;
  }

  bool Imported(std::size_t n) const { return w.Documents().size() >= n; }

  // The options of a worker in which opening `path`, or anything whose path
  // begins with it, never returns (tests/preload/hang_open.c).
  static WorkerOptions HangingOpen(const fs::path& path) {
    WorkerOptions o;
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    std::string asan = sanitizer ? sanitizer : "";
    // A sanitizer build's runtime then is not the first library loaded.
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    o.env = {{"LD_PRELOAD", TRELVEX_HANG_OPEN}, {"TRELVEX_TEST_HANG_OPEN", path.string()}, {"ASAN_OPTIONS", asan}};
    return o;
  }

  // The record file the worker keeps for request `id` (Journal beside its
  // program, named by the database's key).
  fs::path RecordFile(std::int32_t id) {
    const auto key = server_.Rows(kDbKeySql);
    return RequestRecord::FileFor(dir_.path() / "Journal", DatabaseKey(key.at(0).at(0), key.at(0).at(1)), id);
  }

  test::TempDir dir_{"trelvex-limit"};
  int orders_ = 0;
};

TEST_F(TimeLimitE2E, AServerFrozenMidRequestEndsTheWorkerWithinTheLimit) {
  Queue(2, 3, "LIMIT_CZASU=5");
  const WorkerRun frozen = RunWorker([this] { return Imported(1); }, [] { FbServer::Freeze(); });
  FbServer::Thaw();
  ExpectEndedByTheLimit(frozen, 5, "isc_");
  ExpectTheNextRunFinishes(frozen.result, 1);
}

TEST_F(TimeLimitE2E, ANetworkThatStopsForwardingEndsTheWorkerWithinTheLimit) {
  Queue(2, 3, "LIMIT_CZASU=5");
  test::TcpProxy proxy(FbServer::Port());
  const WorkerRun cut = RunWorker([this] { return Imported(1); }, [&proxy] { proxy.StopForwarding(); }, {},
                            proxy.HostPrefix());
  ExpectEndedByTheLimit(cut, 5, "isc_");
  // The network comes back: the server hears of the worker's end and drops
  // its attachment.
  proxy.Resume();
  ExpectTheNextRunFinishes(cut.result, 1);
}

// The ERP hangs inside the import (a dialog of its own): the worker ends; the
// next run cannot know whether the document came in and says so.
TEST_F(TimeLimitE2E, AnErpImportDelayedPastTheLimitEndsTheWorker) {
  Queue(2, 2, "LIMIT_CZASU=3");
  w.WriteErpState("{}", R"({"Import.ImportFromFile": 60})");
  const fs::path journal = w.ErpDir() / "optima-sim.log";
  const WorkerRun hung = RunWorker([&] { return test::ReadWholeFile(journal).find("\nImport ") != std::string::npos; },
                             [] {});
  ExpectEndedByTheLimit(hung, 3, "Import.ImportFromFile");
  EXPECT_TRUE(w.Documents().empty());
  w.WriteErpState();
  ExpectTheNextRunFinishes(hung.result, 1);
  EXPECT_EQ(server_.Rows("SELECT STATUS, STAN FROM ZAMHEAD WHERE ID = 11"),
            (std::vector<std::vector<std::string>>{{"0", "0"}}));
  EXPECT_EQ(server_.Count("SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 2"), orders_ - 1);
}

// KATALOG on a share that stops answering: the second order's document
// file is a FIFO nobody reads, whose opening for writing never returns. The
// order is locked, not imported; the next run, the file gone, exports it.
TEST_F(TimeLimitE2E, ADocumentFileThatNeverOpensEndsTheWorkerWithinTheLimit) {
  Queue(1, 2, "LIMIT_CZASU=3");
  const fs::path xml = w.XmlDir() / "12.xml";
  ASSERT_EQ(::mkfifo(xml.c_str(), 0644), 0);
  const WorkerRun hung = RunWorker([this] { return Imported(1); }, [] {});
  ExpectEndedByTheLimit(hung, 3, "open " + xml.string());
  EXPECT_EQ(w.Documents(), std::vector<std::int32_t>{11});
  fs::remove(xml);
  ExpectTheNextRunFinishes(hung.result, 0);
}

// The record folder on a share that stops answering: the second request's
// record never opens. Nothing of that request is claimed; the next run
// exports it.
TEST_F(TimeLimitE2E, ARecordThatNeverOpensEndsTheWorkerWithinTheLimit) {
  Queue(2, 2, "LIMIT_CZASU=3");
  const fs::path record = RecordFile(2);
  const WorkerRun hung = RunWorker([this] { return Imported(2); }, [] {}, HangingOpen(record));
  ExpectEndedByTheLimit(hung, 3, "open " + record.string());
  ASSERT_TRUE(server_.WaitUntilGone(hung.result.pid));
  EXPECT_EQ(server_.Rows("SELECT ID, STATUS FROM EKSPHEAD ORDER BY ID"),
            (std::vector<std::vector<std::string>>{{"1", "2"}, {"2", "0"}}));
  const WorkerRun next = RunWorker();
  ASSERT_FALSE(next.result.RecordsWithCode(kNoticeEnd).empty()) << next.result.stdoutText;
  EXPECT_EQ(next.result.RecordsWithCode(kNoticeEnd).back().Value, 0);
  test::ExpectEveryOrderOnce(w, server_, orders_, 0);
  EXPECT_FALSE(fs::exists(record));
}

// The log folder on a share that stops answering when the log file is saved
// after the pass: the worker ends within the limit all the same, its log on
// standard output ending with the ERROR and KONIEC 2, the folder not tried
// again. The host was told the pass's end already and hears nothing more.
TEST_F(TimeLimitE2E, ALogFolderThatStopsAnsweringEndsTheWorkerAllTheSame) {
  Queue(1, 1, "LIMIT_CZASU=2");
  const fs::path logs = dir_.path() / "Log";
  const WorkerRun run = RunWorker({}, {}, HangingOpen(logs / ""));
  const WorkerResult& r = run.result;
  ASSERT_FALSE(r.timedOut) << r.stdoutText;
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(r.records.empty());
  EXPECT_EQ(r.records.back().Code, kNoticeEnd);
  EXPECT_EQ(r.records.back().Value, 0);
  EXPECT_TRUE(r.RecordsWithCode(kNoticeError).empty());
  const std::vector<std::string> echoed = r.StdoutLines();
  ASSERT_GE(echoed.size(), 4u);
  EXPECT_EQ(test::StampedText(echoed[echoed.size() - 4]), "KONIEC(0, \"\")");
  EXPECT_EQ(test::StampedText(echoed[echoed.size() - 3]), "Otrzymano komunikat \"APP_TERMINATE\"");
  const std::string error = test::StampedText(echoed[echoed.size() - 2]);
  EXPECT_EQ(error.rfind("ERROR(0, \"Przekroczono limit czasu (2 s): open " + (logs / "").string(), 0), 0u) << error;
  EXPECT_EQ(test::StampedText(echoed.back()), "KONIEC(2, \"\")");
  EXPECT_TRUE(fs::is_empty(logs));
  test::ExpectEveryOrderOnce(w, server_, orders_, 0);
}

// KATALOG and the log folder on one share that stops answering: once the
// document file's wait has run out, the log file cannot be saved either. Its
// save is given the limit once more, then given up: the worker ends, and the
// host hears why.
TEST_F(TimeLimitE2E, ALogFileThatCannotBeSavedAfterAWaitRanOutIsGivenUp) {
  Queue(1, 1, "LIMIT_CZASU=2");
  const fs::path xml = w.XmlDir() / "11.xml";
  ASSERT_EQ(::mkfifo(xml.c_str(), 0644), 0);
  const fs::path logs = dir_.path() / "Log";
  const WorkerRun run = RunWorker({}, {}, HangingOpen(logs / ""));
  const WorkerResult& r = run.result;
  ASSERT_FALSE(r.timedOut) << r.stdoutText;
  EXPECT_EQ(r.exitCode, 0);
  const std::string error = "Przekroczono limit czasu (2 s): open " + xml.string();
  ASSERT_GE(r.records.size(), 2u);
  EXPECT_EQ(r.records[r.records.size() - 2].Code, kNoticeError);
  EXPECT_EQ(test::RecordText(r.records[r.records.size() - 2]), error);
  EXPECT_EQ(r.records.back().Code, kNoticeEnd);
  EXPECT_EQ(r.records.back().Value, 2);
  const std::vector<std::string> echoed = r.StdoutLines();
  ASSERT_GE(echoed.size(), 2u);
  EXPECT_EQ(test::StampedText(echoed[echoed.size() - 2]), "ERROR(0, \"" + error + "\")");
  EXPECT_EQ(test::StampedText(echoed.back()), "KONIEC(2, \"\")");
  EXPECT_TRUE(!fs::exists(logs) || fs::is_empty(logs));
  fs::remove(xml);
}

// Standard output is a pipe whose reader never reads: the worker finishes
// its queue and ends by itself as ever.
TEST_F(TimeLimitE2E, AStandardOutputNobodyReadsHoldsNothingUp) {
  Queue(60, 1, "LIMIT_CZASU=30");
  WorkerOptions o;
  o.stdoutUnread = true;
  const WorkerRun run = RunWorker({}, {}, o);
  const WorkerResult& r = run.result;
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(r.records.empty());
  EXPECT_EQ(r.records.back().Code, kNoticeEnd);
  EXPECT_EQ(r.records.back().Value, 0);
  test::ExpectEveryOrderOnce(w, server_, orders_, 0);
  // More than the pipe holds was echoed: the log file has it all.
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(dir_.path() / "Log")) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_GT(fs::file_size(logs[0]), 8192u);
}

// The host stops answering in the middle of the first request: its
// notification waits the limit, then the host counts as gone and is not
// waited for again. The request is finished and recorded, the next one is
// left queued, and the run ends as ever, by itself.
TEST_F(TimeLimitE2E, AHostThatStopsAnsweringCountsAsGoneWithinTheLimit) {
  Queue(2, 1, "LIMIT_CZASU=2");
  WorkerOptions o;
  // START, "Rozpoczęcie pracy", progress 0 and the count are answered; the
  // first request's summary is not.
  o.stopAnsweringAfter = 4;
  const Clock::time_point start = Clock::now();
  const WorkerRun run = RunWorker({}, {}, o);
  const WorkerResult& r = run.result;
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_LT(Clock::now() - start, 2s + kFewSeconds + 5s);
  // Nothing after the unanswered summary was sent.
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[4].Code, kNoticeLog);
  EXPECT_EQ(test::RecordText(r.records[4]).rfind("Zlecenie z ", 0), 0u);
  EXPECT_EQ(server_.Rows("SELECT ID, STATUS FROM EKSPHEAD ORDER BY ID"),
            (std::vector<std::vector<std::string>>{{"1", "2"}, {"2", "0"}}));
  // The log goes on to its usual end; nothing ran out.
  const std::vector<std::string> echoed = r.StdoutLines();
  ASSERT_GE(echoed.size(), 3u);
  EXPECT_EQ(test::StampedText(echoed[echoed.size() - 3]), "LOG(0, \"Koniec pracy\")");
  EXPECT_EQ(test::StampedText(echoed[echoed.size() - 2]), "KONIEC(0, \"\")");
  EXPECT_EQ(test::StampedText(echoed.back()), "Otrzymano komunikat \"APP_TERMINATE\"");
  EXPECT_EQ(r.stdoutText.find("Przekroczono"), std::string::npos);
}

// A host that answers slowly but within the limit, and an ERP call slower
// than half the limit: the run is the same as without them.
TEST_F(TimeLimitE2E, SlowButTimelyAnswersChangeNothing) {
  Queue(1, 1, "LIMIT_CZASU=4");
  const WorkerRun quick = RunWorker();
  const auto rows = [this] {
    return server_.Rows("SELECT ED.ID, ED.STATUS, ED.STATUSINFO, ZH.STATUS, ZH.STAN FROM EKSPDETAIL ED "
                        "JOIN ZAMHEAD ZH ON ZH.ID = ED.IDREKORDU ORDER BY ED.ID");
  };
  const auto quickRows = rows();

  // The same queue again, with the slow host and ERP, as new to it as it
  // was to the first run (its ledger too, which would refuse the documents
  // it received).
  fs::remove_all(dir_.path() / "Ledger");
  server_.Exec("UPDATE EKSPHEAD SET STATUS = 0");
  server_.Exec("UPDATE EKSPDETAIL SET STATUS = 0, STATUSINFO = ''");
  server_.Exec("UPDATE ZAMHEAD SET STATUS = 0, STAN = 0");
  w.WriteErpState("{}", R"({"Import.ImportFromFile": 3})");
  WorkerOptions o;
  o.answer = [](const HostNotice& n, std::size_t) {
    // "Rozpoczęcie pracy" and the request's summary take 3 s of the 4.
    const std::string text = test::RecordText(n);
    if (n.Code == kNoticeLog && (text.rfind("Rozpocz", 0) == 0 || text.rfind("Zlecenie z ", 0) == 0)) {
      std::this_thread::sleep_for(3s);
    }
    return 1;
  };
  const WorkerRun slow = RunWorker({}, {}, o);
  EXPECT_EQ(rows(), quickRows);
  ASSERT_EQ(slow.result.records.size(), quick.result.records.size());
  for (std::size_t i = 1; i < quick.result.records.size(); ++i) {  // START carries the process id
    EXPECT_EQ(test::MirrorLine(slow.result.records[i]), test::MirrorLine(quick.result.records[i])) << i;
  }
  EXPECT_EQ(slow.result.records.back().Code, kNoticeEnd);
  EXPECT_EQ(slow.result.records.back().Value, 0);
  EXPECT_EQ(slow.result.stdoutText.find("Przekroczono"), std::string::npos);
}

}  // namespace
}  // namespace trelvex

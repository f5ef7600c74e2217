#include "support/held_worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>

#include "support/fb_server.h"

namespace trelvex::test {

using namespace std::chrono_literals;

namespace {
constexpr std::int32_t kNoticeStart = 2;
}  // namespace

bool Stopped(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
}

void HeldWorkerTest::SetUp() {
  ServerWorldTest::SetUp();
  w.AddKonf(opcje_);
}

void HeldWorkerTest::TearDown() {
  if (first_.joinable()) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    first_.join();
  }
  ServerWorldTest::TearDown();
}

void HeldWorkerTest::AddOrders(const std::vector<std::int32_t>& ids) {
  for (std::int32_t id : ids) w.AddOrder(id, "ZAM/" + std::to_string(id), 2, 0, 0, {1});
}

void HeldWorkerTest::AddRequest(std::int32_t id, const std::vector<std::int32_t>& orders) {
  w.Db().Exec("INSERT INTO EKSPHEAD (ID, IDEKSPKONF, DATA, STATUS, STATUSINFO, ILOSCPOZYCJI, IDOPERATORA) "
              "VALUES (" + std::to_string(id) + ", " + std::to_string(WorkerWorld::kKonfId) +
              ", CURRENT_TIMESTAMP - " + std::to_string(0.5 - id * 0.0001) + ", 0, '', " +
              std::to_string(orders.size()) + ", " + std::to_string(WorkerWorld::kOperatorId) + ")");
  for (std::size_t i = 0; i < orders.size(); ++i) {
    w.Db().Exec("INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (" +
                std::to_string(id * 1000 + static_cast<int>(i) + 1) + ", " + std::to_string(id) + ", " +
                std::to_string(orders[i]) + ", 0)");
  }
}

void HeldWorkerTest::Serve(Locks locks) {
  w.Db().Close();
  if (locks == Locks::ReadThenInsert) UseReadThenInsertLocks(server_);
}

WorkerResult HeldWorkerTest::Run(const std::string& holdAt, std::atomic<int>* pid,
                                 const std::filesystem::path& binary) {
  WorkerOptions o = OnServer();
  o.binary = binary;
  if (!holdAt.empty()) o.env.push_back({"TRELVEX_HOLD_AT", holdAt});
  o.answer = [pid](const HostNotice& n, std::size_t) {
    if (pid && n.Code == kNoticeStart) *pid = n.Value;
    return 1;
  };
  return RunWorker(o);
}

void HeldWorkerTest::StartHeld(const std::string& holdAt, const std::filesystem::path& binary) {
  pid_ = 0;
  first_ = std::thread([this, holdAt, binary] { a_ = Run(holdAt, &pid_, binary); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!(pid_ > 0 && Stopped(pid_)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(Stopped(pid_)) << "worker A never reached " << holdAt;
}

const WorkerResult& HeldWorkerTest::Release() {
  ::kill(pid_, SIGCONT);
  first_.join();
  return a_;
}

void HeldWorkerTest::KillHeld() {
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  first_.join();
  EXPECT_TRUE(server_.WaitUntilGone(pid_)) << "the killed worker's attachment is still there";
}

std::vector<std::vector<std::string>> HeldWorkerTest::Items() {
  return server_.Rows("SELECT ID, STATUS, STATUSINFO FROM EKSPDETAIL ORDER BY ID");
}

void HeldWorkerTest::ExpectOneDocumentEach(const std::vector<std::int32_t>& orders) {
  std::map<std::int32_t, int> imported;
  for (std::int32_t id : w.Documents()) ++imported[id];
  for (std::int32_t id : orders) {
    EXPECT_EQ(imported[id], 1) << "order " << id;
    EXPECT_EQ(server_.Rows("SELECT STATUS, STAN FROM ZAMHEAD WHERE ID = " + std::to_string(id)),
              (std::vector<std::vector<std::string>>{{"1", "1"}}))
        << "order " << id;
  }
  EXPECT_EQ(imported.size(), orders.size());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM BLOKADY"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM EKSPHEAD WHERE STATUS < 2"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS < 2"), 0);
}

}  // namespace trelvex::test

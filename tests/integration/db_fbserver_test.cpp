// The private server checks passwords, unlike the embedded engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "db/database.h"
#include "common/watchdog.h"
#include "support/fb_server.h"
#include "support/tcp_proxy.h"
#include "support/test_db.h"

namespace trelvex::test {
namespace {

class DbFbServerTest : public FbServerTest {
 protected:
  // Connects through the server; the fixture's own embedded connection is
  // never opened, so the server has the file to itself.
  void Connect(db::Database& d, const std::string& user, const std::string& password) {
    d.SetDatabaseName(FbServer::HostPrefix() + tdb.Path());
    d.SetParams({"user_name=" + user, "password=" + password, "lc_ctype=WIN1250"});
    d.Connect();
  }
  TestDb tdb;
};

TEST_F(DbFbServerTest, RightPasswordsConnectAndAWrongOneIsRefused) {
  db::Database planer;
  Connect(planer, "planer", FbServer::kPlanerPassword);
  {
    db::Transaction tr(planer);
    db::Query q(tr, "SELECT CURRENT_USER U, GEN_ID(BAZA_NR, 0) NR FROM RDB$DATABASE");
    q.Open();
    EXPECT_EQ(q.FieldByName("U").AsString().substr(0, 6), "PLANER");
    EXPECT_EQ(q.FieldByName("NR").AsInteger(), 1);
  }
  planer.ForceClose();

  db::Database sysdba;
  Connect(sysdba, "SYSDBA", FbServer::kSysdbaPassword);
  EXPECT_TRUE(sysdba.Connected());
  sysdba.ForceClose();

  db::Database wrong;
  try {
    Connect(wrong, "SYSDBA", "not-the-password");
    FAIL() << "connected with a wrong password";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find("Your user name and password are not defined"), std::string::npos) << e.Message();
  }
  EXPECT_FALSE(wrong.Connected());
}

// A server that does not answer the connect (here: a network that passes
// nothing on) is given up after the time limit by the client itself.
TEST_F(DbFbServerTest, AConnectThatIsNotAnsweredEndsAfterTheTimeLimit) {
  TcpProxy proxy(FbServer::Port());
  proxy.StopForwarding();
  Watchdog::Instance().SetLimit(2);
  db::Database d;
  d.SetDatabaseName(proxy.HostPrefix() + tdb.Path());
  d.SetParams({"user_name=SYSDBA", std::string("password=") + FbServer::kSysdbaPassword, "lc_ctype=WIN1250"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(d.Connect(), EDatabaseError);
  const auto spent = std::chrono::steady_clock::now() - start;
  Watchdog::Instance().SetLimit(kDefaultTimeLimitSeconds);
  EXPECT_GE(spent, std::chrono::seconds(1));
  EXPECT_LT(spent, std::chrono::seconds(10));
  EXPECT_FALSE(d.Connected());
}

// A suite of its own: its server is killed.
class DbConnectionLossTest : public DbFbServerTest {};

TEST_F(DbConnectionLossTest, AKilledServerRaisesConnectionLost) {
  // Shared with the thread that runs the failing query, which is left
  // behind should the call never return.
  struct Work {
    db::Database d;
    std::unique_ptr<db::Transaction> tr;
    std::unique_ptr<db::Query> q;
  };
  auto w = std::make_shared<Work>();
  Connect(w->d, "SYSDBA", FbServer::kSysdbaPassword);
  w->tr = std::make_unique<db::Transaction>(w->d);
  w->q = std::make_unique<db::Query>(*w->tr, "SELECT COUNT(*) N FROM RDB$RELATIONS");
  w->q->Open();
  ASSERT_GT(w->q->FieldByName("N").AsInteger(), 0);

  std::ifstream pidFile(FbServer::Root() / "server" / "pid");
  int pid = 0;
  pidFile >> pid;
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  std::packaged_task<std::string()> task([w] {
    try {
      w->q->Open();
      return std::string("no error");
    } catch (const EConnectionLost& e) {
      return std::string();
    } catch (const std::exception& e) {
      return std::string("not EConnectionLost: ") + e.what();
    }
  });
  std::future<std::string> result = task.get_future();
  std::thread(std::move(task)).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the query hangs";
  EXPECT_EQ(result.get(), "");

  // The transaction stays open until it is ended; bailing out never raises
  // and ends it, as does closing the attachment.
  EXPECT_TRUE(w->tr->Active());
  w->tr->RollbackQuietly();
  EXPECT_FALSE(w->tr->Active());
  EXPECT_NE(w->tr->State(), db::TransactionState::Active);
  w->d.ForceClose();
  EXPECT_FALSE(w->d.Connected());
}

}  // namespace
}  // namespace trelvex::test

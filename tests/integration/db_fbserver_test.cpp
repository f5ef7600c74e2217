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

// The suites of the server run against the version CTest asks for.
TEST_F(DbFbServerTest, TheServerIsOfTheVersionAsked) {
  db::Database d;
  Connect(d, "SYSDBA", FbServer::kSysdbaPassword);
  db::Transaction tr(d);
  db::Query q(tr, "SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') V FROM RDB$DATABASE");
  q.Open();
  EXPECT_EQ(q.FieldByName("V").AsString().rfind(std::to_string(FbServer::Version()) + ".", 0), 0u)
      << q.FieldByName("V").AsString();
}

// Firebird 4 gives the current time and the database's creation time WITH
// TIME ZONE: a Firebird 3 client cannot describe the type, and refuses the
// statement (a Firebird 4 client gets the layer's own error naming it); the
// attachment is unharmed, and the same values cast to TIMESTAMP read on
// both versions.
TEST_F(DbFbServerTest, ANewerTypeIsRefusedAndReadsWhenCast) {
  db::Database d;
  Connect(d, "SYSDBA", FbServer::kSysdbaPassword);
  db::Transaction tr(d);
  if (FbServer::Version() >= 4) {
    try {
      db::Query q(tr, "SELECT CURRENT_TIMESTAMP NOW_TZ FROM RDB$DATABASE");
      q.Open();
      FAIL() << "a TIMESTAMP WITH TIME ZONE was read";
    } catch (const EDatabaseError& e) {
      const std::string text = e.Message();
      EXPECT_TRUE(text == "Data type unknown" ||
                  text == "Unsupported data type 32754 (TIMESTAMP WITH TIME ZONE) of column NOW_TZ")
          << text;
    }
  }
  db::Query q(tr,
              "SELECT CAST(CURRENT_TIMESTAMP AS TIMESTAMP) NOW_PLAIN, "
              "CAST(MON$CREATION_DATE AS TIMESTAMP) CREATED FROM MON$DATABASE");
  q.Open();
  EXPECT_GT(q.FieldByName("NOW_PLAIN").AsDateTime(), 40000.0);
  EXPECT_GT(q.FieldByName("CREATED").AsDateTime(), 40000.0);
  EXPECT_LE(q.FieldByName("CREATED").AsDateTime(), q.FieldByName("NOW_PLAIN").AsDateTime());
}

// An attachment the administrator ends (DELETE FROM MON$ATTACHMENTS) is a
// lost connection, told in words, whatever reason a newer server adds.
TEST_F(DbFbServerTest, AnAttachmentEndedByTheAdministratorIsALostConnection) {
  db::Database victim, admin;
  Connect(victim, "SYSDBA", FbServer::kSysdbaPassword);
  Connect(admin, "SYSDBA", FbServer::kSysdbaPassword);
  std::int64_t id = 0;
  {
    db::Transaction tr(victim);
    db::Query q(tr, "SELECT CURRENT_CONNECTION ID FROM RDB$DATABASE");
    q.Open();
    id = q.FieldByName("ID").AsInt64();
    tr.Commit();
  }
  {
    db::Transaction tr(admin);
    db::Query q(tr, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(id));
    q.ExecSQL();
    tr.Commit();
  }
  try {
    db::Transaction tr(victim);
    db::Query q(tr, "SELECT 1 N FROM RDB$DATABASE");
    q.Open();
    FAIL() << "the ended attachment still answers";
  } catch (const EConnectionLost& e) {
    const std::string text = e.Message();
    EXPECT_EQ(text.rfind("connection shutdown", 0), 0u) << text;
    EXPECT_EQ(text.find("unknown ISC error"), std::string::npos) << text;
    if (FbServer::Version() >= 4) {
      EXPECT_NE(text.find("Killed by database administrator."), std::string::npos) << text;
    }
  }
  victim.ForceClose();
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

// Status writes, locks and operator messages of the session, against a real
// database.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/datetime.h"
#include "common/error.h"
#include "common/texts.h"
#include "session/dm.h"
#include "support/session_fixtures.h"

namespace trelvex {
namespace {

using test::W;

class SessionStatusTest : public ::testing::Test, protected test::SessionParts {
 protected:
  void SetUp() override {
    db.AddKonf(1, "/out");
    dm = std::make_unique<TDM>(log, host, entry.system, entry.pass, entry.switches, script.Factory());
    test::PrepareSession(*dm, db, 1);
    dm->Init();
  }
  void TearDown() override {
    dm.reset();
  }

  std::string Head(int id, const std::string& column) {
    return db.Text("SELECT " + column + " FROM EKSPHEAD WHERE ID = " + std::to_string(id));
  }
  // Days since the zero date of a timestamp column.
  double Stamp(const std::string& table, int id, const std::string& column) {
    return db.Value("SELECT " + column + " FROM " + table + " WHERE ID = " + std::to_string(id),
                    column)
        .AsDateTime();
  }
};

TEST_F(SessionStatusTest, HeadStatusTextsAreCutAndStampsFollowTheWrittenStatus) {
  db.AddRequest(1, 1, "CURRENT_TIMESTAMP", 1);
  db.AddRequest(2, 1, "CURRENT_TIMESTAMP", 1);
  EXPECT_EQ(Stamp("EKSPHEAD", 1, "DATASTART"), 0.0);

  std::string text(300, 'x');
  text[254] = 'y';
  const std::string longLog(5000, 'L');
  ASSERT_TRUE(dm->SetHeadStatus(1, RequestStatus::InProgress, text, longLog));
  EXPECT_EQ(text.size(), 300u);  // the caller's text is left alone on success
  EXPECT_EQ(Head(1, "STATUSINFO"), text.substr(0, 255));
  EXPECT_EQ(Head(1, "LOG"), longLog);
  EXPECT_EQ(db.Int("SELECT STATUS FROM EKSPHEAD WHERE ID = 1"), 1);
  const double started = Stamp("EKSPHEAD", 1, "DATASTART");
  EXPECT_GT(started, 40000.0);
  EXPECT_EQ(Stamp("EKSPHEAD", 1, "DATAKONIEC"), 0.0);  // status 1 does not end it
  EXPECT_FALSE(dm->MainTransaction().Active());

  db.Exec("UPDATE EKSPHEAD SET DATASTART = DATASTART - 1 WHERE ID = 1");
  std::string empty;
  ASSERT_TRUE(dm->SetHeadStatus(1, RequestStatus::Exported, empty, ""));
  EXPECT_NEAR(Stamp("EKSPHEAD", 1, "DATASTART"), started - 1, 1e-6);  // stamped once only
  EXPECT_GT(Stamp("EKSPHEAD", 1, "DATAKONIEC"), 40000.0);
  EXPECT_EQ(Head(1, "STATUSINFO"), "");
  EXPECT_EQ(Head(1, "LOG"), "");

  // A direct write of 6 gets both stamps at once.
  std::string expired = "Przeterminowany";
  ASSERT_TRUE(dm->SetHeadStatus(2, RequestStatus::Expired, expired, ""));
  EXPECT_GT(Stamp("EKSPHEAD", 2, "DATASTART"), 40000.0);
  EXPECT_GT(Stamp("EKSPHEAD", 2, "DATAKONIEC"), 40000.0);
  EXPECT_EQ(db.Int("SELECT STATUS FROM EKSPHEAD WHERE ID = 2"), 6);
}

TEST_F(SessionStatusTest, HeadStatusBlockedByAnotherTransaction) {
  db.AddRequest(1, 1, "CURRENT_TIMESTAMP", 1);
  std::string text = "any";
  {
    test::RowBlocker blocker(db.Path(), "UPDATE EKSPHEAD SET STATUSINFO = 'held' WHERE ID = 1");
    EXPECT_FALSE(dm->SetHeadStatus(1, RequestStatus::InProgress, text, ""));  // waits for it, then fails
  }
  EXPECT_NE(text, "any");
  EXPECT_NE(text.find("conflict"), std::string::npos) << text;
  EXPECT_FALSE(dm->MainTransaction().Active());
  EXPECT_EQ(db.Int("SELECT STATUS FROM EKSPHEAD WHERE ID = 1"), 0);
  EXPECT_TRUE(log.lines.empty());  // the caller decides what to report
  // The session is usable again once the row is free.
  text = "ok";
  EXPECT_TRUE(dm->SetHeadStatus(1, RequestStatus::InProgress, text, ""));
}

TEST_F(SessionStatusTest, DetailStatusCutsTextsAndReportsFailure) {
  db.AddRequest(1, 1, "CURRENT_TIMESTAMP", 2);
  const std::string text = std::string(255, 's') + "TAIL";
  const std::string number = std::string(50, 'n') + "0123456789";
  ASSERT_TRUE(dm->SetDetailStatus(101, ItemStatus::Exported, text, number));
  EXPECT_EQ(db.Text("SELECT STATUSINFO FROM EKSPDETAIL WHERE ID = 101"), text.substr(0, 255));
  EXPECT_EQ(db.Text("SELECT NUMERDOK FROM EKSPDETAIL WHERE ID = 101"), number.substr(0, 50));
  EXPECT_EQ(db.Int("SELECT STATUS FROM EKSPDETAIL WHERE ID = 101"), 2);

  dm->HostWnd = 77;
  {
    test::RowBlocker blocker(db.Path(), "UPDATE EKSPDETAIL SET STATUS = 9 WHERE ID = 102");
    EXPECT_FALSE(dm->SetDetailStatus(102, ItemStatus::Failed, "x", ""));
  }
  EXPECT_FALSE(dm->MainTransaction().Active());
  ASSERT_EQ(host.received.size(), 1u);
  EXPECT_EQ(host.received[0].code, kNoticeError);
  EXPECT_EQ(host.received[0].value, 0);
  EXPECT_NE(host.received[0].text.find("conflict"), std::string::npos) << host.received[0].text;
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("ERROR(0, \"", 0), 0u);
  EXPECT_EQ(db.Int("SELECT STATUS FROM EKSPDETAIL WHERE ID = 102"), 0);
}

// An object lock made and committed in a lock unit of its own.
std::optional<std::int32_t> LockAndCommit(TDM& dm, std::int32_t type, std::int32_t id) {
  TDM::LockUnit unit(dm);
  const std::optional<std::int32_t> lockId = unit.Lock(type, id);
  unit.Commit();
  return lockId;
}

TEST_F(SessionStatusTest, LockMadeRefusedAndReleased) {
  const std::optional<std::int32_t> lockId = LockAndCommit(*dm, 52, 12345);
  ASSERT_TRUE(lockId);
  EXPECT_NE(*lockId, -1);
  EXPECT_FALSE(dm->LockTransaction().Active());
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM BLOKADY WHERE IDBLOKADY = " + std::to_string(*lockId)), 1);

  // Held by someone else: no lock.
  EXPECT_FALSE(LockAndCommit(*dm, 52, 12345));

  // Another object can be locked meanwhile.
  const std::optional<std::int32_t> other = LockAndCommit(*dm, 52, 777);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *lockId);

  dm->ReleaseObjectLock(*lockId);
  EXPECT_FALSE(dm->LockTransaction().Active());
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM BLOKADY WHERE IDBLOKADY = " + std::to_string(*lockId)), 0);
  dm->ReleaseObjectLock(*lockId);  // gone already: nothing happens
  dm->ReleaseObjectLock(-1);

  EXPECT_TRUE(LockAndCommit(*dm, 52, 12345));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(host.received.empty());
}

TEST_F(SessionStatusTest, LockThatCannotBeReleasedIsNamedInTheLog) {
  const std::int32_t lockId = LockAndCommit(*dm, 52, 12345).value_or(-1);
  ASSERT_NE(lockId, -1);
  {
    // Another transaction holds the lock row: the delete fails at once.
    test::RowBlocker blocker(db.Path(), "UPDATE BLOKADY SET OPIS = 'x' WHERE IDBLOKADY = " +
                                      std::to_string(lockId));
    EXPECT_NO_THROW(dm->ReleaseObjectLock(lockId));
  }
  EXPECT_FALSE(dm->LockTransaction().Active());
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM BLOKADY WHERE IDBLOKADY = " + std::to_string(lockId)),
            1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("Nie zwolniono blokady (BLOKADY.IDBLOKADY=" +
                                   std::to_string(lockId) + ") \"", 0),
            0u)
      << log.lines[0];
  EXPECT_TRUE(host.received.empty());
}

TEST_F(SessionStatusTest, LockInTheCallersTransaction) {
  {
    TDM::LockUnit unit(*dm);
    const std::optional<std::int32_t> lockId = unit.Lock(52, 1);
    ASSERT_TRUE(lockId);
    EXPECT_TRUE(dm->LockTransaction().Active());  // left to the unit
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM BLOKADY WHERE IDBLOKADY = " + std::to_string(*lockId)),
              0);  // not committed yet
    // A write with a unit of its own cannot begin inside another: the
    // release says so in the log and the unit stays.
    dm->ReleaseObjectLock(*lockId);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Transaction is already active"), std::string::npos) << log.lines[0];
    EXPECT_TRUE(dm->LockTransaction().Active());
  }
  // Left without a commit: rolled back.
  EXPECT_FALSE(dm->LockTransaction().Active());
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM BLOKADY"), 0);
}

TEST_F(SessionStatusTest, FailingLockProcedureIsRaised) {
  db.Exec("CREATE EXCEPTION E_SESSION_TEST 'lock table broken'");
  db.Exec(
      "CREATE OR ALTER PROCEDURE SP_ZALOZBLOKADE (ATYPOBIEKTU INTEGER, AIDOBIEKTU INTEGER, "
      "AIDSESJI INTEGER) RETURNS (OOPERATOR VARCHAR(100), ODATACZASBLOKADY DATE, "
      "OIDBLOKADY INTEGER, OIDSESJI INTEGER, OOPIS VARCHAR(250)) AS BEGIN "
      "EXCEPTION E_SESSION_TEST; END");
  // The procedure's failure is raised; the unit is rolled back when it goes.
  {
    TDM::LockUnit unit(*dm);
    EXPECT_THROW(unit.Lock(52, 1), EDatabaseError);
  }
  EXPECT_FALSE(dm->LockTransaction().Active());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(SessionStatusTest, OperatorMessageStoredWithItsLimits) {
  const std::string subject = std::string(250, 't') + std::string(50, 'u');
  const std::string body = W("Treść ") + std::string(2000, 'b');
  const TDateTime when = EncodeDateTime({2026, 12, 9, 18, 50, 3, 0});
  dm->AddMessage({.type = 1, .sender = -1, .addressee = 7, .group = -1, .objectId = 12345, .priority = 1,
                  .activation = when, .subject = subject, .body = body, .tableId = 52});
  EXPECT_FALSE(dm->MainTransaction().Active());
  const std::string row = "SELECT * FROM WIADOMOSCI";
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM WIADOMOSCI"), 1);
  EXPECT_EQ(db.Value(row, "TEMAT").AsString(), subject.substr(0, 250));
  EXPECT_EQ(db.Value(row, "TRESC").AsString(), body);
  EXPECT_EQ(db.Value(row, "IDADRESATA").AsInteger(), 7);
  EXPECT_EQ(db.Value(row, "IDOPERATORA").AsInteger(), -1);
  EXPECT_EQ(db.Value(row, "IDTYPU").AsInteger(), 1);
  EXPECT_EQ(db.Value(row, "IDGRUPY").AsInteger(), -1);
  EXPECT_EQ(db.Value(row, "PRIORYTET").AsInteger(), 1);
  EXPECT_EQ(db.Value(row, "IDOBIEKTU").AsInteger(), 12345);
  EXPECT_EQ(db.Value(row, "IDTABELI").AsInteger(), 52);
  EXPECT_EQ(db.Value(row, "IDRODZAJU").AsInteger(), 0);
  EXPECT_NEAR(db.Value(row, "DATAAKTYWACJI").AsDateTime(), when, 1e-6);
}

TEST_F(SessionStatusTest, FailingOperatorMessageIsSwallowed) {
  db.Exec("CREATE EXCEPTION E_SESSION_TEST 'no messages'");
  db.Exec(
      "CREATE OR ALTER PROCEDURE SP_DODAJWIADOMOSC (AIDOPERATORA INTEGER, AIDTYPU INTEGER, "
      "AIDADRESATA INTEGER, AIDGRUPY INTEGER, APRIORYTET INTEGER, ADATAAKTYWACJI DATE, "
      "AIDOBIEKTU INTEGER, ATEMAT VARCHAR(250), ATRESC BLOB SUB_TYPE TEXT, AIDTABELI INTEGER, "
      "AIDRODZAJU INTEGER) AS BEGIN EXCEPTION E_SESSION_TEST; END");
  dm->HostWnd = 5;
  EXPECT_NO_THROW(dm->AddMessage({.addressee = 7, .activation = Now(), .subject = "s", .body = "b"}));
  EXPECT_FALSE(dm->MainTransaction().Active());
  // The lost message is named in the log, and nothing goes to the host.
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string named = Format(TextId::MessageNotSent, 7, "s", "");
  EXPECT_EQ(log.lines[0].rfind(named.substr(0, named.size() - 1), 0), 0u)
      << log.lines[0];
  EXPECT_NE(log.lines[0].find("no messages"), std::string::npos);
  EXPECT_TRUE(host.received.empty());
  // The session's other writes still work.
  db.AddRequest(1, 1, "CURRENT_TIMESTAMP", 1);
  std::string text = "t";
  EXPECT_TRUE(dm->SetHeadStatus(1, RequestStatus::Exported, text, ""));
}

TEST_F(SessionStatusTest, WritesWithoutAConnectionFailQuietly) {
  TDM idle(log, host, entry.system, entry.pass, entry.switches, script.Factory());
  idle.HostWnd = 0;
  std::string text = "t";
  EXPECT_FALSE(idle.SetHeadStatus(1, RequestStatus::InProgress, text, ""));
  EXPECT_NE(text, "t");
  EXPECT_NO_THROW(idle.ReleaseObjectLock(3));
  EXPECT_NO_THROW(idle.AddMessage({.addressee = 7, .activation = Now(), .subject = "s", .body = "b"}));
  EXPECT_FALSE(idle.SetDetailStatus(1, ItemStatus::Exported, "x", ""));
  // The lock release, the lost message and the item status failure are named.
  ASSERT_EQ(log.lines.size(), 3u);
}

}  // namespace
}  // namespace trelvex

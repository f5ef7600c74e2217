// Misuse of the database layer apart from server failures, and the state of
// a transaction through commit, rollback, a failed commit and a forced close.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/database.h"
#include "support/test_db.h"

namespace trelvex::test {
namespace {

using db::Query;
using db::Transaction;
using db::TransactionState;

class DbLayerTest : public ::testing::Test {
 protected:
  TestDb tdb;
};

TEST_F(DbLayerTest, MisuseRaisesTheMisuseClassAndServerFailuresDoNot) {
  Transaction tr(tdb.Db());
  Transaction idle(tdb.Db());
  tr.Start();
  Query q(tr, "SELECT 1 ONE FROM RDB$DATABASE WHERE 1 = :X");
  q.SetInteger("X", 2);
  q.Open();  // no rows: no current record
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"start twice", [&] { tr.Start(); }},
      {"commit idle", [&] { idle.Commit(); }},
      {"rollback idle", [&] { idle.Rollback(); }},
      {"unknown parameter", [&] { q.SetInteger("NOPE", 1); }},
      {"unknown field", [&] { q.FieldByName("NOPE"); }},
      {"no current record by name", [&] { q.FieldByName("ONE"); }},
      {"no current record", [&] { q.Field(0); }},
      {"field index", [&] { q.Field(1); }},
      {"field name index", [&] { q.FieldName(-1); }},
      {"connect twice", [&] { tdb.Db().Connect(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseMisuse& e) {
      EXPECT_STREQ(e.ClassName(), "EDatabaseError");
    }
  }

  Query bad(tr, "SELECT NOPE FROM RDB$DATABASE");
  try {
    bad.Open();
    FAIL() << "no error";
  } catch (const EDatabaseMisuse& e) {
    FAIL() << "a server failure raised the misuse class: " << e.Message();
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find("NOPE"), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(tr.Active());
}

TEST_F(DbLayerTest, TransactionStateFollowsCommitRollbackAndFailures) {
  // A commit that fails: a database trigger refuses it when asked to.
  tdb.Exec("CREATE EXCEPTION E_NO_COMMIT 'commit refused'");
  tdb.Exec(
      "CREATE TRIGGER T_NO_COMMIT ON TRANSACTION COMMIT AS BEGIN "
      "IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'REFUSE') = '1') THEN EXCEPTION E_NO_COMMIT; END");

  Transaction tr(tdb.Db());
  EXPECT_EQ(tr.State(), TransactionState::Idle);
  EXPECT_FALSE(tr.Active());
  tr.Start();
  EXPECT_EQ(tr.State(), TransactionState::Active);
  tr.Commit();
  EXPECT_EQ(tr.State(), TransactionState::Idle);
  tr.Start();
  tr.Rollback();
  EXPECT_EQ(tr.State(), TransactionState::Idle);

  // A failed commit leaves the transaction active, to be rolled back.
  tr.Start();
  Query refuse(tr, "SELECT RDB$SET_CONTEXT('USER_TRANSACTION', 'REFUSE', '1') R FROM RDB$DATABASE");
  refuse.Open();
  try {
    tr.Commit();
    FAIL() << "committed";
  } catch (const EDatabaseMisuse& e) {
    FAIL() << "a refused commit raised the misuse class: " << e.Message();
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find("commit refused"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(tr.State(), TransactionState::Active);
  EXPECT_TRUE(tr.Active());
  tr.Rollback();
  EXPECT_EQ(tr.State(), TransactionState::Idle);

  // The quiet rollback is idempotent; a forced close ends open transactions.
  tr.Start();
  tr.RollbackQuietly();
  tr.RollbackQuietly();
  EXPECT_EQ(tr.State(), TransactionState::Idle);
  tr.Start();
  tdb.Db().ForceClose();
  EXPECT_FALSE(tr.Active());
  EXPECT_EQ(tr.State(), TransactionState::Idle);
  EXPECT_THROW(tr.Commit(), EDatabaseMisuse);
  tdb.Db();    // connects again
  tr.Start();  // a new one on the new attachment
  EXPECT_TRUE(tr.Active());
}

}  // namespace
}  // namespace trelvex::test

#pragma once
// The test's own view of a database through the private server
// (support/fb_server.h): the administrator's connection, rows as text, and
// whether the server still holds a worker process's attachments.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/e2e_fixture.h"
#include "support/fb_server.h"

namespace trelvex::test {

class ServerView {
 public:
  // `path`: the database file's local path.
  explicit ServerView(std::string path);
  ~ServerView();
  ServerView(const ServerView&) = delete;
  ServerView& operator=(const ServerView&) = delete;

  // The connection, made again when there is none (as after a restart).
  db::Database& Db();
  // Drops the connection (before the server is stopped or restarted).
  void Reset();

  // Runs one statement in its own transaction and commits it.
  void Exec(const std::string& sql);
  // Runs an isql script (statements ended by ';', SET TERM for procedure
  // bodies) on the database through the server; raises with isql's output
  // when it fails.
  void Script(const std::string& text);
  // Every row of a select, each field as text (Windows-1250).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // The first field of the first row as a whole number.
  std::int64_t Count(const std::string& sql);
  // Waits until the server has dropped every attachment of process `pid`
  // (it does once it sees the process's socket closed), at most `seconds`;
  // true when it has.
  bool WaitUntilGone(int pid, int seconds = 10);

 private:
  std::string path_;
  std::unique_ptr<db::Database> db_;
};

// Test suite base: the private server, a worker world whose password row
// the server checks for the worker, the ERP stand-in's state, and the test's
// own view of the world's database through the server.
class ServerWorldTest : public FbServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Options of a worker run on the world's database through the server: its
  // switches, a host socket and a generous time-out.
  WorkerOptions OnServer();

  WorkerWorld w;
  ServerView server_{w.Db().Path()};
};

// The lock table and procedure as a shop's database may have them: BLOKADY
// without a unique key on the object, and an SP_ZALOZBLOKADE that reads the
// table and then inserts, so that two transactions that lock one order at
// once both get a lock (neither sees the other's before it commits).
void UseReadThenInsertLocks(ServerView& server);

// Which lock procedure a test runs with: the project's schema, whose unique
// key refuses a second lock even before the first commits, or a shop's.
enum class Locks { UniqueKey, ReadThenInsert };
std::string LocksName(Locks locks);
inline void PrintTo(Locks locks, std::ostream* os) { *os << LocksName(locks); }

// What must hold once every request of `w`'s queue of `orders` orders is
// finished: each order imported at most once; every imported order accepted
// with its item at 2, except at most `uncertain` items left at 3 for the
// operator to check in the ERP, their orders not accepted and still locked;
// no request, item or other lock left.
void ExpectEveryOrderOnce(const WorkerWorld& w, ServerView& server, int orders, int uncertain);

}  // namespace trelvex::test

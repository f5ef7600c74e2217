#pragma once
// A transaction on one attachment: read committed, record version; it does
// not wait for rows other transactions hold unless it is started with a
// lock wait.
#include <memory>

namespace trelvex::db {

class Database;

namespace detail {
struct TransactionData;
struct Access;
}  // namespace detail

enum class TransactionState {
  Idle,    // not started, or ended by a commit or a rollback
  Active,  // started; a failed commit leaves it active so that it can be rolled back
  Broken,  // ended without the server's word: a rollback failed, or the
           // attachment was closed or lost under it; it can be started again
};

class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();  // rolls back when still active, never raises
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Start raises EDatabaseMisuse when active; Commit and Rollback when not.
  // With `lockWaitSeconds` above 0 a statement that meets a row another
  // transaction holds waits up to that long for it (then fails with the
  // same update conflict as without waiting); with 0 it fails at once.
  void Start(int lockWaitSeconds = 0);
  void Commit();
  void Rollback();
  // Rolls back when active and ignores every error: for bailing out of a
  // failure. Idempotent; never raises.
  void RollbackQuietly() noexcept;

  bool Active() const;
  TransactionState State() const;

  Database& database();

 private:
  friend struct detail::Access;
  std::unique_ptr<detail::TransactionData> impl_;
};

// One unit of work on a transaction: begun when it is made (a misuse when the
// transaction is active already), ended by Commit(); left without a commit it
// is rolled back by its destructor, which never raises.
class Unit {
 public:
  explicit Unit(Transaction& tr, int lockWaitSeconds = 0);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  void Commit();
  Transaction& transaction() { return tr_; }

 private:
  Transaction& tr_;
  bool open_ = false;
};

}  // namespace trelvex::db

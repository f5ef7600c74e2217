// Transactions and their state. The handle is only ever dropped together with
// a change of state, so Active() needs no call to the client.
#include "db/transaction.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "db/detail.h"

namespace trelvex::db {

namespace detail {

bool TransactionData::Active() const {
  return state == TransactionState::Active && db && Access::Of(*db).generation == generation;
}

void TransactionData::RollbackQuietly() noexcept {
  if (state != TransactionState::Active) return;
  bool rolledBack = false;
  if (Active()) {
    try {
      ISC_STATUS_ARRAY st{};
      rolledBack = Client().rollback_transaction(st, &handle) == 0;
    } catch (...) {
    }
  }
  handle = 0;
  state = rolledBack ? TransactionState::Idle : TransactionState::Broken;
}

}  // namespace detail

Transaction::Transaction(Database& db) : impl_(std::make_unique<detail::TransactionData>()) {
  impl_->db = &db;
  detail::Access::Of(db).transactions.push_back(impl_.get());
}

Transaction::~Transaction() {
  impl_->RollbackQuietly();
  if (impl_->db) {
    auto& list = detail::Access::Of(*impl_->db).transactions;
    list.erase(std::remove(list.begin(), list.end(), impl_.get()), list.end());
  }
}

Database& Transaction::database() { return *impl_->db; }
bool Transaction::Active() const { return impl_->Active(); }
TransactionState Transaction::State() const { return impl_->state; }
void Transaction::RollbackQuietly() noexcept { impl_->RollbackQuietly(); }

void Transaction::Start(int lockWaitSeconds) {
  if (Active()) throw EDatabaseMisuse("Transaction is already active");
  if (!impl_->db) throw EDatabaseMisuse("Transaction has no database");
  FbClient& fb = Client();
  std::string tpb = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version};
  if (lockWaitSeconds > 0) {
    // The timeout goes as a length and a little-endian value.
    const auto wait = static_cast<std::uint32_t>(lockWaitSeconds);
    tpb += {isc_tpb_wait, isc_tpb_lock_timeout, 4};
    for (int i = 0; i < 4; ++i) tpb += static_cast<char>((wait >> (8 * i)) & 0xFF);
  } else {
    tpb += static_cast<char>(isc_tpb_nowait);
  }
  detail::Attachment& db = detail::Access::Of(*impl_->db);
  ISC_STATUS_ARRAY st{};
  isc_tr_handle handle = 0;
  if (fb.start_transaction(st, &handle, 1, &db.handle, static_cast<unsigned short>(tpb.size()), tpb.data()))
    fb.Raise(st);
  impl_->handle = handle;
  impl_->generation = db.generation;
  impl_->state = TransactionState::Active;
}

void Transaction::Commit() {
  if (!Active()) throw EDatabaseMisuse("Transaction is not active");
  FbClient& fb = Client();
  ISC_STATUS_ARRAY st{};
  // On failure the transaction stays active, so that the caller can roll back.
  if (fb.commit_transaction(st, &impl_->handle)) fb.Raise(st);
  impl_->handle = 0;
  impl_->state = TransactionState::Idle;
}

void Transaction::Rollback() {
  if (!Active()) throw EDatabaseMisuse("Transaction is not active");
  FbClient& fb = Client();
  ISC_STATUS_ARRAY st{};
  if (fb.rollback_transaction(st, &impl_->handle)) {
    // The server drops it anyway on a broken attachment.
    impl_->handle = 0;
    impl_->state = TransactionState::Broken;
    fb.Raise(st);
  }
  impl_->handle = 0;
  impl_->state = TransactionState::Idle;
}

Unit::Unit(Transaction& tr, int lockWaitSeconds) : tr_(tr) {
  tr_.Start(lockWaitSeconds);
  open_ = true;
}

Unit::~Unit() {
  if (open_) tr_.RollbackQuietly();
}

void Unit::Commit() {
  tr_.Commit();  // a failed commit leaves the unit open, to be rolled back
  open_ = false;
}

}  // namespace trelvex::db

#pragma once
// Inside the database layer: the client handles behind Database and
// Transaction, reached by the layer's own files through Access.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/fb_client.h"

namespace trelvex::db::detail {

struct Attachment {
  std::string name;
  std::vector<std::string> params;
  isc_db_handle handle = 0;
  // Changes with every connect and close, so that statements notice that
  // their handles belong to a closed attachment.
  std::uint64_t generation = 1;
  std::vector<TransactionData*> transactions;  // of this database, to end on close
};

struct TransactionData {
  Database* db = nullptr;  // null once the Database is destroyed
  isc_tr_handle handle = 0;
  std::uint64_t generation = 0;  // of the attachment it was started on
  TransactionState state = TransactionState::Idle;

  bool Active() const;
  // Rolls back when active, ignoring errors; the handle is dropped in any case.
  void RollbackQuietly() noexcept;
};

struct Access {
  static Attachment& Of(Database& db) { return *db.impl_; }
  static TransactionData& Of(Transaction& tr) { return *tr.impl_; }
};

}  // namespace trelvex::db::detail

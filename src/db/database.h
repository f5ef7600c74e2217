#pragma once
// Database access over the Firebird client library, loaded at run time.
// Connections use SQL dialect 1; transactions are read committed, record
// version, no wait. Statements take named parameters written :NAME.
// This header is the layer's whole public interface: the attachment here,
// transactions, statements and values in their own headers.
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/errors.h"
#include "db/query.h"
#include "db/transaction.h"
#include "db/value.h"

namespace trelvex {
class ISystem;  // common/system.h
}

namespace trelvex::db {

class FbClient;  // the loaded client library (fb_client.h)

namespace detail {
struct Attachment;
struct Access;
}  // namespace detail

// An attachment to one database.
class Database {
 public:
  Database();
  ~Database();  // closes by force
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void SetDatabaseName(std::string name);
  const std::string& DatabaseName() const;
  // Connection parameter lines, e.g. "user_name=sysdba", "password=x",
  // "lc_ctype=WIN1250".
  void SetParams(std::vector<std::string> params);
  const std::vector<std::string>& Params() const;

  // Raises EDatabaseError (EDatabaseMisuse when already connected).
  void Connect();
  bool Connected() const;
  // Rolls back the open transactions and detaches, ignoring errors; never
  // raises.
  void ForceClose();

 private:
  friend struct detail::Access;
  std::unique_ptr<detail::Attachment> impl_;
};

// Loads the client library through `system` (its names, its loader) unless
// it is loaded already; it stays loaded until the process ends. Raises
// EDatabaseError with a clear text when it cannot be loaded.
FbClient& Client(const ISystem& system);
// The loaded client library; raises EDatabaseError while none is loaded.
FbClient& Client();
// For tests: tries to load a client library from the given names.
void CheckClientLibrary(const ISystem& system, const std::vector<std::string>& names);

// Creates a new database (dialect 1, default character set WIN1250).
void CreateDatabase(const std::string& name, const std::string& user, const std::string& password);

}  // namespace trelvex::db

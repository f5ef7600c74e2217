#pragma once
// The Firebird client library's legacy C interface, looked up at run time.
// ibase.h supplies types and constants only; the library itself is never
// linked, so a machine without it gets an ordinary database error.
#include <ibase.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/system.h"
#include "common/watchdog.h"

namespace trelvex::db {

// One function of the client library. Every call arms the watchdog, named by
// the function, until it returns: a server or network that stops answering
// cannot hold the worker past the time limit.
template <class F>
class ClientCall {
 public:
  ClientCall() = default;
  void Bind(void* address, Watchdog::Literal name) {
    fn_ = reinterpret_cast<F>(address);
    name_ = name;
  }
  template <class... Args>
  auto operator()(Args&&... args) const {
    Watchdog::Guard wait(name_);
    return fn_(std::forward<Args>(args)...);
  }

 private:
  F fn_ = nullptr;
  Watchdog::Literal name_ = "";
};

class FbClient {
 public:
  // Loads the first library of `names`; raises EDatabaseError naming the
  // libraries tried when none loads or a function is missing.
  FbClient(const ISystem& system, const std::vector<std::string>& names);
  FbClient(const FbClient&) = delete;
  FbClient& operator=(const FbClient&) = delete;

  ClientCall<decltype(&isc_attach_database)> attach_database;
  ClientCall<decltype(&isc_detach_database)> detach_database;
  ClientCall<decltype(&isc_start_transaction)> start_transaction;
  ClientCall<decltype(&isc_commit_transaction)> commit_transaction;
  ClientCall<decltype(&isc_rollback_transaction)> rollback_transaction;
  ClientCall<decltype(&isc_dsql_allocate_statement)> dsql_allocate_statement;
  ClientCall<decltype(&isc_dsql_prepare)> dsql_prepare;
  ClientCall<decltype(&isc_dsql_describe)> dsql_describe;
  ClientCall<decltype(&isc_dsql_describe_bind)> dsql_describe_bind;
  ClientCall<decltype(&isc_dsql_execute)> dsql_execute;
  ClientCall<decltype(&isc_dsql_execute2)> dsql_execute2;
  ClientCall<decltype(&isc_dsql_execute_immediate)> dsql_execute_immediate;
  ClientCall<decltype(&isc_dsql_fetch)> dsql_fetch;
  ClientCall<decltype(&isc_dsql_free_statement)> dsql_free_statement;
  ClientCall<decltype(&isc_dsql_sql_info)> dsql_sql_info;
  ClientCall<decltype(&isc_open_blob2)> open_blob2;
  ClientCall<decltype(&isc_create_blob2)> create_blob2;
  ClientCall<decltype(&isc_get_segment)> get_segment;
  ClientCall<decltype(&isc_put_segment)> put_segment;
  ClientCall<decltype(&isc_close_blob)> close_blob;
  ClientCall<decltype(&isc_cancel_blob)> cancel_blob;
  ClientCall<decltype(&fb_interpret)> interpret;

  // Every status vector becomes an exception here. Check raises when the
  // vector holds an error (warnings are ignored); Raise always does:
  // EConnectionLost when an error code means the attachment is gone (network
  // failure, server or database shut down), else EDatabaseError, with the
  // vector's text.
  void Check(const ISC_STATUS* status) const {
    if (status[0] == 1 && status[1] != 0) Raise(status);
  }
  [[noreturn]] void Raise(const ISC_STATUS* status) const;
  // Whether an error code of the vector means the attachment is gone.
  static bool IsConnectionLoss(const ISC_STATUS* status);
  // The status vector's lines as fb_interpret formats them, joined with CR LF.
  std::string StatusText(const ISC_STATUS* status) const;

 private:
  template <class F>
  void Load(ClientCall<F>& fn, Watchdog::Literal name);

  std::unique_ptr<SharedLibrary> library_;
};

// SQL dialect of every attachment and statement.
inline constexpr unsigned short kDialect = 1;

}  // namespace trelvex::db

#pragma once
// The database layer's errors, and who catches what.
//
// - EDatabaseError carries what the server or the client library reports.
//   It is an Exception: a failed status write, lock or statement of an order
//   is turned into its outcome by the handler of that item or request.
// - ELockConflict is the part of it that means a row another unfinished
//   transaction has changed (update conflict, deadlock, lock conflict, lock
//   timeout): writes that wait for such rows catch it and run again; claims
//   take it for another worker's claim.
// - EDatabaseMisuse is raised when the layer is called the wrong way: a
//   transaction started twice, a parameter or field the statement does not
//   have, no current row, an index out of range. It reports the same class
//   name as EDatabaseError.
// - EConnectionLost means the attachment is gone (network failure, server or
//   database shut down, attachment dropped): nothing more can be done in this
//   pass. It is an EFatal (common/error.h), never caught by an item's or a
//   request's handler; the pass reports it as the database error it is. A
//   failed connect is an EDatabaseError: there was no attachment to lose.
#include "common/error.h"

namespace trelvex {

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDatabaseError"; }
};

class ELockConflict : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

class EDatabaseMisuse : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
  const char* ClassName() const noexcept override { return "EDatabaseError"; }
};

class EConnectionLost : public EFatal {
 public:
  using EFatal::EFatal;
  const char* ClassName() const noexcept override { return "EDatabaseError"; }
};

}  // namespace trelvex

#pragma once
// The common exception base class of the worker. Every stage raises and wraps
// errors of this family; ClassName() is what the outermost handler reports.
#include <exception>
#include <string>
#include <string_view>

namespace trelvex {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Marks an error after which the pass cannot go on: it is never turned into
// the outcome of an item or a request. Handlers below the pass let it through
// (catch it first and rethrow); the pass reports it as ERROR and ends.
class EFatal {
 public:
  virtual ~EFatal() = default;
};

// A failure reported by the database client (text from its status vector).
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EDatabaseError"; }
};

// A database call that failed because the connection is gone (network
// error, server shut down or killed): nothing more can be done in this pass.
// Reported as the database error it is.
class EConnectionLost : public EDatabaseError, public EFatal {
 public:
  using EDatabaseError::EDatabaseError;
};

// The worker's record of its work in hand cannot be opened or written (a
// folder that is a file or read-only, a full disk): without it nothing may be
// claimed or imported, so the pass ends.
class ERecordFailed : public Exception, public EFatal {
 public:
  using Exception::Exception;
};

// A write that met a row another unfinished transaction has changed (update
// conflict, deadlock, lock conflict): another worker or user is on that row.
class ELockConflict : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// A failed call of the ERP's automation interface (text from the ERP).
class EOleException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EOleException"; }
};

// The message of any caught exception (what() for foreign ones).
std::string ExceptionMessage(const std::exception& e);
// context, blank, class name, blank, message in double quotes; trimmed.
std::string ExceptionText(std::string_view context, const std::exception& e);

}  // namespace trelvex

#pragma once
// The worker's errors, and who catches what.
//
// - Exception is the common base of the errors a stage raises and wraps with
//   its context ("TDM.Init.Connect ", "TDM.Work(n) ", "TdmEksporter.EZ (n) "
//   ...). Below the pass, the handlers that turn a failure into the outcome of
//   an item or a request (a result code and its text) catch std::exception,
//   and so these and the errors of the standard library.
// - EFatal is an error after which the pass cannot go on: the database
//   connection is gone, the worker's record cannot be written. It is not a
//   std::exception, so no outcome handler ever catches it; it passes through
//   every order and request to the stage wrappers of the pass (TDM.Init,
//   TDM.Work, TEWForm.Go), which catch it by name and report it as ERROR.
//   A handler that catches everything (catch (...)) only cleans up and
//   rethrows.
// The database layer's errors are declared in db/errors.h.
#include <exception>
#include <string>
#include <string_view>

namespace trelvex {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  // What the outermost handler reports as the error's class.
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// An error that ends the pass (see above).
class EFatal {
 public:
  explicit EFatal(std::string message) : message_(std::move(message)) {}
  virtual ~EFatal() = default;
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// A failed call of the ERP's automation interface (text from the ERP).
class EOleException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EOleException"; }
};

// The worker's record of its work in hand cannot be opened or written (a
// folder that is a file or read-only, a full disk): without it nothing may be
// claimed or imported, so the pass ends.
class ERecordFailed : public EFatal {
 public:
  using EFatal::EFatal;
};

// The one way the stage wrappers catch the errors of the pass: runs `work`
// and hands an error of either kind (a std::exception, or an EFatal, which
// is none) to `handle`, a callable taking either (a generic lambda), whose
// value is returned in place of the work's.
template <class Work, class Handle>
auto CatchEvery(Work&& work, Handle&& handle) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return handle(e);
  } catch (const EFatal& e) {
    return handle(e);
  }
}

// The message of any caught exception (what() for foreign ones).
std::string ExceptionMessage(const std::exception& e);
std::string ExceptionMessage(const EFatal& e);
// context, blank, class name, blank, message in double quotes; trimmed.
std::string ExceptionText(std::string_view context, const std::exception& e);
std::string ExceptionText(std::string_view context, const EFatal& e);

}  // namespace trelvex

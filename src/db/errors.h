#pragma once
// Errors of the database layer. EDatabaseError (common/error.h) carries what
// the server or the client library reports, EConnectionLost the part of it
// that means the attachment is gone. EDatabaseMisuse is raised when the
// layer is called the wrong way: a transaction started twice, a parameter
// or field that the statement does not have, no current row, an index out
// of range. It is an EDatabaseError, so handlers of database failures catch
// it too, and it reports the same class name.
#include "common/error.h"

namespace trelvex {

class EDatabaseMisuse : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
  const char* ClassName() const noexcept override { return "EDatabaseError"; }
};

}  // namespace trelvex

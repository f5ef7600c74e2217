#include <gtest/gtest.h>

#include <stdexcept>

#include "common/error.h"
#include "db/errors.h"

namespace trelvex {
namespace {

TEST(ExceptionText, ContextClassNameAndQuotedMessage) {
  EXPECT_EQ(ExceptionText("TEWForm.Go", Exception("TDM.Init.Connect .Auth b\xB3\xB9" "d")),
            "TEWForm.Go Exception \"TDM.Init.Connect .Auth b\xB3\xB9" "d\"");
  EXPECT_EQ(ExceptionText("TEWForm.Go", EDatabaseError("I/O error")),
            "TEWForm.Go EDatabaseError \"I/O error\"");
  EXPECT_EQ(ExceptionText("TEWForm.Go", EOleException("x")), "TEWForm.Go EOleException \"x\"");
  EXPECT_EQ(ExceptionText("TEWForm.Go", std::runtime_error("boom")),
            "TEWForm.Go Exception \"boom\"");
}

// A fatal error is reported like the others, and no handler of a failure
// (which catches std::exception) can take it for an outcome.
TEST(ExceptionText, FatalErrorsPassEveryOutcomeHandler) {
  EXPECT_EQ(ExceptionText("TEWForm.Go", EConnectionLost("Error reading data from the connection.")),
            "TEWForm.Go EDatabaseError \"Error reading data from the connection.\"");
  EXPECT_EQ(ExceptionText("TEWForm.Go", ERecordFailed("x")), "TEWForm.Go Exception \"x\"");
  auto outcome = [](auto error) {
    try {
      try {
        throw error;
      } catch (const std::exception&) {
        return std::string("outcome");
      }
    } catch (const EFatal& e) {
      return "fatal " + e.Message();
    }
  };
  EXPECT_EQ(outcome(EConnectionLost("gone")), "fatal gone");
  EXPECT_EQ(outcome(ERecordFailed("disk")), "fatal disk");
  EXPECT_EQ(outcome(ELockConflict("held")), "outcome");
}

TEST(ExceptionText, TrimmedAtBothEnds) {
  EXPECT_EQ(ExceptionText("", Exception("m")), "Exception \"m\"");
  EXPECT_EQ(ExceptionText(" \tctx", Exception("")), "ctx Exception \"\"");
}

TEST(ExceptionMessage, OwnAndForeignExceptions) {
  EXPECT_EQ(ExceptionMessage(EDatabaseError("db")), "db");
  EXPECT_EQ(ExceptionMessage(std::logic_error("logic")), "logic");
}

}  // namespace
}  // namespace trelvex

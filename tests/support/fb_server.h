#pragma once
// A private Firebird server on loopback (scripts/fbserver.sh) for tests that
// need real passwords. Users SYSDBA and PLANER exist with the passwords below;
// database names are written HostPrefix() + a local path. Its version is
// Firebird 3, or Firebird 4 with TRELVEX_FB_VERSION=4 in the environment (as
// CTest's fb4 registration of the server suites sets it).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace trelvex::test {

class FbServer {
 public:
  static constexpr const char* kSysdbaPassword = "Trelvex.Sys7";
  static constexpr const char* kPlanerPassword = "vemtux7390";

  // Starts the server (raises trelvex::Exception with the script's text on
  // failure); Stop is safe to call when it is not running.
  static void Start();
  static void Stop();
  // Ends the server with SIGKILL, as a crash would (the databases stay).
  static void Kill();
  // Stops the server's process (SIGSTOP): every call waits for it, as for a
  // server that hangs; Thaw lets it go on (SIGCONT).
  static void Freeze();
  static void Thaw();
  static bool Running();
  // 3 or 4, from TRELVEX_FB_VERSION (default 3).
  static int Version();
  // Whether the test databases must be made and opened through the server:
  // the host's embedded engine (Firebird 3) cannot open the database files
  // of a Firebird 4 server.
  static bool OwnsDatabases();

  static int Port();
  // "127.0.0.1/<port>:"
  static std::string HostPrefix();
  // The server's root folder (configuration, security database, logs).
  static const std::filesystem::path& Root();
};

// Test suite base: the server runs for the whole suite. A suite on this base
// must be named in TRELVEX_SERVER_SUITES (tests/CMakeLists.txt), which runs
// it against both versions; its tests fail otherwise.
class FbServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
};

}  // namespace trelvex::test

#include "support/fb_server.h"

#include <fnmatch.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "common/error.h"
#include "db/database.h"
#include "platform/posix/process.h"
#include "support/test_db.h"

namespace trelvex::test {
namespace {

struct ServerState {
  std::filesystem::path root;
  int port = 0;
  std::string startError;
};

ServerState& State() {
  static ServerState s;
  return s;
}

std::filesystem::path Script() { return std::filesystem::path(TRELVEX_SOURCE_DIR) / "scripts" / "fbserver.sh"; }

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void StopScript(const std::filesystem::path& root) {
  std::string cmd = "bash '" + Script().string() + "' stop '" + (root / "server").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    // nothing more to do: the script already escalated to SIGKILL
  }
}

}  // namespace

void FbServer::Start() {
  db::Client(posix::PosixSystem());  // the program's client library, loaded once
  ServerState& s = State();
  if (s.port != 0) return;
  s.root = MakeTempDir("trelvex-fbserver-");
  const std::filesystem::path out = s.root / "start.out";
  std::string cmd = "bash '" + Script().string() + "' start '" + (s.root / "server").string() + "' '" +
                    kSysdbaPassword + "' '" + kPlanerPassword + "' >'" + out.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string text = ReadFile(out);
  if (rc != 0) {
    StopScript(s.root);
    throw Exception("private Firebird server did not start: " + text);
  }
  s.port = std::atoi(ReadFile(s.root / "server" / "port").c_str());
  if (s.port <= 0) throw Exception("private Firebird server gave no port: " + text);
}

void FbServer::Stop() {
  ServerState& s = State();
  if (s.root.empty()) return;
  StopScript(s.root);
  std::error_code ec;
  std::filesystem::remove_all(s.root, ec);
  s.root.clear();
  s.port = 0;
}

namespace {

int ServerPid() {
  const ServerState& s = State();
  return s.root.empty() ? 0 : std::atoi(ReadFile(s.root / "server" / "pid").c_str());
}

}  // namespace

void FbServer::Freeze() {
  if (const int pid = ServerPid(); pid > 0) ::kill(pid, SIGSTOP);
}

void FbServer::Thaw() {
  if (const int pid = ServerPid(); pid > 0) ::kill(pid, SIGCONT);
}

void FbServer::Kill() {
  ServerState& s = State();
  if (s.root.empty()) return;
  const int pid = ServerPid();
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    // Bounded wait until it is gone, so that a restart finds the port free.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) ::usleep(25'000);
  }
  std::error_code ec;
  std::filesystem::remove_all(s.root, ec);
  s.root.clear();
  s.port = 0;
}

bool FbServer::Running() { return State().port != 0; }

int FbServer::Version() {
  const char* v = std::getenv("TRELVEX_FB_VERSION");
  return v && std::strcmp(v, "4") == 0 ? 4 : 3;
}

bool FbServer::OwnsDatabases() { return Running() && Version() >= 4; }
int FbServer::Port() { return State().port; }
std::string FbServer::HostPrefix() { return "127.0.0.1/" + std::to_string(State().port) + ":"; }
const std::filesystem::path& FbServer::Root() { return State().root; }

void FbServerTest::SetUpTestSuite() {
  try {
    FbServer::Start();
    State().startError.clear();
  } catch (const std::exception& e) {
    State().startError = e.what();
  }
}

void FbServerTest::TearDownTestSuite() { FbServer::Stop(); }

namespace {

// Whether the suite is one of TRELVEX_SERVER_SUITES (patterns of suite names
// with * and ?, separated by ':'), the suites CTest runs on both versions.
bool RunOnBothVersions(const std::string& suite) {
  const std::string patterns = TRELVEX_SERVER_SUITES;
  std::size_t start = 0;
  while (start <= patterns.size()) {
    std::size_t end = patterns.find(':', start);
    if (end == std::string::npos) end = patterns.size();
    const std::string pattern = patterns.substr(start, end - start);
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), suite.c_str(), 0) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void FbServerTest::SetUp() {
  const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  if (!RunOnBothVersions(suite)) {
    FAIL() << "the suite " << suite << " uses the private server but is not in TRELVEX_SERVER_SUITES "
           << "(tests/CMakeLists.txt), so it would never run against Firebird 4";
  }
  if (!FbServer::Running()) FAIL() << State().startError;
}

}  // namespace trelvex::test

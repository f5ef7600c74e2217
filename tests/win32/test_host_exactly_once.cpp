// The test host's exactly-once cases with the ERP stand-in ("stand-in:"):
// two workers on one queue, and a worker killed in the middle of a request.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "test_host.h"

using namespace host;

namespace {

// What must hold once the queue of configuration `konf` (`orders` orders, in
// requests numbered above `firstRequest`) is done: every order imported at
// most once, every request and item final, and at most `uncertain` items at
// 3 for the operator to check in the ERP, whose orders stay locked until
// then; no other lock left.
void CheckEveryOrderOnce(World& world, const char* db, int uncertain, int konf = 3, int firstRequest = 10,
                         std::size_t orders = 32) {
  std::vector<int> imported = Documents(db);
  for (std::size_t i = 0; i < imported.size(); ++i) {
    for (std::size_t j = i + 1; j < imported.size(); ++j) {
      if (imported[i] == imported[j]) std::printf("      order %d imported twice\n", imported[i]);
      CHECK(imported[i] != imported[j]);
    }
  }
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM EKSPHEAD WHERE IDEKSPKONF = " + std::to_string(konf) +
                      " AND STATUS < 2"),
           std::string("0"));
  const Lines items = world.Rows(
      "SELECT ED.IDREKORDU, ED.STATUS, ZH.STATUS, ZH.STAN, ED.STATUSINFO FROM EKSPDETAIL ED "
      "JOIN ZAMHEAD ZH ON ZH.ID = ED.IDREKORDU WHERE ED.IDEKSPHEAD > " + std::to_string(firstRequest));
  CHECK_EQ(items.size(), orders);
  int unsure = 0;
  for (const std::string& row : items) {
    const int order = std::atoi(row.c_str());
    const bool isImported = std::find(imported.begin(), imported.end(), order) != imported.end();
    const std::string rest = row.substr(row.find('|') + 1);
    if (rest.rfind("2|1|1|", 0) == 0) {
      CHECK(isImported);
    } else {
      ++unsure;
      std::printf("      %s\n", row.c_str());
      CHECK(rest.rfind("3|", 0) == 0);
      CHECK(rest.find("Sprawdź w Optimie") != std::string::npos);
    }
  }
  CHECK(unsure <= uncertain);
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM BLOKADY"), std::to_string(unsure));
}

}  // namespace

TEST_CASE("stand-in: two workers started together export every order exactly once") {
  World world("twins.fdb");
  HostWindow host;
  const std::wstring exe = PrepareClientFolder(L"fb-twins");
  Worker first(exe, DbSwitches("twins.fdb", 3, host.hwnd()));
  Worker second(exe, DbSwitches("twins.fdb", 3, host.hwnd()));
  REQUIRE(first.started() && second.started());
  // While they run, the server shows their connections: the administrator's,
  // over TCP, with the password each read as PLANER.
  std::vector<std::string> users;
  CHECK(first.PumpUntil(180000, [&] {
    for (const std::string& user : world.Rows(
             "SELECT DISTINCT TRIM(MON$USER) || '|' || MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS "
             "WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$REMOTE_PROTOCOL IS NOT NULL")) {
      if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
    }
    return first.Ended() && second.Ended();
  }));
  CHECK(std::find(users.begin(), users.end(), "SYSDBA|TCPv4") != users.end());
  for (const std::string& user : users) {
    CHECK(user == "SYSDBA|TCPv4" || user == "PLANER|TCPv4");
    if (user != "SYSDBA|TCPv4" && user != "PLANER|TCPv4") std::printf("      attachment %s\n", user.c_str());
  }
  CHECK_EQ(first.ExitCode(), static_cast<DWORD>(0));
  CHECK_EQ(second.ExitCode(), static_cast<DWORD>(0));
  const auto ends = WithCode(8);
  CHECK_EQ(ends.size(), static_cast<std::size_t>(2));
  for (const Notice* n : ends) CHECK_EQ(n->value, 0);
  CheckEveryOrderOnce(world, "twins", 0);
  CHECK_EQ(Documents("twins").size(), static_cast<std::size_t>(32));
  CHECK(world.Rows("SELECT DISTINCT STATUS FROM EKSPDETAIL WHERE IDEKSPHEAD > 10") == Lines({"2"}));
  CHECK(world.Rows("SELECT DISTINCT STATUS FROM EKSPHEAD WHERE IDEKSPKONF = 3") == Lines({"2"}));
}

TEST_CASE("stand-in: a worker killed mid-request leaves nothing the next run does not finish") {
  World world("killed.fdb");
  HostWindow host;
  const std::wstring exe = PrepareClientFolder(L"fb-killed");
  {
    Worker worker(exe, DbSwitches("killed.fdb", 3, host.hwnd()));
    REQUIRE(worker.started());
    // Killed once the third order is in the ERP: in the middle of request 11.
    CHECK(worker.PumpUntil(60000, [&worker] { return Documents("killed").size() >= 3 || worker.Ended(); }));
    CHECK(!worker.Ended());
    CHECK(worker.Kill());
  }
  CHECK(world.Text("SELECT COUNT(*) FROM EKSPDETAIL WHERE IDEKSPHEAD > 10 AND STATUS < 2") != "0");
  notices.clear();
  // The next run from the same folder (its Journal) finishes the rest.
  const std::wstring again = PrepareClientFolder(L"fb-killed");
  Worker next(again, DbSwitches("killed.fdb", 3, host.hwnd()));
  REQUIRE(next.started());
  CHECK(next.WaitForEnd(180000));
  CHECK_EQ(next.ExitCode(), static_cast<DWORD>(0));
  CheckEveryOrderOnce(world, "killed", 1);
}

// Two workers started from one program folder share its Journal: the first
// is stopped inside the ERP's import login of its first order (after its
// lock, before its import) and loses its database connection; the second
// leaves that request to it, since the first still holds its record; the
// first, let go, imports nothing, and a third run finishes the request.
TEST_CASE("stand-in: two workers of one folder, one stopped before its import, import every order once") {
  World world("shared.fdb");
  const std::string state = DelayErpCalls("shared", "{ \"Import.Login\": 4 }");

  HostWindow host;
  const std::wstring exe = PrepareClientFolder(L"fb-shared");
  Worker first(exe, DbSwitches("shared.fdb", 3, host.hwnd()));
  REQUIRE(first.started());
  CHECK(first.PumpUntil(60000, [] { return ErpFile("shared", "optima-sim.log").find("ImportLogin") != std::string::npos; }));
  REQUIRE(first.Suspend());
  WriteErpFile("shared", "optima-sim.json", state);
  // Its attachment, named by the request it works on, dropped by the
  // administrator.
  world.Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID IN (SELECT MON$ATTACHMENT_ID FROM "
             "MON$CONTEXT_VARIABLES WHERE MON$VARIABLE_NAME = 'TRELVEX_EKSPHEAD' AND MON$VARIABLE_VALUE = '11')");

  Worker second(exe, DbSwitches("shared.fdb", 3, host.hwnd()));
  REQUIRE(second.started());
  CHECK(second.WaitForEnd(180000));
  CHECK_EQ(second.ExitCode(), static_cast<DWORD>(0));
  bool named = false;
  for (const Notice* n : WithCode(5)) named = named || n->text == "Zlecenie (EKSPHEAD.ID=11) przetwarza inny proces eksportu";
  CHECK(named);
  CHECK(world.Rows("SELECT STATUS FROM EKSPHEAD WHERE ID = 11") == Lines({"1"}));
  for (int order : Documents("shared")) CHECK(order > 2000);

  REQUIRE(first.Resume());
  CHECK(first.WaitForEnd(60000));
  for (int order : Documents("shared")) CHECK(order > 2000);

  Worker third(exe, DbSwitches("shared.fdb", 3, host.hwnd()));
  REQUIRE(third.started());
  CHECK(third.WaitForEnd(180000));
  CheckEveryOrderOnce(world, "shared", 0);
  CHECK_EQ(Documents("shared").size(), static_cast<std::size_t>(32));
}

// Two workers of one folder registering customers: each order saves the
// ERP's state while the other worker reads it; no save is refused.
TEST_CASE("stand-in: two workers registering customers in one ERP folder lose no save") {
  World world("register.fdb");
  HostWindow host;
  const std::wstring exe = PrepareClientFolder(L"fb-register");
  Worker first(exe, DbSwitches("register.fdb", 4, host.hwnd()));
  Worker second(exe, DbSwitches("register.fdb", 4, host.hwnd()));
  REQUIRE(first.started() && second.started());
  CHECK(first.PumpUntil(300000, [&] { return first.Ended() && second.Ended(); }));
  const auto ends = WithCode(8);
  CHECK_EQ(ends.size(), static_cast<std::size_t>(2));
  for (const Notice* n : ends) CHECK_EQ(n->value, 0);
  for (const std::string& row : world.Rows("SELECT STATUSINFO FROM EKSPDETAIL WHERE IDEKSPHEAD > 20 AND STATUS <> 2")) {
    std::printf("      %s\n", row.c_str());
  }
  CheckEveryOrderOnce(world, "register", 0, 4, 20, 48);
  CHECK_EQ(Documents("register").size(), static_cast<std::size_t>(48));
  const std::string saved = ErpFile("register", "optima-sim.json");
  for (int r = 1; r <= 6; ++r) {
    for (int o = 1; o <= 8; ++o) CHECK(saved.find("\"KLIENT" + std::to_string(r * 1000 + o) + "\"") != std::string::npos);
  }
}

// The test host's cases without the ERP: passes of a worker that finds no
// Firebird client, then runs through a real client with no ERP registered.
#include <ibase.h>

#include "test_host.h"

using namespace host;

TEST_CASE("hidden pass without a Firebird client: START, ERROR, KONIEC 2, log file, own end") {
  HostWindow host;
  // A folder with Polish letters, and a quoted value ending in a backslash.
  const std::wstring exe = PrepareFolder(L"Pr\u00F3ba \u0142");
  // The quoted -DBPATH ends in a backslash before the closing quote. The caption expected below
  // keeps that backslash and drops the quotes.
  const std::wstring params =
      host.HandleSwitch() + L" -ID=5 -LOGLEVEL=1 -DBPATH=\"C:\\Program Files\\Data\\\" -DBHOST=srv:";
  Worker worker(exe, params);
  RequireOwnEnd(worker, 30000);
  // Exactly three records arrive: START, the ERROR of the missing client, and KONIEC.
  CHECK_EQ(notices.size(), static_cast<std::size_t>(3));
  CheckRecords(worker);
  CheckFailedPass(worker, 0);

  const std::wstring caption =
      host.HandleSwitch() + L" -ID=5 -LOGLEVEL=1 -DBPATH=C:\\Program Files\\Data\\ -DBHOST=srv:";
  REQUIRE(!notices.empty());
  // The window caption shows the parameters as the worker split and joined them again.
  CHECK(notices[0].windowCaption == caption);  // the worker's own splitting rule
  CHECK(!notices[0].windowVisible);

  std::wstring fileName;
  std::string raw;
  const std::vector<std::string> lines = ReadLog(exe, fileName, raw);
  // yyyy.mm.dd hh.nn.ss_Trelvex.exe.log
  const std::string name = ToCp1250(fileName);
  // The name is 35 characters: 19 for "yyyy.mm.dd hh.nn.ss" plus 16 for "_Trelvex.exe.log".
  CHECK(name.size() == 35 && IsDigits(name, 0, 4) && name[4] == '.' && IsDigits(name, 5, 2) &&
        name[7] == '.' && IsDigits(name, 8, 2) && name[10] == ' ' && IsDigits(name, 11, 2) &&
        name[13] == '.' && IsDigits(name, 14, 2) && name[16] == '.' && IsDigits(name, 17, 2) &&
        name.compare(19, std::string::npos, "_Trelvex.exe.log") == 0);
  CHECK(raw.compare(0, 3, "\xEF\xBB\xBF") != 0);  // no byte-order mark
  // Only the first LF is checked. With no LF at all, npos + 1 wraps to 0, so an empty log fails
  // too.
  CHECK(raw.find('\n') == raw.find("\r\n") + 1);  // CR LF only
  // The log has eight lines: start, path, parameters, an empty line, the three records, and the
  // terminate message.
  REQUIRE(lines.size() == 8);
  CHECK(Stamped(lines[0], "Uruchomienie aplikacji"));
  CHECK(Stamped(lines[1], ToCp1250(exe)));  // Windows-1250 bytes of the path
  CHECK(lines[1].find("Pr\xF3" "ba \xB3") != std::string::npos);
  CHECK(Stamped(lines[2], ToCp1250(caption)));
  CHECK_EQ(lines[3], std::string());
  // The START line names the window by the same decimal value the record carried.
  const std::string window = std::to_string(notices[0].value);
  CHECK(Stamped(lines[4], "START(" + window + ", \"" TRELVEX_EXPECTED_VERSION "\")"));
  CHECK(Stamped(lines[5], "ERROR(0, \"" + NoClientError() + "\")"));
  CHECK(Stamped(lines[6], "KONIEC(2, \"\")"));
  // The pass ends with the terminate message logged last.
  CHECK(Stamped(lines[7], "Otrzymano komunikat \"APP_TERMINATE\""));
}

TEST_CASE("a host answering 0: the pass still ends with KONIEC; no log without LOGLEVEL") {
  // Every record is answered with 0, yet the worker still sends all three and ends with code 0.
  HostWindow host(0);
  const std::wstring exe = PrepareFolder(L"zero");
  Worker worker(exe, host.HandleSwitch() + L" -ID=1");
  RequireOwnEnd(worker, 30000);
  CHECK_EQ(notices.size(), static_cast<std::size_t>(3));
  CheckRecords(worker);
  CheckFailedPass(worker, 0);
  // Without -LOGLEVEL not even the Log folder is made.
  CHECK(!LogFolderExists(exe));
}

TEST_CASE("a Log folder that cannot be made: the log is skipped, the worker ends normally") {
  HostWindow host;
  const std::wstring exe = PrepareFolder(L"nolog");
  const std::wstring blocker = exe.substr(0, exe.find_last_of(L'\\')) + L"\\Log";
  // A plain file named Log blocks the folder the worker would create for its log.
  HANDLE file = CreateFileW(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  CloseHandle(file);
  Worker worker(exe, L"-LOGLEVEL=1 " + host.HandleSwitch());
  REQUIRE(worker.started());
  CHECK(worker.WaitForEnd(30000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  CheckFailedPass(worker, 0);
  // The worker did not replace the file with a folder.
  CHECK((GetFileAttributesW(blocker.c_str()) & FILE_ATTRIBUTE_DIRECTORY) == 0);  // still the file
  // The blocker is removed so nothing else finds a file where a folder is expected.
  DeleteFileW(blocker.c_str());
}

TEST_CASE("a HANDLE of a closed window, and SHOW other than 1: nothing sent, the worker ends") {
  std::wstring handle;
  {
    // The window is destroyed when this block ends, so the switch names a handle that is no longer
    // a window.
    HostWindow gone;
    handle = gone.HandleSwitch();
  }
  const std::wstring exe = PrepareFolder(L"closed");
  // Neither "yes" nor the quoted "1 " with its trailing space counts as 1, so the worker does not
  // stay open.
  Worker worker(exe, handle + L" -SHOW=yes \"-SHOW=1 \"");
  REQUIRE(worker.started());
  CHECK(worker.WaitForEnd(30000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  // The list was last cleared when the closed window was made, and nothing has arrived since.
  CHECK(notices.empty());
}

TEST_CASE("-Show=1 keeps the window open; the first tool button runs a pass; WM_CLOSE ends it") {
  HostWindow host;
  const std::wstring exe = PrepareFolder(L"show");
  // The switch is written in mixed case, as -Show.
  Worker worker(exe, L"-Show=1 -LOGLEVEL=1 " + host.HandleSwitch());
  REQUIRE(worker.started());
  // The first pass runs on its own at start, before any click.
  REQUIRE(worker.PumpUntil(30000, [] { return notices.size() >= 3; }));
  CheckFailedPass(worker, 0);
  CHECK(!notices[0].windowVisible);  // the first pass runs before the window shows
  // The worker's form is taken from the START record's value.
  HWND window = reinterpret_cast<HWND>(static_cast<std::intptr_t>(notices[0].value));
  CHECK(worker.PumpUntil(10000, [window] { return IsWindowVisible(window) != FALSE; }));
  // With -Show=1 the worker keeps running after its pass, at least for these 1.5 seconds.
  CHECK(!worker.WaitForEnd(1500));  // stays open

  // A click on the first tool button: another pass in the same window.
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), 0);
  CHECK(worker.PumpUntil(30000, [] { return notices.size() >= 6; }));
  CheckFailedPass(worker, 3);
  // The index is guarded so a short list fails the check instead of reading past the end. The
  // second START must name the same window.
  CHECK_EQ(notices.size() >= 4 ? notices[3].value : 0, notices[0].value);
  CHECK(!worker.WaitForEnd(500));

  PostMessageW(window, WM_CLOSE, 0, 0);
  CHECK(worker.WaitForEnd(15000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  // Closing adds no records: there are exactly two passes of three.
  CHECK_EQ(notices.size(), static_cast<std::size_t>(6));
  CheckRecords(worker);
  CHECK(!LogFolderExists(exe));  // no terminate message, no log file
}

TEST_CASE("real client: the password read as PLANER, the configuration loaded, an empty queue") {
  World world;
  const std::vector<std::string> log = RunWithClient(L"fb-empty", "world.fdb", 1);
  // The expected sequence is START, the start message, progress 0, "nothing to process", progress
  // 0, the end message, then KONIEC with value 0.
  CheckNotices({{2, 0, ""},
                {5, 0, "Rozpocz\xEA" "cie pracy"},
                {4, 0, ""},
                {5, 0, "Brak danych do przetworzenia"},
                {4, 0, ""},
                {5, 0, "Koniec pracy"},
                {8, 0, ""}});
  // The log ends with the terminate message, as in a pass without a client.
  CHECK(!log.empty() && log.back() == "Otrzymano komunikat \"APP_TERMINATE\"");
}

TEST_CASE("real client: an order that fails when the worker starts the ERP") {
  World world;
  // The request's date is read from the database, so the expected summary matches whatever the
  // fixture stored.
  const std::string data = SummaryDate(world.DateTime("SELECT DATA FROM EKSPHEAD WHERE ID = 1"));
  RunWithClient(L"fb-queue", "world.fdb", 2);
  // The failed order gives an ERROR summary, progress 100 then 0, and KONIEC with value 2.
  CheckNotices({{2, 0, ""},
                {5, 0, "Rozpocz\xEA" "cie pracy"},
                {4, 0, ""},
                {5, 0, "Do przetworzenia: 1 rekord\xF3w"},
                {7, 0, "Zlecenie z " + data + " od Piotr Wi\x9Cniewski zako\xF1" "czono z b\xB3\xEA" "dami. "
                       "Przetworzono 0 z 1 pozycji."},
                {4, 100, ""},
                {4, 0, ""},
                {5, 0, "Koniec pracy"},
                {8, 2, ""}});
  // No automation server is registered: class not registered at step 4.
  CHECK_EQ(world.Text("SELECT STATUS FROM EKSPDETAIL WHERE ID = 11"), std::string("3"));
  CHECK_EQ(world.Text("SELECT STATUSINFO FROM EKSPDETAIL WHERE ID = 11"),
           std::string("TdmEksporter.EZ (4) OLE error 80040154"));
  // The order's state stays 0 and no lock is left behind after the failure.
  CHECK_EQ(world.Text("SELECT STAN FROM ZAMHEAD WHERE ID = 201"), std::string("0"));
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM BLOKADY"), std::string("0"));
}

TEST_CASE("real client: no password row, so the administrator's default password is refused") {
  const std::vector<std::string> log = RunWithClient(L"fb-nopass", "nopass.fdb", 1);
  // There are only three records: START, the refusal, and KONIEC.
  REQUIRE(notices.size() == 3);
  CHECK_EQ(notices[1].code, 7);
  const std::string& error = notices[1].text;
  // The lookup as PLANER succeeded (no ".Auth"); the server refused SYSDBA.
  CHECK(error.rfind("TEWForm.Go Exception \"TDM.Init.Connect ", 0) == 0);
  CHECK(error.find(".Auth") == std::string::npos);
  CHECK(error.find("user name and password are not defined") != std::string::npos);
  CHECK_EQ(notices[2].code, 8);
  CHECK_EQ(notices[2].value, 2);
}


// The forwarder on its own: isc_start_transaction's variable arguments, one
// triple per database, reach the Linux client whatever their number.
TEST_CASE("real client: isc_start_transaction over two databases, and a count of 0") {
  // Constructing World loads the forwarder, so the module is already in the process and
  // GetModuleHandleA finds it.
  World world;  // loads the forwarder
  HMODULE client = GetModuleHandleA("fbclient.dll");
  REQUIRE(client != nullptr);
  // The casts through void* give each export the exact type declared in ibase.h.
  const auto attach = reinterpret_cast<decltype(&isc_attach_database)>(
      reinterpret_cast<void*>(GetProcAddress(client, "isc_attach_database")));
  const auto detach = reinterpret_cast<decltype(&isc_detach_database)>(
      reinterpret_cast<void*>(GetProcAddress(client, "isc_detach_database")));
  const auto start = reinterpret_cast<decltype(&isc_start_transaction)>(
      reinterpret_cast<void*>(GetProcAddress(client, "isc_start_transaction")));
  const auto commit = reinterpret_cast<decltype(&isc_commit_transaction)>(
      reinterpret_cast<void*>(GetProcAddress(client, "isc_commit_transaction")));
  const auto immediate = reinterpret_cast<decltype(&isc_dsql_execute_immediate)>(
      reinterpret_cast<void*>(GetProcAddress(client, "isc_dsql_execute_immediate")));
  REQUIRE(attach && detach && start && commit && immediate);

  const std::string password = Env("TRELVEX_FB_PASSWORD");
  // The DPB is the version byte, then the user-name tag, the length 6 and "SYSDBA", then the
  // password tag, its length byte and the password.
  std::string dpb{static_cast<char>(isc_dpb_version1), static_cast<char>(isc_dpb_user_name), 6};
  dpb += "SYSDBA";
  dpb += static_cast<char>(isc_dpb_password);
  dpb += static_cast<char>(password.size());
  dpb += password;
  ISC_STATUS_ARRAY st{};
  isc_db_handle db[2] = {};
  const char* files[2] = {"world.fdb", "nopass.fdb"};
  for (int i = 0; i < 2; ++i) {
    const std::string name = Env("TRELVEX_FB_HOST") + Env("TRELVEX_FB_PATH") + files[i];
    attach(st, 0, name.c_str(), &db[i], static_cast<short>(dpb.size()), dpb.data());
    // A status vector of 1, 0 is the client's success form.
    REQUIRE(st[0] == 1 && st[1] == 0);
  }
  const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                      isc_tpb_nowait};
  isc_tr_handle tr = 0;
  // A count of 2 is followed by one triple per database: its handle's address, the TPB length and
  // the TPB.
  start(st, &tr, 2, &db[0], static_cast<short>(sizeof tpb), tpb, &db[1], static_cast<short>(sizeof tpb), tpb);
  CHECK(st[0] == 1 && st[1] == 0);
  CHECK(tr != 0);
  if (tr != 0) {
    // The transaction covers both databases: a statement runs in each.
    for (isc_db_handle& handle : db) {
      // The length 0 marks a null-terminated statement in dialect 1. The condition 1 = 0 deletes
      // no rows, so the fixture is unchanged.
      immediate(st, &handle, &tr, 0, "DELETE FROM BLOKADY WHERE 1 = 0", 1, nullptr);
      CHECK(st[0] == 1 && st[1] == 0);
    }
    commit(st, &tr);  // a two-phase commit over both databases
    CHECK(st[0] == 1 && st[1] == 0);
  }
  isc_tr_handle none = 0;
  // A count of 0 must fail with a nonzero status and leave the handle at 0.
  CHECK(start(st, &none, 0) != 0);
  CHECK(none == 0);
  // Both attachments are closed, and each detach must report success.
  for (isc_db_handle& handle : db) {
    detach(st, &handle);
    CHECK(st[0] == 1 && st[1] == 0);
  }
}

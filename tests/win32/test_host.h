#pragma once
// What the test host's cases share: the host window and the records it
// receives, the worker process, its log file, and the test's own view of the
// databases of a run through a real Firebird client (test_host_world.cpp).
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "common/datetime.h"
#include "db/database.h"

namespace host {

extern std::wstring workerExe;  // the program under test

struct Notice {
  HWND sender = nullptr;
  ULONG_PTR dwData = 0;
  DWORD cbData = 0;
  std::int32_t code = 0;
  std::int32_t value = 0;
  unsigned length = 0;
  std::string text;
  // What the host could see of the worker while the record arrived.
  bool windowValid = false;
  bool windowVisible = false;
  DWORD windowPid = 0;
  std::wstring windowClass, windowCaption;
  DWORD senderPid = 0;
  std::wstring senderClass, senderTitle;
};

extern std::vector<Notice> notices;
extern LRESULT answer;  // the host's answer to every record

HWND CreateHostWindow();

// The host window of one case: the records so far cleared, each new one
// answered with `reply`. The window is destroyed, and the answer set back to
// 1, when the case is done.
class HostWindow {
 public:
  explicit HostWindow(LRESULT reply = 1);
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  std::wstring HandleSwitch() const;  // "-HANDLE=<the window>"

 private:
  HWND hwnd_;
};

std::string ToCp1250(const std::wstring& text);

// A fresh folder holding a copy of the worker, so that its Log folder is its own.
std::wstring PrepareFolder(const std::wstring& name);

class Worker {
 public:
  // Starts `exe` with the parameters as written after the program name.
  Worker(const std::wstring& exe, const std::wstring& params) {
    std::wstring commandLine = L"\"" + exe + L"\" " + params;
    std::wstring dir = exe.substr(0, exe.find_last_of(L'\\'));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    started_ = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              dir.c_str(), &si, &pi_) != FALSE;
  }
  ~Worker() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }

  // Handles the host window's messages until the worker ends or `ms` pass;
  // true when it ended.
  bool WaitForEnd(DWORD ms) {
    return PumpUntil(ms, [this] { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; });
  }
  bool Ended() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; }
  // Stops the worker's main thread where it is, and lets it go on.
  bool Suspend() { return SuspendThread(pi_.hThread) != static_cast<DWORD>(-1); }
  bool Resume() { return ResumeThread(pi_.hThread) != static_cast<DWORD>(-1); }
  // Ends the worker at once, as a crash or the task manager would.
  bool Kill() {
    TerminateProcess(pi_.hProcess, 99);
    return WaitForSingleObject(pi_.hProcess, 10000) == WAIT_OBJECT_0;
  }
  DWORD ExitCode() const {
    DWORD code = 12345;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

  template <typename Done>
  bool PumpUntil(DWORD ms, Done done) {
    const DWORD start = GetTickCount();
    while (!done()) {
      const DWORD spent = GetTickCount() - start;
      if (spent >= ms) return false;
      MsgWaitForMultipleObjects(1, &pi_.hProcess, FALSE, ms - spent < 50 ? ms - spent : 50, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    return true;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION pi_{};
};

// The worker started, ended on its own within `ms`, with exit code 0.
void RequireOwnEnd(Worker& worker, DWORD ms);

std::vector<std::string> ReadLog(const std::wstring& exe, std::wstring& fileName, std::string& raw);
bool LogFolderExists(const std::wstring& exe);
bool IsDigits(const std::string& s, std::size_t pos, std::size_t count);
// "dd.mm.yyyy hh:nn:ss:zzz " in front of the text.
bool Stamped(const std::string& line, const std::string& text);
// The ERROR text of a pass that finds no Firebird client library.
std::string NoClientError();
// Every record: dwData 0, 264 bytes, text length within the record.
void CheckRecords(const Worker& worker);
// START, ERROR of the missing client library, KONIEC 2, from `first` on.
void CheckFailedPass(const Worker& worker, std::size_t first);

// ---------------------------------------------------------------------------
// Through a real Firebird client: the test forwarder fbclient.dll (fbclient/)
// and a private server on loopback, both set up by scripts/test-windows.sh,
// which names them in the environment:
//   TRELVEX_FBCLIENT      Windows path of the forwarder's placeholder
//                         fbclient.dll (its code is found through WINEDLLPATH)
//   TRELVEX_FB_HOST       "127.0.0.1/<port>:"
//   TRELVEX_FB_PATH       Unix folder of the databases, ending in "/"
//   TRELVEX_FB_PASSWORD   the server administrator's password
//   TRELVEX_FB_ROOT       (with the ERP stand-in) the Windows path of the
//                         folder that holds, for each database <name>.fdb,
//                         its ERP folder <name>\optima and its XML folder
//                         <name>\xml
// The databases are the lines of scripts/lib/wine-databases.txt: world.fdb
// holds the shared fixture (configuration 1, with an empty queue), the
// password row and fbclient/world.sql (configuration 2 with one request of
// one order); nopass.fdb has the tables but no password row.

using Lines = std::vector<std::string>;

std::string Env(const char* name);
// The folder for one run: the worker and the forwarder's placeholder beside
// it, so that only this copy finds a client library.
std::wstring PrepareClientFolder(const std::wstring& name);
std::wstring DbSwitches(const char* file, int konfId, HWND host);

// The test's own connection to a database (world.fdb by default) as the
// administrator, through the same forwarder (loaded by its full path first,
// so that the database layer's LoadLibrary("fbclient.dll") finds it).
class World {
 public:
  explicit World(const std::string& file = "world.fdb");
  // Runs one statement in its own transaction and commits it.
  void Exec(const std::string& sql);
  // The first field of the first row, as text ("" without a row).
  std::string Text(const std::string& sql);
  // Every row, its fields joined by '|', in UTF-8 (NULL as "").
  Lines Rows(const std::string& sql);
  trelvex::TDateTime DateTime(const std::string& sql);

 private:
  trelvex::db::Database db_;
};

struct Expected {
  std::int32_t code;
  std::int32_t value;
  std::string text;  // Windows-1250
};

void CheckNotices(const std::vector<Expected>& expected);
// Runs the worker in a fresh folder with the forwarder beside it; returns the
// stamped texts of its log file from the START line on.
Lines RunWithClient(const std::wstring& folder, const char* file, int konfId);
// "dd.mm.yyyy hh:nn:ss" as the worker's summaries show a request's date.
std::string SummaryDate(trelvex::TDateTime value);

// UTF-8 to Windows-1250.
std::string W(const std::string& utf8);
std::string ReadAll(const std::string& path);
Lines SplitLines(const std::string& text);
// A file of the ERP folder of database `db`; WriteErpFile replaces it.
std::string ErpFile(const char* db, const char* name);
void WriteErpFile(const char* db, const char* name, const std::string& text);
// Gives the ERP stand-in of database `db` a "delay" map (JSON text); returns
// its state as it was before.
std::string DelayErpCalls(const char* db, const std::string& delay);
bool FileExists(const std::string& path);
// The orders of the ERP's imported documents, in order of import.
std::vector<int> Documents(const char* db);
std::vector<const Notice*> WithCode(std::int32_t code);

}  // namespace host

// A Win32 host for Trelvex.exe: starts the worker with its own window as
// -HANDLE, records every WM_COPYDATA record it receives, and checks the
// records, the log file, the window and the process's end. Usage:
//   test_host.exe <path of Trelvex.exe> [case filter]
// A filter "-text" leaves out the cases whose names contain "text".
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "common/datetime.h"
#include "common/encoding.h"
#include "db/database.h"
#include "platform/win32/system.h"

#include <ibase.h>

namespace {

std::wstring workerExe;  // the program under test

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

std::vector<Notice> notices;
LRESULT answer = 1;

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[128] = L"";
  GetClassNameW(hwnd, name, 128);
  return name;
}

std::wstring CaptionOf(HWND hwnd) {
  wchar_t text[1024] = L"";
  GetWindowTextW(hwnd, text, 1024);
  return text;
}

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wParam, lParam);
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  Notice n;
  n.sender = reinterpret_cast<HWND>(wParam);
  n.dwData = data->dwData;
  n.cbData = data->cbData;
  if (data->cbData >= 9 && data->lpData != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(data->lpData);
    std::memcpy(&n.code, bytes, 4);
    std::memcpy(&n.value, bytes + 4, 4);
    n.length = bytes[8];
    const unsigned available = data->cbData - 9;
    n.text.assign(reinterpret_cast<const char*>(bytes) + 9, n.length < available ? n.length : available);
  }
  HWND window = reinterpret_cast<HWND>(static_cast<std::intptr_t>(n.value));
  if (n.code == 2) {
    n.windowValid = IsWindow(window) != FALSE;
    n.windowVisible = IsWindowVisible(window) != FALSE;
    GetWindowThreadProcessId(window, &n.windowPid);
    n.windowClass = ClassOf(window);
    n.windowCaption = CaptionOf(window);
  }
  GetWindowThreadProcessId(n.sender, &n.senderPid);
  n.senderClass = ClassOf(n.sender);
  n.senderTitle = CaptionOf(n.sender);
  notices.push_back(n);
  return answer;
}

HWND CreateHostWindow() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TrelvexTestHostWindow";
    RegisterClassW(&wc);
    registered = true;
  }
  return CreateWindowW(L"TrelvexTestHostWindow", L"Trelvex test host", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                       100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

std::string ToCp1250(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(1250, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(1250, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                      nullptr);
  return bytes;
}

std::string SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = buffer ? buffer : L"";
  LocalFree(buffer);
  while (!text.empty() && static_cast<unsigned>(text.back()) <= 32) text.pop_back();
  return ToCp1250(text);
}


// A fresh folder holding a copy of the worker, so that its Log folder is its own.
std::wstring PrepareFolder(const std::wstring& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring root = std::wstring(temp) + L"trelvex-host";
  CreateDirectoryW(root.c_str(), nullptr);
  std::wstring dir = root + L"\\" + name;
  // Remove what an earlier run left (the copy and its log files).
  std::wstring logDir = dir + L"\\Log";
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((logDir + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      DeleteFileW((logDir + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  RemoveDirectoryW(logDir.c_str());
  DeleteFileW(logDir.c_str());  // a file in its place
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring exe = dir + L"\\Trelvex.exe";
  CopyFileW(workerExe.c_str(), exe.c_str(), FALSE);
  return exe;
}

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

std::vector<std::string> ReadLog(const std::wstring& exe, std::wstring& fileName, std::string& raw) {
  const std::wstring logDir = exe.substr(0, exe.find_last_of(L'\\')) + L"\\Log";
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((logDir + L"\\*.log").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return {};
  fileName = found.cFileName;
  const bool more = FindNextFileW(find, &found) != FALSE;
  FindClose(find);
  if (more) fileName = L"(more than one log file)";
  HANDLE file = CreateFileW((logDir + L"\\" + fileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  char buffer[65536];
  DWORD read = 0;
  ReadFile(file, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(file);
  raw.assign(buffer, read);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t pos; (pos = raw.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    lines.push_back(raw.substr(start, pos - start));
  }
  if (start != raw.size()) lines.push_back(raw.substr(start) + "(no CR LF at the end)");
  return lines;
}

bool LogFolderExists(const std::wstring& exe) {
  const DWORD a = GetFileAttributesW((exe.substr(0, exe.find_last_of(L'\\')) + L"\\Log").c_str());
  return a != INVALID_FILE_ATTRIBUTES;
}

bool IsDigits(const std::string& s, std::size_t pos, std::size_t count) {
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "dd.mm.yyyy hh:nn:ss:zzz " in front of the text.
bool Stamped(const std::string& line, const std::string& text) {
  if (line.size() != 24 + text.size()) return false;
  return IsDigits(line, 0, 2) && line[2] == '.' && IsDigits(line, 3, 2) && line[5] == '.' &&
         IsDigits(line, 6, 4) && line[10] == ' ' && IsDigits(line, 11, 2) && line[13] == ':' &&
         IsDigits(line, 14, 2) && line[16] == ':' && IsDigits(line, 17, 2) && line[19] == ':' &&
         IsDigits(line, 20, 3) && line[23] == ' ' && line.compare(24, std::string::npos, text) == 0;
}

// The ERROR text of a pass that finds no Firebird client library.
std::string NoClientError() {
  const std::string reason = SystemText(ERROR_MOD_NOT_FOUND);
  return "TEWForm.Go Exception \"TDM.Init.Connect .Auth Nie mo\xBFna za\xB3" "adowa\xE6 biblioteki "
         "klienta Firebird (fbclient.dll, gds32.dll): fbclient.dll: " + reason + "; gds32.dll: " +
         reason + "\"";
}

// Every record: dwData 0, 264 bytes, text length within the record.
void CheckRecords(const Worker& worker) {
  for (const Notice& n : notices) {
    CHECK_EQ(n.dwData, static_cast<ULONG_PTR>(0));
    CHECK_EQ(n.cbData, static_cast<DWORD>(264));
    CHECK(n.length <= 255);
    CHECK_EQ(n.senderPid, worker.pid());
    CHECK(n.senderClass == L"TApplication");
    CHECK(n.senderTitle == L"Trelvex");
  }
}

// START, ERROR of the missing client library, KONIEC 2, from `first` on.
void CheckFailedPass(const Worker& worker, std::size_t first) {
  REQUIRE(notices.size() >= first + 3);
  const Notice& start = notices[first];
  CHECK_EQ(start.code, 2);
  CHECK_EQ(start.text, std::string(TRELVEX_EXPECTED_VERSION));
  CHECK(start.windowValid);
  CHECK_EQ(start.windowPid, worker.pid());
  CHECK(start.windowClass == L"TEWForm");
  CHECK(start.sender != reinterpret_cast<HWND>(static_cast<std::intptr_t>(start.value)));
  CHECK_EQ(notices[first + 1].code, 7);
  CHECK_EQ(notices[first + 1].value, 0);
  CHECK_EQ(notices[first + 1].text, NoClientError());
  CHECK_EQ(notices[first + 2].code, 8);
  CHECK_EQ(notices[first + 2].value, 2);
  CHECK_EQ(notices[first + 2].text, std::string());
}

}  // namespace

TEST_CASE("hidden pass without a Firebird client: START, ERROR, KONIEC 2, log file, own end") {
  HWND host = CreateHostWindow();
  notices.clear();
  answer = 1;
  // A folder with Polish letters, and a quoted value ending in a backslash.
  const std::wstring exe = PrepareFolder(L"Pr\u00F3ba \u0142");
  const std::wstring params = L"-HANDLE=" + std::to_wstring(reinterpret_cast<std::intptr_t>(host)) +
                              L" -ID=5 -LOGLEVEL=1 -DBPATH=\"C:\\Program Files\\Data\\\" -DBHOST=srv:";
  Worker worker(exe, params);
  REQUIRE(worker.started());
  REQUIRE(worker.WaitForEnd(30000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  CHECK_EQ(notices.size(), static_cast<std::size_t>(3));
  CheckRecords(worker);
  CheckFailedPass(worker, 0);

  const std::wstring caption = L"-HANDLE=" + std::to_wstring(reinterpret_cast<std::intptr_t>(host)) +
                               L" -ID=5 -LOGLEVEL=1 -DBPATH=C:\\Program Files\\Data\\ -DBHOST=srv:";
  REQUIRE(!notices.empty());
  CHECK(notices[0].windowCaption == caption);  // the worker's own splitting rule
  CHECK(!notices[0].windowVisible);

  std::wstring fileName;
  std::string raw;
  const std::vector<std::string> lines = ReadLog(exe, fileName, raw);
  // yyyy.mm.dd hh.nn.ss_Trelvex.exe.log
  const std::string name = ToCp1250(fileName);
  CHECK(name.size() == 35 && IsDigits(name, 0, 4) && name[4] == '.' && IsDigits(name, 5, 2) &&
        name[7] == '.' && IsDigits(name, 8, 2) && name[10] == ' ' && IsDigits(name, 11, 2) &&
        name[13] == '.' && IsDigits(name, 14, 2) && name[16] == '.' && IsDigits(name, 17, 2) &&
        name.compare(19, std::string::npos, "_Trelvex.exe.log") == 0);
  CHECK(raw.compare(0, 3, "\xEF\xBB\xBF") != 0);  // no byte-order mark
  CHECK(raw.find('\n') == raw.find("\r\n") + 1);  // CR LF only
  REQUIRE(lines.size() == 8);
  CHECK(Stamped(lines[0], "Uruchomienie aplikacji"));
  CHECK(Stamped(lines[1], ToCp1250(exe)));  // Windows-1250 bytes of the path
  CHECK(lines[1].find("Pr\xF3" "ba \xB3") != std::string::npos);
  CHECK(Stamped(lines[2], ToCp1250(caption)));
  CHECK_EQ(lines[3], std::string());
  const std::string window = std::to_string(notices[0].value);
  CHECK(Stamped(lines[4], "START(" + window + ", \"" TRELVEX_EXPECTED_VERSION "\")"));
  CHECK(Stamped(lines[5], "ERROR(0, \"" + NoClientError() + "\")"));
  CHECK(Stamped(lines[6], "KONIEC(2, \"\")"));
  CHECK(Stamped(lines[7], "Otrzymano komunikat \"APP_TERMINATE\""));
  DestroyWindow(host);
}

TEST_CASE("a host answering 0: the pass still ends with KONIEC; no log without LOGLEVEL") {
  HWND host = CreateHostWindow();
  notices.clear();
  answer = 0;
  const std::wstring exe = PrepareFolder(L"zero");
  Worker worker(exe, L"-HANDLE=" + std::to_wstring(reinterpret_cast<std::intptr_t>(host)) + L" -ID=1");
  REQUIRE(worker.started());
  REQUIRE(worker.WaitForEnd(30000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  CHECK_EQ(notices.size(), static_cast<std::size_t>(3));
  CheckRecords(worker);
  CheckFailedPass(worker, 0);
  CHECK(!LogFolderExists(exe));
  answer = 1;
  DestroyWindow(host);
}

TEST_CASE("a Log folder that cannot be made: the log is skipped, the worker ends normally") {
  HWND host = CreateHostWindow();
  notices.clear();
  answer = 1;
  const std::wstring exe = PrepareFolder(L"nolog");
  const std::wstring blocker = exe.substr(0, exe.find_last_of(L'\\')) + L"\\Log";
  HANDLE file = CreateFileW(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  CloseHandle(file);
  Worker worker(exe, L"-LOGLEVEL=1 -HANDLE=" + std::to_wstring(reinterpret_cast<std::intptr_t>(host)));
  REQUIRE(worker.started());
  CHECK(worker.WaitForEnd(30000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  CheckFailedPass(worker, 0);
  CHECK((GetFileAttributesW(blocker.c_str()) & FILE_ATTRIBUTE_DIRECTORY) == 0);  // still the file
  DeleteFileW(blocker.c_str());
  DestroyWindow(host);
}

TEST_CASE("a HANDLE of a closed window, and SHOW other than 1: nothing sent, the worker ends") {
  HWND gone = CreateHostWindow();
  const std::wstring handle = std::to_wstring(reinterpret_cast<std::intptr_t>(gone));
  DestroyWindow(gone);
  notices.clear();
  const std::wstring exe = PrepareFolder(L"closed");
  Worker worker(exe, L"-HANDLE=" + handle + L" -SHOW=yes \"-SHOW=1 \"");
  REQUIRE(worker.started());
  CHECK(worker.WaitForEnd(30000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  CHECK(notices.empty());
}

TEST_CASE("-Show=1 keeps the window open; the first tool button runs a pass; WM_CLOSE ends it") {
  HWND host = CreateHostWindow();
  notices.clear();
  answer = 1;
  const std::wstring exe = PrepareFolder(L"show");
  Worker worker(exe, L"-Show=1 -LOGLEVEL=1 -HANDLE=" + std::to_wstring(reinterpret_cast<std::intptr_t>(host)));
  REQUIRE(worker.started());
  REQUIRE(worker.PumpUntil(30000, [] { return notices.size() >= 3; }));
  CheckFailedPass(worker, 0);
  CHECK(!notices[0].windowVisible);  // the first pass runs before the window shows
  HWND window = reinterpret_cast<HWND>(static_cast<std::intptr_t>(notices[0].value));
  CHECK(worker.PumpUntil(10000, [window] { return IsWindowVisible(window) != FALSE; }));
  CHECK(!worker.WaitForEnd(1500));  // stays open

  // A click on the first tool button: another pass in the same window.
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), 0);
  CHECK(worker.PumpUntil(30000, [] { return notices.size() >= 6; }));
  CheckFailedPass(worker, 3);
  CHECK_EQ(notices.size() >= 4 ? notices[3].value : 0, notices[0].value);
  CHECK(!worker.WaitForEnd(500));

  PostMessageW(window, WM_CLOSE, 0, 0);
  CHECK(worker.WaitForEnd(15000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  CHECK_EQ(notices.size(), static_cast<std::size_t>(6));
  CheckRecords(worker);
  CHECK(!LogFolderExists(exe));  // no terminate message, no log file
  DestroyWindow(host);
}

namespace {

// ---------------------------------------------------------------------------
// Through a real Firebird client: the test forwarder fbclient.dll (fbclient/)
// and a private server on loopback, both set up by scripts/test-windows.sh,
// which names them in the environment:
//   TRELVEX_FBCLIENT      Windows path of the forwarder's placeholder
//                         fbclient.dll (its code is found through WINEDLLPATH)
//   TRELVEX_FB_HOST       "127.0.0.1/<port>:"
//   TRELVEX_FB_PATH       Unix folder of the databases, ending in "/"
//   TRELVEX_FB_PASSWORD   the server administrator's password
// world.fdb holds fbclient/world.sql (the password row, configuration 1 with
// an empty queue, configuration 2 with one request of one order); nopass.fdb
// has the tables but no password row.

std::string Env(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// The folder for one run: the worker and the forwarder's placeholder beside
// it, so that only this copy finds a client library.
std::wstring PrepareClientFolder(const std::wstring& name) {
  const std::wstring exe = PrepareFolder(name);
  const std::string client = Env("TRELVEX_FBCLIENT");
  const std::wstring source(client.begin(), client.end());
  CopyFileW(source.c_str(), (exe.substr(0, exe.find_last_of(L'\\')) + L"\\fbclient.dll").c_str(), FALSE);
  return exe;
}

std::wstring DbSwitches(const char* file, int konfId, HWND host) {
  const std::string s = "-DBHOST=" + Env("TRELVEX_FB_HOST") + " -DBPATH=" + Env("TRELVEX_FB_PATH") +
                        " -DBFILE=" + file + " -ID=" + std::to_string(konfId) + " -LOGLEVEL=1 -HANDLE=" +
                        std::to_string(reinterpret_cast<std::intptr_t>(host));
  return std::wstring(s.begin(), s.end());
}

// The test's own connection to world.fdb as the administrator, through the
// same forwarder (loaded by its full path first, so that the database layer's
// LoadLibrary("fbclient.dll") finds it).
class World {
 public:
  explicit World(const std::string& file = "world.fdb") {
    const std::string client = Env("TRELVEX_FBCLIENT");
    REQUIRE(!client.empty() && !Env("TRELVEX_FB_HOST").empty());
    static HMODULE forwarder = LoadLibraryA(client.c_str());
    REQUIRE(forwarder != nullptr);
    trelvex::db::Client(trelvex::win32::Win32System());
    db_.SetDatabaseName(Env("TRELVEX_FB_HOST") + Env("TRELVEX_FB_PATH") + file);
    db_.SetParams({"user_name=sysdba", "password=" + Env("TRELVEX_FB_PASSWORD"), "lc_ctype=WIN1250"});
    db_.Connect();
  }
  // The first field of the first row, as text ("" without a row).
  std::string Text(const std::string& sql) {
    trelvex::db::Transaction tr(db_);
    tr.Start();
    trelvex::db::Query q(tr, sql);
    q.Open();
    return q.Eof() ? std::string() : q.Field(0).AsString();
  }
  // Every row, its fields joined by '|', in UTF-8 (NULL as "").
  std::vector<std::string> Rows(const std::string& sql) {
    trelvex::db::Transaction tr(db_);
    tr.Start();
    trelvex::db::Query q(tr, sql);
    q.Open();
    std::vector<std::string> rows;
    for (q.First(); !q.Eof(); q.Next()) {
      std::string row;
      for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Field(i).AsString();
      rows.push_back(trelvex::Cp1250ToUtf8(row));
    }
    return rows;
  }
  trelvex::TDateTime DateTime(const std::string& sql) {
    trelvex::db::Transaction tr(db_);
    tr.Start();
    trelvex::db::Query q(tr, sql);
    q.Open();
    REQUIRE(!q.Eof());
    return q.Field(0).AsDateTime();
  }

 private:
  trelvex::db::Database db_;
};

struct Expected {
  std::int32_t code;
  std::int32_t value;
  std::string text;  // Windows-1250
};

void CheckNotices(const std::vector<Expected>& expected) {
  const int failures = check::CaseFailures();
  CHECK_EQ(notices.size(), expected.size());
  for (std::size_t i = 0; i < notices.size() && i < expected.size(); ++i) {
    if (i == 0) continue;  // START: its value is the worker's window
    CHECK_EQ(notices[i].code, expected[i].code);
    CHECK_EQ(notices[i].value, expected[i].value);
    CHECK_EQ(notices[i].text, expected[i].text);
  }
  if (check::CaseFailures() == failures) return;
  for (const Notice& n : notices) std::printf("      received %d, %d, \"%s\"\n", n.code, n.value, n.text.c_str());
}

// Runs the worker in a fresh folder with the forwarder beside it; returns the
// stamped texts of its log file from the START line on.
std::vector<std::string> RunWithClient(const std::wstring& folder, const char* file, int konfId) {
  HWND host = CreateHostWindow();
  notices.clear();
  answer = 1;
  const std::wstring exe = PrepareClientFolder(folder);
  Worker worker(exe, DbSwitches(file, konfId, host));
  REQUIRE(worker.started());
  REQUIRE(worker.WaitForEnd(60000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  CheckRecords(worker);
  REQUIRE(!notices.empty());
  CHECK_EQ(notices[0].code, 2);
  CHECK_EQ(notices[0].text, std::string(TRELVEX_EXPECTED_VERSION));
  CHECK_EQ(notices[0].windowPid, worker.pid());
  DestroyWindow(host);
  std::wstring fileName;
  std::string raw;
  std::vector<std::string> texts;
  for (const std::string& line : ReadLog(exe, fileName, raw)) {
    if (line.size() > 24) texts.push_back(line.substr(24));
  }
  return texts;
}

// "dd.mm.yyyy hh:nn:ss" as the worker's summaries show a request's date.
std::string SummaryDate(trelvex::TDateTime value) {
  const trelvex::CivilDateTime c = trelvex::DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour, c.minute,
                c.second);
  return text;
}

TEST_CASE("real client: the password read as PLANER, the configuration loaded, an empty queue") {
  World world;
  const std::vector<std::string> log = RunWithClient(L"fb-empty", "world.fdb", 1);
  CheckNotices({{2, 0, ""},
                {5, 0, "Rozpocz\xEA" "cie pracy"},
                {4, 0, ""},
                {5, 0, "Brak danych do przetworzenia"},
                {4, 0, ""},
                {5, 0, "Koniec pracy"},
                {8, 0, ""}});
  CHECK(!log.empty() && log.back() == "Otrzymano komunikat \"APP_TERMINATE\"");
}

TEST_CASE("real client: an order that fails when the worker starts the ERP") {
  World world;
  const std::string data = SummaryDate(world.DateTime("SELECT DATA FROM EKSPHEAD WHERE ID = 1"));
  RunWithClient(L"fb-queue", "world.fdb", 2);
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
  CHECK_EQ(world.Text("SELECT STAN FROM ZAMHEAD WHERE ID = 201"), std::string("0"));
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM BLOKADY"), std::string("0"));
}

TEST_CASE("real client: no password row, so the administrator's default password is refused") {
  const std::vector<std::string> log = RunWithClient(L"fb-nopass", "nopass.fdb", 1);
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
  World world;  // loads the forwarder
  HMODULE client = GetModuleHandleA("fbclient.dll");
  REQUIRE(client != nullptr);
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
    REQUIRE(st[0] == 1 && st[1] == 0);
  }
  const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                      isc_tpb_nowait};
  isc_tr_handle tr = 0;
  start(st, &tr, 2, &db[0], static_cast<short>(sizeof tpb), tpb, &db[1], static_cast<short>(sizeof tpb), tpb);
  CHECK(st[0] == 1 && st[1] == 0);
  CHECK(tr != 0);
  if (tr != 0) {
    // The transaction covers both databases: a statement runs in each.
    for (isc_db_handle& handle : db) {
      immediate(st, &handle, &tr, 0, "DELETE FROM BLOKADY WHERE 1 = 0", 1, nullptr);
      CHECK(st[0] == 1 && st[1] == 0);
    }
    commit(st, &tr);  // a two-phase commit over both databases
    CHECK(st[0] == 1 && st[1] == 0);
  }
  isc_tr_handle none = 0;
  CHECK(start(st, &none, 0) != 0);
  CHECK(none == 0);
  for (isc_db_handle& handle : db) {
    detach(st, &handle);
    CHECK(st[0] == 1 && st[1] == 0);
  }
}


// ---------------------------------------------------------------------------
// With the ERP stand-in registered (OptimaStandin.dll, scripts/wine-standin.sh):
// the cases named "stand-in:" run after the registration. TRELVEX_FB_ROOT is
// the Windows path of the folder that holds, for each database <name>.fdb,
// its ERP folder <name>\optima and its XML folder <name>\xml.

std::string W(const std::string& utf8) { return trelvex::Utf8ToCp1250(utf8); }

std::string ReadAll(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  CloseHandle(file);
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1) {
    lines.push_back(text.substr(start, pos - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ErpFile(const char* db, const char* name) {
  return ReadAll(Env("TRELVEX_FB_ROOT") + "\\" + db + "\\optima\\" + name);
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The orders of the ERP's imported documents, in order of import.
std::vector<int> Documents(const char* db) {
  std::vector<int> ids;
  const std::string text = ErpFile(db, "optima-sim-documents.jsonl");
  std::size_t at = 0;
  while ((at = text.find(".xml", at)) != std::string::npos) {
    std::size_t start = at;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    ids.push_back(std::atoi(text.substr(start, at - start).c_str()));
    at += 4;
  }
  return ids;
}

std::vector<const Notice*> WithCode(std::int32_t code) {
  std::vector<const Notice*> out;
  for (const Notice& n : notices) {
    if (n.code == code) out.push_back(&n);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST_CASE("stand-in: a request of mixed outcomes, recorded everywhere") {
  World world("mixed.fdb");
  const std::string data1 = SummaryDate(world.DateTime("SELECT DATA FROM EKSPHEAD WHERE ID = 1"));
  HWND host = CreateHostWindow();
  notices.clear();
  answer = 1;
  // U+0165 is the byte 0x9D in Windows-1250 and has no byte in 1252: the
  // program's path in the log shows which ANSI code page Wine gave it.
  const std::wstring exe = PrepareClientFolder(L"fb-mieszane-\u0165");
  Worker worker(exe, DbSwitches("mixed.fdb", 1, host));
  REQUIRE(worker.started());
  REQUIRE(worker.WaitForEnd(60000));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
  CheckRecords(worker);
  DestroyWindow(host);

  const std::string ok101 = "Eksport zamówienia \"ZAM/2026/101\" dla \"KOWALSKI\" do Optimy zakończono powodzeniem.";
  const std::string refused = "Zamówienie ZAM/2026/102 ma stan inny niż \"Przyjęte\". Eksport zamówienia anulowany.";
  const std::string locked = "Zamówienie ZAM/2026/103 jest w trakcie edycji. Eksport zamówienia anulowany.";
  const std::string missing = "Nie znaleziono zamówienia EKSPDETAIL.IDREKORDU=999";
  const std::string summary1 =
      "Zlecenie z " + data1 + " od Anna Nowak zakończono z błędami. Przetworzono 1 z 4 pozycji.";

  // Items and requests.
  CHECK(world.Rows("SELECT ID, STATUS, STATUSINFO FROM EKSPDETAIL WHERE IDEKSPHEAD = 1 ORDER BY ID") ==
        Lines({"1|2|" + ok101, "2|5|" + refused, "3|6|" + locked, "4|4|" + missing}));
  CHECK(world.Rows("SELECT STATUS, STATUSINFO, CAST(LOG AS VARCHAR(2000)) FROM EKSPHEAD WHERE ID = 1") ==
        Lines({"4|" + summary1 + "|1/4 \"ZAM/2026/101\" " + ok101 + "\r\n2/4 \"ZAM/2026/102\" " + refused +
               "\r\n3/4 \"ZAM/2026/103\" " + locked + "\r\n4/4 \"\" " + missing}));
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM EKSPHEAD WHERE DATASTART > '31.12.1899' AND DATAKONIEC >= DATASTART"),
           std::string("3"));
  // Request 2 has expired, request 3 lacks two of its items (it waits),
  // request 4 exports order 104.
  CHECK(world.Rows("SELECT ID, STATUS FROM EKSPHEAD ORDER BY ID") == Lines({"1|4", "2|6", "3|0", "4|2"}));
  CHECK(world.Rows("SELECT ID, STATUS FROM EKSPDETAIL WHERE IDEKSPHEAD IN (3, 4) ORDER BY ID") ==
        Lines({"6|0", "7|2"}));

  // Operator messages (OPCJE 7): the expired request's first, then one per
  // item of request 1 to its requester.
  const Lines messages = world.Rows(
      "SELECT IDADRESATA, PRIORYTET, IDOBIEKTU, TEMAT, CAST(TRESC AS VARCHAR(2000)) FROM WIADOMOSCI ORDER BY ID");
  REQUIRE(messages.size() >= 5);
  CHECK(messages[0].rfind("2|0|-1|Problem przy eksporcie zleconym ", 0) == 0);
  CHECK(messages[0].find(" (eksport anulowany)|Przekroczony czas ważności danych do eksportu. Eksport anulowany.") !=
        std::string::npos);
  CHECK_EQ(messages[1], "1|0|101|Eksport zamówienia \"ZAM/2026/101\" dla \"KOWALSKI\" zakończono powodzeniem|" + ok101);
  CHECK_EQ(messages[2], "1|0|102|Problem przy eksporcie zamówienia \"ZAM/2026/102\" dla \"BAŁTYK\" "
                        "(nie wyeksportowano)|" + refused);
  CHECK_EQ(messages[3], "1|0|103|Problem przy eksporcie zamówienia \"ZAM/2026/103\" dla \"BAŁTYK\" "
                        "(nie wyeksportowano)|" + locked);
  CHECK_EQ(messages[4], "1|1|999|Błąd przy eksporcie zamówienia \"\" dla \"\" (nie wyeksportowano)|" + missing);

  // Exported orders accepted and in progress, the others untouched; only the
  // other user's lock is left.
  CHECK(world.Rows("SELECT ID, STATUS, STAN FROM ZAMHEAD ORDER BY ID") ==
        Lines({"101|1|1", "102|0|3", "103|0|0", "104|1|1"}));
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM ZAMHEAD WHERE ID = 104 AND DATAAKCEPTACJI = CAST('TODAY' AS DATE)"),
           std::string("1"));
  CHECK(world.Rows("SELECT TYPOBIEKTU, IDOBIEKTU FROM BLOKADY") == Lines({"52|103"}));

  // The XML files of the exported orders, Windows-1250 with CR LF.
  const std::string xmlDir = Env("TRELVEX_FB_ROOT") + "\\mixed\\xml\\";
  const std::string xml101 = ReadAll(xmlDir + "101.xml");
  CHECK(xml101.rfind("<?xml version=\"1.0\" encoding=\"windows-1250\"?>\r\n", 0) == 0);
  CHECK(xml101.find(W("<KOD>SPRZEDAŻ</KOD>\r\n")) != std::string::npos);
  CHECK(xml101.find("<NAZWA>Kabel &lt;2m&gt; &amp; wtyk &quot;F&quot;</NAZWA>\r\n") != std::string::npos);
  CHECK(FileExists(xmlDir + "104.xml"));
  CHECK(!FileExists(xmlDir + "102.xml") && !FileExists(xmlDir + "103.xml"));

  // The stand-in: the new customer and product registered, one document per
  // exported order, naming its XML file by its Windows path.
  const std::string state = ErpFile("mixed", "optima-sim.json");
  CHECK(state.find("\"Akronim\": \"KOWALSKI\"") != std::string::npos);
  CHECK(state.find("\"Kod\": \"ZAM/2026/101/2\"") != std::string::npos);
  CHECK(state.find("\"TwGGIDNumer\": 7") != std::string::npos);
  const Lines documents = SplitLines(ErpFile("mixed", "optima-sim-documents.jsonl"));
  REQUIRE(documents.size() == 2);
  CHECK(documents[0].find("\"NUMER_PELNY\":\"Z:ZAM/2026/101\"") != std::string::npos);
  CHECK(documents[0].find("\\\\mixed\\\\xml\\\\101.xml\"") != std::string::npos);
  CHECK(documents[1].find("\"NUMER_PELNY\":\"Z:ZAM/2026/104\"") != std::string::npos);

  // The host's records in order.
  const std::string data4 = SummaryDate(world.DateTime("SELECT DATA FROM EKSPHEAD WHERE ID = 4"));
  CheckNotices({{2, 0, ""},
                {5, 0, W("Rozpoczęcie pracy")},
                {4, 0, ""},
                {5, 0, W("Do przetworzenia: 4 rekordów")},
                {6, 0, W("Przekroczony czas ważności danych do eksportu. Eksport anulowany.")},
                {4, 25, ""},
                {7, 0, W(summary1)},
                {4, 50, ""},
                {6, 0, W("Niezgodna ilość pozycji do eksportu (3, 1)")},
                {4, 75, ""},
                {5, 0, W("Zlecenie z " + data4 + " od Piotr Wiśniewski zakończono powodzeniem. Przetworzono 1 z 1 pozycji.")},
                {4, 100, ""},
                {4, 0, ""},
                {5, 0, W("Koniec pracy")},
                {8, 1, ""}});

  // The log file: Windows-1250 with CR LF, the program's path in the ANSI
  // code page 1250, then every record but progress, and the end message.
  std::wstring fileName;
  std::string raw;
  const Lines log = ReadLog(exe, fileName, raw);
  CHECK(fileName.size() > 16 && fileName.compare(fileName.size() - 16, 16, L"_Trelvex.exe.log") == 0);
  CHECK(raw.find('\n') == raw.find("\r\n") + 1);
  REQUIRE(log.size() > 4);
  CHECK(Stamped(log[0], "Uruchomienie aplikacji"));
  CHECK(Stamped(log[1], ToCp1250(exe)));
  CHECK(log[1].find('\x9D') != std::string::npos);
  CHECK_EQ(log[3], std::string());
  Lines expected;
  for (const Notice& n : notices) {
    static const char* const names[] = {"", "", "START", "", "", "LOG", "WARNING", "ERROR", "KONIEC"};
    if (n.code == 4 || n.code < 2 || n.code > 8) continue;
    expected.push_back(std::string(names[n.code]) + "(" + std::to_string(n.value) + ", \"" + n.text + "\")");
  }
  expected.push_back("Otrzymano komunikat \"APP_TERMINATE\"");
  REQUIRE(log.size() == 4 + expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) CHECK(Stamped(log[4 + i], expected[i]));
}

// The ERP refuses the login (6) or the import (72); its text reaches the
// item. Step 4 (no ERP registered) is the case "an order that fails when the
// worker starts the ERP" above.
TEST_CASE("stand-in: the ERP's refusals at login and import, its text in the item") {
  struct Failure {
    const char* db;
    const wchar_t* folder;
    const char* info;
    bool xmlWritten;
  };
  for (const Failure& c : {Failure{"fail6", L"fb-fail6", "TdmEksporter.EZ (6) Nieprawidłowe hasło operatora", false},
                           Failure{"fail72", L"fb-fail72", "TdmEksporter.EZ (72) Błąd importu: nieznany kontrahent",
                                   true}}) {
    std::printf("      %s\n", c.db);
    World world(std::string(c.db) + ".fdb");
    const std::string data = SummaryDate(world.DateTime("SELECT DATA FROM EKSPHEAD WHERE ID = 1"));
    RunWithClient(c.folder, (std::string(c.db) + ".fdb").c_str(), 2);
    const std::string summary =
        "Zlecenie z " + data + " od Piotr Wiśniewski zakończono z błędami. Przetworzono 0 z 1 pozycji.";
    CHECK(world.Rows("SELECT STATUS, STATUSINFO FROM EKSPDETAIL WHERE ID = 11") ==
          Lines({std::string("3|") + c.info}));
    CHECK(world.Rows("SELECT STATUS, STATUSINFO FROM EKSPHEAD WHERE ID = 1") == Lines({"4|" + summary}));
    CHECK(world.Rows("SELECT STATUS, STAN FROM ZAMHEAD WHERE ID = 201") == Lines({"1|0"}));
    CHECK_EQ(world.Text("SELECT COUNT(*) FROM BLOKADY"), std::string("0"));
    const auto errors = WithCode(7);
    CHECK(errors.size() == 1 && errors[0]->text == W(summary));
    const auto ends = WithCode(8);
    CHECK(ends.size() == 1 && ends[0]->value == 2);
    CHECK_EQ(FileExists(Env("TRELVEX_FB_ROOT") + "\\" + c.db + "\\xml\\201.xml"), c.xmlWritten);
    CHECK_EQ(ErpFile(c.db, "optima-sim-documents.jsonl"), std::string());
    const Lines journal = SplitLines(ErpFile(c.db, "optima-sim.log"));
    CHECK(!journal.empty() && (journal.back() == "Close" || journal.back() == "Close\r"));
  }
}

// What must hold once a queue of configuration 3 (32 orders) is done: every
// order imported at most once, every request and item final, no lock left,
// and at most `uncertain` items at 3 for the operator to check in the ERP.
void CheckEveryOrderOnce(World& world, const char* db, int uncertain) {
  std::vector<int> imported = Documents(db);
  for (std::size_t i = 0; i < imported.size(); ++i) {
    for (std::size_t j = i + 1; j < imported.size(); ++j) {
      if (imported[i] == imported[j]) std::printf("      order %d imported twice\n", imported[i]);
      CHECK(imported[i] != imported[j]);
    }
  }
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM EKSPHEAD WHERE IDEKSPKONF = 3 AND STATUS < 2"), std::string("0"));
  CHECK_EQ(world.Text("SELECT COUNT(*) FROM BLOKADY"), std::string("0"));
  const Lines items = world.Rows(
      "SELECT ED.IDREKORDU, ED.STATUS, ZH.STATUS, ZH.STAN, ED.STATUSINFO FROM EKSPDETAIL ED "
      "JOIN ZAMHEAD ZH ON ZH.ID = ED.IDREKORDU WHERE ED.IDEKSPHEAD > 10");
  CHECK_EQ(items.size(), static_cast<std::size_t>(32));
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
}

TEST_CASE("stand-in: two workers started together export every order exactly once") {
  World world("twins.fdb");
  HWND host = CreateHostWindow();
  notices.clear();
  answer = 1;
  const std::wstring exe = PrepareClientFolder(L"fb-twins");
  Worker first(exe, DbSwitches("twins.fdb", 3, host));
  Worker second(exe, DbSwitches("twins.fdb", 3, host));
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
  DestroyWindow(host);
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
  HWND host = CreateHostWindow();
  notices.clear();
  answer = 1;
  const std::wstring exe = PrepareClientFolder(L"fb-killed");
  {
    Worker worker(exe, DbSwitches("killed.fdb", 3, host));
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
  Worker next(again, DbSwitches("killed.fdb", 3, host));
  REQUIRE(next.started());
  CHECK(next.WaitForEnd(180000));
  CHECK_EQ(next.ExitCode(), static_cast<DWORD>(0));
  DestroyWindow(host);
  CheckEveryOrderOnce(world, "killed", 1);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: test_host <Trelvex.exe> [filter]\n0 passed, 1 failed\n");
    return 2;
  }
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t full[MAX_PATH];
  GetFullPathNameW(wide[1], MAX_PATH, full, nullptr);
  workerExe = full;
  LocalFree(wide);
  if (GetFileAttributesW(workerExe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::printf("no program at %s\n0 passed, 1 failed\n", argv[1]);
    return 2;
  }
  return check::RunAll(argc > 2 ? argv[2] : "");
}

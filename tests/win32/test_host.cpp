// A Win32 host for Trelvex.exe: starts the worker with its own window as
// -HANDLE, records every WM_COPYDATA record it receives, and checks the
// records, the log file, the window and the process's end. Usage:
//   test_host.exe <path of Trelvex.exe> [case filter]
// A filter "-text" leaves out the cases whose names contain "text".
// This file: the host window, the worker process and its log file. The cases
// are in test_host_*.cpp.
#include "test_host.h"

#include <shellapi.h>

#include <cstring>

namespace host {

std::wstring workerExe;
std::vector<Notice> notices;
LRESULT answer = 1;

namespace {

// GetClassNameW truncates to 127 characters and leaves the buffer empty on failure, for example
// for a window that is already gone, so the result is then "".
std::wstring ClassOf(HWND hwnd) {
  wchar_t name[128] = L"";
  GetClassNameW(hwnd, name, 128);
  return name;
}

// Long captions are cut at 1023 characters. That is enough for the parameter lines the cases
// compare with.
std::wstring CaptionOf(HWND hwnd) {
  wchar_t text[1024] = L"";
  GetWindowTextW(hwnd, text, 1024);
  return text;
}

// Each WM_COPYDATA record becomes one Notice. The record is 4 bytes of code, 4 bytes of value, 1
// length byte, then the text. Every other message goes to the default procedure.
LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wParam, lParam);
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  Notice n;
  n.sender = reinterpret_cast<HWND>(wParam);
  n.dwData = data->dwData;
  n.cbData = data->cbData;
  // A record shorter than the 9-byte header keeps code, value and text at their defaults, but its
  // dwData and cbData are still recorded.
  if (data->cbData >= 9 && data->lpData != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(data->lpData);
    std::memcpy(&n.code, bytes, 4);
    std::memcpy(&n.value, bytes + 4, 4);
    n.length = bytes[8];
    // The text is the smaller of the length byte and the bytes that follow the header. For 264
    // bytes that leaves 255 available, so a length byte of 255 is taken whole.
    const unsigned available = data->cbData - 9;
    n.text.assign(reinterpret_cast<const char*>(bytes) + 9, n.length < available ? n.length : available);
  }
  HWND window = reinterpret_cast<HWND>(static_cast<std::intptr_t>(n.value));
  // In a START record (code 2) the value is the worker's window handle. It is inspected now, while
  // the sender waits for the reply, so the Notice shows the window as it was at that moment.
  if (n.code == 2) {
    n.windowValid = IsWindow(window) != FALSE;
    n.windowVisible = IsWindowVisible(window) != FALSE;
    GetWindowThreadProcessId(window, &n.windowPid);
    n.windowClass = ClassOf(window);
    n.windowCaption = CaptionOf(window);
  }
  // The sender's process, class and caption are kept so CheckRecords can tie every record to the
  // worker's application window.
  GetWindowThreadProcessId(n.sender, &n.senderPid);
  n.senderClass = ClassOf(n.sender);
  n.senderTitle = CaptionOf(n.sender);
  notices.push_back(n);
  // The reply is whatever the current case set through HostWindow, 1 unless it asked otherwise.
  return answer;
}

}  // namespace

HWND CreateHostWindow() {
  // The class is registered once per process. Later windows reuse it.
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TrelvexTestHostWindow";
    RegisterClassW(&wc);
    registered = true;
  }
  // Without WS_VISIBLE the window stays hidden. It only needs a handle the worker can send to.
  return CreateWindowW(L"TrelvexTestHostWindow", L"Trelvex test host", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                       100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

HostWindow::HostWindow(LRESULT reply) : hwnd_(CreateHostWindow()) {
  // Records are global, so each case starts from an empty list. Only one HostWindow at a time
  // gives meaningful results.
  notices.clear();
  answer = reply;
}

HostWindow::~HostWindow() {
  DestroyWindow(hwnd_);
  // The answer is set back so a later case that never sets it still gets 1.
  answer = 1;
}

std::wstring HostWindow::HandleSwitch() const {
  // The handle is written as a signed decimal number, the form the worker reads back from -HANDLE.
  return L"-HANDLE=" + std::to_wstring(reinterpret_cast<std::intptr_t>(hwnd_));
}

std::string ToCp1250(const std::wstring& text) {
  // An empty string returns at once. With a length of 0 the size query would fail and return 0.
  if (text.empty()) return {};
  // The first call only measures the output in bytes, and the second call fills a buffer of
  // exactly that size.
  const int n = WideCharToMultiByte(1250, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(1250, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                      nullptr);
  return bytes;
}

namespace {

std::string SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = buffer ? buffer : L"";
  LocalFree(buffer);
  while (!text.empty() && static_cast<unsigned>(text.back()) <= 32) text.pop_back();
  return ToCp1250(text);
}

}  // namespace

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
  // Once the files are gone the empty Log folder can be removed. A plain file called Log, left by
  // the "nolog" case, is deleted instead.
  RemoveDirectoryW(logDir.c_str());
  DeleteFileW(logDir.c_str());  // a file in its place
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring exe = dir + L"\\Trelvex.exe";
  // FALSE overwrites an earlier copy, so each run tests the current worker.
  CopyFileW(workerExe.c_str(), exe.c_str(), FALSE);
  return exe;
}

void RequireOwnEnd(Worker& worker, DWORD ms) {
  REQUIRE(worker.started());
  REQUIRE(worker.WaitForEnd(ms));
  CHECK_EQ(worker.ExitCode(), static_cast<DWORD>(0));
}

std::vector<std::string> ReadLog(const std::wstring& exe, std::wstring& fileName, std::string& raw) {
  // The Log folder is the one beside the given exe, the same place PrepareFolder cleaned.
  const std::wstring logDir = exe.substr(0, exe.find_last_of(L'\\')) + L"\\Log";
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((logDir + L"\\*.log").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return {};
  fileName = found.cFileName;
  const bool more = FindNextFileW(find, &found) != FALSE;
  FindClose(find);
  // With two log files the name becomes a marker. The open below then fails, so the case sees no
  // lines and a name that fails its checks.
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
  // Lines are split on CR LF only, so a lone LF stays inside a line.
  for (std::size_t pos; (pos = raw.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    lines.push_back(raw.substr(start, pos - start));
  }
  // A last line without CR LF gets a marker appended, so no Stamped comparison on it can pass.
  if (start != raw.size()) lines.push_back(raw.substr(start) + "(no CR LF at the end)");
  return lines;
}

bool LogFolderExists(const std::wstring& exe) {
  const DWORD a = GetFileAttributesW((exe.substr(0, exe.find_last_of(L'\\')) + L"\\Log").c_str());
  // Any attributes count, so a file named Log also reads as existing.
  return a != INVALID_FILE_ATTRIBUTES;
}

bool IsDigits(const std::string& s, std::size_t pos, std::size_t count) {
  for (std::size_t i = pos; i < pos + count; ++i) {
    // A range that runs past the end of the string is not all digits.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool Stamped(const std::string& line, const std::string& text) {
  // The stamp is 24 characters, for example "05.03.2024 14:07:09:123 ", and the text must follow
  // it exactly with nothing after.
  if (line.size() != 24 + text.size()) return false;
  return IsDigits(line, 0, 2) && line[2] == '.' && IsDigits(line, 3, 2) && line[5] == '.' &&
         IsDigits(line, 6, 4) && line[10] == ' ' && IsDigits(line, 11, 2) && line[13] == ':' &&
         IsDigits(line, 14, 2) && line[16] == ':' && IsDigits(line, 17, 2) && line[19] == ':' &&
         IsDigits(line, 20, 3) && line[23] == ' ' && line.compare(24, std::string::npos, text) == 0;
}

std::string NoClientError() {
  const std::string reason = SystemText(ERROR_MOD_NOT_FOUND);
  // These are Windows-1250 bytes. The system's reason for ERROR_MOD_NOT_FOUND is built in, once
  // for each library name, so the expected text follows the machine's language.
  return "TEWForm.Go Exception \"TDM.Init.Connect .Auth Nie mo\xBFna za\xB3" "adowa\xE6 biblioteki "
         "klienta Firebird (fbclient.dll, gds32.dll): fbclient.dll: " + reason + "; gds32.dll: " +
         reason + "\"";
}

void CheckRecords(const Worker& worker) {
  for (const Notice& n : notices) {
    CHECK_EQ(n.dwData, static_cast<ULONG_PTR>(0));
    // 264 bytes is the 9-byte header plus 255 bytes of text, whatever the text's real length.
    CHECK_EQ(n.cbData, static_cast<DWORD>(264));
    CHECK(n.length <= 255);
    CHECK_EQ(n.senderPid, worker.pid());
    CHECK(n.senderClass == L"TApplication");
    CHECK(n.senderTitle == L"Trelvex");
  }
}

void CheckFailedPass(const Worker& worker, std::size_t first) {
  REQUIRE(notices.size() >= first + 3);
  const Notice& start = notices[first];
  CHECK_EQ(start.code, 2);
  CHECK_EQ(start.text, std::string(TRELVEX_EXPECTED_VERSION));
  CHECK(start.windowValid);
  CHECK_EQ(start.windowPid, worker.pid());
  CHECK(start.windowClass == L"TEWForm");
  // Records come from the worker's TApplication window, not from the form whose handle START
  // carries.
  CHECK(start.sender != reinterpret_cast<HWND>(static_cast<std::intptr_t>(start.value)));
  CHECK_EQ(notices[first + 1].code, 7);
  CHECK_EQ(notices[first + 1].value, 0);
  CHECK_EQ(notices[first + 1].text, NoClientError());
  CHECK_EQ(notices[first + 2].code, 8);
  CHECK_EQ(notices[first + 2].value, 2);
  CHECK_EQ(notices[first + 2].text, std::string());
}

}  // namespace host

int main(int argc, char** argv) {
  // The usage line ends with a summary line in the same form as a run's own summary.
  if (argc < 2) {
    std::printf("usage: test_host <Trelvex.exe> [filter]\n0 passed, 1 failed\n");
    return 2;
  }
  int count = 0;
  // The path is read again from the wide command line, so a path with non-ASCII letters is not
  // lost in the ANSI argv.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t full[MAX_PATH];
  GetFullPathNameW(wide[1], MAX_PATH, full, nullptr);
  host::workerExe = full;
  LocalFree(wide);
  if (GetFileAttributesW(host::workerExe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::printf("no program at %s\n0 passed, 1 failed\n", argv[1]);
    return 2;
  }
  // With no filter every case runs.
  return check::RunAll(argc > 2 ? argv[2] : "");
}

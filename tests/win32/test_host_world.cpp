// The test host's view of the databases of a run through a real Firebird
// client, and of the files the ERP stand-in and the worker leave behind.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/encoding.h"
#include "platform/win32/system.h"
#include "test_host.h"

namespace host {

std::string Env(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  // n is the length without the terminator when the value fits. n is 0 when the variable is unset,
  // and n is at least the buffer size when the value does not fit; both cases give an empty
  // string.
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// The folder for one run: the worker and the forwarder's placeholder beside
// it, so that only this copy finds a client library.
std::wstring PrepareClientFolder(const std::wstring& name) {
  const std::wstring exe = PrepareFolder(name);
  const std::string client = Env("TRELVEX_FBCLIENT");
  const std::wstring source(client.begin(), client.end());
  // The copy lands in the executable's folder, everything before the last backslash, and FALSE
  // lets it overwrite a copy left by an earlier run.
  CopyFileW(source.c_str(), (exe.substr(0, exe.find_last_of(L'\\')) + L"\\fbclient.dll").c_str(), FALSE);
  return exe;
}

std::wstring DbSwitches(const char* file, int konfId, HWND host) {
  // For "mixed.fdb" and 1 this ends in "-DBFILE=mixed.fdb -ID=1 -LOGLEVEL=1 -HANDLE=", followed by
  // the host window's handle written as a decimal integer.
  const std::string s = "-DBHOST=" + Env("TRELVEX_FB_HOST") + " -DBPATH=" + Env("TRELVEX_FB_PATH") +
                        " -DBFILE=" + file + " -ID=" + std::to_string(konfId) + " -LOGLEVEL=1 -HANDLE=" +
                        std::to_string(reinterpret_cast<std::intptr_t>(host));
  return std::wstring(s.begin(), s.end());
}

World::World(const std::string& file) {
  const std::string client = Env("TRELVEX_FBCLIENT");
  REQUIRE(!client.empty() && !Env("TRELVEX_FB_HOST").empty());
  // Static, so the library is loaded once per process: the first World's client path is used, and
  // later Worlds reuse it.
  static HMODULE forwarder = LoadLibraryA(client.c_str());
  REQUIRE(forwarder != nullptr);
  trelvex::db::Client(trelvex::win32::Win32System());
  // Host, path and file are joined with nothing between them, so the environment values must
  // already carry their separators.
  db_.SetDatabaseName(Env("TRELVEX_FB_HOST") + Env("TRELVEX_FB_PATH") + file);
  // With WIN1250, text columns arrive as Windows-1250 bytes, which Rows turns into UTF-8 for
  // comparison with the tests' literals.
  db_.SetParams({"user_name=sysdba", "password=" + Env("TRELVEX_FB_PASSWORD"), "lc_ctype=WIN1250"});
  db_.Connect();
}

void World::Exec(const std::string& sql) {
  trelvex::db::Transaction tr(db_);
  tr.Start();
  trelvex::db::Query q(tr, sql);
  q.ExecSQL();
  tr.Commit();
}

std::string World::Text(const std::string& sql) {
  trelvex::db::Transaction tr(db_);
  tr.Start();
  trelvex::db::Query q(tr, sql);
  q.Open();
  // Only the first column of the first row is returned; no rows gives an empty string.
  return q.Eof() ? std::string() : q.Field(0).AsString();
}

Lines World::Rows(const std::string& sql) {
  trelvex::db::Transaction tr(db_);
  tr.Start();
  trelvex::db::Query q(tr, sql);
  q.Open();
  Lines rows;
  for (q.First(); !q.Eof(); q.Next()) {
    std::string row;
    // Columns 1, 2 and "x" give "1|2|x"; an empty field leaves an empty segment between the bars.
    for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Field(i).AsString();
    rows.push_back(trelvex::Cp1250ToUtf8(row));
  }
  return rows;
}

trelvex::TDateTime World::DateTime(const std::string& sql) {
  trelvex::db::Transaction tr(db_);
  tr.Start();
  trelvex::db::Query q(tr, sql);
  q.Open();
  REQUIRE(!q.Eof());
  return q.Field(0).AsDateTime();
}

void CheckNotices(const std::vector<Expected>& expected) {
  // The failure count is taken first so that the received list is printed only when this call
  // added failures.
  const int failures = check::CaseFailures();
  // On a size mismatch the common prefix is still compared item by item.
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

Lines RunWithClient(const std::wstring& folder, const char* file, int konfId) {
  HostWindow host;
  const std::wstring exe = PrepareClientFolder(folder);
  Worker worker(exe, DbSwitches(file, konfId, host.hwnd()));
  RequireOwnEnd(worker, 60000);
  CheckRecords(worker);
  REQUIRE(!notices.empty());
  CHECK_EQ(notices[0].code, 2);
  CHECK_EQ(notices[0].text, std::string(TRELVEX_EXPECTED_VERSION));
  CHECK_EQ(notices[0].windowPid, worker.pid());
  std::wstring fileName;
  std::string raw;
  Lines texts;
  for (const std::string& line : ReadLog(exe, fileName, raw)) {
    // Keeps the text after the first 24 characters; lines of 24 characters or fewer are dropped.
    if (line.size() > 24) texts.push_back(line.substr(24));
  }
  return texts;
}

std::string SummaryDate(trelvex::TDateTime value) {
  const trelvex::CivilDateTime c = trelvex::DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour, c.minute,
                c.second);
  return text;
}

// Expected texts are written in UTF-8, but notices arrive in Windows-1250, so they are converted
// before comparing.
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
  // Splits on '\n' only, so "a\r\nb" gives "a\r" and "b", which is why callers accept a trailing
  // CR. A final newline adds no empty line.
  for (std::size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1) {
    lines.push_back(text.substr(start, pos - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ErpFile(const char* db, const char* name) {
  return ReadAll(Env("TRELVEX_FB_ROOT") + "\\" + db + "\\optima\\" + name);
}

void WriteErpFile(const char* db, const char* name, const std::string& text) {
  const std::string path = Env("TRELVEX_FB_ROOT") + "\\" + db + "\\optima\\" + name;
  // CREATE_ALWAYS truncates any earlier content, and sharing 0 keeps other openers out while
  // writing.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  REQUIRE(written == text.size());
}

std::string DelayErpCalls(const char* db, const std::string& delay) {
  const std::string state = ErpFile(db, "optima-sim.json");
  std::string delayed = state;
  // Needs the exact text "fail": {} in the state. The delay entry goes in just before it, for
  // example "delay": { "Import.ImportFromFile": 300 }, followed by "fail": {}. The unmodified
  // state is returned to the caller.
  const std::size_t fail = delayed.find("\"fail\": {}");
  REQUIRE(fail != std::string::npos);
  delayed.insert(fail, "\"delay\": " + delay + ",\n  ");
  WriteErpFile(db, "optima-sim.json", delayed);
  return state;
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

// The pointers point into notices and stay valid only while that vector is not changed.
std::vector<const Notice*> WithCode(std::int32_t code) {
  std::vector<const Notice*> out;
  for (const Notice& n : notices) {
    if (n.code == code) out.push_back(&n);
  }
  return out;
}

}  // namespace host

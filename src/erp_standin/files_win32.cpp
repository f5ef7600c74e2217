// The stand-in's file operations over the Windows file API. Readers share
// deletion and hold their handles only while they read; a save that finds
// the state file open in another process (Windows refuses to replace an open
// file) tries again until that reader is done. Appends use FILE_APPEND_DATA
// alone, which places every write whole at the end of the file.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "erp_standin/files.h"
#include "erp_standin/support.h"

namespace trelvex::erp_standin {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string ErrorText(DWORD error) { return "błąd systemu " + std::to_string(error); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (Valid()) CloseHandle(h_);
  }
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  bool Close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

std::optional<FileId> IdOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  FileId id;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  id.mtime = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                       info.ftLastWriteTime.dwLowDateTime);
  return id;
}

bool WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<FileId> StatFile(const std::filesystem::path& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return std::nullopt;
  return IdOfHandle(h.Get());
}

FileContent ReadWholeFile(const std::filesystem::path& path) {
  Handle h(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!h.Valid()) Fail("Nie można otworzyć pliku " + PathUtf8(path) + ": " + ErrorText(GetLastError()));
  FileContent content;
  if (const std::optional<FileId> id = IdOfHandle(h.Get())) content.id = *id;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.Get(), buf, sizeof buf, &n, nullptr))
      Fail("Nie można odczytać pliku " + PathUtf8(path) + ": " + ErrorText(GetLastError()));
    if (n == 0) break;
    content.text.append(buf, n);
  }
  return content;
}

void ReplaceWholeFile(const std::filesystem::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  tmp += L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter++) + L".tmp";
  Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) Fail("Nie można zapisać pliku " + PathUtf8(path) + ": " + ErrorText(GetLastError()));
  bool done = WriteAll(h.Get(), text) && FlushFileBuffers(h.Get()) && h.Close();
  // Another process reading the file keeps it open for a moment; the save
  // waits for that, at most kReplaceWaitMs.
  constexpr auto kReplaceWaitMs = std::chrono::milliseconds(10000);
  const auto deadline = std::chrono::steady_clock::now() + kReplaceWaitMs;
  while (done && !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= deadline) {
      done = false;
      SetLastError(error);
      break;
    }
    Sleep(1);
  }
  if (!done) {
    const DWORD error = GetLastError();
    DeleteFileW(tmp.c_str());
    Fail("Nie można zapisać pliku " + PathUtf8(path) + ": " + ErrorText(error));
  }
}

void AppendFile::Append(std::string_view text) {
  if (handle_ == -1) {
    const HANDLE h = CreateFileW(path_.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      Fail("Nie można otworzyć pliku " + PathUtf8(path_) + ": " + ErrorText(GetLastError()));
    handle_ = reinterpret_cast<std::intptr_t>(h);
    id_ = IdOfHandle(h).value_or(FileId{});
  }
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &written,
                 nullptr) ||
      written != text.size()) {
    const DWORD error = GetLastError();
    Close();
    Fail("Nie można zapisać pliku " + PathUtf8(path_) + ": " + ErrorText(error));
  }
}

void AppendFile::Recheck() {
  if (handle_ == -1) return;
  const std::optional<FileId> id = StatFile(path_);
  if (!id || !id->SameFile(id_)) Close();
}

void AppendFile::Close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

FileLock::FileLock(const std::filesystem::path& path, int timeoutMs) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("Nie można otworzyć pliku " + PathUtf8(path) + ": " + ErrorText(GetLastError()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(h);
      Fail("Nie można zablokować pliku " + PathUtf8(path) + ": " +
           (error == ERROR_LOCK_VIOLATION ? std::string("plik jest zablokowany przez inny proces")
                                          : ErrorText(error)));
    }
    Sleep(2);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace trelvex::erp_standin

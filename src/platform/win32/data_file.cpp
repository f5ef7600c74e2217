// Data files of the Windows build: positioned reads and synced appends, whole
// files written and renamed into place (the ledger of documents sent to the
// ERP and its permission file).
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "common/error.h"
#include "platform/win32/system.h"
#include "platform/win32/win_text.h"

namespace trelvex::win32 {
namespace {

[[noreturn]] void RaiseError(DWORD error) {
  std::string text = SystemErrorText(error);
  if (text.empty()) text = "System error " + std::to_string(error);
  throw Exception(text);
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

void WriteAll(HANDLE handle, std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at = At(offset + done);
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(handle, bytes.data() + done, chunk, &written, &at)) RaiseError(GetLastError());
    if (written == 0) RaiseError(ERROR_DISK_FULL);
    done += written;
  }
}

class Win32DataFile final : public IDataFile {
 public:
  explicit Win32DataFile(HANDLE handle) : handle_(handle) {}
  ~Win32DataFile() override { CloseHandle(handle_); }
  Win32DataFile(const Win32DataFile&) = delete;
  Win32DataFile& operator=(const Win32DataFile&) = delete;

  std::uint64_t Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size)) RaiseError(GetLastError());
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::string ReadAt(std::uint64_t offset, std::size_t limit) override {
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
      OVERLAPPED at = At(offset + got);
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(limit - got, 1u << 30));
      if (!ReadFile(handle_, bytes.data() + got, chunk, &n, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        RaiseError(error);
      }
      if (n == 0) break;
      got += n;
    }
    bytes.resize(got);
    return bytes;
  }

  void Append(std::string_view bytes) override {
    // One write of the whole through a handle that may only append: the
    // file system puts it after whatever another process appended, never
    // over it. A write cut short is not continued (another process's bytes
    // may follow by now); what it wrote stays a torn line at the end.
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      RaiseError(GetLastError());
    }
    if (written != bytes.size()) RaiseError(ERROR_DISK_FULL);
    if (!FlushFileBuffers(handle_)) RaiseError(GetLastError());
  }

  std::string Identity() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_, &info)) RaiseError(GetLastError());
    return std::to_string(info.dwVolumeSerialNumber) + ":" +
           std::to_string((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  }

 private:
  HANDLE handle_;
};

HANDLE Open(const std::filesystem::path& file, DWORD access, DWORD disposition) {
  return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::unique_ptr<IDataFile> Win32System::OpenDataFile(const std::filesystem::path& file, bool create) const {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
  }
  // Read, and appended to: without FILE_WRITE_DATA every write goes to the
  // end of the file.
  HANDLE handle = Open(file, FILE_GENERIC_READ | FILE_APPEND_DATA, create ? OPEN_ALWAYS : OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (!create && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return nullptr;
    RaiseError(error);
  }
  return std::make_unique<Win32DataFile>(handle);
}

void Win32System::WriteWholeFile(const std::filesystem::path& file, std::string_view bytes) const {
  HANDLE handle = Open(file, GENERIC_WRITE, CREATE_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) RaiseError(GetLastError());
  Win32DataFile held(handle);
  WriteAll(handle, 0, bytes);
  if (!FlushFileBuffers(handle)) RaiseError(GetLastError());
}

void Win32System::RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) const {
  // A file that another program has open for a moment (a virus scanner, an
  // indexer) cannot be replaced: tried again for about two seconds.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100) RaiseError(error);
    Sleep(20);
  }
}

}  // namespace trelvex::win32

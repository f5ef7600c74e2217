// Files held under a LockFileEx(), exclusive or shared, for the worker's
// records and its ledger.
#include <windows.h>

#include <system_error>

#include "common/error.h"
#include "platform/win32/system.h"
#include "platform/win32/win_text.h"

namespace trelvex::win32 {
namespace {

// The lock covers one byte far past the data, so that the file's bytes stay
// readable and writable through the handle that holds it.
constexpr DWORD kLockOffsetHigh = 0;
constexpr DWORD kLockOffsetLow = 0x40000000;

[[noreturn]] void RaiseError(DWORD error) {
  std::string text = SystemErrorText(error);
  if (text.empty()) text = "System error " + std::to_string(error);
  throw Exception(text);
}

// Whether two handles are the same file.
bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

HANDLE OpenShared(const std::filesystem::path& file, DWORD disposition) {
  return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

class Win32LockedFile final : public ILockedFile {
 public:
  Win32LockedFile(HANDLE handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  ~Win32LockedFile() override {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(handle_, 0, 1, 0, &at);
    CloseHandle(handle_);
  }
  Win32LockedFile(const Win32LockedFile&) = delete;
  Win32LockedFile& operator=(const Win32LockedFile&) = delete;

  std::string Read(std::size_t limit) override {
    std::string bytes(limit, '\0');
    DWORD got = 0;
    OVERLAPPED at{};
    if (!ReadFile(handle_, bytes.data(), static_cast<DWORD>(limit), &got, &at)) {
      const DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) RaiseError(error);
      got = 0;
    }
    bytes.resize(got);
    return bytes;
  }

  void Write(std::string_view bytes, bool sync) override {
    DWORD written = 0;
    OVERLAPPED at{};
    if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at)) {
      RaiseError(GetLastError());
    }
    if (written != bytes.size()) RaiseError(ERROR_DISK_FULL);
    if (sync && !FlushFileBuffers(handle_)) RaiseError(GetLastError());
  }

  void Remove() noexcept override { DeleteFileW(path_.c_str()); }

  bool IsAtPath() const override {
    HANDLE named = OpenShared(path_, OPEN_EXISTING);
    if (named == INVALID_HANDLE_VALUE) return false;
    const bool same = SameFile(handle_, named);
    CloseHandle(named);
    return same;
  }

 private:
  HANDLE handle_;
  std::filesystem::path path_;
};

}  // namespace

namespace {

// Opens `file` and locks it without waiting, exclusively or shared (`flags`
// with or without LOCKFILE_EXCLUSIVE_LOCK).
std::unique_ptr<ILockedFile> Lock(const std::filesystem::path& file, DWORD flags) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // A holder deletes its file while it still holds the lock; the name then
  // cannot be opened until the holder has closed it, and whoever opened the
  // old file before finds, once locked, that its name leads elsewhere (or
  // nowhere), and tries again.
  for (int attempt = 0; attempt < 200; ++attempt) {
    HANDLE handle = OpenShared(file, OPEN_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_ACCESS_DENIED || attempt == 199) RaiseError(error);
      Sleep(5);  // a file being deleted: its holder closes it at once
      continue;
    }
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(handle, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD error = GetLastError();
      CloseHandle(handle);
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return nullptr;
      RaiseError(error);
    }
    HANDLE named = OpenShared(file, OPEN_EXISTING);
    const bool same = named != INVALID_HANDLE_VALUE && SameFile(handle, named);
    if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
    if (same) return std::make_unique<Win32LockedFile>(handle, file);
    UnlockFileEx(handle, 0, 1, 0, &at);
    CloseHandle(handle);
  }
  RaiseError(ERROR_SHARING_VIOLATION);
}

}  // namespace

std::unique_ptr<ILockedFile> Win32System::OpenLockedFile(const std::filesystem::path& file) const {
  return Lock(file, LOCKFILE_EXCLUSIVE_LOCK);
}

std::unique_ptr<ILockedFile> Win32System::OpenLockedFileShared(const std::filesystem::path& file) const {
  return Lock(file, 0);
}

}  // namespace trelvex::win32

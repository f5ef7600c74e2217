// Files held under a flock(), exclusive or shared, for the worker's records
// and its ledger.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/posix/file_sync.h"
#include "platform/posix/process.h"

namespace trelvex::posix {
namespace {

class PosixLockedFile final : public ILockedFile {
 public:
  PosixLockedFile(int fd, std::filesystem::path path, bool created, bool folderMade)
      : fd_(fd), path_(std::move(path)), entryToSync_(created), folderToSync_(created && folderMade) {}
  ~PosixLockedFile() override { ::close(fd_); }  // closing releases the lock
  PosixLockedFile(const PosixLockedFile&) = delete;
  PosixLockedFile& operator=(const PosixLockedFile&) = delete;

  std::string Read(std::size_t limit) override {
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::pread(fd_, bytes.data() + got, limit - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseErrno(errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  void Write(std::string_view bytes, bool sync) override {
    ssize_t n;
    do {
      n = ::pwrite(fd_, bytes.data(), bytes.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) RaiseErrno(errno);
    if (static_cast<std::size_t>(n) != bytes.size()) RaiseErrno(ENOSPC);
    if (!sync) return;
    if (::fsync(fd_) != 0) RaiseErrno(errno);
    // A new file's name must survive a power cut as well as its bytes, and
    // so must the name of a folder made for it.
    if (entryToSync_) {
      SyncFolder(path_.parent_path());
      entryToSync_ = false;
    }
    if (folderToSync_) {
      SyncFolder(path_.parent_path().parent_path());
      folderToSync_ = false;
    }
  }

  void Remove() noexcept override { ::unlink(path_.c_str()); }

  bool IsAtPath() const override {
    struct stat held {}, named {};
    return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
  }

 private:
  int fd_;
  std::filesystem::path path_;
  bool entryToSync_;
  bool folderToSync_;
};

}  // namespace

namespace {

// Opens `file` and locks it with `operation` (LOCK_EX, LOCK_SH) without
// waiting.
std::unique_ptr<ILockedFile> Lock(const std::filesystem::path& file, int operation) {
  std::error_code ec;
  const bool folderMade = std::filesystem::create_directories(file.parent_path(), ec);
  // A holder removes its file while it still holds the lock; whoever opened
  // the old file meanwhile finds, once locked, that its name now leads
  // elsewhere, and tries again with the new file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool created = true;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) RaiseErrno(errno);
    if (::flock(fd, operation | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return nullptr;
      RaiseErrno(error);
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return std::make_unique<PosixLockedFile>(fd, file, created, folderMade);
    }
    ::close(fd);
  }
  RaiseErrno(EBUSY);
}

}  // namespace

std::unique_ptr<ILockedFile> PosixSystem::OpenLockedFile(const std::filesystem::path& file) const {
  return Lock(file, LOCK_EX);
}

std::unique_ptr<ILockedFile> PosixSystem::OpenLockedFileShared(const std::filesystem::path& file) const {
  return Lock(file, LOCK_SH);
}

}  // namespace trelvex::posix

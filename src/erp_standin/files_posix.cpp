/*
 * Implements the file operations on POSIX calls: identities from stat, whole-file reads,
 * replacement through a temporary file and rename, an append file kept open, and a lock taken with
 * flock. An identity joins device, inode, size and modification time in nanoseconds, so a rewrite
 * in place changes the identity while SameFile still matches. Failures raise with the system's
 * error text, and descriptors are opened close-on-exec.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "erp_standin/files.h"
#include "erp_standin/support.h"

namespace trelvex::erp_standin {

namespace {

std::string ErrnoText(int error) { return std::system_category().message(error); }

FileId IdOf(const struct stat& st) {
  // For example, tv_sec 5 and tv_nsec 250 give an mtime of 5000000250.
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  // Closes and reports whether the close succeeded (it may report a failed
  // write-back).
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// Writes all of `data`; false with errno set on failure.
bool WriteAll(int fd, std::string_view data) {
  // A short write carries on from where it stopped and an interrupted one is retried, so the
  // caller sees either all of the data written or an error.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<FileId> StatFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdOf(st);
}

FileContent ReadWholeFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0)
    Fail("Nie można otworzyć pliku " + PathUtf8(path) + ": " + ErrnoText(errno));
  FileContent content;
  content.id = IdOf(st);
  // The size only reserves space; reading goes on to end of file, so a file that grows meanwhile
  // is read to its new end.
  content.text.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Nie można odczytać pliku " + PathUtf8(path) + ": " + ErrnoText(errno));
    }
    content.text.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

void ReplaceWholeFile(const std::filesystem::path& path, std::string_view text) {
  // The temporary file lies beside the target so that rename stays within one filesystem; mkostemp
  // replaces the six X with a unique suffix.
  std::string tmpl = path.native() + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.Get() < 0) Fail("Nie można zapisać pliku " + PathUtf8(path) + ": " + ErrnoText(errno));
  struct stat old {};
  // The target's permission bits are kept, or 0644 is used for a new file, since mkostemp creates
  // the file as 0600.
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  // fsync comes before rename so the data are on disk before the name points at them. If any step
  // fails, the temporary file is removed and the target is left as it was.
  if (::fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), text) || ::fsync(fd.Get()) != 0 || !fd.Close() ||
      ::rename(tmpl.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink, which could overwrite it.
    const int error = errno;
    ::unlink(tmpl.c_str());
    Fail("Nie można zapisać pliku " + PathUtf8(path) + ": " + ErrnoText(error));
  }
}

void AppendFile::Append(std::string_view text) {
  // The file is opened on the first Append, and again after Close or Recheck dropped it. Its
  // identity is taken from the open descriptor, so Recheck compares against the file actually
  // written.
  if (handle_ < 0) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      Fail("Nie można otworzyć pliku " + PathUtf8(path_) + ": " + ErrnoText(error));
    }
    handle_ = fd;
    id_ = IdOf(st);
  }
  // One write with O_APPEND: the kernel places it whole at the end of the
  // file, whoever else appends at the same time.
  if (!WriteAll(static_cast<int>(handle_), text)) {
    const int error = errno;
    // The descriptor is dropped after a failed write so that the next Append reopens the path.
    Close();
    Fail("Nie można zapisać pliku " + PathUtf8(path_) + ": " + ErrnoText(error));
  }
}

void AppendFile::Recheck() {
  if (handle_ < 0) return;
  const std::optional<FileId> id = StatFile(path_);
  // SameFile compares only device and inode, so growth from other appenders keeps the handle,
  // while a removed or replaced file closes it.
  if (!id || !id->SameFile(id_)) Close();
}

void AppendFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

FileLock::FileLock(const std::filesystem::path& path, int timeoutMs) {
  // The lock file is created when missing and is not removed here, so every process locks the same
  // inode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) Fail("Nie można otworzyć pliku " + PathUtf8(path) + ": " + ErrnoText(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // flock has no timeout, so non-blocking tries repeat every 2 ms until the deadline. Errors other
  // than contention or an interrupt fail at once.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if ((error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      Fail("Nie można zablokować pliku " + PathUtf8(path) + ": " +
           (error == EWOULDBLOCK ? std::string("plik jest zablokowany przez inny proces") : ErrnoText(error)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  handle_ = fd;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  ::close(static_cast<int>(handle_));
}

}  // namespace trelvex::erp_standin

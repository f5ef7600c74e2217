// Data files of the Linux build: positioned reads and synced appends, whole
// files written and renamed into place (the ledger of documents sent to the
// ERP and its permission file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/posix/file_sync.h"
#include "platform/posix/process.h"

namespace trelvex::posix {
namespace {

void WriteAll(int fd, std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseErrno(errno);
    if (n == 0) RaiseErrno(ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

// Makes the missing folders above `file`, each one's name synced in its
// parent, so that a power cut cannot take them away.
void MakeFolders(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path dir = file.parent_path(); !dir.empty() && !std::filesystem::exists(dir, ec);
       dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) RaiseErrno(errno);
    SyncFolder(it->parent_path().empty() ? std::filesystem::path(".") : it->parent_path());
  }
}

class PosixDataFile final : public IDataFile {
 public:
  explicit PosixDataFile(int fd) : fd_(fd) {}
  ~PosixDataFile() override { ::close(fd_); }
  PosixDataFile(const PosixDataFile&) = delete;
  PosixDataFile& operator=(const PosixDataFile&) = delete;

  std::uint64_t Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) RaiseErrno(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::string ReadAt(std::uint64_t offset, std::size_t limit) override {
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::pread(fd_, bytes.data() + got, limit - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseErrno(errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  void Append(std::string_view bytes) override {
    // One write of the whole: the file is open with O_APPEND, so the system
    // puts it after whatever another process appended, never over it. A
    // write cut short is not continued, since another process's bytes may
    // follow by now; what it wrote stays a torn line at the end.
    ssize_t n;
    do {
      n = ::write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) RaiseErrno(errno);
    if (static_cast<std::size_t>(n) != bytes.size()) RaiseErrno(ENOSPC);
    if (::fsync(fd_) != 0) RaiseErrno(errno);
  }

  std::string Identity() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) RaiseErrno(errno);
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<IDataFile> PosixSystem::OpenDataFile(const std::filesystem::path& file, bool create) const {
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC;
  int fd = ::open(file.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    MakeFolders(file);
    fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      auto made = std::make_unique<PosixDataFile>(fd);
      SyncFolder(file.parent_path());
      return made;
    }
    if (errno == EEXIST) fd = ::open(file.c_str(), kFlags);
  }
  if (fd < 0 && errno == ENOENT && !create) return nullptr;
  if (fd < 0) RaiseErrno(errno);
  return std::make_unique<PosixDataFile>(fd);
}

void PosixSystem::WriteWholeFile(const std::filesystem::path& file, std::string_view bytes) const {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) RaiseErrno(errno);
  PosixDataFile held(fd);
  WriteAll(fd, 0, bytes);
  if (::fsync(fd) != 0) RaiseErrno(errno);
}

void PosixSystem::RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) RaiseErrno(errno);
  SyncFolder(to.parent_path());
}

}  // namespace trelvex::posix

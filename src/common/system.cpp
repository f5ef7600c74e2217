#include "common/system.h"

#include <utility>

#include "common/encoding.h"
#include "common/files.h"
#include "common/watchdog.h"

namespace trelvex {

namespace {

// The platform's locked file with each operation under the time limit.
class BoundedLockedFile final : public ILockedFile {
 public:
  BoundedLockedFile(std::unique_ptr<ILockedFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  ~BoundedLockedFile() override {
    Watchdog::Guard wait(files::WaitName("close", path_));
    file_.reset();
  }
  BoundedLockedFile(const BoundedLockedFile&) = delete;
  BoundedLockedFile& operator=(const BoundedLockedFile&) = delete;

  std::string Read(std::size_t limit) override {
    Watchdog::Guard wait(files::WaitName("read", path_));
    return file_->Read(limit);
  }
  void Write(std::string_view bytes, bool sync) override {
    Watchdog::Guard wait(files::WaitName("write", path_));
    file_->Write(bytes, sync);
  }
  void Remove() noexcept override {
    Watchdog::Guard wait(files::WaitName("remove", path_));
    file_->Remove();
  }
  bool IsAtPath() const override {
    Watchdog::Guard wait(files::WaitName("stat", path_));
    return file_->IsAtPath();
  }

 private:
  std::unique_ptr<ILockedFile> file_;
  std::string path_;  // Windows-1250
};

// The locked file that `open` gives for `file`, opened and then used under
// the time limit.
template <class Open>
std::unique_ptr<ILockedFile> Bounded(const std::filesystem::path& file, Open open) {
  std::string path = TextFromPath(file);
  std::unique_ptr<ILockedFile> opened;
  {
    Watchdog::Guard wait(files::WaitName("open", path));
    opened = open(file);
  }
  if (!opened) return nullptr;
  return std::make_unique<BoundedLockedFile>(std::move(opened), std::move(path));
}

}  // namespace

void ISystem::SetCurrentDir(const std::string& dir) const {
  Watchdog::Guard wait(files::WaitName("chdir", dir));
  ChangeCurrentDir(dir);
}

std::unique_ptr<ILockedFile> ISystem::LockFile(const std::filesystem::path& file) const {
  return Bounded(file, [this](const std::filesystem::path& f) { return OpenLockedFile(f); });
}

std::unique_ptr<ILockedFile> ISystem::LockFileShared(const std::filesystem::path& file) const {
  return Bounded(file, [this](const std::filesystem::path& f) { return OpenLockedFileShared(f); });
}

}  // namespace trelvex

#include "common/files.h"

#include <cerrno>
#include <system_error>

#include "common/encoding.h"
#include "common/watchdog.h"

namespace trelvex::files {

namespace fs = std::filesystem;

namespace {

std::string Named(std::string_view operation, const fs::path& path) { return WaitName(operation, TextFromPath(path)); }

}  // namespace

std::string WaitName(std::string_view operation, std::string_view path) {
  std::string what;
  what.reserve(operation.size() + 1 + path.size());
  what += operation;
  what += ' ';
  what += path;
  return what;
}

OutFile::OutFile(const fs::path& path) : path_(TextFromPath(path)) {
  Watchdog::Guard wait(WaitName("open", path_));
  errno = 0;
  out_.open(path, std::ios::binary | std::ios::trunc);
  error_ = errno;
  opened_ = out_.is_open();
}

OutFile::~OutFile() {
  if (!out_.is_open()) return;
  Watchdog::Guard wait(WaitName("close", path_));
  out_.close();
}

void OutFile::Write(std::string_view bytes) {
  Watchdog::Guard wait(WaitName("write", path_));
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool OutFile::Close() {
  Watchdog::Guard wait(WaitName("close", path_));
  out_.close();
  return !out_.fail();
}

void MakeFolder(const fs::path& dir) {
  Watchdog::Guard wait(Named("mkdir", dir));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directory(dir, ec);
}

bool Link(const fs::path& existing, const fs::path& link) {
  Watchdog::Guard wait(Named("link", link));
  std::error_code ec;
  fs::create_hard_link(existing, link, ec);
  return !ec;
}

bool Rename(const fs::path& from, const fs::path& to) {
  Watchdog::Guard wait(Named("rename", to));
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

bool Exists(const fs::path& path) {
  Watchdog::Guard wait(Named("stat", path));
  std::error_code ec;
  return fs::exists(path, ec);
}

void Remove(const fs::path& path) {
  Watchdog::Guard wait(Named("remove", path));
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace trelvex::files

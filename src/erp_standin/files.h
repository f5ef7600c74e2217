#pragma once
// The file operations of the ERP stand-in over the operating system's own
// calls (files_posix.cpp, files_win32.cpp). Several worker processes may use
// one ERP directory at once: the state file is replaced whole and changed only
// under a lock, and appended lines go out in one write each. Failures raise
// EOleException with a Polish text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trelvex::erp_standin {

// What tells one state of a file from another without reading it.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const FileId&) const = default;
  bool SameFile(const FileId& other) const { return volume == other.volume && index == other.index; }
};

// The file's identity; nullopt when it does not exist.
std::optional<FileId> StatFile(const std::filesystem::path& path);

// The whole content of a file with the identity of what was read.
struct FileContent {
  std::string text;
  FileId id;
};
FileContent ReadWholeFile(const std::filesystem::path& path);

// Replaces `path` with `text` through a temporary file beside it and a
// rename, so that the file is never seen half written, even after a crash.
void ReplaceWholeFile(const std::filesystem::path& path, std::string_view text);

// A file that text is appended to, kept open across calls. Each Append goes
// out in one append write, so that lines of several processes never mix.
// When the file is removed or replaced from outside, Recheck lets the next
// Append open the new one.
class AppendFile {
 public:
  explicit AppendFile(std::filesystem::path path) : path_(std::move(path)) {}
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { Close(); }

  void Append(std::string_view text);
  void Recheck();
  void Close();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
  FileId id_;
};

// An exclusive lock on `path` (created when missing) between processes,
// held for the object's life. Waits at most `timeoutMs`, then raises.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path, int timeoutMs = 30000);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace trelvex::erp_standin

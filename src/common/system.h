#pragma once
// The operating system's services as the subsystems see them; each platform
// layer (src/platform/<platform>) implements them and the program's entry
// passes them on. Nothing here names an operating-system type.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelvex {

// A shared library loaded at run time.
class SharedLibrary {
 public:
  virtual ~SharedLibrary() = default;
  // Address of an exported symbol, or nullptr.
  virtual void* Symbol(const char* name) const = 0;
};

// A small file held under a lock of the operating system for as long as the
// object lives: exclusive (no other holder), or shared (with other shared
// holders, never with an exclusive one). The lock goes with the process that
// holds it, so it proves on this machine that its holder is alive. The files
// ISystem hands out run every operation, closing too, under the time limit.
class ILockedFile {
 public:
  virtual ~ILockedFile() = default;  // unlocks and closes; the file stays
  // The file's first `limit` bytes (fewer when it is shorter).
  virtual std::string Read(std::size_t limit) = 0;
  // Writes `bytes` at the start of the file in one positioned write. With
  // `sync` they are on the disk when it returns, and so is the folder's entry
  // of a file this object created. Raises Exception with the system's text.
  virtual void Write(std::string_view bytes, bool sync) = 0;
  // Deletes the file while the lock is still held; never raises.
  virtual void Remove() noexcept = 0;
  // Whether the file held is still the one at its path (not deleted, and not
  // replaced by another file, a copy of it for instance): the lock proves
  // nothing about a file nobody else can find any more.
  virtual bool IsAtPath() const = 0;
};

// A data file opened for one short piece of work and closed again: read at
// any offset, written only at its end, each write synced. Files that another
// process may replace by a rename are never held open for long (on Windows a
// file that is open cannot be replaced).
class IDataFile {
 public:
  virtual ~IDataFile() = default;  // closes
  // The file's size in bytes.
  virtual std::uint64_t Size() = 0;
  // Up to `limit` bytes from `offset` (fewer at the end of the file).
  virtual std::string ReadAt(std::uint64_t offset, std::size_t limit) = 0;
  // Writes `bytes` at the end of the file in one write (O_APPEND,
  // FILE_APPEND_DATA), so that processes appending at once never write over
  // each other, then syncs the file (fsync, FlushFileBuffers): on the disk
  // when it returns. A write that the system cuts short raises, and leaves
  // the bytes it wrote at the end of the file.
  virtual void Append(std::string_view bytes) = 0;
  // Which file this is on its volume (device and inode; volume serial
  // number and file index), as text.
  virtual std::string Identity() = 0;
};

class ISystem {
 public:
  virtual ~ISystem() = default;
  // Full path of the program file.
  virtual std::filesystem::path ProgramFile() const = 0;
  // File version of a program file as four numbers joined by dots; empty
  // when it has none.
  virtual std::string FileVersionText(const std::filesystem::path& programFile) const = 0;
  // Makes `dir` (Windows-1250 text) the process's current directory, under
  // the time limit ("chdir <dir>"); raises Exception with the system's text
  // on failure.
  void SetCurrentDir(const std::string& dir) const;
  // The directory separator of the platform's paths ('/' or '\\').
  virtual char PathSeparator() const = 0;
  // Loads the first library of `names` that loads; nullptr with `error` set
  // when none does.
  virtual std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::vector<std::string>& names,
                                                           std::string& error) const = 0;
  // File names of the Firebird client library, in the order they are tried.
  virtual std::vector<std::string> FirebirdClientLibraryNames() const = 0;
  // Opens `file` (creating it and its folder when missing) and locks it
  // exclusively without waiting: nullptr when another process holds the
  // lock. Raises Exception with the system's text when it cannot be opened.
  // The folder may be a network share: the opening and every operation of
  // the file run under the time limit, named by the operation and the path
  // ("open <path>", "read", "write" with its syncs, "remove", "close").
  std::unique_ptr<ILockedFile> LockFile(const std::filesystem::path& file) const;
  // The same with a shared lock: nullptr only when another process holds the
  // lock exclusively.
  std::unique_ptr<ILockedFile> LockFileShared(const std::filesystem::path& file) const;
  // Opens `file` for reading and writing. A missing file is created when
  // `create` (and the folders above it), and the new names are synced to the
  // disk; nullptr when it is missing and not `create`. Raises Exception with
  // the system's text.
  virtual std::unique_ptr<IDataFile> OpenDataFile(const std::filesystem::path& file, bool create) const = 0;
  // Writes `bytes` as the whole of `file` (created or emptied first) and
  // syncs it. Raises Exception with the system's text.
  virtual void WriteWholeFile(const std::filesystem::path& file, std::string_view bytes) const = 0;
  // Renames `from` to `to`, replacing `to`, and syncs their folder: after a
  // crash the name leads to the old file or the new one, whole. Raises
  // Exception with the system's text.
  virtual void RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
  // Ends the process at once with exit code 0, from any thread, whatever the
  // other threads are doing; nothing else of the program runs any more.
  [[noreturn]] virtual void EndProcess() const = 0;
  // A named point of the export where a test build can hold the process
  // (stopped until it is let go), to show what a second worker does
  // meanwhile. Does nothing in a program built for use.
  virtual void HoldPoint(const char* /*name*/) const {}

 protected:
  // The platform's operations behind SetCurrentDir, LockFile and
  // LockFileShared, which put them under the time limit; callers never reach
  // them directly.
  virtual void ChangeCurrentDir(const std::string& dir) const = 0;
  virtual std::unique_ptr<ILockedFile> OpenLockedFile(const std::filesystem::path& file) const = 0;
  virtual std::unique_ptr<ILockedFile> OpenLockedFileShared(const std::filesystem::path& file) const = 0;
};

}  // namespace trelvex

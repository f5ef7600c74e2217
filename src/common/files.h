#pragma once
// Files in folders that may be network shares: the document files in
// KATALOG and the log folder. A share that stops answering holds a call on
// it for good, so every operation here runs under the time limit
// (Watchdog), named in its report by the operation and the path, e.g.
// "open C:\Optima\Import\12.xml". The worker reaches those folders only
// through these; its record files go through ISystem::LockFile, which does
// the same.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace trelvex::files {

// What a wait on a file is called in its time-limit report: the operation
// and the path (Windows-1250), e.g. "write C:\Trelvex\Log\x.tmp".
std::string WaitName(std::string_view operation, std::string_view path);

// A file written from its start.
class OutFile {
 public:
  // Creates `path`, or empties the file there.
  explicit OutFile(const std::filesystem::path& path);
  ~OutFile();  // closes the file when Close did not
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Whether it opened; when it did not, Error() is the system's error
  // number (0 when none was given).
  bool Ok() const { return opened_; }
  int Error() const { return error_; }
  void Write(std::string_view bytes);
  // Closes the file; whether every byte went out.
  bool Close();

 private:
  std::string path_;  // Windows-1250, for the reports
  std::ofstream out_;
  bool opened_ = false;
  int error_ = 0;
};

// Makes the folder `dir` (one level) unless it is there; a failure shows
// when a file is created in it.
void MakeFolder(const std::filesystem::path& dir);
// Gives the file `existing` the second name `link`; false when that cannot
// be done (the name is taken, or the file system has no such links).
bool Link(const std::filesystem::path& existing, const std::filesystem::path& link);
// Moves `from` to `to`; false when it cannot.
bool Rename(const std::filesystem::path& from, const std::filesystem::path& to);
bool Exists(const std::filesystem::path& path);
// Deletes the file if it is there.
void Remove(const std::filesystem::path& path);

}  // namespace trelvex::files

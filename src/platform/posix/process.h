#pragma once
// Process set-up and system services of the Linux build: the command line as
// main received it, the signals the worker must not die of, and ISystem.
#include <string>
#include <vector>

#include "common/system.h"

namespace trelvex::posix {

// Keeps argc/argv for CommandLineParams and ignores SIGPIPE (a host that
// closed its socket must not end the worker). Call first in main.
void InitProcess(int argc, char** argv);

// Command-line parameters as Windows-1250 text; parameter 0 is the program
// file. Without InitProcess (a test program) the kernel's copy of the
// command line.
std::vector<std::string> CommandLineParams();

class PosixSystem : public ISystem {
 public:
  std::filesystem::path ProgramFile() const override;
  std::string FileVersionText(const std::filesystem::path& programFile) const override;
  char PathSeparator() const override { return '/'; }
  std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::vector<std::string>& names,
                                                   std::string& error) const override;
  std::vector<std::string> FirebirdClientLibraryNames() const override { return {"libfbclient.so.2"}; }
  std::unique_ptr<IDataFile> OpenDataFile(const std::filesystem::path& file, bool create) const override;
  void WriteWholeFile(const std::filesystem::path& file, std::string_view bytes) const override;
  void RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) const override;
  [[noreturn]] void EndProcess() const override;
  // In a test build, TRELVEX_HOLD_AT=<name> in the environment stops the
  // process (SIGSTOP) the first time it reaches that point; the test lets it
  // go on with SIGCONT.
  void HoldPoint(const char* name) const override;

 protected:
  void ChangeCurrentDir(const std::string& dir) const override;
  std::unique_ptr<ILockedFile> OpenLockedFile(const std::filesystem::path& file) const override;
  std::unique_ptr<ILockedFile> OpenLockedFileShared(const std::filesystem::path& file) const override;
};

}  // namespace trelvex::posix

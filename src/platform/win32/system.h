#pragma once
// System services of the Windows build: the command line and ISystem.
#include <string>
#include <vector>

#include "common/system.h"

namespace trelvex::win32 {

// Command-line parameters as Windows-1250 text; parameter 0 is the program file.
std::vector<std::string> CommandLineParams();

class Win32System final : public ISystem {
 public:
  std::filesystem::path ProgramFile() const override;
  std::string FileVersionText(const std::filesystem::path& programFile) const override;
  char PathSeparator() const override { return '\\'; }
  std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::vector<std::string>& names,
                                                   std::string& error) const override;
  std::vector<std::string> FirebirdClientLibraryNames() const override {
    return {"fbclient.dll", "gds32.dll"};
  }
  std::unique_ptr<IDataFile> OpenDataFile(const std::filesystem::path& file, bool create) const override;
  void WriteWholeFile(const std::filesystem::path& file, std::string_view bytes) const override;
  void RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) const override;
  [[noreturn]] void EndProcess() const override;

 protected:
  void ChangeCurrentDir(const std::string& dir) const override;
  std::unique_ptr<ILockedFile> OpenLockedFile(const std::filesystem::path& file) const override;
  std::unique_ptr<ILockedFile> OpenLockedFileShared(const std::filesystem::path& file) const override;
};

}  // namespace trelvex::win32

// Run-time loading of shared libraries (the Firebird client) with dlopen.
#include <dlfcn.h>

#include "platform/posix/process.h"

namespace trelvex::posix {
namespace {

class PosixSharedLibrary final : public SharedLibrary {
 public:
  explicit PosixSharedLibrary(void* handle) : handle_(handle) {}
  ~PosixSharedLibrary() override { dlclose(handle_); }
  PosixSharedLibrary(const PosixSharedLibrary&) = delete;
  PosixSharedLibrary& operator=(const PosixSharedLibrary&) = delete;

  void* Symbol(const char* name) const override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

}  // namespace

std::unique_ptr<SharedLibrary> PosixSystem::LoadSharedLibrary(const std::vector<std::string>& names,
                                                              std::string& error) const {
  error.clear();
  for (const std::string& name : names) {
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      error.clear();
      return std::make_unique<PosixSharedLibrary>(handle);
    }
    const char* text = dlerror();
    if (!error.empty()) error += "\r\n";
    error += text ? text : name;
  }
  if (names.empty()) error = "no library name given";
  return nullptr;
}

}  // namespace trelvex::posix

#include "platform/posix/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/encoding.h"
#include "common/error.h"

namespace trelvex::posix {

void RaiseErrno(int error) { throw Exception(Utf8ToCp1250(std::system_category().message(error))); }

void SyncFolder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseErrno(errno);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) RaiseErrno(error);
}

}  // namespace trelvex::posix

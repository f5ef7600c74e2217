#pragma once
// The pieces the Linux layer's files share: a system error raised with its
// words, and a folder's entries synced to the disk.
#include <filesystem>

namespace trelvex::posix {

// Raises Exception with the system's words for `error` (an errno value).
[[noreturn]] void RaiseErrno(int error);
// Flushes the folder's entries (names made, renamed or removed) to the disk.
void SyncFolder(const std::filesystem::path& dir);

}  // namespace trelvex::posix

#pragma once
// The host link of the Linux build: the host's "window handle" is the number
// of an inherited file descriptor of a connected stream socket.
#include "session/host_notice.h"

namespace trelvex::posix {

class SocketHostLink : public IHostLink {
 public:
  SocketHostLink();
  // Writes the 264-byte record and waits for the host's 4-byte little-endian
  // answer; 0 when the descriptor is not a connected stream socket, the write
  // or the read fails, or the host answers 0; nothing when the write and the
  // answer together take longer than `limit`.
  std::optional<std::int32_t> Send(std::int64_t hostWnd, const HostNotice& notice,
                                   std::chrono::milliseconds limit) override;
};

}  // namespace trelvex::posix

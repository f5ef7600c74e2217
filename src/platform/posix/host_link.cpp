#include "platform/posix/host_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace trelvex::posix {

namespace {

void PutInt32(unsigned char* out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::int32_t GetInt32(const unsigned char* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return static_cast<std::int32_t>(v);
}

// Only a stream socket may be written to: the number could name any other
// open file of the worker (its standard output, a database file).
bool IsStreamSocket(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// How a transfer with the host ended.
enum class Transfer { Done, Failed, TimedOut };

// Waits until `fd` is ready for `events` or the deadline passes.
Transfer AwaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Transfer::TimedOut;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Transfer::Failed;
    if (n > 0) return Transfer::Done;  // ready, or an error the transfer reports
  }
}

// Writes (ReadAll: reads) the whole buffer before the deadline, waiting for
// the socket between the parts and never inside a send or receive.
Transfer WriteAll(int fd, const unsigned char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    if (const Transfer ready = AwaitReady(fd, POLLOUT, deadline); ready != Transfer::Done) return ready;
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Transfer::Failed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Transfer::Done;
}

Transfer ReadAll(int fd, unsigned char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    if (const Transfer ready = AwaitReady(fd, POLLIN, deadline); ready != Transfer::Done) return ready;
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Transfer::Failed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Transfer::Done;
}

}  // namespace

SocketHostLink::SocketHostLink() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::int32_t> SocketHostLink::Send(std::int64_t hostWnd, const HostNotice& notice,
                                                 std::chrono::milliseconds limit) {
  if (hostWnd < 0 || hostWnd > INT_MAX) return 0;
  const int fd = static_cast<int>(hostWnd);
  if (!IsStreamSocket(fd)) return 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::array<unsigned char, sizeof(HostNotice)> record{};
  PutInt32(record.data(), notice.Code);
  PutInt32(record.data() + 4, notice.Value);
  const std::size_t length = notice.TextLength;
  record[8] = static_cast<unsigned char>(length);
  std::memcpy(record.data() + 9, notice.Text, length);  // the rest stays zero

  unsigned char answer[4];
  Transfer t = WriteAll(fd, record.data(), record.size(), deadline);
  if (t == Transfer::Done) t = ReadAll(fd, answer, sizeof answer, deadline);
  if (t == Transfer::TimedOut) return std::nullopt;
  if (t == Transfer::Failed) return 0;
  return GetInt32(answer);
}

}  // namespace trelvex::posix

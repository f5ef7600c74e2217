#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace trelvex::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One direction of a connection: what was read from `from` and not yet
// written to `to`.
struct Flow {
  int from = -1, to = -1;
  std::string pending;
  bool ended = false;  // `from` reached its end; `to` was told once pending is out
  bool done = false;   // ended and told
};

struct Link {
  int client = -1, server = -1;
  Flow up, down;  // client to server, server to client
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

}  // namespace

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t length = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("proxy: " + std::string(std::strerror(errno)));
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  quit_ = true;
  Wake();
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TcpProxy::HostPrefix() const { return "127.0.0.1/" + std::to_string(port_) + ":"; }

void TcpProxy::StopForwarding() {
  stopped_ = true;
  Wake();
}

void TcpProxy::Resume() {
  stopped_ = false;
  Wake();
}

void TcpProxy::Wake() { (void)!::write(wake_[1], "x", 1); }

void TcpProxy::Run() {
  std::list<Link> links;
  while (!quit_) {
    const bool stopped = stopped_;
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (!stopped) fds.push_back({listener_, POLLIN, 0});
    // Each flow reads while it holds nothing and writes while it does.
    std::vector<Flow*> flows;
    if (!stopped) {
      for (Link& link : links) {
        for (Flow* f : {&link.up, &link.down}) {
          if (f->done) continue;
          if (!f->pending.empty()) {
            fds.push_back({f->to, POLLOUT, 0});
          } else if (!f->ended) {
            fds.push_back({f->from, POLLIN, 0});
          } else {
            ::shutdown(f->to, SHUT_WR);
            f->done = true;
            continue;
          }
          flows.push_back(f);
        }
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (stopped) continue;
    std::size_t at = 1;
    if (fds[at++].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in target = Loopback(targetPort_);
      if (client >= 0 && server >= 0 &&
          ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        Link& link = links.emplace_back();
        link.client = client;
        link.server = server;
        link.up.from = link.down.to = client;
        link.up.to = link.down.from = server;
      } else {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
      }
    }
    for (Flow* f : flows) {
      const short revents = fds[at++].revents;
      if (!revents) continue;
      if (!f->pending.empty()) {
        const ssize_t n = ::send(f->to, f->pending.data(), f->pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          f->pending.erase(0, static_cast<std::size_t>(n));
          forwarded_ += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          f->pending.clear();
          f->ended = true;
        }
      } else {
        char buf[16384];
        const ssize_t n = ::recv(f->from, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          f->pending.assign(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          f->ended = true;
        }
      }
    }
    links.remove_if([](const Link& l) { return l.up.done && l.down.done; });
  }
}

}  // namespace trelvex::test

#pragma once
// A TCP proxy on loopback between the worker and the database server, as the
// network the worker reaches the server through. It forwards both ways until
// it is stopped; then it forwards nothing, accepts nobody and closes nothing,
// as a dropped VPN or a pulled cable looks to both ends. Resumed, it forwards
// what it holds, the ends' closings included.
#include <atomic>
#include <string>
#include <thread>

namespace trelvex::test {

class TcpProxy {
 public:
  // Forwards connections made to Port() to 127.0.0.1:`targetPort`.
  explicit TcpProxy(int targetPort);
  ~TcpProxy();  // closes every connection
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1/<port>:", the DBHOST of a worker that goes through the proxy.
  std::string HostPrefix() const;

  void StopForwarding();
  void Resume();
  // Bytes forwarded so far, both ways.
  long long Forwarded() const { return forwarded_.load(); }

 private:
  void Run();
  void Wake();

  int targetPort_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> quit_{false};
  std::atomic<long long> forwarded_{0};
  std::thread thread_;
};

}  // namespace trelvex::test

#pragma once
// The worker window as the shell sees it; each platform implements it.
#include <cstdint>
#include <string>

namespace trelvex {

class IWorkerWindow {
 public:
  virtual ~IWorkerWindow() = default;
  // The value that START carries (the worker window's handle).
  virtual std::int64_t Handle() const = 0;
  virtual void SetCaption(const std::string& text) = 0;
  // Appends one finished line (time stamp included) to the on-screen log.
  virtual void AddLine(const std::string& line) = 0;
  virtual void SetProgress(int position) = 0;  // 0..100
  // Asks the window to end the worker once the current work is done (the
  // Windows window posts APP_TERMINATE to itself).
  virtual void PostTerminate() = 0;
  // Lets pending window messages be processed (between requests).
  virtual void ProcessMessages() = 0;
  // Shows a finished line added from another thread where the platform
  // shows log lines without the window (the Linux build: standard output);
  // the window itself is never touched from there. Never waits on whoever
  // reads them.
  virtual void EchoLine(const std::string& line) { (void)line; }
  // Before the process ends from another thread: lets the echoed lines go
  // out, waiting a bounded time at most. Safe from any thread.
  virtual void FlushEcho() {}
};

}  // namespace trelvex

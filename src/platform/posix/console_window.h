#pragma once
// The worker window of the Linux build: it keeps its log lines and progress
// value, echoes every line to standard output as UTF-8, and runs the message
// loop over standard input when it is shown.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "shell/window_interface.h"

namespace trelvex {
class TEWForm;
}

namespace trelvex::posix {

class ConsoleWindow : public IWorkerWindow {
 public:
  // Echoes to `echo` (nullptr: nowhere). Its lines are written by a thread
  // of their own, so that a reader that does not keep up (a pipe nobody
  // reads, a terminal on hold) never holds the pass: they wait in memory,
  // up to kEchoBacklog bytes, and beyond that are left out.
  explicit ConsoleWindow(std::FILE* echo = stdout);
  // Lets the echoed lines go out (FlushEcho).
  ~ConsoleWindow() override;
  ConsoleWindow(const ConsoleWindow&) = delete;
  ConsoleWindow& operator=(const ConsoleWindow&) = delete;

  static constexpr std::size_t kEchoBacklog = 4 << 20;

  std::int64_t Handle() const override;  // the process id
  void SetCaption(const std::string& text) override { caption_ = text; }
  void AddLine(const std::string& line) override;
  void SetProgress(int position) override;
  void PostTerminate() override { terminatePosted_ = true; }
  void ProcessMessages() override;
  // Standard output only (thread-safe); the kept lines are the main thread's.
  void EchoLine(const std::string& line) override;
  // Waits while the echoed lines go out; gives up once nothing has gone out
  // for kEchoStall.
  void FlushEcho() override;
  static constexpr std::chrono::milliseconds kEchoStall{2000};

  const std::string& Caption() const { return caption_; }
  const std::vector<std::string>& Memo() const { return memo_; }
  int Progress() const { return progress_; }
  bool TerminatePosted() const { return terminatePosted_; }

  // The message loop; returns when the application ends. A posted terminate
  // message runs the form's APP_TERMINATE handler and ends the loop. A shown
  // window then reads commands from `input`: an empty line or "r" runs
  // another pass, "q" or the end of input closes the window. A hidden window
  // has nothing else to wait for and ends the loop at once.
  void Run(TEWForm& form, bool shown, std::istream& input);

 private:
  class Echo;
  std::shared_ptr<Echo> echo_;  // shared with its writing thread; null: no echo
  std::string caption_;
  std::vector<std::string> memo_;
  int progress_ = 0;
  bool terminatePosted_ = false;
};

}  // namespace trelvex::posix

#pragma once
// The worker window's logic: log lines, the export pass, the log file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/switches.h"
#include "common/system.h"
#include "common/watchdog.h"
#include "session/dm.h"
#include "shell/window_interface.h"

namespace trelvex {

class TEWForm : public ILogSink {
 public:
  // `passDM` is the process's password reader; `switches` the command line's.
  // Installs the watchdog's expiry handler (TimeLimitExceeded) while it lives.
  TEWForm(IWorkerWindow& window, IHostLink& host, const ISystem& system, TPassDM& passDM,
          Switches switches, RequestExporterFactory exporters);
  ~TEWForm() override;
  TEWForm(const TEWForm&) = delete;
  TEWForm& operator=(const TEWForm&) = delete;

  // Creation: caption, start-up lines, then one pass.
  void FormCreate();
  // One export pass.
  void Go();
  // Runs another pass unless one is running.
  void ToolButton1Click();
  // APP_TERMINATE: logs it and saves the log file when LogLevel > 0. The
  // platform ends the message loop afterwards.
  void AppTerminate();

  void AddLog(const std::string& text) override;
  void SetProgress(int value) override;
  void ProcessMessages() override;

  // A wait ran out (on the watchdog's thread, the main thread stuck inside
  // the call): the run log gets ERROR and KONIEC 2 and is saved as usual for
  // the log level, the host gets them too unless it is what does not answer,
  // and the process ends.
  void TimeLimitExceeded(const Watchdog::Expiry& expiry);
  // How long the host is given for each of those two notifications.
  static constexpr std::chrono::seconds kLastNoticeLimit{3};

  std::string ParamsText() const;
  // The run log's lines (read on the main thread).
  const std::vector<std::string>& Lines() const { return lines_; }
  // Writes the log file into Log/ beside the program file; returns its path.
  // Every operation on the folder runs under the time limit.
  std::filesystem::path SaveLog();

  // The window stays open after the pass (SHOW "1").
  bool StayOpen = false;
  // The log level of the last pass's session (its LOGLEVEL switch raised by
  // the configuration's).
  std::int32_t LogLevel = 0;
  // The session of the running pass, or nullptr.
  TDM* DM = nullptr;

 private:
  IWorkerWindow& window_;
  IHostLink& host_;
  const ISystem& system_;
  TPassDM& passDM_;
  Switches switches_;
  RequestExporterFactory exporters_;
  // Appends a finished line; the window is told by the caller.
  void AppendLine(const std::string& line);
  // Log/ beside the program file.
  std::filesystem::path LogFolder() const;
  // Whether the wait named `what` was on a file in the log folder.
  bool OnLogFolder(const std::string& what) const;
  // SaveLog on a thread of its own, waited for at most `limit`.
  void SaveLogWithin(std::chrono::seconds limit);

  std::mutex linesMutex_;  // the main thread adds lines, an expiry adds the last ones
  std::vector<std::string> lines_;
  bool running_ = false;
  // The host did not answer in time (kept from the last session), and the
  // host was told the end of the pass: an expiry then sends it nothing.
  bool hostDead_ = false;
  bool endSent_ = false;
};

}  // namespace trelvex

#pragma once
// The worker window's logic: log lines, the export pass, the log file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/switches.h"
#include "common/system.h"
#include "session/dm.h"
#include "shell/worker_window.h"

namespace trelvex {

class TEWForm : public ILogSink {
 public:
  // `passDM` is the process's password reader; `switches` the command line's.
  TEWForm(IWorkerWindow& window, IHostLink& host, const ISystem& system, TPassDM& passDM,
          Switches switches, RequestExporterFactory exporters);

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

  std::string ParamsText() const;
  const std::vector<std::string>& Lines() const { return lines_; }
  // Writes the log file into Log/ beside the program file; returns its path.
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
  std::vector<std::string> lines_;
  bool running_ = false;
};

}  // namespace trelvex

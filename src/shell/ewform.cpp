#include "shell/ewform.h"

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "common/datetime.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "common/texts.h"

namespace trelvex {

namespace {

constexpr const char* kGoContext = "TEWForm.Go";

std::string UnknownErrorText() {
  return std::string(kGoContext) + " Exception \"" + std::string(Text(TextId::UnknownError)) + "\"";
}

}  // namespace

TEWForm::TEWForm(IWorkerWindow& window, IHostLink& host, const ISystem& system, TPassDM& passDM,
                 Switches switches, RequestExporterFactory exporters)
    : StayOpen(switches.SHOW == "1"),
      window_(window),
      host_(host),
      system_(system),
      passDM_(passDM),
      switches_(std::move(switches)),
      exporters_(std::move(exporters)) {
  Watchdog::Instance().SetExpiryHandler(this, [this](const Watchdog::Expiry& expiry) { TimeLimitExceeded(expiry); });
}

TEWForm::~TEWForm() { Watchdog::Instance().RemoveExpiryHandler(this); }

void TEWForm::AppendLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(linesMutex_);
  lines_.push_back(line);
}

void TEWForm::AddLog(const std::string& text) {
  std::string line;
  if (!Trim(text).empty()) line = FormatLogStamp(Now()) + " " + text;
  AppendLine(line);
  window_.AddLine(line);
}

void TEWForm::SetProgress(int value) {
  if (value < 0) value = 0;
  if (value > 100) value = 100;
  window_.SetProgress(value);
}

void TEWForm::ProcessMessages() { window_.ProcessMessages(); }

std::string TEWForm::ParamsText() const {
  const std::vector<std::string>& params = switches_.Params;
  std::string text;
  for (std::size_t i = 1; i < params.size(); ++i) text += params[i] + " ";
  return Trim(text);
}

void TEWForm::FormCreate() {
  std::string caption = ParamsText();
  window_.SetCaption(caption);
  AddLog(std::string(Text(TextId::AppStarted)));
  AddLog(TextFromPath(system_.ProgramFile()));
  AddLog(caption);
  Go();
}

void TEWForm::Go() {
  if (running_) return;  // a pass is already under way further up the stack
  running_ = true;
  ScopeExit notRunning([this] { running_ = false; });

  AddLog("");
  std::int32_t result = 2;
  hostDead_ = false;
  endSent_ = false;

  // Sends through the session while there is one; a session that could not
  // be created still gets its ERROR and KONIEC to the host and the log.
  auto notify = [this](std::int32_t code, std::int32_t value, const std::string& text) {
    try {
      if (DM) {
        DM->Notify(code, value, text);
        return;
      }
      HostNotice notice = MakeHostNotice(code, value, text);
      std::int64_t hostWnd = StrToInt64Def(switches_.HANDLE, 0);
      if (hostWnd != 0 && !hostDead_) {
        hostDead_ = !host_.Send(hostWnd, notice, std::chrono::seconds(Watchdog::Instance().LimitSeconds()));
      }
      AddLog(NoticeLogText(notice));
    } catch (...) {
      // A notification that cannot be delivered is not an error of the pass.
    }
  };

  std::unique_ptr<TDM> dm;
  try {
    dm = std::make_unique<TDM>(*this, host_, system_, passDM_, switches_, exporters_);
    DM = dm.get();
    DM->Notify(kNoticeStart, static_cast<std::int32_t>(window_.Handle()),
               system_.FileVersionText(system_.ProgramFile()));
    result = DM->Work();
  } catch (const std::exception& e) {
    result = 2;
    notify(kNoticeError, 0, ExceptionText(kGoContext, e));
  } catch (const EFatal& e) {
    result = 2;
    notify(kNoticeError, 0, ExceptionText(kGoContext, e));
  } catch (...) {
    result = 2;
    notify(kNoticeError, 0, UnknownErrorText());
  }
  notify(kNoticeEnd, result, "");
  endSent_ = true;
  if (dm) {
    LogLevel = dm->LogLevel;
    hostDead_ = dm->HostDead;
  }
  DM = nullptr;
  dm.reset();

  if (!StayOpen) window_.PostTerminate();
}

void TEWForm::ToolButton1Click() {
  if (running_) return;
  Go();
}

void TEWForm::AppTerminate() {
  AddLog(std::string(Text(TextId::AppTerminateReceived)));
  if (LogLevel > 0) {
    try {
      SaveLog();
    } catch (...) {
      // The log file is a courtesy; the worker ends anyway.
    }
  }
}

void TEWForm::TimeLimitExceeded(const Watchdog::Expiry& expiry) {
  // Everything read here was written by the main thread before it armed the
  // wait that ran out, and it writes nothing more.
  const HostNotice last[] = {
      MakeHostNotice(kNoticeError, 0, Format(TextId::TimeLimitExceeded, expiry.limitSeconds, expiry.what)),
      MakeHostNotice(kNoticeEnd, 2, "")};
  for (const HostNotice& notice : last) {
    const std::string line = FormatLogStamp(Now()) + " " + NoticeLogText(notice);
    AppendLine(line);
    window_.EchoLine(line);
  }
  if ((DM ? DM->LogLevel : LogLevel) > 0) {
    try {
      SaveLog();
    } catch (...) {
      // As at the normal end: the worker ends anyway.
    }
  }
  const std::int64_t hostWnd = StrToInt64Def(switches_.HANDLE, 0);
  const bool hostDead = expiry.wait == Watchdog::Wait::Host || (DM ? DM->HostDead : hostDead_);
  if (hostWnd != 0 && !hostDead && !endSent_) {
    for (const HostNotice& notice : last) {
      std::optional<std::int32_t> answer;
      try {
        answer = host_.Send(hostWnd, notice, kLastNoticeLimit);
      } catch (...) {
        answer = 0;
      }
      if (!answer) break;  // no answer in time: the host is not waited for again
    }
  }
  system_.EndProcess();
}

std::filesystem::path TEWForm::SaveLog() {
  namespace fs = std::filesystem;
  const fs::path program = system_.ProgramFile();
  const fs::path dir = program.parent_path() / "Log";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directory(dir, ec);  // failure shows on open

  const std::string stem = FormatLogFileStamp(Now()) + "_" + TextFromPath(program.filename());
  // Written under a name of its own first, then linked to the first free
  // name: a run ending in the same second as another keeps both files.
  std::random_device random;
  const fs::path temp = dir / PathFromText(stem + "." + std::to_string(random()) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw Exception(Format(TextId::FileNotWritten, TextFromPath(temp)));
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(linesMutex_);
      lines = lines_;
    }
    for (const std::string& line : lines) {
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      out.write("\r\n", 2);
    }
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      throw Exception(Format(TextId::FileNotWritten, TextFromPath(temp)));
    }
  }
  fs::path file;
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? stem + ".log" : stem + " (" + std::to_string(n) + ").log";
    file = dir / PathFromText(name);
    fs::create_hard_link(temp, file, ec);
    if (!ec) break;
    if (fs::exists(file)) continue;
    // A file system without links: the name is free, so the file moves there.
    fs::rename(temp, file, ec);
    if (!ec) break;
  }
  fs::remove(temp, ec);
  if (!fs::exists(file)) throw Exception(Format(TextId::FileNotWritten, TextFromPath(file)));
  return file;
}

}  // namespace trelvex

#include "shell/ewform.h"

#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "common/datetime.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/files.h"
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
  std::int32_t result = kResultErrors;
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

  // What an expiry reads (TimeLimitExceeded) is written only between the
  // main thread's waits, never during one: hostDead_ and endSent_ above, DM
  // here, the session's LogLevel and HostDead by the session, and after the
  // pass the copies below.
  std::unique_ptr<TDM> dm;
  try {
    CatchEvery(
        [&] {
          dm = std::make_unique<TDM>(*this, host_, system_, passDM_, switches_, exporters_);
          DM = dm.get();
          DM->Notify(kNoticeStart, static_cast<std::int32_t>(window_.Handle()),
                     system_.FileVersionText(system_.ProgramFile()));
          result = DM->Work();
        },
        [&](const auto& e) {
          result = kResultErrors;
          notify(kNoticeError, 0, ExceptionText(kGoContext, e));
        });
  } catch (...) {
    result = kResultErrors;
    notify(kNoticeError, 0, UnknownErrorText());
  }
  notify(kNoticeEnd, result, "");
  endSent_ = true;  // from here on an expiry tells the host nothing more
  // In this order: the session's values an expiry reads are copied before
  // DM is cleared, and DM is cleared before the session goes, whose
  // destructor still waits on the database: an expiry then never reads a
  // session being destroyed.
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
  // On the watchdog's thread, while the main thread is inside the wait that
  // ran out. DM, its LogLevel and HostDead, LogLevel, hostDead_ and endSent_
  // were written by the main thread before it armed that wait (Go), and the
  // watchdog's mutex orders those writes before these reads. While the wait
  // lasts, the main thread runs nothing of the pass, but on Windows it is
  // not idle: SendMessageTimeout and a call of the ERP (COM, or a dialog of
  // the ERP's own) dispatch the messages sent to its windows, and a dialog
  // the posted ones too. The worker window's handlers may then run there:
  // APP_TERMINATE adds a line (under linesMutex_) and saves the log file (a
  // file of its own, linked to a free name, so both saves land); a second
  // pass is refused (running_). None of them writes what is read here, and
  // the window itself is touched here only through EchoLine, which is safe
  // from any thread.
  const HostNotice last[] = {
      MakeHostNotice(kNoticeError, 0, Format(TextId::TimeLimitExceeded, expiry.limitSeconds, expiry.what)),
      MakeHostNotice(kNoticeEnd, 2, "")};
  for (const HostNotice& notice : last) {
    const std::string line = FormatLogStamp(Now()) + " " + NoticeLogText(notice);
    AppendLine(line);
    window_.EchoLine(line);
  }
  // The log folder may be the share that stopped answering: the file is
  // saved on a thread of its own, given the time limit, and not at all when
  // the wait that ran out was on that folder.
  if ((DM ? DM->LogLevel : LogLevel) > 0 && !OnLogFolder(expiry.what)) {
    SaveLogWithin(std::chrono::seconds(expiry.limitSeconds));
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
  window_.FlushEcho();
  system_.EndProcess();
}

bool TEWForm::OnLogFolder(const std::string& what) const {
  // A wait on a file is named "<operation> <path>".
  const std::size_t blank = what.find(' ');
  if (blank == std::string::npos) return false;
  const std::string folder = TextFromPath(LogFolder());
  const std::string_view path = std::string_view(what).substr(blank + 1);
  if (path.substr(0, folder.size()) != folder) return false;
  return path.size() == folder.size() || path[folder.size()] == system_.PathSeparator() ||
         path[folder.size()] == '/';
}

void TEWForm::SaveLogWithin(std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> saved = done->get_future();
  try {
    // A save that outlives the wait is left behind: the process ends.
    std::thread([this, done] {
      try {
        SaveLog();
      } catch (...) {
        // As at the normal end: the worker ends anyway.
      }
      done->set_value();
    }).detach();
  } catch (...) {
    return;  // no thread: no log file rather than a wait without a limit
  }
  saved.wait_for(limit);
}

std::filesystem::path TEWForm::LogFolder() const { return system_.ProgramFile().parent_path() / "Log"; }

std::filesystem::path TEWForm::SaveLog() {
  namespace fs = std::filesystem;
  const fs::path program = system_.ProgramFile();
  const fs::path dir = LogFolder();
  files::MakeFolder(dir);  // failure shows on open

  const std::string stem = FormatLogFileStamp(Now()) + "_" + TextFromPath(program.filename());
  // Written under a name of its own first, then linked to the first free
  // name: a run ending in the same second as another keeps both files.
  std::random_device random;
  const fs::path temp = dir / PathFromText(stem + "." + std::to_string(random()) + ".tmp");
  {
    files::OutFile out(temp);
    if (!out.Ok()) throw Exception(Format(TextId::FileNotWritten, TextFromPath(temp)));
    std::string text;
    {
      std::lock_guard<std::mutex> lock(linesMutex_);
      std::size_t size = 0;
      for (const std::string& line : lines_) size += line.size() + 2;
      text.reserve(size);
      for (const std::string& line : lines_) {
        text += line;
        text += "\r\n";
      }
    }
    out.Write(text);
    if (!out.Close()) {
      files::Remove(temp);
      throw Exception(Format(TextId::FileNotWritten, TextFromPath(temp)));
    }
  }
  fs::path file;
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? stem + ".log" : stem + " (" + std::to_string(n) + ").log";
    file = dir / PathFromText(name);
    if (files::Link(temp, file)) break;
    if (files::Exists(file)) continue;
    // A file system without links: the name is free, so the file moves there.
    if (files::Rename(temp, file)) break;
  }
  files::Remove(temp);
  if (!files::Exists(file)) throw Exception(Format(TextId::FileNotWritten, TextFromPath(file)));
  return file;
}

}  // namespace trelvex

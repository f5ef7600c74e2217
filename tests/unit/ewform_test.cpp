#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/version.h"
#include "common/watchdog.h"
#include "export/eksporter.h"
#include "session/dm.h"
#include "shell/ewform.h"
#include "support/e2e_fixture.h"
#include "support/session_fixtures.h"
#include "support/worker_process.h"

namespace trelvex {
namespace {

class FakeWindow : public IWorkerWindow {
 public:
  std::int64_t Handle() const override { return 4242; }
  void SetCaption(const std::string& text) override { caption = text; }
  void AddLine(const std::string& line) override {
    lines.push_back(line);
    if (onLine) onLine(line);
  }
  void SetProgress(int position) override { progress = position; }
  void PostTerminate() override { ++terminates; }
  void ProcessMessages() override {}
  void EchoLine(const std::string& line) override { echoed.push_back(line); }

  std::string caption;
  std::vector<std::string> lines;
  std::vector<std::string> echoed;
  int progress = -1;
  int terminates = 0;
  std::function<void(const std::string&)> onLine;
};

class CountingHost : public IHostLink {
 public:
  std::optional<std::int32_t> Send(std::int64_t, const HostNotice&, std::chrono::milliseconds) override {
    ++sends;
    return 1;
  }
  int sends = 0;
};

RequestExporterFactory NoExporter() {
  return [](TDM&, RequestRecord*) -> std::unique_ptr<IRequestExporter> { return nullptr; };
}

const std::regex kStamped(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3} ([\s\S]*))");

TEST(TEWFormLog, StampedLinesAndEmptyLinesForBlankTexts) {
  FakeWindow window;
  CountingHost host;
  test::WorkerInputs entry;
  TEWForm form(window, host, entry.system, entry.pass, entry.switches, NoExporter());
  const struct {
    std::string text;
    bool stamped;
  } cases[] = {{"", false}, {"   ", false}, {"\t\r\n", false}, {"Koniec pracy", true},
               {"  wci\xEAty", true}, {"x  ", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    form.AddLog(c.text);
    const std::string& line = form.Lines().back();
    ASSERT_EQ(window.lines.back(), line);
    if (!c.stamped) {
      EXPECT_EQ(line, "");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kStamped)) << line;
    EXPECT_EQ(m[1].str(), c.text);  // as passed, not trimmed
  }
  EXPECT_EQ(form.Lines().size(), std::size(cases));
}

TEST(TEWFormLog, ProgressIsKeptWithinZeroToHundred) {
  FakeWindow window;
  CountingHost host;
  test::WorkerInputs entry;
  TEWForm form(window, host, entry.system, entry.pass, entry.switches, NoExporter());
  for (auto [in, out] : {std::pair{50, 50}, {-5, 0}, {250, 100}, {0, 0}, {100, 100}}) {
    form.SetProgress(in);
    EXPECT_EQ(window.progress, out);
  }
}

std::string Text(const std::string& line) {
  std::smatch m;
  return std::regex_match(line, m, kStamped) ? m[1].str() : line;
}

// The test program has no database switches: the session start fails, and the
// pass must still report it and end.
TEST(TEWFormGo, AFailedSessionStartEndsWithErrorAndKoniec) {
  FakeWindow window;
  CountingHost host;
  test::WorkerInputs entry;
  TEWForm form(window, host, entry.system, entry.pass, entry.switches, NoExporter());
  form.StayOpen = false;
  form.Go();
  ASSERT_EQ(form.Lines().size(), 4u);
  EXPECT_EQ(form.Lines()[0], "");
  EXPECT_EQ(Text(form.Lines()[1]), "START(4242, \"" TRELVEX_VERSION_TEXT "\")");
  EXPECT_EQ(Text(form.Lines()[2]).rfind("ERROR(0, \"TEWForm.Go Exception \"TDM.Init.Connect ", 0), 0u)
      << form.Lines()[2];
  EXPECT_EQ(Text(form.Lines()[3]), "KONIEC(2, \"\")");
  EXPECT_EQ(window.terminates, 1);
  EXPECT_EQ(form.DM, nullptr);
  EXPECT_EQ(host.sends, 0);  // no HANDLE switch: no host
}

TEST(TEWFormGo, NoSecondPassStartsInsideTheFirst) {
  FakeWindow window;
  CountingHost host;
  test::WorkerInputs entry;
  TEWForm form(window, host, entry.system, entry.pass, entry.switches, NoExporter());
  int clicks = 0;
  window.onLine = [&](const std::string&) {
    ++clicks;
    form.ToolButton1Click();
  };
  form.ToolButton1Click();
  EXPECT_GT(clicks, 0);
  int ends = 0;
  for (const auto& line : form.Lines()) ends += Text(line).rfind("KONIEC(", 0) == 0;
  EXPECT_EQ(ends, 1);

  window.onLine = nullptr;
  form.ToolButton1Click();  // after the pass another one runs
  ends = 0;
  for (const auto& line : form.Lines()) ends += Text(line).rfind("KONIEC(", 0) == 0;
  EXPECT_EQ(ends, 2);
}

TEST(TEWFormGo, AppTerminateLogsTheMessageAndSavesNothingAtLevelZero) {
  FakeWindow window;
  CountingHost host;
  test::WorkerInputs entry;
  TEWForm form(window, host, entry.system, entry.pass, entry.switches, NoExporter());
  form.LogLevel = 0;
  form.AppTerminate();
  ASSERT_EQ(form.Lines().size(), 1u);
  EXPECT_EQ(Text(form.Lines()[0]), "Otrzymano komunikat \"APP_TERMINATE\"");
}

// The services of a worker whose program file is in a folder of the test's
// own; its end is an exception the test catches.
struct ProcessEnded {};
class EndingSystem : public posix::PosixSystem {
 public:
  explicit EndingSystem(std::filesystem::path program) : program_(std::move(program)) {}
  std::filesystem::path ProgramFile() const override { return program_; }
  std::string FileVersionText(const std::filesystem::path&) const override { return {}; }
  [[noreturn]] void EndProcess() const override { throw ProcessEnded{}; }

 private:
  std::filesystem::path program_;
};

// A wait ran out: the run log ends with ERROR and KONIEC 2, echoed, saved as
// usual for the log level; the host is told too, with a short limit of its
// own, unless it is what did not answer or was told the end already; then
// the process ends.
TEST(TEWFormTimeLimit, TheRunEndsWithErrorAndKoniecInTheLogTheFileAndAtTheHost) {
  struct Case {
    const char* name;
    std::int32_t logLevel;
    Watchdog::Wait wait;
    bool afterPass;            // the pass had ended (KONIEC sent) when the wait ran out
    bool hostSilent;           // the host does not answer the ERROR in time
    std::size_t sends;         // records sent to the host
  } cases[] = {
      {"a call of the pass", 1, Watchdog::Wait::Call, false, false, 2},
      {"log level 0", 0, Watchdog::Wait::Call, false, false, 2},
      {"the host does not answer the ERROR", 1, Watchdog::Wait::Call, false, true, 1},
      {"the host is what is stuck", 1, Watchdog::Wait::Host, false, false, 0},
      {"after the pass's KONIEC", 1, Watchdog::Wait::Call, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const EndingSystem system(dir.path() / "trelvex");
    TPassDM pass(system);
    FakeWindow window;
    test::RecordingHostLink host;
    host.answer = [&c](std::size_t, const test::ReceivedNotice& n) -> std::optional<std::int32_t> {
      if (c.hostSilent && n.code == kNoticeError) return std::nullopt;
      return 1;
    };
    Switches switches;
    switches.HANDLE = "5";
    TEWForm form(window, host, system, pass, switches, NoExporter());
    form.StayOpen = true;
    if (c.afterPass) form.Go();
    host.received.clear();
    host.limits.clear();
    form.LogLevel = c.logLevel;
    const std::size_t before = form.Lines().size();

    Watchdog::Expiry expiry;
    expiry.what = "isc_dsql_fetch";
    expiry.limitSeconds = 7;
    expiry.wait = c.wait;
    EXPECT_THROW(form.TimeLimitExceeded(expiry), ProcessEnded);

    const std::string error = "ERROR(0, \"Przekroczono limit czasu (7 s): isc_dsql_fetch\")";
    ASSERT_EQ(form.Lines().size(), before + 2);
    EXPECT_EQ(Text(form.Lines()[before]), error);
    EXPECT_EQ(Text(form.Lines()[before + 1]), "KONIEC(2, \"\")");
    EXPECT_EQ(window.echoed, std::vector<std::string>(form.Lines().end() - 2, form.Lines().end()));
    ASSERT_EQ(host.received.size(), c.sends);
    for (std::size_t i = 0; i < c.sends; ++i) {
      EXPECT_EQ(host.received[i].hostWnd, 5);
      EXPECT_EQ(host.received[i].code, i == 0 ? kNoticeError : kNoticeEnd);
      EXPECT_EQ(host.received[i].value, i == 0 ? 0 : 2);
      EXPECT_EQ(host.limits[i], TEWForm::kLastNoticeLimit);
    }
    if (c.sends > 0) {
      EXPECT_EQ(host.received[0].text, "Przekroczono limit czasu (7 s): isc_dsql_fetch");
    }

    const std::filesystem::path logDir = dir.path() / "Log";
    if (c.logLevel == 0) {
      EXPECT_FALSE(std::filesystem::exists(logDir));
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(logDir)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    std::string lines;
    for (const std::string& line : form.Lines()) lines += line + "\r\n";
    EXPECT_EQ(test::ReadWholeFile(files[0]), lines);
  }
}

// A wait on the log folder that ran out: the folder, maybe a share that no
// longer answers, is not tried again. A folder whose name only begins the
// same is another folder.
TEST(TEWFormTimeLimit, TheLogFolderIsNotTriedAgainWhenItsWaitRanOut) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const EndingSystem system(dir.path() / "trelvex");
  TPassDM pass(system);
  FakeWindow window;
  CountingHost host;
  TEWForm form(window, host, system, pass, Switches{}, NoExporter());
  form.LogLevel = 1;
  const struct {
    fs::path waitedFor;
    bool saved;
  } cases[] = {{dir.path() / "Log" / "x.tmp", false}, {dir.path() / "Log", false}, {dir.path() / "Logs" / "12.xml", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waitedFor.string());
    fs::remove_all(dir.path() / "Log");
    Watchdog::Expiry expiry;
    expiry.what = "open " + TextFromPath(c.waitedFor);
    expiry.limitSeconds = 7;
    EXPECT_THROW(form.TimeLimitExceeded(expiry), ProcessEnded);
    EXPECT_EQ(fs::exists(dir.path() / "Log"), c.saved);
  }
}

}  // namespace
}  // namespace trelvex

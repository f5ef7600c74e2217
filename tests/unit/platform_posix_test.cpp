#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/encoding.h"
#include "common/error.h"
#include "common/version.h"
#include "platform/posix/console_window.h"
#include "platform/posix/process.h"
#include "support/worker_process.h"

namespace trelvex {
namespace {

namespace fs = std::filesystem;

TEST(PosixPlatform, ProgramFileAndItsVersion) {
  const posix::PosixSystem system;
  const fs::path self = system.ProgramFile();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(self));
  EXPECT_EQ(system.FileVersionText(self), TRELVEX_VERSION_TEXT);
  EXPECT_EQ(system.FileVersionText("/bin/sh"), "");
  EXPECT_EQ(system.FileVersionText("/no/such/file"), "");
  const auto params = posix::CommandLineParams();
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params[0], TextFromPath(self));
  EXPECT_EQ(system.PathSeparator(), '/');
}

TEST(PosixPlatform, SetCurrentDirChangesOrRaises) {
  const posix::PosixSystem system;
  const fs::path before = fs::current_path();
  test::TempDir dir;
  const fs::path polish = dir.path() / fs::path(u8"Zam\u00F3wienia");
  fs::create_directory(polish);
  system.SetCurrentDir(TextFromPath(polish));
  EXPECT_EQ(fs::current_path(), polish);
  fs::current_path(before);
  try {
    system.SetCurrentDir(TextFromPath(dir.path() / "missing"));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_FALSE(e.Message().empty());
  }
  EXPECT_EQ(fs::current_path(), before);
}

TEST(ConsoleWindow, EchoesLinesAsUtf8AndKeepsThem) {
  std::FILE* echo = std::tmpfile();
  ASSERT_NE(echo, nullptr);
  {
    posix::ConsoleWindow window(echo);
    window.AddLine("Rozpocz\xEA" "cie pracy");
    window.AddLine("");
    window.SetProgress(140);
    EXPECT_EQ(window.Progress(), 100);
    window.SetProgress(-1);
    EXPECT_EQ(window.Progress(), 0);
    ASSERT_EQ(window.Memo().size(), 2u);
    EXPECT_EQ(window.Memo()[0], "Rozpocz\xEA" "cie pracy");
    EXPECT_FALSE(window.TerminatePosted());
    window.PostTerminate();
    EXPECT_TRUE(window.TerminatePosted());
  }
  std::rewind(echo);
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, echo);
  std::fclose(echo);
  EXPECT_EQ(std::string(buf, n), "Rozpocz\xC4\x99" "cie pracy\n\n");
}

// The echo never waits on its reader. Into a pipe nobody reads, far more
// than the pipe holds is echoed at once, and the window's end gives up on
// it; a reader that keeps up, however slowly it starts, gets every line in
// order.
TEST(ConsoleWindow, AnOutputNobodyReadsHoldsNothingUpAndOneThatIsReadGetsEveryLine) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string line(99, 'x');
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    std::FILE* echo = ::fdopen(fds[1], "w");
    ASSERT_NE(echo, nullptr);
    const auto start = std::chrono::steady_clock::now();
    {
      posix::ConsoleWindow window(echo);
      for (int i = 0; i < 5000; ++i) window.AddLine(line);  // 500 KB
      EXPECT_LT(std::chrono::steady_clock::now() - start, posix::ConsoleWindow::kEchoStall);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * posix::ConsoleWindow::kEchoStall);
    // The writer still stuck on the pipe fails once the pipe goes.
    ::close(fds[0]);
    std::fclose(echo);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* echo = ::fdopen(fds[1], "w");
  ASSERT_NE(echo, nullptr);
  std::string read;
  std::thread reader([&read, in = fds[0]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buf[4096];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) read.append(buf, static_cast<std::size_t>(n));
  });
  std::string expected;
  {
    posix::ConsoleWindow window(echo);
    for (int i = 0; i < 20000; ++i) {
      window.AddLine(std::to_string(i) + " " + line);
      expected += std::to_string(i) + " " + line + "\n";
    }
  }
  std::fclose(echo);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read.size(), expected.size());
  EXPECT_TRUE(read == expected);
}

}  // namespace
}  // namespace trelvex

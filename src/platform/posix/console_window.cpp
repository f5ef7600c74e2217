#include "platform/posix/console_window.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/encoding.h"
#include "shell/ewform.h"

namespace trelvex::posix {

// Standard output's lines on their way out. Callers append whole lines under
// the mutex (lines from two threads never mix) and never wait; one thread,
// started with the first line, writes them in order and is the only one
// that ever waits on the reader.
class ConsoleWindow::Echo : public std::enable_shared_from_this<ConsoleWindow::Echo> {
 public:
  // Writes to a descriptor of its own, the same file as `fd`: whatever
  // becomes of `fd`, a writer still stuck on the reader never writes
  // elsewhere.
  explicit Echo(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), broken_(fd_ < 0) {}
  ~Echo() {
    if (fd_ >= 0) ::close(fd_);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_ || pending_.size() + text.size() > kEchoBacklog) return;  // left out
    pending_ += text;
    if (!started_) {
      try {
        std::thread([self = shared_from_this()] { self->Run(); }).detach();
        started_ = true;
      } catch (...) {
        broken_ = true;  // no thread: no echo rather than a wait on the reader
        pending_.clear();
        return;
      }
    }
    changed_.notify_all();
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t seen = progress_;
    auto since = std::chrono::steady_clock::now();
    while ((!pending_.empty() || writing_) && !broken_) {
      changed_.wait_for(lock, std::chrono::milliseconds(50));
      const auto now = std::chrono::steady_clock::now();
      if (progress_ != seen) {
        seen = progress_;
        since = now;
      } else if (now - since >= kEchoStall) {
        return;  // the reader stopped reading: the lines are left behind
      }
    }
  }

  // No more lines: the thread ends once it has written what it holds.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

 private:
  // At most this much per write: the flush sees progress while a reader
  // keeps up with a long backlog.
  static constexpr std::size_t kChunk = 64 << 10;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return !pending_.empty() || stop_; });
      if (pending_.empty()) return;
      std::string out;
      out.swap(pending_);
      writing_ = true;
      std::size_t done = 0;
      bool ok = true;
      while (ok && done < out.size()) {
        lock.unlock();
        const std::size_t size = std::min(kChunk, out.size() - done);
        const ssize_t n = ::write(fd_, out.data() + done, size);
        const int error = errno;
        if (n < 0 && error == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};  // an output left non-blocking by whoever made it
          ::poll(&p, 1, -1);
        }
        lock.lock();
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          ++progress_;
          changed_.notify_all();
        } else if (n < 0 && error != EINTR && error != EAGAIN) {
          ok = false;
        }
      }
      writing_ = false;
      if (!ok) {
        broken_ = true;  // closed or failed: nothing more is echoed
        pending_.clear();
      }
      ++progress_;
      changed_.notify_all();
    }
  }

  const int fd_;
  bool broken_;  // the output failed or is not there: nothing is echoed
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  bool started_ = false;
  bool writing_ = false;  // the thread holds lines it has not written yet
  bool stop_ = false;
  std::uint64_t progress_ = 0;  // counts the writes that went out
};

ConsoleWindow::ConsoleWindow(std::FILE* echo) {
  if (!echo) return;
  // The lines bypass the stream's buffer, which therefore never holds
  // anything that the end of the process would wait to write.
  std::fflush(echo);
  echo_ = std::make_shared<Echo>(::fileno(echo));
}

ConsoleWindow::~ConsoleWindow() {
  if (!echo_) return;
  echo_->Flush();
  echo_->Stop();
}

std::int64_t ConsoleWindow::Handle() const { return static_cast<std::int64_t>(::getpid()); }

void ConsoleWindow::AddLine(const std::string& line) {
  memo_.push_back(line);
  EchoLine(line);
}

void ConsoleWindow::EchoLine(const std::string& line) {
  if (!echo_) return;
  std::string text = Cp1250ToUtf8(line);
  text += '\n';
  echo_->Add(std::move(text));
}

void ConsoleWindow::FlushEcho() {
  if (echo_) echo_->Flush();
}

void ConsoleWindow::SetProgress(int position) {
  progress_ = position < 0 ? 0 : position > 100 ? 100 : position;
}

void ConsoleWindow::ProcessMessages() {
  // Nothing arrives during a pass: the terminate message is posted only after
  // it, and commands are read only by the loop of a shown window.
}

void ConsoleWindow::Run(TEWForm& form, bool shown, std::istream& input) {
  while (true) {
    if (terminatePosted_) {
      terminatePosted_ = false;
      form.AppTerminate();
      return;
    }
    if (!shown) return;
    std::string command;
    if (!std::getline(input, command)) return;
    if (!command.empty() && command.back() == '\r') command.pop_back();
    if (command.empty() || command == "r") {
      form.ToolButton1Click();
    } else if (command == "q") {
      return;
    }
  }
}

}  // namespace trelvex::posix

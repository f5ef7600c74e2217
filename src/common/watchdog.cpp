#include "common/watchdog.h"

namespace trelvex {

namespace {

// How often the watchdog's thread looks at the armed wait.
constexpr std::chrono::milliseconds kTick{200};

}  // namespace

Watchdog& Watchdog::Instance() {
  static Watchdog watchdog;
  return watchdog;
}

Watchdog::Watchdog() = default;

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    handler_ = nullptr;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::SetLimit(std::int32_t seconds) {
  limit_.store(seconds > 0 ? seconds : kDefaultTimeLimitSeconds, std::memory_order_relaxed);
}

void Watchdog::SetExpiryHandler(const void* owner, ExpiryHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = owner;
  handler_ = std::move(handler);
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
}

void Watchdog::RemoveExpiryHandler(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_ != owner) return;
  owner_ = nullptr;
  handler_ = nullptr;
}

std::uint64_t Watchdog::Arm(std::string_view what, Wait wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (armed_.id != 0) return 0;  // a wait inside a wait
  armed_ = Armed{++lastId_, false, what, wait};
  return armed_.id;
}

void Watchdog::Disarm(std::uint64_t armed) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A wait the watchdog claimed: its handler is ending the process. The
  // guard goes no further until the handler is done.
  changed_.wait(lock, [&] { return armed_.id != armed || !armed_.expired; });
  if (armed_.id == armed) armed_ = Armed{};
}

void Watchdog::Run() {
  std::uint64_t seen = 0;  // the armed wait last seen
  auto since = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    changed_.wait_for(lock, kTick);
    if (stop_) break;
    const auto now = std::chrono::steady_clock::now();
    if (armed_.id == 0 || armed_.expired || !handler_) {
      seen = 0;
      continue;
    }
    if (armed_.id != seen) {
      // A new wait: timed from now, which is at most one tick after it began.
      seen = armed_.id;
      since = now;
      continue;
    }
    std::chrono::steady_clock::duration allowed = std::chrono::seconds(LimitSeconds());
    if (armed_.wait == Wait::Host) allowed += kHostGrace;
    if (now - since < allowed) continue;
    // Claimed: the text is copied while its guard cannot go.
    armed_.expired = true;
    const Expiry expiry{std::string(armed_.what), LimitSeconds(), armed_.wait};
    const std::uint64_t claimed = armed_.id;
    ExpiryHandler handler = handler_;
    lock.unlock();
    handler(expiry);
    // A handler that returns (in tests) lets the guard go on.
    lock.lock();
    if (armed_.id == claimed) armed_ = Armed{};
    seen = 0;
    changed_.notify_all();
  }
}

}  // namespace trelvex

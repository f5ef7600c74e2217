#include "common/watchdog.h"

namespace trelvex {

namespace {

// How often the watchdog's thread looks at the armed wait.
constexpr std::chrono::milliseconds kTick{200};

constexpr std::uint64_t kPhaseMask = 3;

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

Watchdog::Guard::Guard(Watchdog& watchdog, std::string_view what, Wait wait)
    : watchdog_(watchdog), armed_(watchdog.Arm(what, wait)) {}

Watchdog::Guard::~Guard() {
  if (armed_ != 0) watchdog_.Disarm(armed_);
}

std::uint64_t Watchdog::Arm(std::string_view what, Wait wait) {
  const std::uint64_t current = state_.load(std::memory_order_relaxed);
  if ((current & kPhaseMask) != kIdle) return 0;  // a wait inside a wait
  // What is waited for is written before the wait is armed; the watchdog's
  // thread reads it only once it has claimed that very wait.
  whatData_.store(what.data(), std::memory_order_relaxed);
  whatSize_.store(what.size(), std::memory_order_relaxed);
  wait_.store(static_cast<int>(wait), std::memory_order_relaxed);
  const std::uint64_t armed = ((current >> 2) + 1) << 2 | kArmed;
  state_.store(armed, std::memory_order_release);
  return armed;
}

void Watchdog::Disarm(std::uint64_t armed) {
  std::uint64_t expected = armed;
  const std::uint64_t idle = armed & ~kPhaseMask;
  if (state_.compare_exchange_strong(expected, idle, std::memory_order_acq_rel)) return;
  // The watchdog claimed this wait: its handler is ending the process. The
  // main thread goes no further until the handler is done.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return state_.load(std::memory_order_acquire) != (idle | kExpired); });
}

bool Watchdog::Claim(std::uint64_t armed, Expiry& expiry) {
  const auto wait = static_cast<Wait>(wait_.load(std::memory_order_relaxed));
  const char* data = whatData_.load(std::memory_order_relaxed);
  const std::size_t size = whatSize_.load(std::memory_order_relaxed);
  std::uint64_t expected = armed;
  if (!state_.compare_exchange_strong(expected, (armed & ~kPhaseMask) | kExpired, std::memory_order_acq_rel))
    return false;
  // Claimed: the state did not change since it was read, so what was read
  // belongs to this wait, and its guard (which holds the text) is still there.
  expiry.what.assign(data, size);
  expiry.wait = wait;
  expiry.limitSeconds = LimitSeconds();
  return true;
}

void Watchdog::Run() {
  std::uint64_t seen = 0;  // the armed wait last seen
  auto since = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    changed_.wait_for(lock, kTick);
    if (stop_) break;
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    const auto now = std::chrono::steady_clock::now();
    if ((state & kPhaseMask) != kArmed || !handler_) {
      seen = 0;
      continue;
    }
    if (state != seen) {
      // A new wait: timed from now, which is at most one tick after it began.
      seen = state;
      since = now;
      continue;
    }
    std::chrono::steady_clock::duration allowed = std::chrono::seconds(LimitSeconds());
    if (static_cast<Wait>(wait_.load(std::memory_order_relaxed)) == Wait::Host) allowed += kHostGrace;
    if (now - since < allowed) continue;
    Expiry expiry;
    if (!Claim(state, expiry)) continue;
    ExpiryHandler handler = handler_;
    lock.unlock();
    handler(expiry);
    // A handler that returns (in tests) lets the guard go on.
    lock.lock();
    state_.store(state & ~kPhaseMask, std::memory_order_release);
    seen = 0;
    changed_.notify_all();
  }
}

}  // namespace trelvex

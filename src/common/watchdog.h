#pragma once
// The time limit of the worker's waits on what lies outside it: the database
// client, the ERP and the host. The main thread arms the one process-wide
// watchdog around each such call (Watchdog::Guard) and disarms it when the
// call returns; the time between two calls is not limited. A thread of the
// watchdog looks at the armed wait a few times a second and, once one has
// lasted longer than the limit, calls the expiry handler, which ends the
// process: the main thread may be stuck for good inside the call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace trelvex {

// The limit of a run until its configuration says otherwise.
inline constexpr std::int32_t kDefaultTimeLimitSeconds = 900;

class Watchdog {
 public:
  // What the waits are.
  enum class Wait {
    Call,  // a call into the database client or the ERP
    Host,  // a notification to the host, which bounds its own wait: the
           // watchdog only steps in a few seconds after the limit
  };
  // How long after the limit a host wait is ended by the watchdog.
  static constexpr std::chrono::seconds kHostGrace{5};

  // A wait that ran out.
  struct Expiry {
    std::string what;  // what was waited for (Windows-1250)
    std::int32_t limitSeconds = 0;
    Wait wait = Wait::Call;
  };
  // Runs on the watchdog's thread while the main thread is still inside the
  // call; it ends the process. Should it return, the call's guard lets the
  // main thread go on once the call returns.
  using ExpiryHandler = std::function<void(const Expiry&)>;

  static Watchdog& Instance();

  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Seconds a wait may last (above 0).
  void SetLimit(std::int32_t seconds);
  std::int32_t LimitSeconds() const { return limit_.load(std::memory_order_relaxed); }

  // Installs the handler of `owner` (replacing any other) and starts the
  // watchdog's thread on first use. Without a handler waits are not checked.
  void SetExpiryHandler(const void* owner, ExpiryHandler handler);
  // Removes the handler if `owner` installed it.
  void RemoveExpiryHandler(const void* owner);

  // Arms the watchdog for one wait, disarms it when it goes. `what` must
  // outlive the guard. A guard made while another is armed (a wait inside a
  // wait) leaves the outer one armed and does nothing.
  class Guard {
   public:
    explicit Guard(std::string_view what, Wait wait = Wait::Call) : Guard(Instance(), what, wait) {}
    Guard(Watchdog& watchdog, std::string_view what, Wait wait = Wait::Call);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Watchdog& watchdog_;
    std::uint64_t armed_ = 0;  // the state this guard armed; 0 when inert
  };

 private:
  std::uint64_t Arm(std::string_view what, Wait wait);
  void Disarm(std::uint64_t armed);
  void Run();
  // Claims the armed wait `armed` when it ran out; true when it did.
  bool Claim(std::uint64_t armed, Expiry& expiry);

  // The armed wait: a generation counter times 4 plus the phase below. Only
  // the main thread arms and disarms; the watchdog's thread claims a wait by
  // moving it to Expired, after which the guard waits for the handler.
  static constexpr std::uint64_t kIdle = 0, kArmed = 1, kExpired = 2;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<const char*> whatData_{nullptr};
  std::atomic<std::size_t> whatSize_{0};
  std::atomic<int> wait_{0};
  std::atomic<std::int32_t> limit_{kDefaultTimeLimitSeconds};

  std::mutex mutex_;
  std::condition_variable changed_;
  const void* owner_ = nullptr;
  ExpiryHandler handler_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace trelvex

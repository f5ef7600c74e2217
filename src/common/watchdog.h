#pragma once
// The time limit of the worker's waits on what lies outside it: the database
// client, the ERP, the host and the files on folders that may be network
// shares. The main thread arms the one process-wide watchdog around each
// such call (Watchdog::Guard) and disarms it when the call returns; the time
// between two calls is not limited. A thread of the watchdog looks at the
// armed wait a few times a second and, once one has lasted longer than the
// limit, calls the expiry handler, which ends the process: the main thread
// may be stuck for good inside the call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace trelvex {

// The limit of a run until its configuration says otherwise.
inline constexpr std::int32_t kDefaultTimeLimitSeconds = 900;

class Watchdog {
 public:
  // What the waits are.
  enum class Wait {
    Call,  // a call into the database client or the ERP, or a file operation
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

  // A text that lives as long as the program: a string literal or a
  // constant array. It converts only from a constant expression, so a
  // guard can keep it without a copy; any other text is copied by the guard.
  class Literal {
   public:
    consteval Literal(const char* text) : text_(text), size_(std::char_traits<char>::length(text)) {}
    const char* c_str() const { return text_; }
    std::string_view view() const { return {text_, size_}; }

   private:
    const char* text_;
    std::size_t size_;
  };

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

  // Arms the watchdog for one wait, disarms it when it goes. The guard owns
  // what it names: a literal is kept as it is, a std::string or
  // std::string_view is copied. A guard made while another is armed (a wait
  // inside a wait) leaves the outer one armed and does nothing.
  class Guard {
    // Texts the guard copies: strings and views (a char pointer or array
    // must be a Literal).
    template <class Text>
    static constexpr bool kCopied =
        std::is_class_v<std::remove_cvref_t<Text>> && std::is_convertible_v<Text, std::string_view>;

   public:
    explicit Guard(Literal what, Wait wait = Wait::Call) : Guard(Instance(), what, wait) {}
    Guard(Watchdog& watchdog, Literal what, Wait wait = Wait::Call)
        : watchdog_(watchdog), armed_(watchdog.Arm(what.view(), wait)) {}
    template <class Text, std::enable_if_t<kCopied<Text>, int> = 0>
    explicit Guard(Text&& what, Wait wait = Wait::Call) : Guard(Instance(), std::forward<Text>(what), wait) {}
    template <class Text, std::enable_if_t<kCopied<Text>, int> = 0>
    Guard(Watchdog& watchdog, Text&& what, Wait wait = Wait::Call)
        : watchdog_(watchdog), copy_(std::forward<Text>(what)), armed_(watchdog.Arm(copy_, wait)) {}
    ~Guard() {
      if (armed_ != 0) watchdog_.Disarm(armed_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Watchdog& watchdog_;
    std::string copy_;         // the text, unless it is a literal
    std::uint64_t armed_ = 0;  // the wait this guard armed; 0 when inert
  };

 private:
  std::uint64_t Arm(std::string_view what, Wait wait);
  void Disarm(std::uint64_t armed);
  void Run();

  // The wait armed now, under mutex_. Any thread may arm and disarm; the
  // watchdog's thread claims a wait that ran out by marking it expired, and
  // its guard then waits for the handler. `what` belongs to the armed guard,
  // which cannot go while the watchdog's thread holds the mutex. A guard
  // takes the mutex twice: 45 to 70 ns a guard, against some 15 ns for an
  // atomic state word; at some 70 guards an order (the benchmark's orders),
  // 2 to 4 us of an order's 1.4 ms of processor time.
  struct Armed {
    std::uint64_t id = 0;  // the wait's number; 0 when nothing is armed
    bool expired = false;
    std::string_view what;
    Wait wait = Wait::Call;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  Armed armed_;               // under mutex_
  std::uint64_t lastId_ = 0;  // under mutex_
  const void* owner_ = nullptr;
  ExpiryHandler handler_;
  bool stop_ = false;
  std::thread thread_;
  // Read on every wait of the session, written when its configuration is
  // loaded; it orders nothing else.
  std::atomic<std::int32_t> limit_{kDefaultTimeLimitSeconds};
};

}  // namespace trelvex

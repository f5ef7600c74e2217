// The watchdog of the waits, and the ERP's calls under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/watchdog.h"
#include "export/optima_guard.h"
#include "support/fake_optima.h"

namespace trelvex {
namespace {

using namespace std::chrono_literals;

// What the handler saw; a handler that returns, as no real one does, lets the
// stuck call's guard go on once the call returns.
struct Expiries {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Watchdog::Expiry> seen;
  bool callReturned = false;  // the stuck call had returned when the handler ran

  Watchdog::ExpiryHandler Handler() {
    return [this](const Watchdog::Expiry& e) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(e);
      cv.notify_all();
    };
  }
  // A call that does not return until the watchdog gave up on it (at most 10 s).
  void StuckCall() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, 10s, [this] { return !seen.empty(); });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return seen.size();
  }
};

TEST(Watchdog, AWaitLongerThanTheLimitIsReportedWhileTheCallIsStuck) {
  Watchdog watchdog;
  watchdog.SetLimit(1);
  Expiries e;
  watchdog.SetExpiryHandler(&e, e.Handler());
  const std::string what = "isc_dsql_fetch";
  const auto start = std::chrono::steady_clock::now();
  {
    Watchdog::Guard guard(watchdog, what);
    e.StuckCall();
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(e.Count(), 1u);
  EXPECT_EQ(e.seen[0].what, "isc_dsql_fetch");
  EXPECT_EQ(e.seen[0].limitSeconds, 1);
  EXPECT_EQ(e.seen[0].wait, Watchdog::Wait::Call);
  EXPECT_GE(spent, 1s);
  EXPECT_LT(spent, 5s);
}

// Only one wait at a time counts: many short calls in a row, and the time
// between them, are not limited however long they take together.
TEST(Watchdog, ShortWaitsInARowAndThePassBetweenThemAreNotLimited) {
  Watchdog watchdog;
  watchdog.SetLimit(1);
  Expiries e;
  watchdog.SetExpiryHandler(&e, e.Handler());
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    Watchdog::Guard guard(watchdog, "short");
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1500ms);  // no wait armed
  EXPECT_EQ(e.Count(), 0u);
}

TEST(Watchdog, AWaitInsideAWaitKeepsTheOuterOne) {
  Watchdog watchdog;
  watchdog.SetLimit(1);
  Expiries e;
  watchdog.SetExpiryHandler(&e, e.Handler());
  {
    Watchdog::Guard outer(watchdog, "Import.ImportFromFile");
    { Watchdog::Guard inner(watchdog, "isc_dsql_fetch"); }
    e.StuckCall();
  }
  ASSERT_EQ(e.Count(), 1u);
  EXPECT_EQ(e.seen[0].what, "Import.ImportFromFile");
}

// A text made for the guard alone is the guard's own: it is still there to
// be reported when the wait runs out.
TEST(Watchdog, AGuardKeepsATextMadeForIt) {
  Watchdog watchdog;
  watchdog.SetLimit(1);
  Expiries e;
  watchdog.SetExpiryHandler(&e, e.Handler());
  const std::string object = "customer";
  {
    Watchdog::Guard guard(watchdog, object + "." + std::string(40, 'N'));
    e.StuckCall();
  }
  ASSERT_EQ(e.Count(), 1u);
  EXPECT_EQ(e.seen[0].what, "customer." + std::string(40, 'N'));
}

// The host link bounds its own wait by the limit: the watchdog steps in only
// a few seconds after it, should the link fail to.
TEST(Watchdog, AHostWaitIsGivenTheGraceAfterTheLimit) {
  Watchdog watchdog;
  watchdog.SetLimit(1);
  Expiries e;
  watchdog.SetExpiryHandler(&e, e.Handler());
  const auto start = std::chrono::steady_clock::now();
  {
    Watchdog::Guard guard(watchdog, "KONIEC", Watchdog::Wait::Host);
    e.StuckCall();
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(e.Count(), 1u);
  EXPECT_EQ(e.seen[0].wait, Watchdog::Wait::Host);
  EXPECT_GE(spent, 1s + Watchdog::kHostGrace);
}

TEST(Watchdog, WithoutAHandlerNothingIsChecked) {
  Watchdog watchdog;
  watchdog.SetLimit(1);
  Expiries e;
  watchdog.SetExpiryHandler(&e, e.Handler());
  watchdog.RemoveExpiryHandler(&e);
  watchdog.RemoveExpiryHandler(nullptr);  // not the owner: nothing changes
  {
    Watchdog::Guard guard(watchdog, "isc_attach_database");
    std::this_thread::sleep_for(1600ms);
  }
  EXPECT_EQ(e.Count(), 0u);
}

TEST(Watchdog, ALimitNotAboveZeroIsTheDefault) {
  Watchdog watchdog;
  EXPECT_EQ(watchdog.LimitSeconds(), kDefaultTimeLimitSeconds);
  watchdog.SetLimit(5);
  EXPECT_EQ(watchdog.LimitSeconds(), 5);
  watchdog.SetLimit(0);
  EXPECT_EQ(watchdog.LimitSeconds(), kDefaultTimeLimitSeconds);
  watchdog.SetLimit(-1);
  EXPECT_EQ(watchdog.LimitSeconds(), kDefaultTimeLimitSeconds);
}

// One export of an order with customer registration, as the worker makes
// it, against `automation`.
void ExportOnce(optima::IAutomation& automation) {
  auto application = automation.CreateApplication();
  auto opened = application->Open(513, 10000);
  auto login = application->Login("ADMIN", "tajne", "SRV", optima::DefaultLoginFlags());
  auto session = login->Session();
  auto customers = session->OpenObject("CDN.Kontrahenci", "");
  auto customer = std::get<std::shared_ptr<optima::IDispatchObject>>(customers->Call("AddNew", {optima::Missing{}}));
  customer->Put("Akronim", std::string("ABC"));
  auto address = std::get<std::shared_ptr<optima::IDispatchObject>>(customer->Call("Adres"));
  address->Put("Miasto", std::string("Kielce"));
  session->Save();
  auto group = session->OpenObject("CDN.TwrGrupy", "TwG_Kod='KABLE'");
  EXPECT_EQ(std::get<std::int32_t>(group->Call("GIDNumer")), 7);
  auto import = automation.CreateImport();
  import->Login(*login);
  application->Close();
}

// The ERP sees the same calls, in the same order, whether the worker's calls
// go through the watchdog's layer or not; its objects go back to it as its own.
TEST(GuardedAutomation, PassesEveryCallAndReleaseThrough) {
  std::vector<std::string> calls[2];
  for (int guarded = 0; guarded < 2; ++guarded) {
    auto fake = std::make_unique<test::FakeOptima>();
    fake->groups["KABLE"] = 7;
    test::FakeOptima& erp = *fake;
    std::unique_ptr<optima::IAutomation> automation = std::move(fake);
    if (guarded) automation = optima::GuardedAutomation(std::move(automation));
    ExportOnce(*automation);
    calls[guarded] = erp.calls;
  }
  EXPECT_EQ(calls[1], calls[0]);
  EXPECT_NE(std::find(calls[1].begin(), calls[1].end(), "Import.Login"), calls[1].end());
}

// A call that does not return is reported by the name the ERP stand-in's
// maps use for it.
TEST(GuardedAutomation, AStuckCallIsNamedByItsCallName) {
  struct Case {
    const char* call;      // the fake's record of the call that hangs
    const char* reported;  // its name in the report
  } cases[] = {
      {"Login ADMIN", "Login"},
      {"customers.AddNew(", "customers.AddNew"},
      {"address.Miasto=", "address.Miasto"},
      {"OpenObject CDN.TwrGrupy", "OpenObject CDN.TwrGrupy"},
  };
  Watchdog::Instance().SetLimit(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Expiries e;
    Watchdog::Instance().SetExpiryHandler(&e, e.Handler());
    auto fake = std::make_unique<test::FakeOptima>();
    fake->groups["KABLE"] = 7;
    fake->onCall = [&](const std::string& call) {
      if (call.rfind(c.call, 0) == 0) e.StuckCall();
    };
    auto automation = optima::GuardedAutomation(std::move(fake));
    ExportOnce(*automation);
    Watchdog::Instance().RemoveExpiryHandler(&e);
    ASSERT_EQ(e.Count(), 1u);
    EXPECT_EQ(e.seen[0].what, c.reported);
  }
  Watchdog::Instance().SetLimit(kDefaultTimeLimitSeconds);
}

}  // namespace
}  // namespace trelvex

// Host notifications as WM_COPYDATA, received by a window of this process.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "check.h"
#include "platform/win32/host_link.h"
#include "platform/win32/worker_window.h"

using namespace trelvex;

namespace {

// A copy of one WM_COPYDATA message; the bytes are copied because lpData is valid only while the
// message is being handled.
struct Received {
  WPARAM sender;
  ULONG_PTR dwData;
  DWORD cbData;
  std::vector<unsigned char> bytes;
};
std::vector<Received> received;
// The value HostProc returns; tests change it and set it back to 1.
LRESULT answer = 1;

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const auto* p = static_cast<const unsigned char*>(data->lpData);
    received.push_back({wParam, data->dwData, data->cbData, std::vector<unsigned char>(p, p + data->cbData)});
    return answer;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND CreateHost() {
  // The class is registered once per process, because several tests create host windows.
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TrelvexTestHost";
    RegisterClassW(&wc);
    registered = true;
  }
  return CreateWindowW(L"TrelvexTestHost", L"host", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                       GetModuleHandleW(nullptr), nullptr);
}

// Long enough for any host that answers at all.
constexpr std::chrono::seconds kLimit{10};

// Send takes the host as a 64-bit integer, so the HWND is widened through intptr_t.
std::int64_t AsValue(HWND hwnd) {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(hwnd));
}

}  // namespace

TEST_CASE("host link: the 264-byte record, dwData 0, the sender as wParam, the answer") {
  win32::ApplicationWindow application("Trelvex");
  win32::HostLink link(application.hwnd());
  HWND host = CreateHost();
  REQUIRE(host != nullptr);
  received.clear();

  const HostNotice notice = MakeHostNotice(kNoticeLog, 17, "Rozpocz\xEA" "cie pracy");
  // The same notice is sent with answers 1, 42 and 0; -999 would mark a send that gave no value.
  for (LRESULT a : {LRESULT(1), LRESULT(42), LRESULT(0)}) {
    answer = a;
    CHECK_EQ(link.Send(AsValue(host), notice, kLimit).value_or(-999), static_cast<std::int32_t>(a));
  }
  REQUIRE(received.size() == 3);
  const Received& r = received[0];
  CHECK(r.sender == reinterpret_cast<WPARAM>(application.hwnd()));
  CHECK_EQ(r.dwData, static_cast<ULONG_PTR>(0));
  CHECK_EQ(r.cbData, static_cast<DWORD>(264));
  // The test expects the record at offset 0 (code 5), then at offset 4 (value 17), then at byte 8
  // the value 17, which is the text's length, with the text from offset 9.
  CHECK(std::memcmp(r.bytes.data(), &notice, 264) == 0);
  std::int32_t code = 0, value = 0;
  std::memcpy(&code, r.bytes.data(), 4);
  std::memcpy(&value, r.bytes.data() + 4, 4);
  CHECK_EQ(code, 5);
  CHECK_EQ(value, 17);
  CHECK_EQ(static_cast<int>(r.bytes[8]), 17);
  CHECK_EQ(std::string(reinterpret_cast<const char*>(r.bytes.data()) + 9, 17),
           std::string("Rozpocz\xEA" "cie pracy"));
  DestroyWindow(host);
  // Restores the default answer for later tests.
  answer = 1;
}

TEST_CASE("host link: no host, a closed window or a value that is no handle answers 0") {
  win32::ApplicationWindow application("Trelvex");
  win32::HostLink link(application.hwnd());
  const HostNotice notice = MakeHostNotice(kNoticeStart, 1, "1.0.0.1");
  HWND host = CreateHost();
  const std::int64_t closed = AsValue(host);
  DestroyWindow(host);
  received.clear();
  // A destroyed window, 0, a value beyond 32 bits, -1 and 0xFFFF each must give 0 rather than an
  // empty result, and no message may arrive.
  CHECK_EQ(link.Send(closed, notice, kLimit).value_or(-999), 0);
  CHECK_EQ(link.Send(0, notice, kLimit).value_or(-999), 0);
  CHECK_EQ(link.Send(std::int64_t{1} << 40, notice, kLimit).value_or(-999), 0);
  CHECK_EQ(link.Send(-1, notice, kLimit).value_or(-999), 0);
  CHECK_EQ(link.Send(0xFFFF, notice, kLimit).value_or(-999), 0);  // HWND_BROADCAST is no host
  CHECK(received.empty());
}

namespace {

// A host window on a thread of its own whose answer to WM_COPYDATA takes
// `delayMs` (at most until `release` is set).
struct SlowHost {
  // Manual-reset, so once set it both ends Proc's wait and stops Run's loop.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD delayMs = 0;
  HWND hwnd = nullptr;
  HANDLE thread = nullptr;

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COPYDATA) {
      auto* self = reinterpret_cast<SlowHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      // Waits delayMs, or less if release is set, then answers 7.
      WaitForSingleObject(self->release, self->delayMs);
      return 7;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  // The window lives on its own thread, so its pump answers while the test thread is blocked in
  // Send.
  static DWORD WINAPI Run(void* p) {
    auto* self = static_cast<SlowHost*>(p);
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TrelvexSlowHost";
    RegisterClassW(&wc);
    self->hwnd = CreateWindowW(L"TrelvexSlowHost", L"slow", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    // GWLP_USERDATA carries the SlowHost pointer to Proc.
    SetWindowLongPtrW(self->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    SetEvent(self->ready);
    MSG msg;
    while (WaitForSingleObject(self->release, 0) == WAIT_TIMEOUT) {
      // Wakes on a message, on release or after 100 ms, then dispatches everything queued.
      MsgWaitForMultipleObjects(1, &self->release, FALSE, 100, QS_ALLINPUT);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    DestroyWindow(self->hwnd);
    return 0;
  }
  explicit SlowHost(DWORD delay) : delayMs(delay) {
    thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    // Waits up to 10 seconds for the window to exist before the test uses hwnd.
    WaitForSingleObject(ready, 10000);
  }
  ~SlowHost() {
    // Release is set first, so a handler still waiting returns and the loop ends before the join.
    SetEvent(release);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(release);
    CloseHandle(ready);
  }
};

}  // namespace

// A host that answers within the limit, however slowly, is answered as ever;
// one that does not gives nothing once the limit has passed.
TEST_CASE("host link: a host that does not answer in time gives nothing") {
  win32::ApplicationWindow application("Trelvex");
  win32::HostLink link(application.hwnd());
  const HostNotice notice = MakeHostNotice(kNoticeLog, 0, "x");
  {
    // A 200 ms delay within a 5000 ms limit still gives the host's 7.
    SlowHost slow(200);
    REQUIRE(slow.hwnd != nullptr);
    CHECK_EQ(link.Send(AsValue(slow.hwnd), notice, std::chrono::milliseconds(5000)).value_or(-999), 7);
  }
  {
    SlowHost stuck(20000);
    REQUIRE(stuck.hwnd != nullptr);
    const DWORD start = GetTickCount();
    // A 20000 ms delay against a 500 ms limit must give an empty optional after between 400 and
    // 5000 ms; the destructor then releases the host.
    const std::optional<std::int32_t> answer = link.Send(AsValue(stuck.hwnd), notice, std::chrono::milliseconds(500));
    const DWORD spent = GetTickCount() - start;
    CHECK(!answer.has_value());
    CHECK(spent >= 400 && spent < 5000);
  }
}

TEST_CASE("application window: hidden, top-level, titled Trelvex") {
  win32::ApplicationWindow application("Trelvex");
  CHECK(!IsWindowVisible(application.hwnd()));
  CHECK(GetParent(application.hwnd()) == nullptr);
  wchar_t title[32];
  GetWindowTextW(application.hwnd(), title, 32);
  CHECK(std::wstring(title) == L"Trelvex");
}

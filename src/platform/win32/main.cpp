// Process entry of the Windows build: the COM apartment, the worker window,
// one export pass inside the window's creation, then the message loop.
#include <windows.h>
#include <objbase.h>

#include "common/switches.h"
#include "export/eksporter.h"
#include "export/optima_guard.h"
#include "platform/win32/host_link.h"
#include "platform/win32/optima_com.h"
#include "platform/win32/system.h"
#include "platform/win32/worker_window.h"
#include "session/dm.h"
#include "shell/ewform.h"

namespace {

// The main thread is the single-threaded apartment of the ERP's objects.
class ComApartment {
 public:
  ComApartment() : ok_(SUCCEEDED(CoInitialize(nullptr))) {}
  ~ComApartment() {
    if (ok_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool ok_;
};

void Run() {
  using namespace trelvex;
  // The switches are read here once; the worker gets them as values.
  Switches switches = Switches::FromParams(win32::CommandLineParams());
  // Only the exact value 1 shows the window.
  const bool show = switches.SHOW == "1";

  const win32::Win32System system;
  TPassDM passDM(system);  // the password is read once per process

  win32::ApplicationWindow application("Trelvex");
  win32::WorkerWindow window;
  win32::HostLink host(application.hwnd());
  // Every call of the ERP under the time limit.
  std::unique_ptr<optima::IAutomation> automation = optima::GuardedAutomation(win32::CreateOptimaAutomation());
  TEWForm form(window, host, system, passDM, std::move(switches),
               [&automation](TDM& dm, RequestRecord* record) {
                 return CreateRequestExporter(dm, *automation, record);
               });
  window.SetTerminateHandler([&form] { form.AppTerminate(); });
  window.SetToolButton1Handler([&form] { form.ToolButton1Click(); });

  window.RunPass([&form] { form.FormCreate(); });  // the first pass, window hidden
  if (show) window.Show();
  window.RunMessageLoop();
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  ComApartment apartment;
  try {
    Run();
  } catch (...) {
    // The outcome reaches the host through its notifications, never through
    // the exit code; nothing may leave the process as a crash.
  }
  return 0;
}

// Entry point of the Linux build: the worker window, the host link and the ERP
// stand-in, one pass while the window is created, then the message loop.
#include <cstdio>
#include <iostream>
#include <memory>

#include "erp_standin/standin.h"
#include "export/eksporter.h"
#include "export/optima_guard.h"
#include "platform/posix/console_window.h"
#include "platform/posix/host_link.h"
#include "platform/posix/process.h"
#include "common/switches.h"
#include "session/dm.h"
#include "shell/ewform.h"

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer build the leak check at exit must not scan thread-local
// storage: the Firebird engine's dynamic TLS blocks are reported with bogus
// bounds and the check itself crashes. The Firebird libraries' own memory is
// suppressed separately.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
#endif

namespace {

// The application title; the Linux build has no task bar to show it in.
std::string ApplicationTitle;

}  // namespace

int main(int argc, char** argv) {
  try {
    trelvex::posix::InitProcess(argc, argv);
    // The switches are read here once; the worker gets them as values.
    trelvex::Switches switches = trelvex::Switches::FromParams(trelvex::posix::CommandLineParams());
    const bool shown = switches.SHOW == "1";
    ApplicationTitle = "Trelvex";

    const trelvex::posix::PosixSystem system;
    trelvex::TPassDM passDM(system);  // the password is read once per process
    trelvex::posix::ConsoleWindow window;
    trelvex::posix::SocketHostLink host;
    // Every call of the ERP under the time limit.
    std::unique_ptr<trelvex::optima::IAutomation> automation =
        trelvex::optima::GuardedAutomation(trelvex::erp_standin::CreateOptimaStandIn());
    trelvex::TEWForm form(window, host, system, passDM, std::move(switches), [&](trelvex::TDM& dm, trelvex::RequestRecord* record) {
      return trelvex::CreateRequestExporter(dm, *automation, record);
    });
    form.FormCreate();
    window.Run(form, shown, std::cin);
  } catch (...) {
    // The outcome reaches the host and the database, never the exit code.
  }
  std::fflush(stdout);
  return 0;
}

// Costs of the ledger of documents the ERP received: what loading it adds to
// a start, a look-up, and an append (an import's two synced entries).
//
//   trelvex_ledger_bench [folder] [entries]
//
// Writes a ledger of `entries` entries (default 100,000: half as many
// documents, each Importing and Received, in three ERP folders) into
// `folder` (default: a new folder under the system's temporary folder,
// removed afterwards), then times, a few times each, opening it (the load
// of a start, the file in the page cache), a look-up of every document, and
// BeginImport plus CompleteImport of new documents on the folder's disk.
// The last line reads
//   ledger: entries=N file_mb=F load_ms=L load_cpu_ms=C lookup_us=U append_ms=A
// with the best load of five (wall clock, and the processor time it took),
// the mean look-up and the mean import's two appends.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/error.h"
#include "platform/posix/process.h"
#include "session/ledger.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process's processor time in milliseconds (the machine may be busy with
// other work: wall-clock times then say more about it than about the load).
double CpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

trelvex::LedgerEntry Document(int i, trelvex::TDateTime time) {
  static const char* const kFolders[] = {"C:\\Optima\\Firma", "\\\\serwer\\optima\\Sklep 2", "D:\\ERP\\Hurt"};
  trelvex::LedgerEntry e;
  e.folder = kFolders[i % 3];
  e.orderNumber = "ZAM/2026/" + std::to_string(100000 + i);
  e.number = "Z:" + e.orderNumber;
  e.orderId = 500000 + i;
  e.requestId = 20000 + i / 50;
  e.database = "serwer:C:\\Dane\\SKLEP.FDB";
  e.time = time;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  trelvex::posix::InitProcess(argc, argv);
  const int entries = argc > 2 ? std::atoi(argv[2]) : 100000;
  const bool own = argc <= 1;
  const fs::path dir = own ? fs::temp_directory_path() / ("trelvex-ledger-bench-" + std::to_string(::getpid()))
                           : fs::path(argv[1]);
  const trelvex::posix::PosixSystem system;
  try {
    fs::remove_all(dir);
    // The file as years of imports leave it: written line by line here, not
    // through the ledger, so that making it costs no syncs.
    trelvex::Ledger::Open(system, dir, trelvex::Ledger::kDefaultRetentionDays);
    {
      std::ofstream out(dir / trelvex::Ledger::kFileName, std::ios::binary | std::ios::app);
      const trelvex::TDateTime start = trelvex::Now() - 300;
      for (int i = 0; i < entries / 2; ++i) {
        trelvex::LedgerEntry e = Document(i, start + 300.0 * i / (entries / 2 + 1));
        e.kind = trelvex::LedgerKind::Importing;
        out << trelvex::Ledger::Encode(e) << '\n';
        e.kind = trelvex::LedgerKind::Received;
        out << trelvex::Ledger::Encode(e) << '\n';
      }
    }
    const double fileMb = static_cast<double>(fs::file_size(dir / trelvex::Ledger::kFileName)) / (1 << 20);

    std::vector<double> loads, cpuLoads;
    std::unique_ptr<trelvex::Ledger> ledger;
    for (int round = 0; round < 5; ++round) {
      ledger.reset();
      const auto t0 = Clock::now();
      const double c0 = CpuMs();
      ledger = trelvex::Ledger::Open(system, dir, trelvex::Ledger::kDefaultRetentionDays);
      cpuLoads.push_back(CpuMs() - c0);
      loads.push_back(Ms(Clock::now() - t0));
    }
    if (ledger->Documents() != static_cast<std::size_t>(entries / 2)) {
      std::fprintf(stderr, "ledger bench: %zu documents loaded, %d written\n", ledger->Documents(), entries / 2);
      return 1;
    }

    const int lookups = std::min(entries / 2, 20000);
    const auto l0 = Clock::now();
    for (int i = 0; i < lookups; ++i) {
      const trelvex::LedgerEntry e = Document(i, 0);
      if (ledger->Lookup(e.folder, e.number).state != trelvex::LedgerState::Received) {
        std::fprintf(stderr, "ledger bench: document %d not found\n", i);
        return 1;
      }
    }
    const double lookupUs = Ms(Clock::now() - l0) * 1000 / lookups;

    constexpr int kImports = 200;
    const auto a0 = Clock::now();
    for (int i = 0; i < kImports; ++i) {
      const trelvex::LedgerEntry e = Document(entries + i, 0);
      if (!ledger->BeginImport(e).began) return 1;
      ledger->CompleteImport(e);
    }
    const double appendMs = Ms(Clock::now() - a0) / kImports;

    std::sort(loads.begin(), loads.end());
    std::sort(cpuLoads.begin(), cpuLoads.end());
    std::printf("ledger: loads_ms=");
    for (double l : loads) std::printf("%.1f ", l);
    std::printf("cpu_ms=");
    for (double l : cpuLoads) std::printf("%.1f ", l);
    std::printf("\nledger: entries=%d file_mb=%.1f load_ms=%.1f load_cpu_ms=%.1f lookup_us=%.1f append_ms=%.2f\n",
                entries, fileMb, loads.front(), cpuLoads.front(), lookupUs, appendMs);
  } catch (const trelvex::EFatal& e) {
    std::fprintf(stderr, "ledger bench: %s\n", e.Message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ledger bench: %s\n", e.what());
    return 1;
  }
  if (own) fs::remove_all(dir);
  return 0;
}

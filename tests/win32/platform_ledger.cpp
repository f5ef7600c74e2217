// The ledger of documents the ERP received on the Windows build: its folder
// and file made, appends read by another opener, a compaction's rename over
// the file (no handle is left open on it), the lock held elsewhere waited for
// a bounded time, a lock held shared elsewhere keeping out only a compaction
// and a permission's use, the permission file used up, and a folder that
// cannot be used named in the error.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "check.h"
#include "common/datetime.h"
#include "common/error.h"
#include "platform/win32/system.h"
#include "session/ledger.h"

namespace fs = std::filesystem;
using namespace trelvex;

namespace {

const win32::Win32System kSystem;
const std::string kFolder = "C:\\Optima\\Firma";

fs::path LedgerFolder(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  GetTempPathW(MAX_PATH, buffer);
  fs::path dir = fs::path(buffer) / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return dir / L"Ledger";
}

LedgerEntry Entry(const std::string& number, TDateTime time = 0) {
  LedgerEntry e;
  e.folder = kFolder;
  e.number = number;
  e.orderId = 1001;
  e.orderNumber = number;
  e.requestId = 7;
  e.database = "srv:C:\\Dane\\SKLEP.FDB";
  e.time = time;
  return e;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of the ERecordFailed that `call` raises; empty when it raises none.
template <class Call>
std::string RecordFailure(Call call) {
  try {
    call();
  } catch (const ERecordFailed& e) {
    return e.Message();
  }
  return {};
}

}  // namespace

TEST_CASE("ledger: its folder made, appends read by another opener, a document begun once") {
  const fs::path dir = LedgerFolder(L"trelvex-ledger-1");
  auto first = Ledger::Open(kSystem, dir, 400);
  CHECK(fs::is_regular_file(dir / Ledger::kFileName));
  auto second = Ledger::Open(kSystem, dir, 400);
  CHECK(first->BeginImport(Entry("Z:ZAM/2026/101")).began);
  CHECK(second->Lookup("c:\\optima\\firma\\", "Z:ZAM/2026/101").state == LedgerState::Importing);
  CHECK(!second->BeginImport(Entry("Z:ZAM/2026/101")).began);
  first->CompleteImport(Entry("Z:ZAM/2026/101"));
  const LedgerFind found = second->Lookup(kFolder, "Z:ZAM/2026/101");
  CHECK(found.state == LedgerState::Received);
  CHECK_EQ(found.entry.requestId, 7);
  CHECK_EQ(found.entry.database, std::string("srv:C:\\Dane\\SKLEP.FDB"));
}

TEST_CASE("ledger: a compaction replaces the file under another opener, which goes on") {
  const fs::path dir = LedgerFolder(L"trelvex-ledger-2");
  const TDateTime now = Now();
  {
    auto ledger = Ledger::Open(kSystem, dir, 1000);
    for (int i = 0; i < 10; ++i) ledger->CompleteImport(Entry("Z:OLD/" + std::to_string(i), now - 500));
    ledger->CompleteImport(Entry("Z:NEW/1", now - 1));
  }
  auto reader = Ledger::Open(kSystem, dir, 1000);
  CHECK(reader->Lookup(kFolder, "Z:OLD/3").state == LedgerState::Received);
  auto compacting = Ledger::Open(kSystem, dir, 400);  // most has expired: compacted
  CHECK(!fs::exists(dir / Ledger::kNewFileName));
  CHECK(ReadAll(dir / Ledger::kFileName).find("Z:OLD/") == std::string::npos);
  CHECK(reader->Lookup(kFolder, "Z:OLD/3").state == LedgerState::None);
  CHECK(reader->Lookup(kFolder, "Z:NEW/1").state == LedgerState::Received);
  CHECK(reader->BeginImport(Entry("Z:NEW/2")).began);
  CHECK(compacting->Lookup(kFolder, "Z:NEW/2").state == LedgerState::Importing);
}

TEST_CASE("ledger: a lock held elsewhere is waited for a bounded time") {
  const fs::path dir = LedgerFolder(L"trelvex-ledger-3");
  auto ledger = Ledger::Open(kSystem, dir, 400);
  ledger->SetLockWait(std::chrono::milliseconds(200));
  auto held = kSystem.LockFile(dir / Ledger::kLockName);
  REQUIRE(held);
  const std::string text = RecordFailure([&] { ledger->BeginImport(Entry("Z:ZAM/1")); });
  CHECK(text.find("rejestr jest zaj\xEAty") != std::string::npos);
  held.reset();
  CHECK(ledger->BeginImport(Entry("Z:ZAM/1")).began);
}

TEST_CASE("ledger: a lock held shared elsewhere stops only what replaces a file") {
  const fs::path dir = LedgerFolder(L"trelvex-ledger-6");
  const TDateTime now = Now();
  {
    auto ledger = Ledger::Open(kSystem, dir, 1000);
    for (int i = 0; i < 10; ++i) ledger->CompleteImport(Entry("Z:OLD/" + std::to_string(i), now - 500));
    ledger->CompleteImport(Entry("Z:ZAM/1"));
  }
  std::ofstream(dir / Ledger::kPermissionName, std::ios::binary) << "Z:ZAM/1\r\n";
  const std::string before = ReadAll(dir / Ledger::kFileName);
  // Another holder as an ordinary operation holds it (another handle).
  auto held = kSystem.LockFileShared(dir / Ledger::kLockName);
  REQUIRE(held);
  auto ledger = Ledger::Open(kSystem, dir, 400);  // compaction due, left for later
  CHECK_EQ(ReadAll(dir / Ledger::kFileName), before);
  CHECK(ledger->BeginImport(Entry("Z:ZAM/2")).began);
  ledger->CompleteImport(Entry("Z:ZAM/2"));
  CHECK(ledger->Lookup(kFolder, "Z:ZAM/2").state == LedgerState::Received);
  // The permission line is not used while the lock cannot be had alone.
  ledger->SetLockWait(std::chrono::milliseconds(200));
  const LedgerBegin refused = ledger->BeginImport(Entry("Z:ZAM/1"));
  CHECK(!refused.began);
  CHECK(refused.found.state == LedgerState::Received);
  CHECK_EQ(ReadAll(dir / Ledger::kPermissionName), std::string("Z:ZAM/1\r\n"));
  held.reset();
  CHECK(ledger->BeginImport(Entry("Z:ZAM/1")).began);
  CHECK_EQ(ReadAll(dir / Ledger::kPermissionName), std::string(""));
  auto compacting = Ledger::Open(kSystem, dir, 400);
  CHECK(ReadAll(dir / Ledger::kFileName).find("Z:OLD/") == std::string::npos);
  CHECK(compacting->Lookup(kFolder, "Z:ZAM/1").state == LedgerState::Importing);
  CHECK(compacting->Lookup(kFolder, "Z:ZAM/2").state == LedgerState::Received);
}

TEST_CASE("ledger: a permission line allows one more import and is used up") {
  const fs::path dir = LedgerFolder(L"trelvex-ledger-4");
  auto ledger = Ledger::Open(kSystem, dir, 400);
  CHECK(ledger->BeginImport(Entry("Z:ZAM/2026/101")).began);
  ledger->CompleteImport(Entry("Z:ZAM/2026/101"));
  std::ofstream(dir / Ledger::kPermissionName, std::ios::binary) << "Z:ZAM/2026/101\r\nZ:ZAM/2026/999\r\n";
  const LedgerBegin begun = ledger->BeginImport(Entry("Z:ZAM/2026/101"));
  CHECK(begun.began);
  CHECK(begun.found.allowedAgain);
  CHECK_EQ(ReadAll(dir / Ledger::kPermissionName), std::string("Z:ZAM/2026/999\r\n"));
  ledger->CompleteImport(Entry("Z:ZAM/2026/101"));
  CHECK(!ledger->BeginImport(Entry("Z:ZAM/2026/101")).began);
}

TEST_CASE("ledger: a file in the folder's place gives an error naming the folder") {
  const fs::path dir = LedgerFolder(L"trelvex-ledger-5");
  fs::create_directories(dir.parent_path());
  std::ofstream(dir) << "not a folder";
  const std::string text = RecordFailure([&] { Ledger::Open(kSystem, dir, 400); });
  const std::string prefix = "Nie mo\xBFna zapisa\xE6 rejestru dokument\xF3w przekazanych do Optimy w folderze ";
  CHECK(text.rfind(prefix, 0) == 0);
  CHECK(text.find("trelvex-ledger-5") != std::string::npos);
}

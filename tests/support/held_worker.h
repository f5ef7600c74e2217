#pragma once
// Workers on one queue through the private server, one of them held at a
// named point of an order's export (ISystem::HoldPoint) while the test lets
// others run, changes the database or kills it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/server_view.h"

namespace trelvex::test {

// Whether process `pid` is stopped (SIGSTOP, or a hold point).
bool Stopped(int pid);

class HeldWorkerTest : public ServerWorldTest {
 protected:
  void SetUp() override;     // the configuration, with OPCJE `opcje_`
  void TearDown() override;  // a held worker still there is killed

  // Orders `ids` (customer BAŁTYK, one line of product PL), offers received,
  // numbered "ZAM/<id>".
  void AddOrders(const std::vector<std::int32_t>& ids);
  // Request `id` naming `orders` in this order, its items id*1000 + 1, 2 ...;
  // a later id is a younger request.
  void AddRequest(std::int32_t id, const std::vector<std::int32_t>& orders);
  // From here on only the server opens the database file.
  void Serve(Locks locks = Locks::ReadThenInsert);

  // One worker; `holdAt` names the point where it stops itself; `pid` gets
  // its process id as soon as it starts; `binary` is a copy of the program
  // in a folder of its own (its own record folder), or the built one.
  WorkerResult Run(const std::string& holdAt = "", std::atomic<int>* pid = nullptr,
                   const std::filesystem::path& binary = {});
  // Worker A, started in the background and waited for until it is stopped
  // at `holdAt` (a fatal failure when it never gets there).
  void StartHeld(const std::string& holdAt, const std::filesystem::path& binary = {});
  // Lets A go on and waits for its end.
  const WorkerResult& Release();
  // Ends A with SIGKILL and waits until the server has dropped it.
  void KillHeld();

  // Every item: ID, STATUS, STATUSINFO.
  std::vector<std::vector<std::string>> Items();
  std::int64_t Count(const std::string& sql) { return server_.Count(sql); }
  // One document per order in `orders`, each accepted, no lock left and no
  // request or item left unfinished.
  void ExpectOneDocumentEach(const std::vector<std::int32_t>& orders);

  std::int32_t opcje_ = 0;
  std::atomic<int> pid_{0};
  WorkerResult a_;
  std::thread first_;
};

}  // namespace trelvex::test

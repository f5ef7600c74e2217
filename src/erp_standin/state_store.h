#pragma once
// The state of one ERP directory: the state file optima-sim.json (operators,
// records, the fail map), the journal optima-sim.log and the documents file
// optima-sim-documents.jsonl. The parsed state is kept and read again only
// when the file's size, modification time or identity changed. A session
// save is a read-modify-write under a lock on optima-sim.json.lock: the file
// is read again under the lock, the records applied and the whole file
// replaced, so that no process's save is lost.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "erp_standin/files.h"

namespace trelvex::erp_standin {

using Json = nlohmann::ordered_json;

inline constexpr char kStateFile[] = "optima-sim.json";
inline constexpr char kLockFile[] = "optima-sim.json.lock";
inline constexpr char kJournalFile[] = "optima-sim.log";
inline constexpr char kDocumentsFile[] = "optima-sim-documents.jsonl";

// The kinds of business records and where they are kept.
enum class Kind { Customer, Product, Group };
inline constexpr Kind kAllKinds[] = {Kind::Customer, Kind::Product, Kind::Group};

struct KindInfo {
  const char* progId;
  const char* column;      // the filter's column
  const char* listKey;     // the list in the state file
  const char* codeMember;  // the member holding the record's code
  const char* what;        // for messages: "kontrahenta", "towaru" ...
};
const KindInfo& InfoOf(Kind kind);

// A record as a session holds it until saved (texts in UTF-8).
struct StoredRecord {
  Kind kind = Kind::Customer;
  Json data = Json::object();
  bool isNew = true;
  std::string savedCode;  // the code it is stored under, when not new
};

class DirState {
 public:
  explicit DirState(std::filesystem::path dir);

  const std::filesystem::path& Dir() const { return dir_; }

  // Reads the state file again when it changed since it was last read;
  // raises when it is missing or unreadable.
  void Refresh();

  // Lets outside tools remove or replace the journal and documents files.
  void RecheckFiles();

  // One journal line: the call's name, then a blank before each argument
  // (Windows-1250 texts, written as UTF-8).
  void Journal(std::string_view name, std::initializer_list<std::string_view> args);

  // Waits the delay map's time for `call`, then raises the fail map's
  // text for it when it has one.
  void CheckFail(const std::string& call) const;

  bool OperatorAccepted(const std::string& login, const std::string& password,
                        const std::string& server) const;

  // The saved record of `kind` whose code is `code` (UTF-8), or nullptr.
  const Json* Find(Kind kind, const std::string& code) const;

  // Stores the records (session save): under the lock, reads the state file
  // again, applies the records and replaces the file. A code held by another
  // record, or none, refuses the whole save and leaves the file as it was.
  // The records are marked saved; a new group gets the next free GIDNumer.
  void Commit(const std::vector<StoredRecord*>& records);

  // Appends the lines of imported documents in one write.
  void AppendDocuments(const std::string& lines);

 private:
  using Index = std::unordered_map<std::string, std::size_t>;

  void Clear();
  void Load();
  [[noreturn]] void Corrupt(std::string_view why) const;
  Index BuildIndex(const Json& list, const KindInfo& info) const;

  std::filesystem::path dir_;
  std::filesystem::path stateFile_;
  Json doc_ = Json::object();
  Index index_[3];
  std::unordered_map<std::string, std::string> fail_;  // texts in Windows-1250
  std::unordered_map<std::string, std::chrono::milliseconds> delay_;
  std::optional<FileId> loaded_;
  AppendFile journal_;
  AppendFile documents_;
};

}  // namespace trelvex::erp_standin

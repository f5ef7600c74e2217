#include "erp_standin/state_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "common/encoding.h"
#include "common/error.h"
#include "erp_standin/support.h"

namespace trelvex::erp_standin {

namespace {

// The longest delay a state file may ask for: far beyond any test's time
// limit, and small enough to count in milliseconds.
constexpr double kMaxDelaySeconds = 1e9;

constexpr KindInfo kKinds[] = {
    {"CDN.Kontrahenci", "Knt_Kod", "customers", "Akronim", "kontrahenta"},
    {"CDN.Towary", "Twr_Kod", "products", "Kod", "towaru"},
    {"CDN.TwrGrupy", "TwG_Kod", "groups", "Kod", "grupy towarowej"},
};

}  // namespace

const KindInfo& InfoOf(Kind kind) { return kKinds[static_cast<int>(kind)]; }

DirState::DirState(std::filesystem::path dir)
    : dir_(std::move(dir)),
      stateFile_(dir_ / kStateFile),
      journal_(dir_ / kJournalFile),
      documents_(dir_ / kDocumentsFile) {}

void DirState::Refresh() {
  const std::optional<FileId> id = StatFile(stateFile_);
  if (id && loaded_ && *id == *loaded_) return;
  Clear();
  if (!id) {
    journal_.Close();
    documents_.Close();
    Fail("Comarch ERP Optima nie jest zainstalowana w katalogu " + PathUtf8(dir_) + " (brak pliku " +
         kStateFile + ")");
  }
  Load();
}

void DirState::RecheckFiles() {
  journal_.Recheck();
  documents_.Recheck();
}

void DirState::Journal(std::string_view name, std::initializer_list<std::string_view> args) {
  std::size_t size = name.size() + 1;
  for (const std::string_view arg : args) size += arg.size() + 1;
  std::string line;
  line.reserve(size + size / 4);
  AppendEscaped(line, name);
  for (const std::string_view arg : args) {
    line += ' ';
    AppendEscaped(line, arg);
  }
  line += '\n';
  journal_.Append(line);
}

void DirState::CheckFail(const std::string& call) const {
  if (const auto delay = delay_.find(call); delay != delay_.end()) {
    std::this_thread::sleep_for(delay->second);
  }
  const auto it = fail_.find(call);
  if (it != fail_.end()) throw EOleException(it->second);
}

bool DirState::OperatorAccepted(const std::string& login, const std::string& password,
                                const std::string& server) const {
  const auto it = doc_.find("operators");
  if (it == doc_.end()) return true;
  const std::string l = Cp1250ToUtf8(login), p = Cp1250ToUtf8(password), s = Cp1250ToUtf8(server);
  return std::any_of(it->begin(), it->end(), [&](const Json& op) {
    return op.value("login", "") == l && op.value("password", "") == p && op.value("server", "") == s;
  });
}

const Json* DirState::Find(Kind kind, const std::string& code) const {
  const auto& index = index_[static_cast<int>(kind)];
  const auto it = index.find(code);
  if (it == index.end()) return nullptr;
  return &doc_[InfoOf(kind).listKey][it->second];
}

void DirState::AppendDocuments(const std::string& lines) { documents_.Append(lines); }

void DirState::Clear() {
  doc_ = Json::object();
  for (Index& index : index_) index.clear();
  fail_.clear();
  delay_.clear();
  loaded_.reset();
}

void DirState::Corrupt(std::string_view why) const {
  Fail("Plik " + PathUtf8(stateFile_) + " jest uszkodzony: " + std::string(why));
}

void DirState::Load() {
  const FileContent content = ReadWholeFile(stateFile_);
  Json doc;
  try {
    doc = Json::parse(content.text);
  } catch (const Json::exception& e) {
    Corrupt(e.what());
  }
  if (!doc.is_object()) Corrupt("oczekiwano obiektu JSON");

  if (const auto it = doc.find("operators"); it != doc.end()) {
    if (!it->is_array()) Corrupt("\"operators\" nie jest listą");
    for (const Json& op : *it) {
      if (!op.is_object()) Corrupt("element \"operators\" nie jest obiektem");
      for (const char* key : {"login", "password", "server"}) {
        const auto field = op.find(key);
        if (field == op.end() || !field->is_string()) Corrupt(std::string("operator bez tekstu \"") + key + "\"");
      }
    }
  }
  Index index[3];
  for (const Kind kind : kAllKinds) {
    const KindInfo& info = InfoOf(kind);
    const auto it = doc.find(info.listKey);
    if (it == doc.end()) continue;
    if (!it->is_array()) Corrupt(std::string("\"") + info.listKey + "\" nie jest listą");
    index[static_cast<int>(kind)] = BuildIndex(*it, info);
  }
  std::unordered_map<std::string, std::string> fail;
  if (const auto it = doc.find("fail"); it != doc.end()) {
    if (!it->is_object()) Corrupt("\"fail\" nie jest obiektem");
    for (const auto& [call, text] : it->items()) {
      if (!text.is_string()) Corrupt("wartość \"fail\" nie jest tekstem");
      fail.emplace(call, Utf8ToCp1250(text.get_ref<const std::string&>()));
    }
  }
  std::unordered_map<std::string, std::chrono::milliseconds> delay;
  if (const auto it = doc.find("delay"); it != doc.end()) {
    if (!it->is_object()) Corrupt("\"delay\" nie jest obiektem");
    for (const auto& [call, seconds] : it->items()) {
      // Seconds, whole or with a fraction (0.02 is 20 ms), to the millisecond.
      if (!seconds.is_number() || !(seconds.get<double>() >= 0) || seconds.get<double>() > kMaxDelaySeconds)
        Corrupt("wartość \"delay\" nie jest liczbą sekund");
      delay.emplace(call, std::chrono::milliseconds(std::llround(seconds.get<double>() * 1000)));
    }
  }
  doc_ = std::move(doc);
  for (int i = 0; i < 3; ++i) index_[i] = std::move(index[i]);
  fail_ = std::move(fail);
  delay_ = std::move(delay);
  loaded_ = content.id;
}

DirState::Index DirState::BuildIndex(const Json& list, const KindInfo& info) const {
  Index index;
  index.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) Corrupt(std::string("element \"") + info.listKey + "\" nie jest obiektem");
    const auto code = list[i].find(info.codeMember);
    // The first record of a code wins, as a look-up by code finds one record.
    if (code != list[i].end() && code->is_string()) index.emplace(code->get<std::string>(), i);
  }
  return index;
}

void DirState::Commit(const std::vector<StoredRecord*>& records) {
  if (records.empty()) {
    Refresh();
    return;  // nothing to store: the file stays as it is
  }
  const FileLock lock(dir_ / kLockFile);
  Refresh();  // what other processes saved up to now
  Json next = doc_;
  Index index[3] = {index_[0], index_[1], index_[2]};
  std::vector<std::string> codes;
  for (const StoredRecord* record : records) {
    const KindInfo& info = InfoOf(record->kind);
    Index& byCode = index[static_cast<int>(record->kind)];
    const auto codeIt = record->data.find(info.codeMember);
    if (codeIt == record->data.end() || !codeIt->is_string())
      Fail(std::string("Nie można zapisać ") + info.what + ": brak kodu (" + info.codeMember + ")");
    const std::string code = codeIt->get<std::string>();

    std::optional<std::size_t> slot;
    if (!record->isNew) {
      if (const auto it = byCode.find(record->savedCode); it != byCode.end()) slot = it->second;
    }
    if (const auto dup = byCode.find(code); dup != byCode.end() && (!slot || dup->second != *slot))
      Fail(std::string("Nie można zapisać ") + info.what + ": kod " + code + " już istnieje");

    Json& list = next[info.listKey];
    if (!list.is_array()) list = Json::array();
    Json data = record->data;
    if (record->kind == Kind::Group && !data.contains("GIDNumer")) {
      std::int64_t highest = 0;
      for (const Json& group : list) {
        const auto gid = group.find("GIDNumer");
        if (gid != group.end() && gid->is_number_integer()) highest = std::max(highest, gid->get<std::int64_t>());
      }
      data["GIDNumer"] = highest + 1;
    }
    if (slot) {
      if (record->savedCode != code) byCode.erase(record->savedCode);
      list[*slot] = data;
      byCode[code] = *slot;
    } else {
      list.push_back(data);
      byCode[code] = list.size() - 1;
    }
    codes.push_back(code);
  }

  ReplaceWholeFile(stateFile_, next.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  doc_ = std::move(next);
  for (int i = 0; i < 3; ++i) index_[i] = std::move(index[i]);
  loaded_ = StatFile(stateFile_);

  for (std::size_t i = 0; i < records.size(); ++i) {
    StoredRecord& record = *records[i];
    if (record.kind == Kind::Group) {
      if (const Json* saved = Find(Kind::Group, codes[i])) record.data["GIDNumer"] = (*saved)["GIDNumer"];
    }
    record.isNew = false;
    record.savedCode = codes[i];
  }
}

}  // namespace trelvex::erp_standin

#include "session/record.h"

#include <cstdio>
#include <cstring>

#include "common/encoding.h"
#include "common/error.h"
#include "common/files.h"
#include "common/watchdog.h"
#include "common/texts.h"

namespace trelvex {

namespace {

// "TRX2 key request item order lock phase check", blank-padded, then a line
// end: every entry has the same size, so a rewrite never leaves a tail of an
// older one, and it fits one disk sector. The check (FNV-1a of the text
// before it) tells a whole entry from a torn or damaged one.
constexpr std::size_t kEntrySize = 128;
constexpr std::string_view kMagic = "TRX2";

std::uint32_t Check(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::optional<RecordPhase> PhaseOf(char c) {
  switch (c) {
    case 'S': return RecordPhase::Started;
    case 'C': return RecordPhase::Claiming;
    case 'L': return RecordPhase::Locked;
    case 'I': return RecordPhase::Importing;
    case 'D': return RecordPhase::Imported;
    case 'A': return RecordPhase::Accepted;
    default: return std::nullopt;
  }
}

[[noreturn]] void RaiseRecordFailed(const std::filesystem::path& dir, const std::exception& e) {
  throw ERecordFailed(Format(TextId::RecordFailed, TextFromPath(dir), ExceptionMessage(e)));
}

}  // namespace

std::filesystem::path RequestRecord::FileFor(const std::filesystem::path& dir,
                                              const std::string& databaseKey, std::int32_t requestId) {
  return dir / (databaseKey + "-" + std::to_string(requestId) + ".rec");
}

std::string RequestRecord::Encode(const std::string& databaseKey, std::int32_t requestId,
                                   const RecordEntry& e) {
  char body[kEntrySize];
  const int n = std::snprintf(body, sizeof body, "%s %s %ld %ld %ld %ld %c", kMagic.data(), databaseKey.c_str(),
                              static_cast<long>(requestId), static_cast<long>(e.item), static_cast<long>(e.order),
                              static_cast<long>(e.lock), static_cast<char>(e.phase));
  std::string text(body, static_cast<std::size_t>(n > 0 ? n : 0));
  char check[16];
  std::snprintf(check, sizeof check, " %08lx", static_cast<unsigned long>(Check(text)));
  text += check;
  text.resize(kEntrySize - 1, ' ');
  text += '\n';
  return text;
}

std::optional<RecordEntry> RequestRecord::Decode(std::string_view bytes, const std::string& databaseKey,
                                                   std::int32_t requestId) {
  // Only the current layout is read: anything else is an unusable record.
  if (bytes.size() != kEntrySize || bytes.back() != '\n' || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  std::string_view text = bytes.substr(0, kEntrySize - 1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const std::size_t blank = text.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, blank);
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08lx", static_cast<unsigned long>(Check(body)));
  if (text.substr(blank + 1) != expected) return std::nullopt;

  char buf[kEntrySize + 1] = {};
  std::memcpy(buf, body.data(), body.size());
  char key[65] = {};
  long request = 0, item = 0, order = 0, lock = 0;
  char phase = 0;
  if (std::sscanf(buf, "TRX2 %64s %ld %ld %ld %ld %c", key, &request, &item, &order, &lock, &phase) != 6) {
    return std::nullopt;
  }
  const std::optional<RecordPhase> p = PhaseOf(phase);
  if (!p || databaseKey != key || request != requestId) return std::nullopt;
  return RecordEntry{static_cast<std::int32_t>(item), static_cast<std::int32_t>(order),
                      static_cast<std::int32_t>(lock), *p};
}

std::vector<std::int32_t> RequestRecord::Requests(const std::filesystem::path& dir,
                                                   const std::string& databaseKey) {
  std::vector<std::int32_t> requests;
  const std::string prefix = databaseKey + "-";
  // The folder may be a network share: the listing runs under the time limit.
  Watchdog::Guard wait(files::WaitName("list", TextFromPath(dir)));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".rec") != 0) {
      continue;
    }
    const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) continue;
    requests.push_back(static_cast<std::int32_t>(std::stol(id)));
  }
  return requests;
}

std::unique_ptr<RequestRecord> RequestRecord::Take(const ISystem& system, const std::filesystem::path& dir,
                                                     const std::string& databaseKey, std::int32_t requestId) {
  std::unique_ptr<ILockedFile> file;
  std::string bytes;
  try {
    file = system.LockFile(FileFor(dir, databaseKey, requestId));
    if (!file) return nullptr;
    bytes = file->Read(kEntrySize + 1);
  } catch (const std::exception& e) {
    RaiseRecordFailed(dir, e);
  }
  std::unique_ptr<RequestRecord> record(new RequestRecord(std::move(file), dir, databaseKey, requestId));
  record->hadContent_ = !bytes.empty();
  record->previous_ = Decode(bytes, databaseKey, requestId);
  record->last_ = record->previous_;
  return record;
}

RequestRecord::RequestRecord(std::unique_ptr<ILockedFile> file, std::filesystem::path dir,
                               std::string databaseKey, std::int32_t requestId)
    : file_(std::move(file)), dir_(std::move(dir)), databaseKey_(std::move(databaseKey)), requestId_(requestId) {}

RequestRecord::~RequestRecord() = default;

void RequestRecord::Write(const RecordEntry& entry, bool sync) {
  try {
    file_->Write(Encode(databaseKey_, requestId_, entry), sync);
  } catch (const std::exception& e) {
    RaiseRecordFailed(dir_, e);
  }
  last_ = entry;
}

void RequestRecord::Remove() noexcept { file_->Remove(); }

void RequestRecord::ProveHeld() const {
  if (!file_->IsAtPath()) {
    throw ERecordFailed(Format(TextId::RecordReplaced, TextFromPath(FileFor(dir_, databaseKey_, requestId_))));
  }
}

std::string DatabaseKey(const std::string& databaseFile, const std::string& created) {
  // FNV-1a over both texts: short, stable and the same on every platform.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::string& s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xFF;
    h *= 1099511628211ull;
  };
  mix(databaseFile);
  mix(created);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace trelvex

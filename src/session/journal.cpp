#include "session/journal.h"

#include <cstdio>
#include <cstring>

#include "common/encoding.h"
#include "common/error.h"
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

std::optional<JournalPhase> PhaseOf(char c) {
  switch (c) {
    case 'S': return JournalPhase::Started;
    case 'C': return JournalPhase::Claiming;
    case 'L': return JournalPhase::Locked;
    case 'I': return JournalPhase::Importing;
    case 'D': return JournalPhase::Imported;
    case 'A': return JournalPhase::Accepted;
    default: return std::nullopt;
  }
}

[[noreturn]] void RaiseRecordFailed(const std::filesystem::path& dir, const std::exception& e) {
  throw ERecordFailed(Format(TextId::RecordFailed, TextFromPath(dir), ExceptionMessage(e)));
}

}  // namespace

std::filesystem::path RequestJournal::FileFor(const std::filesystem::path& dir,
                                              const std::string& databaseKey, std::int32_t requestId) {
  return dir / (databaseKey + "-" + std::to_string(requestId) + ".rec");
}

std::string RequestJournal::Encode(const std::string& databaseKey, std::int32_t requestId,
                                   const JournalEntry& e) {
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

std::optional<JournalEntry> RequestJournal::Decode(std::string_view bytes, const std::string& databaseKey,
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
  const std::optional<JournalPhase> p = PhaseOf(phase);
  if (!p || databaseKey != key || request != requestId) return std::nullopt;
  return JournalEntry{static_cast<std::int32_t>(item), static_cast<std::int32_t>(order),
                      static_cast<std::int32_t>(lock), *p};
}

std::vector<std::int32_t> RequestJournal::Requests(const std::filesystem::path& dir,
                                                   const std::string& databaseKey) {
  std::vector<std::int32_t> requests;
  const std::string prefix = databaseKey + "-";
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

std::unique_ptr<RequestJournal> RequestJournal::Take(const ISystem& system, const std::filesystem::path& dir,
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
  std::unique_ptr<RequestJournal> journal(new RequestJournal(std::move(file), dir, databaseKey, requestId));
  journal->hadContent_ = !bytes.empty();
  journal->previous_ = Decode(bytes, databaseKey, requestId);
  journal->last_ = journal->previous_;
  return journal;
}

RequestJournal::RequestJournal(std::unique_ptr<ILockedFile> file, std::filesystem::path dir,
                               std::string databaseKey, std::int32_t requestId)
    : file_(std::move(file)), dir_(std::move(dir)), databaseKey_(std::move(databaseKey)), requestId_(requestId) {}

RequestJournal::~RequestJournal() = default;

void RequestJournal::Write(const JournalEntry& entry, bool sync) {
  try {
    file_->Write(Encode(databaseKey_, requestId_, entry), sync);
  } catch (const std::exception& e) {
    RaiseRecordFailed(dir_, e);
  }
  last_ = entry;
}

void RequestJournal::Remove() noexcept { file_->Remove(); }

void RequestJournal::ProveHeld() const {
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

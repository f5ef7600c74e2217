#include "session/journal.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/error.h"
#include "common/encoding.h"
#include "common/texts.h"

namespace trelvex {

namespace {

// "item order lock phase", blank-padded, then a line end: every entry has
// the same size, so a rewrite never leaves a tail of an older one.
constexpr std::size_t kEntrySize = 48;

}  // namespace

std::filesystem::path RequestJournal::FileFor(const std::filesystem::path& dir,
                                              const std::string& databaseKey, std::int32_t requestId) {
  return dir / (databaseKey + "-" + std::to_string(requestId) + ".rec");
}

std::optional<JournalEntry> RequestJournal::Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[kEntrySize + 1] = {};
  in.read(buf, kEntrySize);
  if (in.gcount() != static_cast<std::streamsize>(kEntrySize)) return std::nullopt;
  long item = 0, order = 0, lock = 0;
  char phase = 0;
  if (std::sscanf(buf, "%ld %ld %ld %c", &item, &order, &lock, &phase) != 4) return std::nullopt;
  JournalEntry e;
  e.item = static_cast<std::int32_t>(item);
  e.order = static_cast<std::int32_t>(order);
  e.lock = static_cast<std::int32_t>(lock);
  switch (phase) {
    case 'C': e.phase = JournalPhase::Claiming; break;
    case 'L': e.phase = JournalPhase::Locked; break;
    case 'I': e.phase = JournalPhase::Importing; break;
    case 'D': e.phase = JournalPhase::Imported; break;
    case 'A': e.phase = JournalPhase::Accepted; break;
    default: return std::nullopt;
  }
  return e;
}

RequestJournal::RequestJournal(std::filesystem::path file, bool fresh) : file_(std::move(file)) {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (!fresh) out_.open(file_, std::ios::binary | std::ios::in | std::ios::out);
  if (!out_.is_open()) out_.open(file_, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out_) throw Exception(Format(TextId::FileNotWritten, TextFromPath(file_)));
}

RequestJournal::~RequestJournal() = default;

void RequestJournal::Write(const JournalEntry& e) {
  char buf[kEntrySize + 1];
  std::memset(buf, ' ', kEntrySize);
  const int n = std::snprintf(buf, sizeof buf, "%ld %ld %ld %c", static_cast<long>(e.item),
                              static_cast<long>(e.order), static_cast<long>(e.lock),
                              static_cast<char>(e.phase));
  if (n > 0 && static_cast<std::size_t>(n) < kEntrySize) buf[n] = ' ';
  buf[kEntrySize - 1] = '\n';
  out_.seekp(0);
  out_.write(buf, kEntrySize);
  out_.flush();
  if (!out_) {
    out_.clear();
    throw Exception(Format(TextId::FileNotWritten, TextFromPath(file_)));
  }
}

void RequestJournal::Remove() noexcept {
  out_.close();
  std::error_code ec;
  std::filesystem::remove(file_, ec);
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

#include "session/ledger.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>

#include "common/encoding.h"
#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "common/watchdog.h"

namespace trelvex {

// The layout of ledger.txt. Every line is
//
//   TLG1 <kind> <time> <folder key> <number> <order id> <order number>
//        <request id> <database> <folder> <check>
//
// on one line, the fields separated by one blank: the layout's tag, the
// kind (I, R, C, A), the local time as yyyy-mm-ddThh:nn:ss, the ERP folder's
// key (FolderKey), the texts as Windows-1250 bytes with every byte below 0x21,
// 0x7F, '%' and '~' written as %XX and an empty text as '~', and the check
// (FNV-1a, 8 hexadecimal digits) of everything before the blank in front of
// it. The file begins with a header line "TLG1 H <time> <file id> <check>"
// whose id is new for every file, so that a file replaced by a compaction is
// never taken for the one read before (whatever number the file system gives
// it). Lines are as long as their texts need: the ERP folder may have 255
// characters, so fixed-size entries would have to be four times as long as
// a usual one, and loading would read that much more; the line ends (no text
// holds one) are the frame instead, and a damaged or torn line is one line
// skipped. Every append after the header begins with a line end: bytes at
// the end of the file without one (a write torn by a crash, or cut short)
// are then closed as a line of their own whoever appends next, and since
// the appender cannot tell them from another process's append in flight,
// it never looks. The empty lines this leaves are skipped without counting
// as damaged.

namespace {

constexpr std::string_view kTag = "TLG1";
constexpr std::string_view kNewPermissionName = "ponow.new";
constexpr std::size_t kEntryFields = 10;
constexpr std::size_t kTimeSize = 19;  // yyyy-mm-ddThh:nn:ss
// A compaction at opening: when this many entries have expired, or an
// eighth of them, or one has been expired for this many days.
constexpr std::size_t kCompactExpired = 1000;
constexpr double kCompactLateDays = 30;
// How long a compaction waits for the lock to be free of every other holder
// before it is left for another time.
constexpr std::chrono::milliseconds kCompactLockWait{100};

std::function<void(Ledger::CompactionPoint)>& CompactionHook() {
  static std::function<void(Ledger::CompactionPoint)> hook;
  return hook;
}

void AtCompaction(Ledger::CompactionPoint point) {
  if (CompactionHook()) CompactionHook()(point);
}

// The check of a line: eight bytes at a time, so that loading a large file
// costs little. Each step, (h ^ word) * odd constant, then h ^= h >> 32, maps
// h one to one, so a change within one word always changes h; the last mix
// spreads every bit over the 32 kept.
std::uint32_t Check(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto word = [p](std::size_t at, std::size_t count) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < count; ++k) w |= static_cast<std::uint64_t>(p[at + k]) << (8 * k);
    return w;
  };
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = (h ^ word(i, 8)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  h = (h ^ word(i, n - i)) * 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

void AppendHex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool NeedsEscape(unsigned char c) { return c < 0x21 || c == 0x7F || c == '%' || c == '~'; }

void AppendText(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '~';
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> ReadText(std::string_view field) {
  if (field == "~") return std::string();
  if (field.find('%') == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    const int hi = HexDigit(field[i + 1]), lo = HexDigit(field[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::int32_t> ReadInt(std::string_view field) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

void AppendTime(std::string& out, TDateTime t) {
  const CivilDateTime c = DecodeDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  out += buf;
}

std::optional<TDateTime> ReadTime(std::string_view f) {
  if (f.size() != kTimeSize || f[4] != '-' || f[7] != '-' || f[10] != 'T' || f[13] != ':' || f[16] != ':') {
    return std::nullopt;
  }
  auto number = [&f](std::size_t at, std::size_t size, int& out) {
    const auto [end, ec] = std::from_chars(f.data() + at, f.data() + at + size, out);
    return ec == std::errc() && end == f.data() + at + size;
  };
  CivilDateTime c;
  if (!number(0, 4, c.year) || !number(5, 2, c.month) || !number(8, 2, c.day) || !number(11, 2, c.hour) ||
      !number(14, 2, c.minute) || !number(17, 2, c.second)) {
    return std::nullopt;
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return EncodeDateTime(c);
}

void AppendCheck(std::string& line) {
  const std::uint32_t check = Check(line);
  line += ' ';
  AppendHex(line, check, 8);
}

// The fields of a line whose check holds; nothing for a damaged line.
// `count` is how many there are.
std::size_t SplitChecked(std::string_view line, std::string_view* fields, std::size_t max) {
  const std::size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos || line.size() - blank - 1 != 8) return 0;
  const std::string_view body = line.substr(0, blank);
  std::uint32_t stated = 0;
  const auto [end, ec] = std::from_chars(line.data() + blank + 1, line.data() + line.size(), stated, 16);
  if (ec != std::errc() || end != line.data() + line.size() || stated != Check(body)) return 0;
  std::size_t count = 0, start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != ' ') continue;
    if (count + 1 == max) return 0;  // more fields than any line has
    fields[count++] = body.substr(start, i - start);
    start = i + 1;
  }
  fields[count++] = body.substr(start);
  return fields[0] == kTag ? count : 0;
}

std::string HeaderLine() {
  std::uint64_t id = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    std::random_device random;
    id ^= (static_cast<std::uint64_t>(random()) << 32) ^ random();
  } catch (...) {
    // No source of randomness: the clock alone still differs from file to file.
  }
  std::string line(kTag);
  line += " H ";
  AppendTime(line, Now());
  line += ' ';
  AppendHex(line, id, 16);
  AppendCheck(line);
  line += '\n';
  return line;
}

// An entry's line as read when loading: its texts unescaped but the folder
// (its key stands for it).
struct ParsedLine {
  bool header = false;
  char kind = 0;
  TDateTime time = 0;
  std::string_view folderKey, folder;
  std::string number, orderNumber, database;
  std::int32_t orderId = 0, requestId = 0;
};

std::optional<ParsedLine> ParseLine(std::string_view line) {
  std::string_view f[kEntryFields];
  const std::size_t count = SplitChecked(line, f, kEntryFields);
  ParsedLine p;
  if (count == 4 && f[1] == "H") {
    p.header = true;
    return p;
  }
  if (count != kEntryFields || f[1].size() != 1 || f[3].size() != 16) return std::nullopt;
  p.kind = f[1][0];
  if (p.kind != 'I' && p.kind != 'R' && p.kind != 'C' && p.kind != 'A') return std::nullopt;
  const auto time = ReadTime(f[2]);
  auto number = ReadText(f[4]), orderNumber = ReadText(f[6]), database = ReadText(f[8]);
  const auto orderId = ReadInt(f[5]), requestId = ReadInt(f[7]);
  if (!time || !number || !orderNumber || !database || !orderId || !requestId) return std::nullopt;
  p.time = *time;
  p.folderKey = f[3];
  p.folder = f[9];
  p.number = std::move(*number);
  p.orderNumber = std::move(*orderNumber);
  p.database = std::move(*database);
  p.orderId = *orderId;
  p.requestId = *requestId;
  return p;
}

// What loading needs of a line: whether it is the header, and an entry's
// kind, time and key (folder key and number), read at their fixed places
// (the fields before the number have fixed sizes). False for a damaged line.
bool ScanLine(std::string_view line, bool& header, char& kind, TDateTime& time, std::string& key) {
  constexpr std::size_t kKindAt = 5, kTimeAt = 7, kKeyAt = kTimeAt + kTimeSize + 1, kNumberAt = kKeyAt + 17;
  const std::size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos || line.size() - blank - 1 != 8 || line.substr(0, 5) != "TLG1 ") {
    return false;
  }
  std::uint32_t stated = 0;
  const auto [end, ec] = std::from_chars(line.data() + blank + 1, line.data() + line.size(), stated, 16);
  if (ec != std::errc() || end != line.data() + line.size() || stated != Check(line.substr(0, blank))) {
    return false;
  }
  kind = line[kKindAt];
  header = kind == 'H';
  if (header) return true;
  if (kind != 'I' && kind != 'R' && kind != 'C' && kind != 'A') return false;
  if (blank < kNumberAt || line[kKindAt + 1] != ' ' || line[kKeyAt - 1] != ' ' || line[kNumberAt - 1] != ' ') {
    return false;
  }
  const auto t = ReadTime(line.substr(kTimeAt, kTimeSize));
  if (!t) return false;
  time = *t;
  key.assign(line.substr(kKeyAt, 16));
  const std::size_t numberEnd = line.find(' ', kNumberAt);
  if (numberEnd >= blank) return false;
  const std::string_view number = line.substr(kNumberAt, numberEnd - kNumberAt);
  if (number == "~") return true;
  for (std::size_t i = 0;;) {
    const std::size_t escape = std::min(number.find('%', i), number.size());
    key.append(number.data() + i, escape - i);
    if (escape == number.size()) return true;
    if (escape + 2 >= number.size()) return false;
    const int hi = HexDigit(number[escape + 1]), lo = HexDigit(number[escape + 2]);
    if (hi < 0 || lo < 0) return false;
    key += static_cast<char>(hi * 16 + lo);
    i = escape + 3;
  }
}

// Calls `call` with the watchdog armed for `what` (a text that lives as
// long as the program).
template <class Call>
auto Guarded(std::string_view what, Call call) {
  Watchdog::Guard wait(what);
  return call();
}

}  // namespace

// The ledger's lock and its file, open for one piece of work.
class Ledger::Held {
 public:
  std::unique_ptr<ILockedFile> lock;
  std::unique_ptr<IDataFile> file;  // closed before the lock is released
  std::uint64_t size = 0;
};

void Ledger::SetCompactionHookForTests(std::function<void(CompactionPoint)> hook) {
  CompactionHook() = std::move(hook);
}

std::string Ledger::FolderKey(std::string_view folder) {
  std::string text = Trim(folder);
  std::replace(text.begin(), text.end(), '/', '\\');
  while (!text.empty() && (text.back() == '\\' || static_cast<unsigned char>(text.back()) <= ' ')) {
    text.pop_back();
  }
  text = UpperCase(text);
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::string key;
  AppendHex(key, h, 16);
  return key;
}

std::string Ledger::Encode(const LedgerEntry& e) {
  std::string line(kTag);
  line.reserve(96 + e.folder.size() + e.number.size() + e.orderNumber.size() + e.database.size());
  line += ' ';
  line += static_cast<char>(e.kind);
  line += ' ';
  AppendTime(line, e.time);
  line += ' ';
  line += FolderKey(e.folder);
  line += ' ';
  AppendText(line, e.number);
  line += ' ';
  line += std::to_string(e.orderId);
  line += ' ';
  AppendText(line, e.orderNumber);
  line += ' ';
  line += std::to_string(e.requestId);
  line += ' ';
  AppendText(line, e.database);
  line += ' ';
  AppendText(line, e.folder);
  AppendCheck(line);
  return line;
}

std::optional<LedgerEntry> Ledger::Decode(std::string_view line) {
  std::optional<ParsedLine> p = ParseLine(line);
  if (!p || p->header) return std::nullopt;
  std::optional<std::string> folder = ReadText(p->folder);
  // The key stands for the folder it was made of.
  if (!folder || FolderKey(*folder) != p->folderKey) return std::nullopt;
  LedgerEntry e;
  e.kind = static_cast<LedgerKind>(p->kind);
  e.time = p->time;
  e.folder = std::move(*folder);
  e.number = std::move(p->number);
  e.orderId = p->orderId;
  e.orderNumber = std::move(p->orderNumber);
  e.requestId = p->requestId;
  e.database = std::move(p->database);
  return e;
}

Ledger::Ledger(const ISystem& system, std::filesystem::path dir, int retentionDays)
    : system_(system), dir_(std::move(dir)), retentionDays_(retentionDays) {}

Ledger::~Ledger() = default;

std::unique_ptr<Ledger> Ledger::Open(const ISystem& system, const std::filesystem::path& dir, int retentionDays) {
  std::unique_ptr<Ledger> ledger(
      new Ledger(system, dir, retentionDays >= 1 ? retentionDays : kDefaultRetentionDays));
  try {
    // The folder and the file are made before the lock (the lock's own file
    // would make the folder without syncing its name).
    Guarded("Ledger: open", [&] { return system.OpenDataFile(dir / kFileName, true); });
    {
      Held held = ledger->Take(Hold::Shared);
      ledger->Refresh(held);
    }
    if (ledger->CompactionDue()) {
      // A compaction replaces the file, so it needs the lock with nobody
      // else holding it; held by another (who may be frozen or hung), it is
      // left for another time rather than waited for.
      if (std::optional<Held> held = ledger->TryTake(Hold::Exclusive, kCompactLockWait)) {
        ledger->Refresh(*held);
        if (ledger->CompactionDue()) ledger->CompactHeld(*held);
      }
    }
  } catch (const std::exception& e) {
    ledger->Fail(ExceptionMessage(e));
  }
  return ledger;
}

void Ledger::Fail(std::string_view reason) const {
  throw ERecordFailed(Format(TextId::LedgerFailed, TextFromPath(dir_), reason));
}

TDateTime Ledger::Cutoff() const { return Now() - retentionDays_; }

std::optional<Ledger::Held> Ledger::TryTake(Hold hold, std::chrono::milliseconds wait) {
  std::optional<Held> held(std::in_place);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Holders keep the lock for one append or one read; a compaction a little
  // longer. Tried without waiting, again and again until the deadline.
  for (;;) {
    held->lock = Guarded("Ledger: lock", [&] {
      return hold == Hold::Exclusive ? system_.LockFile(dir_ / kLockName) : system_.LockFileShared(dir_ / kLockName);
    });
    if (held->lock) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Opened once the lock is held: the file is then the one at the path, for
  // nobody replaces it before every holder has let go. Whether it is still
  // the one read before, Refresh tells by its identity and header.
  Guarded("Ledger: open", [&] {
    held->file = system_.OpenDataFile(dir_ / kFileName, true);
    held->size = held->file->Size();
    return 0;
  });
  return held;
}

Ledger::Held Ledger::Take(Hold hold) {
  std::optional<Held> held = TryTake(hold, lockWait_);
  if (!held) Fail(Format(TextId::LedgerBusy, static_cast<std::int64_t>((lockWait_.count() + 999) / 1000)));
  return std::move(*held);
}

void Ledger::Refresh(Held& held) {
  if (held.size == 0) {
    // Two processes that find the file empty at once both append a header;
    // the first one is the file's, a later one is skipped like any header.
    const std::string header = HeaderLine();
    Guarded("Ledger: append", [&] {
      held.file->Append(header);
      held.size = held.file->Size();
      return 0;
    });
  }
  // The file as it is now: its identity and its header line. Another file
  // (a compaction replaced it) is read from its start.
  const std::string identity = Guarded("Ledger: read", [&] {
    std::string head = held.file->ReadAt(0, static_cast<std::size_t>(std::min<std::uint64_t>(held.size, 256)));
    const std::size_t end = head.find('\n');
    if (end != std::string::npos) head.resize(end + 1);
    return held.file->Identity() + "|" + head;
  });
  if (identity != identity_ || held.size < readPos_) {
    identity_ = identity;
    readPos_ = 0;
    latest_.Clear();
    damaged_ = lines_ = expired_ = 0;
    oldest_ = 0;
  }
  ReadTail(held);
}

void Ledger::ReadTail(Held& held) {
  if (held.size <= readPos_) return;
  const std::string bytes = Guarded("Ledger: read", [&] {
    return held.file->ReadAt(readPos_, static_cast<std::size_t>(held.size - readPos_));
  });
  const TDateTime cutoff = Cutoff();
  std::string key;
  bool header = false;
  char kind = 0;
  TDateTime time = 0;
  std::size_t pos = 0;
  for (;;) {
    // A line without its end is not yet whole (another process's append in
    // flight, or torn): it is read again next time, once it is closed.
    const std::size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) break;
    const std::size_t start = pos;
    pos = end + 1;
    if (end == start) continue;  // the line end an append begins with
    if (!ScanLine(std::string_view(bytes.data() + start, end - start), header, kind, time, key)) {
      ++damaged_;
      continue;
    }
    if (header) continue;
    ++lines_;
    if (time < cutoff) {
      ++expired_;
      if (oldest_ == 0 || time < oldest_) oldest_ = time;
    }
    latest_.Put(key, {static_cast<LedgerKind>(kind), readPos_ + start, static_cast<std::uint32_t>(end - start)});
  }
  readPos_ += pos;
}

void Ledger::Append(Held& held, std::string_view lines) {
  // Begun with a line end, so that whatever the file ends in (a torn write,
  // another process's append in flight) stays a line of its own.
  std::string bytes = "\n";
  bytes += lines;
  Guarded("Ledger: append", [&] {
    held.file->Append(bytes);
    held.size = held.file->Size();
    return 0;
  });
  ReadTail(held);
}

LedgerFind Ledger::Find(Held& held, const std::string& key, const LedgerEntry& asked) const {
  LedgerFind found;
  const std::optional<Index::Place> place = latest_.Find(key);
  if (!place || (place->kind != LedgerKind::Importing && place->kind != LedgerKind::Received)) return found;
  // The rest of the entry from its line (the file read is the one the
  // places belong to: it was refreshed under the same lock).
  const std::string line = Guarded("Ledger: read", [&] { return held.file->ReadAt(place->offset, place->length); });
  bool header = false;
  char kind = 0;
  TDateTime time = 0;
  std::string lineKey;
  const bool same = ScanLine(line, header, kind, time, lineKey) && lineKey == key;
  if (same && time < Cutoff()) return found;  // past the retention: as if absent
  // Another document under the same hash (a chance of one in 2^64 a pair)
  // leaves this one's state unknown: it is taken for an import begun.
  found.state = !same || place->kind == LedgerKind::Importing ? LedgerState::Importing : LedgerState::Received;
  if (std::optional<LedgerEntry> entry = Ledger::Decode(line)) found.entry = std::move(*entry);
  found.entry.kind = place->kind;
  found.entry.time = time;
  found.entry.folder = asked.folder;
  found.entry.number = asked.number;
  return found;
}

// --- the index of the latest entries ------------------------------------------

void Ledger::Index::Clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  size_ = 0;
}

std::uint64_t Ledger::Index::Hash(std::string_view key) {
  // FNV-1a; 0 marks an empty slot.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h == 0 ? 1 : h;
}

void Ledger::Index::Put(std::string_view key, const Place& place) {
  // At most four in five slots in use: a linear probe stays short.
  if ((size_ + 1) * 5 > slots_.size() * 4) Grow();
  const std::uint64_t hash = Hash(key);
  const std::uint64_t packed = place.offset << 24 | std::uint64_t{place.length & 0xFFFF} << 8 |
                               static_cast<std::uint8_t>(place.kind);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.hash == 0) {
      slot = {hash, packed};
      ++size_;
      return;
    }
    if (slot.hash == hash) {
      slot.packed = packed;
      return;
    }
  }
}

std::optional<Ledger::Index::Place> Ledger::Index::Find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t hash = Hash(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.hash == 0) return std::nullopt;
    if (slot.hash == hash) {
      return Place{static_cast<LedgerKind>(slot.packed & 0xFF), slot.packed >> 24,
                   static_cast<std::uint32_t>(slot.packed >> 8 & 0xFFFF)};
    }
  }
}

void Ledger::Index::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.hash == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

LedgerFind Ledger::Lookup(const std::string& folder, const std::string& number) {
  try {
    Held held = Take(Hold::Shared);
    Refresh(held);
    LedgerEntry asked;
    asked.folder = folder;
    asked.number = number;
    LedgerFind found = Find(held, FolderKey(folder) + number, asked);
    if (found.state != LedgerState::None) found.allowedAgain = FindPermission(asked).has_value();
    return found;
  } catch (const std::exception& e) {
    Fail(ExceptionMessage(e));
  }
}

LedgerBegin Ledger::BeginImport(const LedgerEntry& entry) {
  try {
    const std::string key = FolderKey(entry.folder) + entry.number;
    LedgerEntry written = entry;
    if (written.time == 0) written.time = Now();
    written.kind = LedgerKind::Importing;
    const std::string importing = Encode(written) + "\n";
    LedgerBegin result;
    {
      Held held = Take(Hold::Shared);
      Refresh(held);
      result.found = Find(held, key, entry);
      if (result.found.state == LedgerState::None) {
        // The check and the append need no lock that keeps other workers
        // out: two workers of one database are never both between the
        // acceptance made ready and the import of one order, since the
        // acceptance is a compare-and-set update of the order's row, made
        // ready before the import and committed after it, and it holds the
        // row until then. Whoever asks about this document next finds this
        // line: appends are synced before they return.
        Append(held, importing);
        result.began = true;
        return result;
      }
      if (!FindPermission(entry)) return result;
    }
    // A line of the permission file allows it. Using the line up replaces
    // that file, with the lock held by nobody else, so that one line never
    // allows two imports. Should other holders keep the lock longer than
    // the wait, nothing is imported and the line stays for a later import.
    std::optional<Held> held = TryTake(Hold::Exclusive, lockWait_);
    if (!held) {
      result.found.allowedAgain = true;
      return result;
    }
    Refresh(*held);
    result.found = Find(*held, key, entry);
    std::string lines;
    if (result.found.state != LedgerState::None) {
      const std::optional<Permission> permission = FindPermission(entry);
      if (!permission) return result;  // used up by another process meanwhile
      // The line goes first: a crash between the two leaves the permission
      // unused (the operator writes it again), never used twice.
      UsePermission(*permission);
      result.found.allowedAgain = true;
      written.kind = LedgerKind::Allowed;
      lines = Encode(written) + "\n";
    }
    lines += importing;
    Append(*held, lines);
    result.began = true;
    return result;
  } catch (const std::exception& e) {
    Fail(ExceptionMessage(e));
  }
}

void Ledger::Write(LedgerEntry entry, LedgerKind kind) {
  try {
    Held held = Take(Hold::Shared);
    Refresh(held);
    entry.kind = kind;
    if (entry.time == 0) entry.time = Now();
    Append(held, Encode(entry) + "\n");
  } catch (const std::exception& e) {
    Fail(ExceptionMessage(e));
  }
}

void Ledger::CompleteImport(const LedgerEntry& entry) { Write(entry, LedgerKind::Received); }

void Ledger::CancelImport(const LedgerEntry& entry) { Write(entry, LedgerKind::Cancelled); }

std::optional<Ledger::Permission> Ledger::FindPermission(const LedgerEntry& entry) const {
  return Guarded("Ledger: permission", [&]() -> std::optional<Permission> {
    const std::unique_ptr<IDataFile> file = system_.OpenDataFile(dir_ / kPermissionName, false);
    if (!file) return std::nullopt;
    Permission p;
    p.bytes = file->ReadAt(0, static_cast<std::size_t>(file->Size()));
    const std::string number = UpperCase(Trim(entry.number));
    std::optional<std::string> folderKey;
    std::size_t pos = p.bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a UTF-8 mark
    while (pos < p.bytes.size()) {
      const std::size_t newline = p.bytes.find('\n', pos);
      const std::size_t end = newline == std::string::npos ? p.bytes.size() : newline + 1;
      const std::string line = Trim(std::string_view(p.bytes).substr(pos, end - pos));
      const std::size_t start = pos;
      pos = end;
      if (line.empty() || line[0] == '#') continue;
      const std::size_t semicolon = line.find(';');
      if (UpperCase(Trim(std::string_view(line).substr(0, semicolon))) != number) continue;
      if (semicolon != std::string::npos) {
        const std::string folder = Trim(std::string_view(line).substr(semicolon + 1));
        if (!folder.empty()) {
          if (!folderKey) folderKey = FolderKey(entry.folder);
          if (FolderKey(folder) != *folderKey) continue;
        }
      }
      p.start = start;
      p.end = end;
      return p;
    }
    return std::nullopt;
  });
}

void Ledger::UsePermission(const Permission& permission) {
  const std::string rest = permission.bytes.substr(0, permission.start) + permission.bytes.substr(permission.end);
  Guarded("Ledger: permission", [&] {
    system_.WriteWholeFile(dir_ / kNewPermissionName, rest);
    system_.RenameOver(dir_ / kNewPermissionName, dir_ / kPermissionName);
    return 0;
  });
}

bool Ledger::CompactionDue() const {
  if (expired_ == 0) return false;
  return expired_ >= kCompactExpired || expired_ * 8 >= lines_ || oldest_ < Cutoff() - kCompactLateDays;
}

void Ledger::Compact() {
  try {
    Held held = Take(Hold::Exclusive);
    CompactHeld(held);
  } catch (const std::exception& e) {
    Fail(ExceptionMessage(e));
  }
}

void Ledger::CompactHeld(Held& held) {
  AtCompaction(CompactionPoint::Begun);
  const std::string bytes = Guarded("Ledger: compact", [&] {
    return held.file->ReadAt(0, static_cast<std::size_t>(held.size));
  });
  // The lines within the retention, byte for byte, under a new header; a
  // torn tail is left out (nobody completes it: nobody else holds the lock).
  const TDateTime cutoff = Cutoff();
  std::string kept = HeaderLine();
  kept.reserve(bytes.size());
  std::string key;
  bool header = false;
  char kind = 0;
  TDateTime time = 0;
  std::size_t pos = 0;
  for (std::size_t end; (end = bytes.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string_view line(bytes.data() + pos, end - pos);
    if (!ScanLine(line, header, kind, time, key) || header || time < cutoff) continue;
    kept += line;
    kept += '\n';
  }
  // Closed first: Windows cannot replace a file that is open.
  held.file.reset();
  Guarded("Ledger: compact", [&] {
    system_.WriteWholeFile(dir_ / kNewFileName, kept);
    return 0;
  });
  AtCompaction(CompactionPoint::NewFileWritten);
  Guarded("Ledger: compact", [&] {
    system_.RenameOver(dir_ / kNewFileName, dir_ / kFileName);
    return 0;
  });
  AtCompaction(CompactionPoint::Replaced);
  Guarded("Ledger: open", [&] {
    held.file = system_.OpenDataFile(dir_ / kFileName, true);
    held.size = held.file->Size();
    return 0;
  });
  Refresh(held);
}

}  // namespace trelvex

#pragma once
// The ledger of the documents the ERP received: what the worker sent to the
// ERP, kept on the worker's own disk, so that a database that goes back in
// time (a restored backup, a power cut with forced writes off, a promoted
// replica) never makes an order's document reach the ERP twice. Entries are
// keyed by what the ERP knows a document by: its folder (EKSPKONF.SCIEZKA,
// in any letter case, without trailing separators) and the document's full
// number (NUMER_PELNY); nothing of the database's identity is in the key.
//
// Files in the ledger's folder:
//   ledger.txt   the entries, appended to and never rewritten in place; one
//                line each (see ledger.cpp for the layout), a check sum per
//                line, so that a torn or damaged line is skipped, never
//                trusted; each append is one write at the end of the file
//                (O_APPEND, FILE_APPEND_DATA), synced, so processes
//                appending at once never write over each other, and a line
//                not yet ended (an append in flight) is read once it is
//                whole
//   ledger.lock  locked by the operating system (flock, LockFileEx) around
//                every piece of work: shared by reads, look-ups and appends
//                (BeginImport, CompleteImport, CancelImport), so that any
//                number of processes do them at once and a holder that is
//                frozen or hung stops nobody else's; exclusively only by
//                what replaces a file: a compaction (tried at Open for a
//                moment only, and left for another time while anyone else
//                holds the lock) and the use of a permission line (below)
//   ledger.new   the new file of a compaction before it replaces ledger.txt
//   ponow.txt    written by an operator: documents to be imported once more
//                (below)
//
// An import writes two entries: Importing before the ERP is asked (synced),
// Received once the import returned (synced). An Importing entry that no
// Received follows means an import whose outcome is unknown. Cancelled
// says that the import returned an error (nothing reached the ERP), Allowed
// that an operator's permission to import the document again was used.
//
// Importing again: an operator who deleted a document in the ERP and wants
// it once more writes its full number on a line of ponow.txt in the ledger's
// folder, e.g. "Z:ZAM/2026/101", optionally followed by ';' and the ERP
// folder ("Z:ZAM/2026/101;C:\Optima\Firma"); blank lines and lines beginning
// with '#' are skipped. The next import of that document finds the line,
// removes it from the file and writes Allowed, both under the lock held
// exclusively: one line allows one import. When the lock cannot be had
// exclusively within its wait, that import does not happen (BeginImport
// reports what it found) and the line stays for a later one. It applies to
// a Received document and to one whose import's outcome is unknown (the
// operator checked the ERP).
//
// Retention: entries older than the retention (days) count as absent and
// are dropped by a compaction, which writes the entries within the
// retention to ledger.new, syncs it and renames it over ledger.txt, all
// under the lock held exclusively. Open compacts when enough has expired
// and the lock is free of other holders; otherwise a later Open does.
//
// Two processes are not kept from both beginning one document by the
// ledger but by its caller: a worker holds the order's row, by the
// acceptance made ready, from before BeginImport until after the import,
// so two workers of one database never both reach the import of one order.
//
// Every failure to make, read or write the ledger raises ERecordFailed with
// a text naming the folder and the system's words. Every file operation
// runs under the watchdog's time limit; the lock is waited for a bounded
// time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/datetime.h"
#include "common/system.h"

namespace trelvex {

enum class LedgerKind : char {
  Importing = 'I',  // the ERP is about to be asked to import the document
  Received = 'R',   // the import returned: the document is in the ERP
  Cancelled = 'C',  // the import returned an error: nothing reached the ERP
  Allowed = 'A',    // an operator allowed the document to be imported again
};

struct LedgerEntry {
  LedgerKind kind = LedgerKind::Importing;
  std::string folder;       // the ERP's folder, EKSPKONF.SCIEZKA (Windows-1250)
  std::string number;       // the document's full number, NUMER_PELNY
  std::int32_t orderId = 0;  // ZAMHEAD.ID
  std::string orderNumber;   // the order's number
  std::int32_t requestId = 0;  // EKSPHEAD.ID
  std::string database;      // the database's name, as the worker names it
  TDateTime time = 0;        // local time; 0: stamped when it is written
};

// What the ledger knows of a document.
enum class LedgerState {
  None,       // nothing (or only entries that leave it free to import)
  Importing,  // an import began and never completed: its outcome is unknown
  Received,   // the ERP received it
};

struct LedgerFind {
  LedgerState state = LedgerState::None;
  // The latest entry of the document when the state is not None: when it
  // was written and in which request.
  LedgerEntry entry;
  // A line of the permission file allows the document to be imported again
  // (BeginImport uses it up).
  bool allowedAgain = false;
};

struct LedgerBegin {
  bool began = false;  // the Importing entry is written and synced
  // What the ledger held before: when `began` is false, what stopped it;
  // when true after a permission was used up, the entry it overrode.
  LedgerFind found;
};

class Ledger {
 public:
  static constexpr int kDefaultRetentionDays = 400;
  // How long the lock of the ledger is waited for, unless SetLockWait says
  // otherwise.
  static constexpr int kLockWaitSeconds = 10;
  static constexpr std::string_view kFileName = "ledger.txt";
  static constexpr std::string_view kLockName = "ledger.lock";
  static constexpr std::string_view kNewFileName = "ledger.new";
  static constexpr std::string_view kPermissionName = "ponow.txt";

  // Opens the ledger in `dir`, making the folder and the file when missing,
  // and loads it; compacts it when enough of it is older than
  // `retentionDays` (a value below 1 gives the default).
  static std::unique_ptr<Ledger> Open(const ISystem& system, const std::filesystem::path& dir,
                                      int retentionDays);

  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // What the ledger knows of the document `number` of the ERP's folder
  // `folder`: the entries appended since the last look are read first.
  LedgerFind Lookup(const std::string& folder, const std::string& number);
  // When the document is free to import (state None, or a line of the
  // permission file allows it, which is then removed and an Allowed entry
  // written, under the lock held exclusively), appends an Importing entry
  // made of `entry` and syncs it. Otherwise writes nothing and returns what
  // it found; so too when a permission line cannot be used because others
  // hold the lock longer than its wait (`allowedAgain` then says the line
  // is there). The caller keeps two processes from beginning one document
  // at once (see above).
  LedgerBegin BeginImport(const LedgerEntry& entry);
  // Appends a Received entry made of `entry` (the import returned), synced.
  void CompleteImport(const LedgerEntry& entry);
  // Appends a Cancelled entry made of `entry` (the import returned an
  // error; the document is free to be imported again), synced.
  void CancelImport(const LedgerEntry& entry);
  // Drops the entries older than the retention (see above), waiting for the
  // lock to be had exclusively as long as any operation waits for it.
  void Compact();

  void SetLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }

  const std::filesystem::path& Folder() const { return dir_; }
  int RetentionDays() const { return retentionDays_; }
  // Documents known and lines skipped as damaged, as loaded so far.
  std::size_t Documents() const { return latest_.Size(); }
  std::size_t DamagedLines() const { return damaged_; }

  // The line of an entry, and the entry of a line (without its line end)
  // when it is whole and of this layout.
  static std::string Encode(const LedgerEntry& entry);
  static std::optional<LedgerEntry> Decode(std::string_view line);
  // The ERP folder as compared: upper case, separators as '\\', without
  // trailing separators and blanks, hashed (16 hexadecimal digits).
  static std::string FolderKey(std::string_view folder);

  // Where a compaction stands, for tests that stop a process there.
  enum class CompactionPoint { Begun, NewFileWritten, Replaced };
  static void SetCompactionHookForTests(std::function<void(CompactionPoint)> hook);

 private:
  // The latest entry of each document: an open-addressing table of 16-byte
  // slots, the 64-bit hash of the document's key and where its line is
  // (offset, length) with its kind; the rest (time, request, order) is read
  // from the line when a document is asked for. A ledger of 100,000
  // documents takes 2 MB here (one string and one node each took 11 MB,
  // which a worker's peak at 1 x 100,000 orders could not afford).
  class Index {
   public:
    struct Place {
      LedgerKind kind;
      std::uint64_t offset;
      std::uint32_t length;
    };
    void Clear();
    void Put(std::string_view key, const Place& place);
    std::optional<Place> Find(std::string_view key) const;
    std::size_t Size() const { return size_; }

   private:
    struct Slot {
      std::uint64_t hash = 0;   // 0: empty
      std::uint64_t packed = 0;  // offset << 24 | length << 8 | kind
    };
    static std::uint64_t Hash(std::string_view key);
    void Grow();
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
  };
  class Held;
  // How the lock is held: shared by the reads and appends of any number of
  // processes, exclusively for what replaces a file (a compaction, a line
  // of the permission file used up).
  enum class Hold { Shared, Exclusive };

  Ledger(const ISystem& system, std::filesystem::path dir, int retentionDays);
  // The lock held as `hold` and the file opened; nothing when other holders
  // keep the lock for longer than `wait`.
  std::optional<Held> TryTake(Hold hold, std::chrono::milliseconds wait);
  // The same within the lock's wait; raises when it cannot be had.
  Held Take(Hold hold);
  void Refresh(Held& held);
  void ReadTail(Held& held);
  void Append(Held& held, std::string_view lines);
  void Write(LedgerEntry entry, LedgerKind kind);
  void CompactHeld(Held& held);
  bool CompactionDue() const;
  LedgerFind Find(Held& held, const std::string& key, const LedgerEntry& asked) const;
  // The line of the permission file that allows `entry` again: its start and
  // end (with its line end) in the file's bytes.
  struct Permission {
    std::string bytes;
    std::size_t start = 0, end = 0;
  };
  std::optional<Permission> FindPermission(const LedgerEntry& entry) const;
  void UsePermission(const Permission& permission);
  TDateTime Cutoff() const;
  [[noreturn]] void Fail(std::string_view reason) const;

  const ISystem& system_;
  std::filesystem::path dir_;
  int retentionDays_;
  std::chrono::milliseconds lockWait_{std::chrono::seconds(kLockWaitSeconds)};

  // What has been read of ledger.txt: the file it was (its identity and
  // header line) and where the first line not yet read begins.
  std::string identity_;
  std::uint64_t readPos_ = 0;
  // The latest entry of each document, by FolderKey + number.
  Index latest_;
  std::size_t damaged_ = 0;
  // Of the lines read since the file was last read from its start.
  std::size_t lines_ = 0, expired_ = 0;
  TDateTime oldest_ = 0;
};

}  // namespace trelvex

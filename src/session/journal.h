#pragma once
// The worker's own record of the order in flight, one small file per request
// it is exporting, kept beside its log folder. The database cannot tell
// whether an import into the ERP returned, nor which lock the worker held;
// this record can, so that a run that finishes an interrupted request never
// imports an order twice and releases the lock left behind.
//
// The worker holds the record under an exclusive lock of the operating
// system from before it claims the request until the request's final status
// is written: while a process holds it, the request is that process's, and
// no other worker of this machine finishes it. The entries written before an
// order is locked and imported are on the disk (synced) before the worker
// goes on, so that a power cut cannot take an older entry for the truth.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/system.h"

namespace trelvex {

// Where the export of one item stood when the record was last written.
enum class JournalPhase : char {
  Started = 'S',    // the request is claimed or being finished; no item in hand
  Claiming = 'C',   // the item is being marked 1; nothing locked or imported
  Locked = 'L',     // the order is locked (lock id known); nothing imported
  Importing = 'I',  // the ERP was asked to import the order's document
  Imported = 'D',   // the import returned: the document is in the ERP
  Accepted = 'A',   // the acceptance is committed (written when it was made
                    // while finishing an interrupted request)
};

struct JournalEntry {
  std::int32_t item = 0;
  std::int32_t order = 0;
  std::int32_t lock = -1;
  JournalPhase phase = JournalPhase::Claiming;
};

class RequestJournal {
 public:
  // The record file of request `requestId` of the database `databaseKey` in
  // `dir`.
  static std::filesystem::path FileFor(const std::filesystem::path& dir, const std::string& databaseKey,
                                       std::int32_t requestId);

  // Takes the record of request `requestId`: opens it (creating the folder
  // and the file when missing) and locks it without waiting. nullptr when
  // another process holds it: that process is working on the request. Raises
  // ERecordFailed, naming the folder, when the record cannot be opened.
  static std::unique_ptr<RequestJournal> Take(const ISystem& system, const std::filesystem::path& dir,
                                              const std::string& databaseKey, std::int32_t requestId);

  ~RequestJournal();  // releases the lock; the file stays
  RequestJournal(const RequestJournal&) = delete;
  RequestJournal& operator=(const RequestJournal&) = delete;

  // The requests of the database `databaseKey` that have a record in `dir`
  // (none when the folder is missing or cannot be read).
  static std::vector<std::int32_t> Requests(const std::filesystem::path& dir, const std::string& databaseKey);

  // The entry the record held when it was taken, when it is whole and names
  // this database and request; nothing otherwise.
  const std::optional<JournalEntry>& Previous() const { return previous_; }
  // The entry last written, or the one the record held when taken.
  const std::optional<JournalEntry>& Last() const { return last_; }
  // Whether the file held anything at all when it was taken.
  bool HadContent() const { return hadContent_; }

  // Replaces the entry with one positioned write; with `sync` it is on the
  // disk when this returns. Raises ERecordFailed.
  void Write(const JournalEntry& entry, bool sync);
  // Deletes the record (the request's final status is committed), still
  // under its lock.
  void Remove() noexcept;
  // The proof that this process still holds the request on this machine:
  // the file it holds locked is still the record at its path. A file that a
  // restore or a copying tool put in its place (or that is gone) is no
  // longer held by anyone, and another worker may have taken it over.
  // Raises ERecordFailed when the proof fails.
  void ProveHeld() const;

  // The record's bytes for an entry, and the entry of a record's bytes when
  // they are whole and name `databaseKey` and `requestId`.
  static std::string Encode(const std::string& databaseKey, std::int32_t requestId, const JournalEntry& entry);
  static std::optional<JournalEntry> Decode(std::string_view bytes, const std::string& databaseKey,
                                            std::int32_t requestId);

 private:
  RequestJournal(std::unique_ptr<ILockedFile> file, std::filesystem::path dir, std::string databaseKey,
                 std::int32_t requestId);

  std::unique_ptr<ILockedFile> file_;
  std::filesystem::path dir_;
  std::string databaseKey_;
  std::int32_t requestId_;
  std::optional<JournalEntry> previous_;
  std::optional<JournalEntry> last_;
  bool hadContent_ = false;
};

// A short key naming one database (its file on the server and its creation
// time), used in record file names.
std::string DatabaseKey(const std::string& databaseFile, const std::string& created);

}  // namespace trelvex

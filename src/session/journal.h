#pragma once
// The worker's own record of the order in flight, one small file per request
// it is exporting, kept beside its log folder. The database cannot tell
// whether an import into the ERP returned, nor which lock the worker held;
// this record can, so that a run that finishes an interrupted request never
// imports an order twice and releases the lock left behind.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace trelvex {

// Where the export of one item stood when the record was last written.
enum class JournalPhase : char {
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
  // The entry a record holds; nothing when the file is missing or unreadable.
  static std::optional<JournalEntry> Read(const std::filesystem::path& file);

  // Opens (creating the folder and the file) the record; `fresh` empties a
  // record left by an earlier export of the same request, else it is kept
  // until the first write. Raises Exception when it cannot.
  RequestJournal(std::filesystem::path file, bool fresh);
  ~RequestJournal();
  RequestJournal(const RequestJournal&) = delete;
  RequestJournal& operator=(const RequestJournal&) = delete;

  // Replaces the entry: one fixed-size write at the start of the file, so a
  // reader sees the old or the new entry. Raises Exception when it fails.
  void Write(const JournalEntry& entry);
  // Deletes the record (the request's final status is committed).
  void Remove() noexcept;

  const std::filesystem::path& File() const { return file_; }

 private:
  std::filesystem::path file_;
  std::ofstream out_;
};

// A short key naming one database (its file on the server and its creation
// time), used in record file names.
std::string DatabaseKey(const std::string& databaseFile, const std::string& created);

}  // namespace trelvex

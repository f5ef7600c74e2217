#pragma once
// Fetched rows, packed one after another, so that a large result keeps only
// the room its values need. The large result is the walk over a request's
// items (36 columns a row). The packing is justified by the benchmark's
// memory runs (scripts/bench.sh: the worker alone on one request of 20,000
// orders and one of 100,000 from bench/workload.sh; goals 45 MB and 60 MB of
// peak resident size). With each part turned off in turn, the peak and what
// the rows hold at 100,000 orders (Capacity, plus an index of row starts
// where one is needed), in MB of 2^20 bytes as the benchmark counts them:
//
//                                      20,000 orders   100,000 orders   rows at 100,000
//   every part                             44.0            69.4             5.4
//   no shared values                       46.1            80.5            16.1
//   shared values' numbers not in tags     44.7            72.8             8.5
//   no text tails                          44.6            72.2             8.1
//   no integer steps                       44.3            70.0             5.9
//   one buffer that grows, no chunks       44.9            72.5             8.1 + 1.0
//   the first store: 8-byte numbers,
//     whole texts, one growing buffer      55.6           123.6            69.2 + 1.0
//
// A peak varies by about 0.2 MB from run to run. At 100,000 orders the rest
// of the worker and the engine alone took more than the goal when this was
// measured.
//
// - A field is a tag byte and its bytes, whole numbers and text lengths as
//   variable-length integers.
// - A column whose values repeat (the request's date and operator, the
//   customer's name and address, dictionary names, amounts) keeps each
//   distinct value once and its rows refer to it by number, the first 248
//   numbers in the tag byte itself. Sharing starts at row kShareFromRow, so
//   that small results keep no index.
// - A column where sharing does not pay (an id, an order number) stops and
//   goes on in its rows: when nearly all its values of a window of rows are
//   new, or when its shared values have cost more than twice their packed
//   size. The benchmark's amounts repeat, so the second rule never applies
//   there; a shop's need not: 100,000 rows of an id and an amount, 30 to 85 %
//   of the amounts new, take 2.8 to 6.9 MB without that rule and 1.1 to 1.2
//   MB with it (1.1 MB unshared).
// - A text may be kept as the length of the start it shares with the
//   column's text on the row before and the rest (order numbers: "ZAM/2026/"
//   and a number), a whole number as its step from the column's number on
//   the row before (ids in order: 2 bytes instead of 4). The steps buy the
//   least: 0.3 MB at 20,000 orders, 0.6 MB at 100,000.
// - The rows live in chunks that are never moved or copied as the result
//   grows: a large result holds at most one partly filled chunk beyond its
//   bytes, never a second copy of them, and needs no index of where each row
//   starts.
//
// The row the cursor is on is unpacked into Values when it is read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/value.h"

namespace trelvex::db {

class RowSet {
 public:
  // Chunks start small (most results are a row or a few) and grow to this.
  static constexpr std::size_t kMaxChunkBytes = 64 * 1024;
  // Columns start sharing their values from this many rows on.
  static constexpr int kShareFromRow = 64;
  // Longer texts are neither shared nor built on the row before.
  static constexpr std::size_t kMaxSharedBytes = 256;

  RowSet() = default;
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  // Forgets the rows; keeps the first chunk for the next result.
  void Clear();

  // A row is BeginRow, one Add per column, EndRow; every row has the same
  // columns.
  void BeginRow();
  void AddNull();
  void AddInt(std::int64_t v);
  void AddFloat(double v);
  void AddText(std::string_view v);
  void AddDateTime(TDateTime v);
  void EndRow();

  int Count() const { return count_; }
  // The values of row `index` (which must exist), each of `columns` fields.
  const std::vector<Value>& Row(int index, std::size_t columns) const;

  // Bytes the rows and the shared values take, and the bytes held for them
  // (for tests and measurements).
  std::size_t Size() const;
  std::size_t Capacity() const;

 private:
  enum Tag : unsigned char {
    kTagNull,
    kTagInt,
    kTagFloat,
    kTagText,
    kTagDateTime,
    kTagIntStep,      // the column's number on the row before plus a step
    kTagTextTail,     // the start of the column's text on the row before, then a tail
    kTagShared,       // a shared value by number (a variable-length integer)
    kTagSmallShared,  // shared values 0 to 255 - kTagSmallShared: in the tag
  };
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
    int firstRow = 0;           // index of the first row in it
    std::vector<Value> before;  // the row before that one, which it may build on
  };
  // The distinct values of one column, each packed once.
  struct Shared {
    bool on = true;
    std::unordered_map<std::string_view, std::uint32_t> index;  // packed value -> number
    std::vector<const char*> values;                            // number -> packed value
    // What the column's values took as shared and would take packed in the
    // rows, and the values new since sharing was last judged: sharing stops
    // when it does not pay.
    std::size_t sharedBytes = 0;
    std::size_t packedBytes = 0;
    std::uint32_t newValues = 0;
  };
  // A column's value on a row, as far as the next row may build on it.
  struct Last {
    enum Kind : unsigned char { kNone, kInt, kText } kind = kNone;
    std::int64_t number = 0;
    std::string text;
  };

  // The column of the field being added, noting what the next row may build on.
  std::size_t NextColumn(Last::Kind kind, std::int64_t number = 0, std::string_view text = {});
  // Adds a field packed in full: shared when its column shares.
  void Put(std::size_t column, std::string_view packed);
  void CheckSharing();
  // Reads the field of `column` at `p` into `v`, which holds the column's
  // value on the row before; returns what follows the field.
  const char* ReadField(const char* p, std::size_t column, Value& v) const;
  // The chunk holding row `index`.
  std::size_t ChunkOf(int index) const;

  std::vector<Chunk> chunks_;
  std::string row_;          // the row being added
  std::size_t column_ = 0;   // column of the next field added
  std::vector<Last> last_;   // the last row added
  std::vector<Last> next_;   // the row being added
  int count_ = 0;

  std::vector<Shared> shared_;     // one per column once rows are shared
  std::vector<Chunk> sharedPool_;  // where shared values are kept

  // The cursor's row, unpacked, and where it ends, so that reading the next
  // row starts there.
  mutable std::vector<Value> cursor_;
  mutable int unpacked_ = -1;
  mutable std::size_t unpackedChunk_ = 0;
  mutable const char* unpackedEnd_ = nullptr;
};

}  // namespace trelvex::db

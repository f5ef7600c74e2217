#pragma once
// Fetched rows, packed one after another, so that a large result keeps only
// the room its values need:
//
// - a field is a tag byte and its bytes, whole numbers and text lengths as
//   variable-length integers;
// - a whole number may be kept as its step from the column's number on the
//   row before (ids in order), a text as the length of the part it shares
//   with the column's text on the row before and the rest (order numbers);
// - in a large result, a column whose values repeat (a request's date and
//   operator, a customer's name and address, dictionary names) keeps each
//   distinct value once and its rows refer to it by number; a column where
//   that does not pay (an id, an order number) goes on in its rows.
//
// The rows live in chunks that are never moved or copied as the result
// grows: a large result holds at most one partly filled chunk beyond its
// bytes, never a second copy of them. The row the cursor is on is unpacked
// into Values when it is read.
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

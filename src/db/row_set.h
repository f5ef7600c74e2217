#pragma once
// Fetched rows, packed one after another (a tag byte per field, then its
// bytes), so that a large result keeps only the room its values need. The
// row the cursor is on is unpacked into Values when it is read.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/value.h"

namespace trelvex::db {

class RowSet {
 public:
  void Clear();

  // A row is BeginRow, one Add per column, EndRow.
  void BeginRow() { rowStart_.push_back(packed_.size()); }
  void AddNull();
  void AddInt(std::int64_t v);
  void AddFloat(double v);
  void AddText(std::string_view v);
  void AddDateTime(TDateTime v);
  void EndRow() { ++count_; }

  int Count() const { return count_; }
  // The values of row `index` (which must exist), each of `columns` fields.
  const std::vector<Value>& Row(int index, std::size_t columns) const;

 private:
  enum Tag : char { kTagNull, kTagInt, kTagFloat, kTagText, kTagDateTime };
  void AddBytes(Tag tag, const void* p, std::size_t n);

  std::vector<char> packed_;
  std::vector<std::size_t> rowStart_;
  int count_ = 0;
  mutable std::vector<Value> row_;
  mutable int unpacked_ = -1;
};

}  // namespace trelvex::db

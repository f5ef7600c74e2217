#include "db/row_set.h"

#include <cstring>
#include <string>

namespace trelvex::db {

void RowSet::Clear() {
  packed_.clear();
  rowStart_.clear();
  unpacked_ = -1;
  count_ = 0;
}

void RowSet::AddBytes(Tag tag, const void* p, std::size_t n) {
  packed_.push_back(tag);
  const char* c = static_cast<const char*>(p);
  packed_.insert(packed_.end(), c, c + n);
}

void RowSet::AddNull() { packed_.push_back(kTagNull); }
void RowSet::AddInt(std::int64_t v) { AddBytes(kTagInt, &v, 8); }
void RowSet::AddFloat(double v) { AddBytes(kTagFloat, &v, 8); }
void RowSet::AddDateTime(TDateTime v) { AddBytes(kTagDateTime, &v, 8); }

void RowSet::AddText(std::string_view v) {
  const std::uint32_t n = static_cast<std::uint32_t>(v.size());
  AddBytes(kTagText, &n, 4);
  packed_.insert(packed_.end(), v.begin(), v.end());
}

const std::vector<Value>& RowSet::Row(int index, std::size_t columns) const {
  if (unpacked_ == index) return row_;
  row_.resize(columns);
  const char* p = packed_.data() + rowStart_[static_cast<std::size_t>(index)];
  auto read8 = [&p](auto& x) {
    std::memcpy(&x, p, 8);
    p += 8;
  };
  for (Value& v : row_) {
    const char tag = *p++;
    switch (tag) {
      case kTagInt: {
        std::int64_t x;
        read8(x);
        v = Value::FromInt(x);
        break;
      }
      case kTagFloat: {
        double x;
        read8(x);
        v = Value::FromFloat(x);
        break;
      }
      case kTagDateTime: {
        double x;
        read8(x);
        v = Value::FromDateTime(x);
        break;
      }
      case kTagText: {
        std::uint32_t n;
        std::memcpy(&n, p, 4);
        p += 4;
        v = Value::FromText(std::string(p, n));
        p += n;
        break;
      }
      default:
        v = Value();
        break;
    }
  }
  unpacked_ = index;
  return row_;
}

}  // namespace trelvex::db

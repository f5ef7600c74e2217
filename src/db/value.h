#pragma once
// One field or parameter value, read by type. A null reads as the empty
// text, 0, or the zero date (30 December 1899).
#include <cstdint>
#include <string>
#include <variant>

#include "common/datetime.h"

namespace trelvex::db {

class Value {
 public:
  struct Null {};
  // A date and time, kept apart from a plain floating-point number.
  struct DateTime {
    TDateTime value = 0.0;
  };
  using Storage = std::variant<Null, std::int64_t, double, std::string, DateTime>;

  Value() = default;
  static Value FromInt(std::int64_t v);
  static Value FromFloat(double v);
  static Value FromText(std::string v);
  static Value FromDateTime(TDateTime v);

  bool IsNull() const;
  std::string AsString() const;  // numbers in decimal, dates as DateTimeToText
  std::int32_t AsInteger() const;
  std::int64_t AsInt64() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;
  // The stored alternative, for the binder and the row store.
  const Storage& Raw() const { return v_; }

 private:
  Storage v_;
};

}  // namespace trelvex::db

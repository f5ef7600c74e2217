// Conversions between the kinds follow the usual data-access rules: a null
// reads as the empty text, 0 or the zero date; a floating-point value read as
// an integer is rounded half away from zero; a text read as a number must
// hold one, else EDatabaseError is raised.
#include "db/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "db/errors.h"

namespace trelvex::db {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

[[noreturn]] void BadConversion(const std::string& text, const char* what) {
  throw EDatabaseError("'" + text + "' is not a valid " + what);
}

template <class T>
T ParseNumber(const std::string& text, const char* what) {
  std::string t = Trim(text);
  T v = 0;
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  if (!t.empty() && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  if (t.empty() || ec != std::errc() || p != end) BadConversion(text, what);
  return v;
}

std::int64_t RoundToInt64(double v) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(v) || std::fabs(v) >= 9223372036854775807.0) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    BadConversion(std::string(buf, r.ptr), "integer value");
  }
  return std::llround(v);
}

}  // namespace

Value Value::FromInt(std::int64_t v) {
  Value r;
  r.v_ = v;
  return r;
}

Value Value::FromFloat(double v) {
  Value r;
  r.v_ = v;
  return r;
}

Value Value::FromText(std::string v) {
  Value r;
  r.v_ = std::move(v);
  return r;
}

Value Value::FromDateTime(TDateTime v) {
  Value r;
  r.v_ = DateTime{v};
  return r;
}

bool Value::IsNull() const { return std::holds_alternative<Null>(v_); }

std::string Value::AsString() const {
  return std::visit(Overloaded{
                        [](Null) { return std::string(); },
                        [](std::int64_t x) { return std::to_string(x); },
                        [](double x) {
                          // Up to 15 significant digits, the shortest general form, a point.
                          char buf[64];
                          auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 15);
                          return std::string(buf, r.ptr);
                        },
                        [](const std::string& x) { return x; },
                        [](DateTime x) { return DateTimeToText(x.value); },
                    },
                    v_);
}

std::int64_t Value::AsInt64() const {
  return std::visit(Overloaded{
                        [](Null) -> std::int64_t { return 0; },
                        [](std::int64_t x) { return x; },
                        [](double x) { return RoundToInt64(x); },
                        [](const std::string& x) { return ParseNumber<std::int64_t>(x, "integer value"); },
                        [](DateTime x) { return RoundToInt64(x.value); },
                    },
                    v_);
}

std::int32_t Value::AsInteger() const {
  std::int64_t v = AsInt64();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    BadConversion(std::to_string(v), "32-bit integer value");
  return static_cast<std::int32_t>(v);
}

double Value::AsFloat() const {
  return std::visit(Overloaded{
                        [](Null) { return 0.0; },
                        [](std::int64_t x) { return static_cast<double>(x); },
                        [](double x) { return x; },
                        [](const std::string& x) { return ParseNumber<double>(x, "floating point value"); },
                        [](DateTime x) { return x.value; },
                    },
                    v_);
}

TDateTime Value::AsDateTime() const {
  if (const std::string* text = std::get_if<std::string>(&v_)) BadConversion(*text, "date and time");
  return AsFloat();
}

}  // namespace trelvex::db

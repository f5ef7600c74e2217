#include "erp_standin/support.h"

#include <algorithm>
#include <charconv>

#include "common/encoding.h"
#include "common/error.h"

namespace trelvex::erp_standin {

void Fail(std::string_view utf8) { throw EOleException(Utf8ToCp1250(utf8)); }

std::string PathUtf8(const std::filesystem::path& path) { return Cp1250ToUtf8(TextFromPath(path)); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void AppendEscaped(std::string& line, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (byte < 0x20 && c != '\t') {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 15];
    } else {
      line += c;
    }
  }
}

std::string VariantText(const optima::Variant& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "Empty"; }
    std::string operator()(optima::Null) const { return "Null"; }
    std::string operator()(optima::Missing) const { return "Missing"; }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      const auto result = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, result.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::shared_ptr<optima::IDispatchObject>&) const { return "Object"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace trelvex::erp_standin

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

void AppendEscaped(std::string& utf8, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The bytes up to the next control character go over as one run.
    std::size_t run = pos;
    while (run < text.size() && (static_cast<unsigned char>(text[run]) >= 0x20 || text[run] == '\t')) ++run;
    AppendUtf8FromCp1250(utf8, text.substr(pos, run - pos));
    if (run == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[run]);
    if (byte == '\r') {
      utf8 += "\\r";
    } else if (byte == '\n') {
      utf8 += "\\n";
    } else {
      const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
      utf8.append(escape, sizeof escape);
    }
    pos = run + 1;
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

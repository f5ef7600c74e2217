#include "common/texts.h"

#include <array>

#include "common/cp1250.h"

namespace trelvex {

namespace {

// Each text converted to Windows-1250 by the compiler; a text with a
// character the code page lacks does not compile.
namespace bytes {
#define TRELVEX_TEXT(symbol, text) constexpr auto symbol = cp1250::FromUtf8(text);
#include "common/texts.def"
#undef TRELVEX_TEXT
}  // namespace bytes

struct Entry {
  std::string_view symbol;
  std::string_view utf8;
  std::string_view cp1250;
};

constexpr std::array<Entry, kTextCount> kEntries = {{
#define TRELVEX_TEXT(symbol, text) {#symbol, text, bytes::symbol.View()},
#include "common/texts.def"
#undef TRELVEX_TEXT
}};

const Entry& EntryOf(TextId id) { return kEntries[static_cast<std::size_t>(id)]; }

}  // namespace

std::string_view Text(TextId id) { return EntryOf(id).cp1250; }
std::string_view TextUtf8(TextId id) { return EntryOf(id).utf8; }
std::string_view TextSymbol(TextId id) { return EntryOf(id).symbol; }

std::string FillPlaces(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const char c = pattern[pos];
    if (c == '{') {
      std::size_t end = pos + 1;
      std::size_t index = 0;
      while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9' && end - pos <= 3) {
        index = index * 10 + static_cast<std::size_t>(pattern[end] - '0');
        ++end;
      }
      if (end > pos + 1 && end < pattern.size() && pattern[end] == '}' && index < args.size()) {
        out += args.begin()[index];
        pos = end + 1;
        continue;
      }
    }
    out += c;
    ++pos;
  }
  return out;
}

}  // namespace trelvex

#include "common/encoding.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/cp1250.h"

namespace trelvex {

namespace {

// The UTF-8 form of each byte of the upper half (two or three bytes).
struct Utf8Form {
  char bytes[3];
  unsigned char size;
};

constexpr std::array<Utf8Form, 128> kHighUtf8 = [] {
  std::array<Utf8Form, 128> forms{};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const char32_t cp = cp1250::kHigh[i];
    Utf8Form& f = forms[i];
    if (cp < 0x800) {
      f.bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
      f.bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
      f.size = 2;
    } else {
      f.bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
      f.bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      f.bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
      f.size = 3;
    }
  }
  return forms;
}();

// The byte of each code point below kReverseSize that the upper half holds
// (0 for none): every code point of the code page lies below U+2123.
constexpr char32_t kReverseSize = 0x2123;
constexpr std::array<unsigned char, kReverseSize> kReverse = [] {
  std::array<unsigned char, kReverseSize> bytes{};
  for (std::size_t i = 0; i < cp1250::kHigh.size(); ++i) bytes[cp1250::kHigh[i]] = static_cast<unsigned char>(0x80 + i);
  return bytes;
}();

char32_t ByteToCodePoint(unsigned char b) { return b < 0x80 ? b : cp1250::kHigh[b - 0x80]; }

// The byte of a code point, or '?' when Windows-1250 has none.
char CodePointToByte(char32_t cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp < kReverseSize && kReverse[cp] != 0) return static_cast<char>(kReverse[cp]);
  return '?';
}

// Where the run of ASCII bytes starting at `pos` ends: eight bytes at a time
// while no byte has its top bit set.
std::size_t AsciiRunEnd(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080ull;
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & kTopBits) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

// Decodes one UTF-8 sequence at `pos`; false for a malformed one (overlong
// forms, surrogates and values above U+10FFFF included).
bool NextUtf8(std::string_view text, std::size_t& pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (pos + len > text.size()) return false;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  pos += len;
  return true;
}

}  // namespace

void AppendUtf8FromCp1250(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run = AsciiRunEnd(text, pos);
    out.append(text.data() + pos, run - pos);
    if (run == text.size()) break;
    const Utf8Form& f = kHighUtf8[static_cast<unsigned char>(text[run]) - 0x80];
    out.append(f.bytes, f.size);
    pos = run + 1;
  }
}

std::string Cp1250ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  AppendUtf8FromCp1250(out, text);
  return out;
}

std::string Utf8ToCp1250(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run = AsciiRunEnd(text, pos);
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos == text.size()) break;
    char32_t cp;
    if (NextUtf8(text, pos, cp)) {
      out += CodePointToByte(cp);
    } else {
      out += '?';
      ++pos;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp;
  while ((pos = AsciiRunEnd(text, pos)) < text.size()) {
    if (!NextUtf8(text, pos, cp)) return false;
  }
  return true;
}

std::wstring Cp1250ToWide(std::string_view text) {
  std::wstring out(text.size(), L'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    out[i] = static_cast<wchar_t>(ByteToCodePoint(static_cast<unsigned char>(text[i])));
  return out;
}

std::string WideToCp1250(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // A surrogate pair stands for one character outside the code page.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
        char32_t low = static_cast<char32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) ++i;
      }
    }
    out += CodePointToByte(cp);
  }
  return out;
}

std::filesystem::path PathFromText(std::string_view text) {
  std::string utf8 = Cp1250ToUtf8(text);
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string TextFromPath(const std::filesystem::path& path) {
  std::u8string utf8 = path.u8string();
  std::string bytes(utf8.begin(), utf8.end());
  // A name that is not UTF-8 is taken byte for byte.
  return IsValidUtf8(bytes) ? Utf8ToCp1250(bytes) : bytes;
}

}  // namespace trelvex

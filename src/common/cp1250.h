#pragma once
// Windows-1250 at compile time: the code page's upper half, and the
// conversion of a UTF-8 literal to Windows-1250 bytes made by the compiler.
// A literal with a character the code page lacks, or that is not UTF-8, does
// not compile.
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace trelvex::cp1250 {

// Unicode code points of the bytes 0x80..0xFF in Windows-1250. The five bytes
// that the code page leaves undefined map to the C1 control of the same
// number, as Windows does, so that every byte survives a round trip.
inline constexpr std::array<char16_t, 128> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// The Windows-1250 byte of a code point; not a constant expression (a
// compile error) when the code page has none.
constexpr char ByteOf(char32_t cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  for (std::size_t i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] == cp) return static_cast<char>(0x80 + i);
  }
  throw std::invalid_argument("character outside Windows-1250");
}

// Windows-1250 bytes of a UTF-8 literal, held with their length.
template <std::size_t N>
struct Literal {
  char bytes[N] = {};
  std::size_t size = 0;
  constexpr std::string_view View() const { return {bytes, size}; }
};

template <std::size_t N>
consteval Literal<N> FromUtf8(const char (&utf8)[N]) {
  Literal<N> out;
  std::size_t pos = 0;
  const std::size_t end = N - 1;  // the terminating zero stays out
  while (pos < end) {
    const auto b0 = static_cast<unsigned char>(utf8[pos]);
    std::size_t len = 1;
    char32_t cp = b0;
    if (b0 >= 0x80) {
      if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F;
      } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F;
      } else {
        throw std::invalid_argument("not UTF-8 (or outside Windows-1250)");
      }
      if (pos + len > end) throw std::invalid_argument("truncated UTF-8");
      for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(utf8[pos + i]);
        if ((b & 0xC0) != 0x80) throw std::invalid_argument("not UTF-8");
        cp = (cp << 6) | (b & 0x3F);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800)) throw std::invalid_argument("overlong UTF-8");
    }
    out.bytes[out.size++] = ByteOf(cp);
    pos += len;
  }
  return out;
}

}  // namespace trelvex::cp1250

#pragma once
// Case-insensitive (ASCII) name lookup for parameters and fields, usable
// with string_view keys without building a string for every lookup.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace trelvex::db {

inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

struct NoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    // FNV-1a over 64 bits, folded to the platform's size_t.
    std::uint64_t h = 1469598103934665603ull;
    for (char c : s) {
      h ^= static_cast<unsigned char>(AsciiUpper(c));
      h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
  }
};

// Name to index.
using NameMap = std::unordered_map<std::string, int, NoCaseHash, NoCaseEqual>;

}  // namespace trelvex::db

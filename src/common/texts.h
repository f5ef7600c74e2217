#pragma once
// The catalogue of the system's texts (common/texts.def): log lines,
// notifications, statuses, item messages, message subjects and errors.
// Text gives a text as Windows-1250 bytes; Format fills its places {0}, {1},
// ... with the arguments in order.
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace trelvex {

enum class TextId {
#define TRELVEX_TEXT(symbol, text) symbol,
#include "common/texts.def"
#undef TRELVEX_TEXT
};

inline constexpr std::size_t kTextCount = 0
#define TRELVEX_TEXT(symbol, text) +1
#include "common/texts.def"
#undef TRELVEX_TEXT
    ;

// The text in Windows-1250, with its places unfilled.
std::string_view Text(TextId id);
// The text as the catalogue writes it (UTF-8), and its symbol.
std::string_view TextUtf8(TextId id);
std::string_view TextSymbol(TextId id);

// `pattern` with each place {n} replaced by args[n]. Filled text is not read
// again for places; a place without an argument, and any other brace, stays
// as written.
std::string FillPlaces(std::string_view pattern, std::initializer_list<std::string_view> args);

namespace texts_detail {
inline std::string_view ArgText(std::string_view text) { return text; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string ArgText(T value) {
  return std::to_string(value);
}
}  // namespace texts_detail

// The text with its places filled by `args`: texts (Windows-1250) or whole
// numbers, in decimal.
template <typename... Args>
std::string Format(TextId id, const Args&... args) {
  return FillPlaces(Text(id), {std::string_view(texts_detail::ArgText(args))...});
}

}  // namespace trelvex

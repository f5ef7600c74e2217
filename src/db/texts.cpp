// The texts are written here in UTF-8 and converted once to the worker's
// Windows-1250.
#include "db/texts.h"

#include <array>

#include "common/encoding.h"

namespace trelvex::db {
namespace {

constexpr const char* kUtf8[] = {
    "Nie można załadować biblioteki klienta Firebird (",  // LoadFailed
    "): brak funkcji ",                                   // MissingFunction
    "Nieznany parametr połączenia: ",                     // UnknownConnectionParam
    "Zbyt długi parametr połączenia: ",                   // ConnectionParamTooLong
};
constexpr std::size_t kCount = sizeof kUtf8 / sizeof kUtf8[0];
static_assert(kCount == static_cast<std::size_t>(DbText::ConnectionParamTooLong) + 1);

}  // namespace

const std::string& Text(DbText id) {
  static const std::array<std::string, kCount> texts = [] {
    std::array<std::string, kCount> r;
    for (std::size_t i = 0; i < kCount; ++i) r[i] = Utf8ToCp1250(kUtf8[i]);
    return r;
  }();
  return texts[static_cast<std::size_t>(id)];
}

}  // namespace trelvex::db

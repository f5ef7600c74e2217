#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "common/encoding.h"
#include "common/texts.h"

namespace trelvex {
namespace {

TEST(Texts, EveryEntryConvertsToWindows1250WithoutLoss) {
  std::set<std::string_view> symbols;
  for (std::size_t i = 0; i < kTextCount; ++i) {
    const auto id = static_cast<TextId>(i);
    SCOPED_TRACE(std::string(TextSymbol(id)));
    EXPECT_TRUE(symbols.insert(TextSymbol(id)).second) << "symbol used twice";
    const std::string_view utf8 = TextUtf8(id);
    EXPECT_FALSE(utf8.empty());
    EXPECT_TRUE(IsValidUtf8(utf8));
    // The compiler's bytes are the run-time converter's, and they go back to
    // the written text: no character fell outside the code page.
    EXPECT_EQ(Text(id), Utf8ToCp1250(utf8));
    EXPECT_EQ(Cp1250ToUtf8(Text(id)), utf8);
  }
  EXPECT_EQ(symbols.size(), kTextCount);
}

TEST(Texts, PolishLettersAreWindows1250Bytes) {
  EXPECT_EQ(Text(TextId::WorkStarted), "Rozpocz\xEA" "cie pracy");
  EXPECT_EQ(Text(TextId::NoticeProgress), "POST\xCAP");
  EXPECT_EQ(Text(TextId::RequestExpired),
            "Przekroczony czas wa\xBFno\x9C" "ci danych do eksportu. Eksport anulowany.");
  EXPECT_EQ(Text(TextId::OrderUncertain),
            "Zam\xF3wienie {0}: eksport przerwany, nie wiadomo, czy dokument zosta\xB3 zaimportowany do "
            "Optimy.");
  EXPECT_EQ(Text(TextId::OrderCheckInErp), "Sprawd\x9F w Optimie, czy dokument istnieje.");
  EXPECT_EQ(Text(TextId::TextCut), "\x85");
}

TEST(Texts, FormatFillsPlacesWithTextsAndNumbers) {
  EXPECT_EQ(Format(TextId::RequestStatusNotSet, 42, std::string("W toku")),
            "B\xB3\xB9" "d w czasie ustawiania statusu (EKSPHEAD.ID=42) \"W toku\"");
  EXPECT_EQ(Format(TextId::RecordsToProcess, std::int64_t{-7}), "Do przetworzenia: -7 rekord\xF3w");
  EXPECT_EQ(Format(TextId::OrderItemCountWrong, "Z/1", "3", ""),
            "Zam\xF3wienie Z/1 ma niezgodn\xB9 ilo\x9C\xE6 pozycji (3/). Eksport zam\xF3wienia anulowany.");
  EXPECT_EQ(Format(TextId::WorkEnded), "Koniec pracy");
}

TEST(Texts, FillPlacesRules) {
  struct Case {
    std::string_view pattern;
    std::initializer_list<std::string_view> args;
    std::string_view expected;
  };
  const Case cases[] = {
      {"{0}-{1}", {"a", "b"}, "a-b"},
      {"{1} {0} {1}", {"a", "b"}, "b a b"},
      {"", {"a"}, ""},
      {"{0}", {""}, ""},
      // A place without an argument and other braces stay as written.
      {"{0} {2}", {"a", "b"}, "a {2}"},
      {"{} {x} { {0 } }{", {"a"}, "{} {x} { {0 } }{"},
      // Filled text is not read again for places.
      {"{0}{1}", {"{1}", "b"}, "{1}b"},
      {"{10}|{1}", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten|1"},
      {"\"{0}\"", {"Zam\xF3wienie"}, "\"Zam\xF3wienie\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    EXPECT_EQ(FillPlaces(c.pattern, c.args), c.expected);
  }
}

}  // namespace
}  // namespace trelvex

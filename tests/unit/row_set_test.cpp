// The packed row store: values come back as they went in, whatever the rows'
// sizes and however the cursor moves, and a large result holds no second
// copy of its bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "db/row_set.h"

namespace trelvex::db {
namespace {

using Rows = std::vector<std::vector<Value>>;

void Add(RowSet& set, const Value& v) {
  const Value::Storage& raw = v.Raw();
  if (const auto* i = std::get_if<std::int64_t>(&raw)) {
    set.AddInt(*i);
  } else if (const auto* d = std::get_if<double>(&raw)) {
    set.AddFloat(*d);
  } else if (const auto* t = std::get_if<std::string>(&raw)) {
    set.AddText(*t);
  } else if (const auto* dt = std::get_if<Value::DateTime>(&raw)) {
    set.AddDateTime(dt->value);
  } else {
    set.AddNull();
  }
}

void Fill(RowSet& set, const Rows& rows) {
  for (const auto& row : rows) {
    set.BeginRow();
    for (const Value& v : row) Add(set, v);
    set.EndRow();
  }
}

bool Same(const Value& a, const Value& b) {
  const Value::Storage &x = a.Raw(), &y = b.Raw();
  if (x.index() != y.index()) return false;
  if (const auto* i = std::get_if<std::int64_t>(&x)) return *i == std::get<std::int64_t>(y);
  if (const auto* d = std::get_if<double>(&x)) return *d == std::get<double>(y);
  if (const auto* t = std::get_if<std::string>(&x)) return *t == std::get<std::string>(y);
  if (const auto* dt = std::get_if<Value::DateTime>(&x)) return dt->value == std::get<Value::DateTime>(y).value;
  return true;  // both null
}

// Reads row `i` and compares it with what went in.
void ExpectRow(const RowSet& set, const Rows& rows, int i) {
  const std::size_t columns = rows.empty() ? 0 : rows[0].size();
  const std::vector<Value>& got = set.Row(i, columns);
  ASSERT_EQ(got.size(), columns) << "row " << i;
  for (std::size_t c = 0; c < columns; ++c) {
    EXPECT_TRUE(Same(got[c], rows[static_cast<std::size_t>(i)][c]))
        << "row " << i << " column " << c << ": " << got[c].AsString() << " != "
        << rows[static_cast<std::size_t>(i)][c].AsString();
  }
}

Value Int(std::int64_t v) { return Value::FromInt(v); }
Value Text(std::string v) { return Value::FromText(std::move(v)); }

// `n` rows of an id, a text of `width` bytes (its own first bytes), a null
// and a date.
Rows Uniform(int n, std::size_t width) {
  Rows rows;
  for (int i = 0; i < n; ++i) {
    std::string text = std::to_string(i);
    text.resize(width, static_cast<char>('a' + i % 26));
    rows.push_back({Int(i), Text(text), Value(), Value::FromDateTime(45000.25 + i)});
  }
  return rows;
}

// `n` rows as a request's rows repeat their values: ids in order, the same
// date and text on every row, one of `distinct` names, every third row
// without a value, and numbered order numbers.
Rows Cycling(int n, int distinct) {
  Rows rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back({Int(100000 + i), Value::FromDateTime(46000.5), Text("Jan Nowak"),
                    Text("Klient " + std::to_string(i * 7 % distinct)), i % 3 == 0 ? Value() : Int(i % 5),
                    Text("ZAM/2026/" + std::to_string(i))});
  }
  return rows;
}

TEST(RowSet, ValuesComeBackAsTheyWentIn) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string bytes("\0\x01\x7F\x80\xFF\xA5\xB9", 7);
  const Rows big = [] {
    // Rows larger than a chunk: first, between small ones, two in one row.
    const std::string huge(RowSet::kMaxChunkBytes + 123, 'x');
    Rows rows = Uniform(3, 10);
    rows.insert(rows.begin(), {Int(-1), Text(huge), Value(), Value::FromDateTime(1)});
    rows.push_back({Int(7), Text(huge + huge), Text(huge), Value::FromDateTime(2)});
    for (const auto& row : Uniform(300, 500)) rows.push_back(row);
    rows.push_back({Int(8), Text(std::string(3 * RowSet::kMaxChunkBytes, 'y')), Value(), Value()});
    return rows;
  }();
  struct Case {
    const char* name;
    Rows rows;
  } cases[] = {
      {"none", {}},
      {"one row of every kind",
       {{Int(0), Int(-1), Int(63), Int(-64), Int(64), Int(kMin), Int(kMax), Value::FromFloat(-0.5),
         Value::FromFloat(1e300), Value::FromDateTime(-693593.5), Value(), Text(""), Text(bytes),
         Text(std::string(127, 'a')), Text(std::string(128, 'b')), Text(std::string(16384, 'c'))}}},
      {"rows without columns", Rows(5)},
      {"many small rows over many chunks", Uniform(20000, 30)},
      {"rows filling chunks exactly", Uniform(2000, RowSet::kMaxChunkBytes / 4 - 22)},
      {"rows larger than a chunk among small ones", big},
      {"shared values, more of them than fit in a tag", Cycling(20000, 1000)},
      {"a column that stops sharing, with long texts among short ones", [] {
         Rows rows = Uniform(5000, 20);
         for (std::size_t i = 0; i < rows.size(); i += 97) rows[i][1] = Text(std::string(300 + i, 'L'));
         return rows;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowSet set;
    Fill(set, c.rows);
    const int n = static_cast<int>(c.rows.size());
    ASSERT_EQ(set.Count(), n);
    for (int i = 0; i < n; ++i) ExpectRow(set, c.rows, i);  // forward, as the cursor walks
    // Backward and in jumps: each read starts at its chunk's first row.
    const int stride = n > 2000 ? 97 : 1;
    for (int i = n - 1; i >= 0; i -= stride) ExpectRow(set, c.rows, i);
    for (int i = 0; i < n; i += 7 * stride) ExpectRow(set, c.rows, (i * 7919) % n);
    if (n > 0) ExpectRow(set, c.rows, n - 1);
  }
}

TEST(RowSet, ALargeResultHoldsNoSecondCopy) {
  // 100,000 rows of values that do not repeat: a number, a text of 40 bytes
  // and a date, none like the row before. Packed, a row takes at most 62
  // bytes.
  std::uint64_t seed = 12345;
  auto random = [&seed] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  Rows rows;
  for (int i = 0; i < 100000; ++i) {
    std::string text(40, ' ');
    for (char& c : text) c = static_cast<char>('A' + random() % 26);
    rows.push_back({Int(static_cast<std::int64_t>(random())), Text(text),
                    Value::FromDateTime(static_cast<double>(random() % 100000))});
  }
  RowSet set;
  Fill(set, rows);
  EXPECT_LE(set.Size(), 100000u * 62);
  // At most one chunk of rows and one of shared values not yet full, and a
  // row's worth of tail in each chunk: the bytes are held once.
  EXPECT_LE(set.Capacity(), set.Size() + 2 * RowSet::kMaxChunkBytes + set.Size() / 100);
  ExpectRow(set, rows, 99999);
}

TEST(RowSet, RepeatedAndNumberedValuesTakeAFewBytes) {
  // Packed in full, a row takes about 70 bytes; with the date, the text,
  // the names and the small numbers shared, the id a step from the one
  // before and the order number a tail of it, about 10.
  const Rows rows = Cycling(100000, 200);
  RowSet set;
  Fill(set, rows);
  EXPECT_LT(set.Capacity(), 100000u * 12);
  ExpectRow(set, rows, 99999);
  ExpectRow(set, rows, 12345);
}

TEST(RowSet, ClearForgetsTheRowsAndTheCursor) {
  RowSet set;
  const Rows first = Uniform(5000, 100);
  Fill(set, first);
  ExpectRow(set, first, 4999);
  ExpectRow(set, first, 0);
  set.Clear();
  EXPECT_EQ(set.Count(), 0);
  EXPECT_LE(set.Capacity(), RowSet::kMaxChunkBytes);  // the chunks went, but a first one

  const Rows second = {{Int(42), Text("nowy"), Value(), Value::FromDateTime(3)},
                       {Int(43), Text(""), Text("x"), Value()}};
  Fill(set, second);
  ASSERT_EQ(set.Count(), 2);
  ExpectRow(set, second, 0);  // the same index as the row read before Clear
  ExpectRow(set, second, 1);
}

}  // namespace
}  // namespace trelvex::db

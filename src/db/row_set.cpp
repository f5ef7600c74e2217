#include "db/row_set.h"

#include <algorithm>
#include <cstring>

namespace trelvex::db {

namespace {

constexpr std::size_t kFirstChunkBytes = 1024;
constexpr std::size_t kFirstPoolBytes = 4096;
// A text is kept as a tail of the one on the row before when they share at
// least this many bytes.
constexpr std::size_t kMinSharedStart = 3;
// A shared value's upkeep besides its bytes (its entry in the index and its
// number's slot), as counted when judging whether sharing pays.
constexpr std::size_t kSharedUpkeep = 48;
// Sharing is judged every this many rows. A column whose values were nearly
// all new in that time (an id, an order number) stops sharing. A column that
// does repeat may need many rows to pay for its values (a customer on every
// few orders); it stops only once its shared values have cost more than
// twice their packed size, judged from four windows on, whenever the count
// of rows doubles.
constexpr int kJudgementRows = 1024;
constexpr std::uint32_t kMostlyNew = kJudgementRows * 9 / 10;
constexpr int kFirstCostJudgement = 4 * kJudgementRows;

// Whole numbers are stored zigzag-encoded, so that small negative ones are
// short too.
std::uint64_t ZigZag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t UnZigZag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

const char* ReadVarint(const char* p, std::uint64_t& v) {
  v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return p;
  }
}

// A field's packed bytes in a buffer of its own: a tag, then a
// variable-length integer and at most a shared value's bytes, or the two
// integers that start a text's tail. All variable-length integers are
// written here.
class Packed {
 public:
  explicit Packed(unsigned char tag) { bytes_[size_++] = static_cast<char>(tag); }
  Packed& Varint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes_[size_++] = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    bytes_[size_++] = static_cast<char>(v);
    return *this;
  }
  Packed& Bytes(const void* p, std::size_t n) {
    std::memcpy(bytes_ + size_, p, n);
    size_ += n;
    return *this;
  }
  std::string_view View() const { return {bytes_, size_}; }

 private:
  char bytes_[1 + 10 + RowSet::kMaxSharedBytes];
  std::size_t size_ = 0;
};

}  // namespace

void RowSet::Clear() {
  // A first chunk of ordinary size is kept for the next result.
  if (!chunks_.empty() && chunks_.front().capacity <= kMaxChunkBytes) {
    chunks_.resize(1);
    chunks_.front().used = 0;
    chunks_.front().firstRow = 0;
    chunks_.front().before.clear();
  } else {
    chunks_.clear();
  }
  shared_.clear();
  sharedPool_.clear();
  last_.clear();
  next_.clear();
  if (row_.capacity() > kMaxChunkBytes) std::string().swap(row_);
  column_ = 0;
  count_ = 0;
  unpacked_ = -1;
  unpackedEnd_ = nullptr;
}

std::size_t RowSet::Size() const {
  std::size_t total = 0;
  for (const Chunk& c : chunks_) total += c.used;
  for (const Chunk& c : sharedPool_) total += c.used;
  return total;
}

std::size_t RowSet::Capacity() const {
  std::size_t total = 0;
  for (const Chunk& c : chunks_) total += c.capacity;
  for (const Chunk& c : sharedPool_) total += c.capacity;
  return total;
}

void RowSet::BeginRow() {
  row_.clear();
  column_ = 0;
}

std::size_t RowSet::NextColumn(Last::Kind kind, std::int64_t number, std::string_view text) {
  const std::size_t column = column_++;
  if (next_.size() <= column) next_.resize(column + 1);
  Last& l = next_[column];
  l.kind = kind;
  l.number = number;
  if (kind == Last::kText) l.text.assign(text);
  return column;
}

void RowSet::EndRow() {
  // The row goes whole into the last chunk, or into a new one that notes
  // the row before, for the fields that build on it.
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < row_.size()) {
    const std::size_t next =
        chunks_.empty() ? kFirstChunkBytes : std::min(chunks_.back().capacity * 2, kMaxChunkBytes);
    const std::size_t capacity = std::max(next, row_.size());
    Chunk chunk{std::make_unique<char[]>(capacity), capacity, 0, count_, {}};
    if (!chunks_.empty() && chunks_.back().used == 0) {
      chunks_.back() = std::move(chunk);  // an empty chunk kept by Clear
    } else {
      chunks_.push_back(std::move(chunk));
    }
    std::vector<Value>& before = chunks_.back().before;
    for (const Last& l : last_) {
      before.push_back(l.kind == Last::kInt    ? Value::FromInt(l.number)
                       : l.kind == Last::kText ? Value::FromText(l.text)
                                               : Value());
    }
  }
  Chunk& chunk = chunks_.back();
  std::memcpy(chunk.bytes.get() + chunk.used, row_.data(), row_.size());
  chunk.used += row_.size();
  last_.swap(next_);

  ++count_;
  if (count_ == kShareFromRow) {
    shared_.resize(column_);
  } else if (count_ > kShareFromRow && (count_ - kShareFromRow) % kJudgementRows == 0) {
    CheckSharing();
  }
}

void RowSet::CheckSharing() {
  const int rows = count_ - kShareFromRow;
  const bool judgeCost = rows >= kFirstCostJudgement && (rows & (rows - 1)) == 0;
  for (Shared& s : shared_) {
    const bool stop = s.newValues > kMostlyNew || (judgeCost && s.sharedBytes > 2 * s.packedBytes);
    s.newValues = 0;
    if (!s.on || !stop) continue;
    // Its values go into the rows from now on. The values shared so far
    // stay, for the rows that refer to them.
    s.on = false;
    std::unordered_map<std::string_view, std::uint32_t>().swap(s.index);
  }
}

void RowSet::Put(std::size_t column, std::string_view packed) {
  if (column >= shared_.size() || !shared_[column].on) {
    row_.append(packed);
    return;
  }
  Shared& s = shared_[column];
  s.packedBytes += packed.size();
  std::uint32_t number;
  if (const auto found = s.index.find(packed); found != s.index.end()) {
    number = found->second;
  } else {
    // A new value: kept once in the pool, whose chunks never move.
    if (sharedPool_.empty() || sharedPool_.back().capacity - sharedPool_.back().used < packed.size()) {
      const std::size_t capacity =
          sharedPool_.empty() ? kFirstPoolBytes : std::min(sharedPool_.back().capacity * 2, kMaxChunkBytes);
      sharedPool_.push_back(Chunk{std::make_unique<char[]>(capacity), capacity, 0, 0, {}});
    }
    Chunk& pool = sharedPool_.back();
    char* kept = pool.bytes.get() + pool.used;
    std::memcpy(kept, packed.data(), packed.size());
    pool.used += packed.size();
    number = static_cast<std::uint32_t>(s.values.size());
    s.values.push_back(kept);
    s.index.emplace(std::string_view(kept, packed.size()), number);
    s.sharedBytes += packed.size() + kSharedUpkeep;
    ++s.newValues;
  }
  const std::size_t before = row_.size();
  if (number < 256u - kTagSmallShared) {
    row_ += static_cast<char>(kTagSmallShared + number);
  } else {
    row_.append(Packed(kTagShared).Varint(number).View());
  }
  s.sharedBytes += row_.size() - before;
}

void RowSet::AddNull() { Put(NextColumn(Last::kNone), Packed(kTagNull).View()); }

void RowSet::AddInt(std::int64_t v) {
  const std::size_t column = NextColumn(Last::kInt, v);
  const bool shares = column < shared_.size() && shared_[column].on;
  if (!shares && column < last_.size() && last_[column].kind == Last::kInt) {
    // Wrapping arithmetic: any step between two 64-bit numbers is kept.
    const auto step = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) -
                                                static_cast<std::uint64_t>(last_[column].number));
    row_.append(Packed(kTagIntStep).Varint(ZigZag(step)).View());
    return;
  }
  Put(column, Packed(kTagInt).Varint(ZigZag(v)).View());
}

void RowSet::AddFloat(double v) { Put(NextColumn(Last::kNone), Packed(kTagFloat).Bytes(&v, 8).View()); }
void RowSet::AddDateTime(TDateTime v) { Put(NextColumn(Last::kNone), Packed(kTagDateTime).Bytes(&v, 8).View()); }

void RowSet::AddText(std::string_view v) {
  if (v.size() > kMaxSharedBytes) {
    // A long text (a blob) goes into its row as it is.
    NextColumn(Last::kNone);
    row_.append(Packed(kTagText).Varint(v.size()).View());
    row_.append(v);
    return;
  }
  const std::size_t column = NextColumn(Last::kText, 0, v);
  const bool shares = column < shared_.size() && shared_[column].on;
  if (!shares && column < last_.size() && last_[column].kind == Last::kText) {
    const std::string& before = last_[column].text;
    const std::size_t common =
        static_cast<std::size_t>(std::mismatch(v.begin(), v.end(), before.begin(), before.end()).first - v.begin());
    if (common >= kMinSharedStart) {
      row_.append(Packed(kTagTextTail).Varint(common).Varint(v.size() - common).View());
      row_.append(v.substr(common));
      return;
    }
  }
  Put(column, Packed(kTagText).Varint(v.size()).Bytes(v.data(), v.size()).View());
}

std::size_t RowSet::ChunkOf(int index) const {
  const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                                      [](int i, const Chunk& c) { return i < c.firstRow; });
  return static_cast<std::size_t>(after - chunks_.begin()) - 1;
}

const char* RowSet::ReadField(const char* p, std::size_t column, Value& v) const {
  const auto tag = static_cast<unsigned char>(*p++);
  if (tag >= kTagSmallShared || tag == kTagShared) {
    std::uint64_t number = 0;
    if (tag == kTagShared) {
      p = ReadVarint(p, number);
    } else {
      number = tag - kTagSmallShared;
    }
    ReadField(shared_[column].values[static_cast<std::size_t>(number)], column, v);
    return p;
  }
  switch (tag) {
    case kTagInt: {
      std::uint64_t x;
      p = ReadVarint(p, x);
      v = Value::FromInt(UnZigZag(x));
      return p;
    }
    case kTagIntStep: {
      std::uint64_t x;
      p = ReadVarint(p, x);
      v = Value::FromInt(static_cast<std::int64_t>(static_cast<std::uint64_t>(v.AsInt64()) +
                                                   static_cast<std::uint64_t>(UnZigZag(x))));
      return p;
    }
    case kTagFloat:
    case kTagDateTime: {
      double x;
      std::memcpy(&x, p, 8);
      v = tag == kTagFloat ? Value::FromFloat(x) : Value::FromDateTime(x);
      return p + 8;
    }
    case kTagText: {
      std::uint64_t n;
      p = ReadVarint(p, n);
      v = Value::FromText(std::string(p, static_cast<std::size_t>(n)));
      return p + n;
    }
    case kTagTextTail: {
      std::uint64_t common, n;
      p = ReadVarint(p, common);
      p = ReadVarint(p, n);
      std::string text = std::get<std::string>(v.Raw()).substr(0, static_cast<std::size_t>(common));
      text.append(p, static_cast<std::size_t>(n));
      v = Value::FromText(std::move(text));
      return p + n;
    }
    default:
      v = Value();
      return p;
  }
}

const std::vector<Value>& RowSet::Row(int index, std::size_t columns) const {
  if (unpacked_ == index && cursor_.size() == columns) return cursor_;
  const std::size_t chunk = ChunkOf(index);
  const char* p;
  if (unpacked_ >= 0 && index == unpacked_ + 1 && chunk == unpackedChunk_ && cursor_.size() == columns) {
    p = unpackedEnd_;  // the next row: it starts where the last one read ended
  } else {
    // From the first row of its chunk, each row read over the one before.
    const Chunk& c = chunks_[chunk];
    cursor_ = c.before;
    cursor_.resize(columns);
    p = c.bytes.get();
    for (int r = c.firstRow; r < index; ++r) {
      for (std::size_t col = 0; col < columns; ++col) p = ReadField(p, col, cursor_[col]);
    }
  }
  for (std::size_t col = 0; col < columns; ++col) p = ReadField(p, col, cursor_[col]);
  unpacked_ = index;
  unpackedChunk_ = chunk;
  unpackedEnd_ = p;
  return cursor_;
}

}  // namespace trelvex::db

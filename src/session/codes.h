#pragma once
// The named codes of the queue tables and of a pass, in one place.
#include <cstddef>
#include <cstdint>

namespace trelvex {

// EKSPHEAD.STATUS: a request's state.
enum class RequestStatus : std::int32_t {
  Queued = 0,
  InProgress = 1,
  Exported = 2,
  WithWarnings = 3,
  WithErrors = 4,
  Expired = 6,
};

// EKSPDETAIL.STATUS: an item's state. Exported, Failed and Refused to
// Deleted are also the results of one order's export.
enum class ItemStatus : std::int32_t {
  Queued = 0,
  InProgress = 1,
  Exported = 2,
  Failed = 3,
  OrderMissing = 4,
  Refused = 5,   // a check refused the order
  Locked = 6,    // someone else holds its lock
  Archived = 7,
  Deleted = 8,
};

// The outcome of a request's export. Unfinished: an item's status could not
// be written, and the request stays at 1 for a later run to finish.
enum class Outcome : std::int32_t {
  Unfinished = 0,
  Exported = 1,
  Warnings = 2,
  Errors = 3,
};

// A code as the database stores it.
constexpr std::int32_t Code(RequestStatus s) { return static_cast<std::int32_t>(s); }
constexpr std::int32_t Code(ItemStatus s) { return static_cast<std::int32_t>(s); }
constexpr std::int32_t Code(Outcome o) { return static_cast<std::int32_t>(o); }

// The result code of a pass.
inline constexpr std::int32_t kResultOk = 0;
inline constexpr std::int32_t kResultWarnings = 1;
inline constexpr std::int32_t kResultErrors = 2;

// The widths of the queue tables' texts the worker writes: STATUSINFO of a
// request and of an item, NUMERDOK, a message's subject.
inline constexpr std::size_t kStatusInfoWidth = 255;
inline constexpr std::size_t kDocumentNumberWidth = 50;
inline constexpr std::size_t kSubjectWidth = 250;

// The retail system's number of its order table: the lock object type and
// the message table of an order.
inline constexpr std::int32_t kOrderTable = 52;

}  // namespace trelvex

#pragma once
// The named codes of the queue tables and of a pass, in one place.
#include <cstdint>

namespace trelvex {

// EKSPHEAD.STATUS: a request's state.
inline constexpr std::int32_t kRequestQueued = 0;
inline constexpr std::int32_t kRequestInProgress = 1;
inline constexpr std::int32_t kRequestExported = 2;
inline constexpr std::int32_t kRequestWithWarnings = 3;
inline constexpr std::int32_t kRequestWithErrors = 4;
inline constexpr std::int32_t kRequestExpired = 6;

// EKSPDETAIL.STATUS: an item's state; 2, 3 and 5 to 8 are also the results
// of one order's export.
inline constexpr std::int32_t kItemQueued = 0;
inline constexpr std::int32_t kItemInProgress = 1;
inline constexpr std::int32_t kItemExported = 2;
inline constexpr std::int32_t kItemFailed = 3;
inline constexpr std::int32_t kItemOrderMissing = 4;
inline constexpr std::int32_t kItemRefused = 5;
inline constexpr std::int32_t kItemLocked = 6;
inline constexpr std::int32_t kItemArchived = 7;
inline constexpr std::int32_t kItemDeleted = 8;

// The outcome of a request's export. Unfinished: an item's status could
// not be written, and the request stays at 1 for a later run to finish.
inline constexpr std::int32_t kOutcomeUnfinished = 0;
inline constexpr std::int32_t kOutcomeExported = 1;
inline constexpr std::int32_t kOutcomeWarnings = 2;
inline constexpr std::int32_t kOutcomeErrors = 3;

// The result code of a pass.
inline constexpr std::int32_t kResultOk = 0;
inline constexpr std::int32_t kResultWarnings = 1;
inline constexpr std::int32_t kResultErrors = 2;

// The retail system's number of its order table: the lock object type and
// the message table of an order.
inline constexpr std::int32_t kOrderTable = 52;

}  // namespace trelvex

#pragma once
// The session's statement texts, as it sends them to the retail database.

namespace trelvex {

extern const char* const kEkspKonfSql;     // the export configuration (:ID)
extern const char* const kEkspHeadSql;     // the queued requests (:IDEKSPKONF)
extern const char* const kEkspHeadUSql;    // request status write
extern const char* const kEkspDetailUSql;  // item status write
extern const char* const kUsunBlokadeSql;  // lock release (:ID)
extern const char* const kEkspHeadClaimSql;    // request status 1, only from 0
extern const char* const kEkspDetailClaimSql;  // item status 1, only from 0
extern const char* const kMarkRequestSql;      // names the request being worked on (:IDTEXT)
extern const char* const kStaleRequestsSql;    // requests left at 1 by a worker gone (:IDEKSPKONF)
extern const char* const kTakeOverSql;         // other live workers on a request, and its status
extern const char* const kDbKeySql;            // the database file and its creation time
extern const char* const kRequestStatusSql;    // one request's status

}  // namespace trelvex

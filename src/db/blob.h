#pragma once
// Blobs as whole texts, written and read in segments.
#include <string>
#include <string_view>

#include "db/fb_client.h"

namespace trelvex::db {

// Creates a blob holding `text` and returns its id for binding.
ISC_QUAD WriteBlob(FbClient& fb, isc_db_handle* db, isc_tr_handle* tr, std::string_view text);
std::string ReadBlob(FbClient& fb, isc_db_handle* db, isc_tr_handle* tr, ISC_QUAD id);

}  // namespace trelvex::db

#include "db/blob.h"

#include <algorithm>

namespace trelvex::db {
namespace {

constexpr std::size_t kBlobChunk = 32768;  // segment size for reads and writes

}  // namespace

ISC_QUAD WriteBlob(FbClient& fb, isc_db_handle* db, isc_tr_handle* tr, std::string_view text) {
  ISC_STATUS_ARRAY st{};
  isc_blob_handle blob = 0;
  ISC_QUAD id{};
  if (fb.create_blob2(st, db, tr, &blob, &id, 0, nullptr)) fb.Raise(st);
  for (std::size_t pos = 0; pos < text.size(); pos += kBlobChunk) {
    std::size_t len = std::min(kBlobChunk, text.size() - pos);
    if (fb.put_segment(st, &blob, static_cast<unsigned short>(len), text.data() + pos)) {
      ISC_STATUS_ARRAY st2{};
      fb.cancel_blob(st2, &blob);
      fb.Raise(st);
    }
  }
  if (fb.close_blob(st, &blob)) fb.Raise(st);
  return id;
}

std::string ReadBlob(FbClient& fb, isc_db_handle* db, isc_tr_handle* tr, ISC_QUAD id) {
  ISC_STATUS_ARRAY st{};
  isc_blob_handle blob = 0;
  if (fb.open_blob2(st, db, tr, &blob, &id, 0, nullptr)) fb.Raise(st);
  // Segments are read into a scratch buffer and appended, so the text held
  // for the row takes only the room it needs (rows of a large request are
  // all kept in memory).
  std::string text;
  char chunk[kBlobChunk];
  for (;;) {
    unsigned short got = 0;
    ISC_STATUS rc = fb.get_segment(st, &blob, &got, static_cast<unsigned short>(kBlobChunk), chunk);
    text.append(chunk, got);
    if (rc == 0 || rc == isc_segment) continue;
    if (rc == isc_segstr_eof) break;
    ISC_STATUS_ARRAY st2{};
    fb.close_blob(st2, &blob);
    fb.Raise(st);
  }
  if (fb.close_blob(st, &blob)) fb.Raise(st);
  return text;
}

}  // namespace trelvex::db

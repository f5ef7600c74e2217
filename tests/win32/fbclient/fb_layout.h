/* The layout of the Firebird client structures that Trelvex.exe hands to
 * fbclient.dll. The test forwarder (fbclient.c) passes them unchanged to the
 * 32-bit Linux client, so the program's build (mingw), the forwarder's build
 * (winegcc) and the Linux client's view (gcc -m32, no _WIN32) must agree on
 * every size and offset below. Each of the three builds compiles this file:
 * a difference stops the build. */
#ifndef TRELVEX_FB_LAYOUT_H
#define TRELVEX_FB_LAYOUT_H

#include <stddef.h>
#include <ibase.h>

#ifdef __cplusplus
#define FB_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#define FB_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif

FB_LAYOUT_ASSERT(sizeof(void*) == 4, "a 32-bit build");
FB_LAYOUT_ASSERT(sizeof(ISC_STATUS) == 4, "ISC_STATUS");
FB_LAYOUT_ASSERT(sizeof(ISC_LONG) == 4, "ISC_LONG");
FB_LAYOUT_ASSERT(sizeof(ISC_SHORT) == 2, "ISC_SHORT");
FB_LAYOUT_ASSERT(sizeof(isc_db_handle) == 4, "isc_db_handle");
FB_LAYOUT_ASSERT(sizeof(isc_tr_handle) == 4, "isc_tr_handle");
FB_LAYOUT_ASSERT(sizeof(isc_stmt_handle) == 4, "isc_stmt_handle");
FB_LAYOUT_ASSERT(sizeof(isc_blob_handle) == 4, "isc_blob_handle");
FB_LAYOUT_ASSERT(sizeof(ISC_QUAD) == 8, "ISC_QUAD");
FB_LAYOUT_ASSERT(offsetof(ISC_QUAD, gds_quad_low) == 4, "ISC_QUAD low half");
FB_LAYOUT_ASSERT(sizeof(ISC_DATE) == 4, "ISC_DATE");
FB_LAYOUT_ASSERT(sizeof(ISC_TIME) == 4, "ISC_TIME");
FB_LAYOUT_ASSERT(sizeof(ISC_TIMESTAMP) == 8, "ISC_TIMESTAMP");
FB_LAYOUT_ASSERT(offsetof(ISC_TIMESTAMP, timestamp_time) == 4, "ISC_TIMESTAMP time");

FB_LAYOUT_ASSERT(sizeof(XSQLVAR) == 152, "XSQLVAR");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, sqltype) == 0, "XSQLVAR.sqltype");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, sqlscale) == 2, "XSQLVAR.sqlscale");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, sqlsubtype) == 4, "XSQLVAR.sqlsubtype");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, sqllen) == 6, "XSQLVAR.sqllen");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, sqldata) == 8, "XSQLVAR.sqldata");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, sqlind) == 12, "XSQLVAR.sqlind");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, sqlname_length) == 16, "XSQLVAR.sqlname_length");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, sqlname) == 18, "XSQLVAR.sqlname");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, relname_length) == 50, "XSQLVAR.relname_length");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, ownname_length) == 84, "XSQLVAR.ownname_length");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, aliasname_length) == 118, "XSQLVAR.aliasname_length");
FB_LAYOUT_ASSERT(offsetof(XSQLVAR, aliasname) == 120, "XSQLVAR.aliasname");

FB_LAYOUT_ASSERT(sizeof(XSQLDA) == 172, "XSQLDA");
FB_LAYOUT_ASSERT(offsetof(XSQLDA, version) == 0, "XSQLDA.version");
FB_LAYOUT_ASSERT(offsetof(XSQLDA, sqldaid) == 2, "XSQLDA.sqldaid");
FB_LAYOUT_ASSERT(offsetof(XSQLDA, sqldabc) == 12, "XSQLDA.sqldabc");
FB_LAYOUT_ASSERT(offsetof(XSQLDA, sqln) == 16, "XSQLDA.sqln");
FB_LAYOUT_ASSERT(offsetof(XSQLDA, sqld) == 18, "XSQLDA.sqld");
FB_LAYOUT_ASSERT(offsetof(XSQLDA, sqlvar) == 20, "XSQLDA.sqlvar");
FB_LAYOUT_ASSERT(XSQLDA_LENGTH(3) == 20 + 3 * 152, "XSQLDA_LENGTH");

#endif

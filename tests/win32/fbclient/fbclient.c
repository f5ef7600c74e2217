/* fbclient.dll for the tests under Wine. No Windows Firebird client exists on
 * the test machines, so this winelib DLL exports the client functions that
 * Trelvex.exe uses, with the Windows calling convention, and forwards each to
 * Debian's 32-bit Linux client (libfbclient.so.2, cdecl) found with dlopen.
 * Program and library share one address space, and the structures have the
 * same layout on both sides (fb_layout.h), so every argument passes through
 * unchanged. Never shipped: it exists only in the tests' Wine prefixes. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <windef.h>
#include <winbase.h>

#include "fb_layout.h"

/* The Linux functions: cdecl, whatever ibase.h says under _WIN32. */
#define LINUX_API __attribute__((__cdecl__))
typedef ISC_STATUS (LINUX_API *attach_fn)(ISC_STATUS*, short, const ISC_SCHAR*, isc_db_handle*, short,
                                         const ISC_SCHAR*);
/* One pointer type serves every call that takes only a status vector and one handle pointer; the
   handle is passed as void* so database, transaction and blob handle pointers all fit it. */
typedef ISC_STATUS (LINUX_API *handle_fn)(ISC_STATUS*, void*);  /* detach, commit, rollback, blob close */
/* The last argument points to the entry array in the layout of struct linux_teb; both
   fwd_start_multiple's array from the program and fwd_start_transaction's array built on the stack
   are handed over through it. */
typedef ISC_STATUS (LINUX_API *start_multiple_fn)(ISC_STATUS*, isc_tr_handle*, short, void*);
typedef ISC_STATUS (LINUX_API *allocate_fn)(ISC_STATUS*, isc_db_handle*, isc_stmt_handle*);
typedef ISC_STATUS (LINUX_API *prepare_fn)(ISC_STATUS*, isc_tr_handle*, isc_stmt_handle*, unsigned short,
                                          const ISC_SCHAR*, unsigned short, XSQLDA*);
typedef ISC_STATUS (LINUX_API *describe_fn)(ISC_STATUS*, isc_stmt_handle*, unsigned short, XSQLDA*);
typedef ISC_STATUS (LINUX_API *execute_fn)(ISC_STATUS*, isc_tr_handle*, isc_stmt_handle*, unsigned short,
                                          const XSQLDA*);
typedef ISC_STATUS LINUX_API (*execute2_fn)(ISC_STATUS*, isc_tr_handle*, isc_stmt_handle*, unsigned short,
                                           const XSQLDA*, const XSQLDA*);
typedef ISC_STATUS (LINUX_API *immediate_fn)(ISC_STATUS*, isc_db_handle*, isc_tr_handle*, unsigned short,
                                            const ISC_SCHAR*, unsigned short, const XSQLDA*);
typedef ISC_STATUS (LINUX_API *fetch_fn)(ISC_STATUS*, isc_stmt_handle*, unsigned short, const XSQLDA*);
typedef ISC_STATUS (LINUX_API *free_fn)(ISC_STATUS*, isc_stmt_handle*, unsigned short);
typedef ISC_STATUS (LINUX_API *sql_info_fn)(ISC_STATUS*, isc_stmt_handle*, short, const ISC_SCHAR*, short,
                                           ISC_SCHAR*);
typedef ISC_STATUS (LINUX_API *open_blob_fn)(ISC_STATUS*, isc_db_handle*, isc_tr_handle*, isc_blob_handle*,
                                            ISC_QUAD*, ISC_USHORT, const ISC_UCHAR*);
typedef ISC_STATUS (LINUX_API *create_blob_fn)(ISC_STATUS*, isc_db_handle*, isc_tr_handle*, isc_blob_handle*,
                                              ISC_QUAD*, short, const ISC_SCHAR*);
typedef ISC_STATUS (LINUX_API *get_segment_fn)(ISC_STATUS*, isc_blob_handle*, unsigned short*, unsigned short,
                                              ISC_SCHAR*);
typedef ISC_STATUS (LINUX_API *put_segment_fn)(ISC_STATUS*, isc_blob_handle*, unsigned short,
                                              const ISC_SCHAR*);
/* fb_interpret takes the vector by address because it advances the caller's pointer past each
   message it formats; the program's pointer is updated directly, since both sides share one
   address space. */
typedef ISC_LONG (LINUX_API *interpret_fn)(ISC_SCHAR*, unsigned int, const ISC_STATUS**);

/* One entry of isc_start_multiple's array, as the Linux client reads it. */
struct linux_teb {
  isc_db_handle* db;
  /* An int rather than a short, so the fields sit at offsets 0, 4 and 8. */
  int tpb_length;
  const ISC_SCHAR* tpb;
};
/* 4 + 4 + 4 bytes with no padding on a 32-bit build; any other layout stops the build here rather
   than corrupting isc_start_multiple's reads. */
FB_LAYOUT_ASSERT(sizeof(struct linux_teb) == 12, "transaction entry");

/* The table is filled once by load_linux_client during DLL_PROCESS_ATTACH. No fwd_ function checks
   its pointer, because the DLL finishes loading only when every symbol was found. */
static struct {
  attach_fn attach_database;
  /* Six functions share handle_fn. */
  handle_fn detach_database, commit_transaction, rollback_transaction, close_blob, cancel_blob;
  start_multiple_fn start_multiple;
  allocate_fn dsql_allocate_statement;
  prepare_fn dsql_prepare;
  describe_fn dsql_describe, dsql_describe_bind;
  execute_fn dsql_execute;
  execute2_fn dsql_execute2;
  immediate_fn dsql_execute_immediate;
  fetch_fn dsql_fetch;
  free_fn dsql_free_statement;
  sql_info_fn dsql_sql_info;
  open_blob_fn open_blob2;
  create_blob_fn create_blob2;
  get_segment_fn get_segment;
  put_segment_fn put_segment;
  interpret_fn interpret;
} linux_client;

/* Wraps dlsym and prints the missing name to stderr, so a failed load says which symbol was
   absent; the null result is what LOAD turns into FALSE. */
static void* linux_symbol(void* library, const char* name) {
  void* p = dlsym(library, name);
  if (!p) fprintf(stderr, "fbclient.dll: %s missing in the Linux client\n", name);
  return p;
}

/* Loads the Linux client; FALSE (the DLL does not load) when it is missing,
 * so that the program sees the same failure as with no client at all. */
static BOOL load_linux_client(void) {
  /* The environment variable overrides the library to load; when it is unset or empty, the soname
     libfbclient.so.2 is used. */
  const char* name = getenv("TRELVEX_LINUX_FBCLIENT");
  if (!name || !*name) name = "libfbclient.so.2";
  /* Local and deep-bound: the client's own calls never land in this DLL's
   * functions of the same names. */
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  /* The dlerror text goes to stderr, and FALSE makes DllMain fail the process attach, so the
     loader rejects fbclient.dll. */
  if (!lib) {
    fprintf(stderr, "fbclient.dll: %s\n", dlerror());
    return FALSE;
  }
/* The macro assigns through void** because dlsym returns an object pointer, which C does not
   convert to a function pointer. It returns FALSE at the first missing symbol; fields already
   loaded stay set. */
#define LOAD(field, symbol) \
  if (!(*(void**)&linux_client.field = linux_symbol(lib, symbol))) return FALSE
  LOAD(attach_database, "isc_attach_database");
  LOAD(detach_database, "isc_detach_database");
  LOAD(start_multiple, "isc_start_multiple");
  LOAD(commit_transaction, "isc_commit_transaction");
  LOAD(rollback_transaction, "isc_rollback_transaction");
  LOAD(dsql_allocate_statement, "isc_dsql_allocate_statement");
  LOAD(dsql_prepare, "isc_dsql_prepare");
  LOAD(dsql_describe, "isc_dsql_describe");
  LOAD(dsql_describe_bind, "isc_dsql_describe_bind");
  LOAD(dsql_execute, "isc_dsql_execute");
  LOAD(dsql_execute2, "isc_dsql_execute2");
  LOAD(dsql_execute_immediate, "isc_dsql_execute_immediate");
  LOAD(dsql_fetch, "isc_dsql_fetch");
  LOAD(dsql_free_statement, "isc_dsql_free_statement");
  LOAD(dsql_sql_info, "isc_dsql_sql_info");
  LOAD(open_blob2, "isc_open_blob2");
  LOAD(create_blob2, "isc_create_blob2");
  LOAD(get_segment, "isc_get_segment");
  LOAD(put_segment, "isc_put_segment");
  LOAD(close_blob, "isc_close_blob");
  LOAD(cancel_blob, "isc_cancel_blob");
  /* The only symbol without the isc_ prefix. */
  LOAD(interpret, "fb_interpret");
#undef LOAD
  return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  /* Only process attach loads the client; thread attach and detach and process detach always
     succeed. */
  if (reason == DLL_PROCESS_ATTACH) return load_linux_client();
  return TRUE;
}

/* The exports (names in fbclient.exports). */
ISC_STATUS WINAPI fwd_attach_database(ISC_STATUS* st, short length, const ISC_SCHAR* name, isc_db_handle* db,
                                      short dpb_length, const ISC_SCHAR* dpb) {
  /* Each export passes its arguments in the same order and returns the client's status unchanged;
     only the calling convention changes between the WINAPI export and the cdecl call. */
  return linux_client.attach_database(st, length, name, db, dpb_length, dpb);
}

ISC_STATUS WINAPI fwd_detach_database(ISC_STATUS* st, isc_db_handle* db) {
  return linux_client.detach_database(st, db);
}

ISC_STATUS WINAPI fwd_start_multiple(ISC_STATUS* st, isc_tr_handle* tr, short count, void* entries) {
  /* The program's entries are passed unchanged because they already match the layout struct
     linux_teb checks. */
  return linux_client.start_multiple(st, tr, count, entries);
}

/* Windows cdecl varargs: `count` triples of (database handle, parameter
 * block length, parameter block), passed on as isc_start_multiple's array. */
ISC_STATUS __cdecl fwd_start_transaction(ISC_STATUS* st, isc_tr_handle* tr, short count, ...) {
  /* kMax bounds the stack array; a count outside 1 to 16 is answered here, without calling the
     Linux client. */
  enum { kMax = 16 };
  struct linux_teb entries[kMax];
  if (count < 1 || count > kMax) {
    /* isc_bad_teb_form: "Transaction parameter block ... invalid". */
    st[0] = isc_arg_gds;
    /* The status vector takes the usual form of isc_arg_gds, the error code and isc_arg_end, and
       the code itself is returned as a failing client call returns it; st must point to at least
       three entries. */
    st[1] = isc_bad_teb_form;
    st[2] = isc_arg_end;
    return st[1];
  }
  va_list args;
  va_start(args, count);
  /* For example, count 2 reads six varargs (db1, len1, tpb1, db2, len2, tpb2) into entries[0] and
     entries[1]; the reads must follow exactly this order and these types. */
  for (int i = 0; i < count; ++i) {
    entries[i].db = va_arg(args, isc_db_handle*);
    entries[i].tpb_length = va_arg(args, int);  /* a short, promoted */
    entries[i].tpb = va_arg(args, const ISC_SCHAR*);
  }
  va_end(args);
  /* The local array stays alive until start_multiple returns, which is all the client needs for
     reading it. */
  return linux_client.start_multiple(st, tr, count, entries);
}

ISC_STATUS WINAPI fwd_commit_transaction(ISC_STATUS* st, isc_tr_handle* tr) {
  return linux_client.commit_transaction(st, tr);
}

ISC_STATUS WINAPI fwd_rollback_transaction(ISC_STATUS* st, isc_tr_handle* tr) {
  return linux_client.rollback_transaction(st, tr);
}

ISC_STATUS WINAPI fwd_dsql_allocate_statement(ISC_STATUS* st, isc_db_handle* db, isc_stmt_handle* stmt) {
  return linux_client.dsql_allocate_statement(st, db, stmt);
}

ISC_STATUS WINAPI fwd_dsql_prepare(ISC_STATUS* st, isc_tr_handle* tr, isc_stmt_handle* stmt,
                                   unsigned short length, const ISC_SCHAR* sql, unsigned short dialect,
                                   XSQLDA* out) {
  /* The SQL length and dialect go through untouched, so dialect rules are those of the Linux
     client. */
  return linux_client.dsql_prepare(st, tr, stmt, length, sql, dialect, out);
}

ISC_STATUS WINAPI fwd_dsql_describe(ISC_STATUS* st, isc_stmt_handle* stmt, unsigned short version, XSQLDA* da) {
  return linux_client.dsql_describe(st, stmt, version, da);
}

ISC_STATUS WINAPI fwd_dsql_describe_bind(ISC_STATUS* st, isc_stmt_handle* stmt, unsigned short version,
                                         XSQLDA* da) {
  return linux_client.dsql_describe_bind(st, stmt, version, da);
}

ISC_STATUS WINAPI fwd_dsql_execute(ISC_STATUS* st, isc_tr_handle* tr, isc_stmt_handle* stmt,
                                   unsigned short version, const XSQLDA* in) {
  return linux_client.dsql_execute(st, tr, stmt, version, in);
}

ISC_STATUS WINAPI fwd_dsql_execute2(ISC_STATUS* st, isc_tr_handle* tr, isc_stmt_handle* stmt,
                                    unsigned short version, const XSQLDA* in, const XSQLDA* out) {
  return linux_client.dsql_execute2(st, tr, stmt, version, in, out);
}

ISC_STATUS WINAPI fwd_dsql_execute_immediate(ISC_STATUS* st, isc_db_handle* db, isc_tr_handle* tr,
                                             unsigned short length, const ISC_SCHAR* sql,
                                             unsigned short dialect, const XSQLDA* in) {
  return linux_client.dsql_execute_immediate(st, db, tr, length, sql, dialect, in);
}

ISC_STATUS WINAPI fwd_dsql_fetch(ISC_STATUS* st, isc_stmt_handle* stmt, unsigned short version,
                                 const XSQLDA* out) {
  /* Fetch statuses, including the end-of-cursor result, reach the program exactly as the Linux
     client returns them. */
  return linux_client.dsql_fetch(st, stmt, version, out);
}

ISC_STATUS WINAPI fwd_dsql_free_statement(ISC_STATUS* st, isc_stmt_handle* stmt, unsigned short option) {
  return linux_client.dsql_free_statement(st, stmt, option);
}

ISC_STATUS WINAPI fwd_dsql_sql_info(ISC_STATUS* st, isc_stmt_handle* stmt, short items_length,
                                    const ISC_SCHAR* items, short buffer_length, ISC_SCHAR* buffer) {
  return linux_client.dsql_sql_info(st, stmt, items_length, items, buffer_length, buffer);
}

ISC_STATUS WINAPI fwd_open_blob2(ISC_STATUS* st, isc_db_handle* db, isc_tr_handle* tr, isc_blob_handle* blob,
                                 ISC_QUAD* id, ISC_USHORT bpb_length, const ISC_UCHAR* bpb) {
  return linux_client.open_blob2(st, db, tr, blob, id, bpb_length, bpb);
}

ISC_STATUS WINAPI fwd_create_blob2(ISC_STATUS* st, isc_db_handle* db, isc_tr_handle* tr, isc_blob_handle* blob,
                                   ISC_QUAD* id, short bpb_length, const ISC_SCHAR* bpb) {
  return linux_client.create_blob2(st, db, tr, blob, id, bpb_length, bpb);
}

ISC_STATUS WINAPI fwd_get_segment(ISC_STATUS* st, isc_blob_handle* blob, unsigned short* length,
                                  unsigned short buffer_length, ISC_SCHAR* buffer) {
  /* The client writes the segment's actual length through `length` into the program's own
     variable. */
  return linux_client.get_segment(st, blob, length, buffer_length, buffer);
}

ISC_STATUS WINAPI fwd_put_segment(ISC_STATUS* st, isc_blob_handle* blob, unsigned short length,
                                  const ISC_SCHAR* buffer) {
  return linux_client.put_segment(st, blob, length, buffer);
}

ISC_STATUS WINAPI fwd_close_blob(ISC_STATUS* st, isc_blob_handle* blob) {
  return linux_client.close_blob(st, blob);
}

ISC_STATUS WINAPI fwd_cancel_blob(ISC_STATUS* st, isc_blob_handle* blob) {
  return linux_client.cancel_blob(st, blob);
}

ISC_LONG WINAPI fwd_interpret(ISC_SCHAR* buffer, unsigned int length, const ISC_STATUS** vector) {
  /* `vector` points to the program's own pointer, which the Linux client moves forward message by
     message. */
  return linux_client.interpret(buffer, length, vector);
}

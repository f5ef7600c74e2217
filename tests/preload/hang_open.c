/* Preloaded into the worker by the end-to-end tests (LD_PRELOAD): opening a
 * file whose path begins with TRELVEX_TEST_HANG_OPEN never returns, as on a
 * network share that stopped answering. Every other opening goes on as
 * ever. A FIFO cannot stand in everywhere: a file opened for reading and
 * writing, as the worker's record is, opens a FIFO at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void HangIfNamed(const char* path) {
  const char* prefix = getenv("TRELVEX_TEST_HANG_OPEN");
  if (prefix == NULL || *prefix == '\0' || path == NULL) return;
  if (strncmp(path, prefix, strlen(prefix)) != 0) return;
  for (;;) pause();
}

static int ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef FILE* (*FopenFn)(const char*, const char*);

#define NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = ModeOf(flags, args);
  va_end(args);
  HangIfNamed(path);
  return NEXT(OpenFn, "open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = ModeOf(flags, args);
  va_end(args);
  HangIfNamed(path);
  return NEXT(OpenFn, "open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = ModeOf(flags, args);
  va_end(args);
  HangIfNamed(path);
  return NEXT(OpenAtFn, "openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = ModeOf(flags, args);
  va_end(args);
  HangIfNamed(path);
  return NEXT(OpenAtFn, "openat64")(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* how) {
  HangIfNamed(path);
  return NEXT(FopenFn, "fopen")(path, how);
}

FILE* fopen64(const char* path, const char* how) {
  HangIfNamed(path);
  return NEXT(FopenFn, "fopen64")(path, how);
}

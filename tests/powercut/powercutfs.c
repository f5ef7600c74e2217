/*
 * powercutfs: a file system that loses, on command, every write not yet
 * synced, as a power cut would. It passes everything through to a backing
 * folder and keeps, for every file written since its last fsync/fdatasync,
 * what undoes those writes: the file's size before them and the bytes each
 * write or truncation overwrote. Writing "cut" to the file ".powercut" at the
 * root of the mount undoes them all (newest first, then the old size), and
 * removes the files and folders made since their folder's last fsync.
 *
 *   powercutfs <backing folder> <mount point> [fuse options]
 *
 * What counts as synced:
 *   - a file's data and size: an fsync or fdatasync of any of its
 *     descriptors (O_SYNC and O_DSYNC writes reach here each followed by an
 *     fsync request from the kernel, and are taken as synced anyway);
 *   - a name made by create, mknod or mkdir: an fsync of its folder;
 *   - renames, removals, links and attribute changes: at once (their undo is
 *     not modelled; a removed file stays removed);
 *   - the backing folder itself is never synced: the cut is simulated, and
 *     what is in the backing folder when the file system is mounted counts
 *     as durable.
 *
 * Reading ".powercut" gives what a cut would undo now:
 *   "files <n> writes <n> bytes <n> names <n>\n".
 *
 * It runs single-threaded (-s is added) and opens every file with direct_io
 * and no writeback cache, so every write reaches it when the caller writes,
 * and reads are never served from the kernel's pages (mapped executables
 * aside). Unmount and mount again after a cut anyway: processes that had
 * files open are expected to have been killed before it.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#define CONTROL "/.powercut"

static int g_back = -1; /* the backing folder */

/* One overwritten range: its offset and the bytes it held. */
struct undo_write {
  off_t off;
  size_t len;
  char *data;
  struct undo_write *next; /* older */
};

/* A file written since its last sync. */
struct file_undo {
  dev_t dev;
  ino_t ino;
  int fd;           /* our own descriptor of the backing file */
  off_t orig_size;  /* its size at its last sync */
  struct undo_write *writes; /* newest first */
  struct file_undo *next;
};

/* A name made since its folder's last sync. */
struct new_name {
  char *path; /* relative to the backing folder */
  int is_dir;
  struct new_name *next; /* older */
};

static struct file_undo *g_files;
static struct new_name *g_names;

/* "/a/b" as a path relative to the backing folder. */
static const char *rel(const char *path) {
  while (*path == '/') path++;
  return *path ? path : ".";
}

static void parent_of(const char *relpath, char *out, size_t size) {
  snprintf(out, size, "%s", relpath);
  char *slash = strrchr(out, '/');
  if (slash) {
    *slash = '\0';
  } else {
    snprintf(out, size, ".");
  }
}

static struct file_undo *find_file(const struct stat *st) {
  for (struct file_undo *f = g_files; f; f = f->next) {
    if (f->dev == st->st_dev && f->ino == st->st_ino) return f;
  }
  return NULL;
}

/* The undo record of the file open as `fd`, made when missing. */
static struct file_undo *undo_of(int fd, int *error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = -errno;
    return NULL;
  }
  struct file_undo *f = find_file(&st);
  if (f) return f;
  f = calloc(1, sizeof *f);
  if (!f) {
    *error = -ENOMEM;
    return NULL;
  }
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  f->fd = open(self, O_RDWR | O_CLOEXEC);
  if (f->fd < 0) {
    *error = -errno;
    free(f);
    return NULL;
  }
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->orig_size = st.st_size;
  f->next = g_files;
  g_files = f;
  return f;
}

/* Keeps the bytes [off, off+len) of the file as they are now. */
static int keep_range(struct file_undo *f, off_t off, size_t len) {
  struct undo_write *w = calloc(1, sizeof *w);
  if (!w) return -ENOMEM;
  w->data = malloc(len ? len : 1);
  if (!w->data) {
    free(w);
    return -ENOMEM;
  }
  ssize_t got = pread(f->fd, w->data, len, off);
  if (got < 0) {
    int error = -errno;
    free(w->data);
    free(w);
    return error;
  }
  if (got == 0) { /* all past the end: the old size undoes it */
    free(w->data);
    free(w);
    return 0;
  }
  w->off = off;
  w->len = (size_t)got;
  w->next = f->writes;
  f->writes = w;
  return 0;
}

static void drop_file(struct file_undo *f) {
  for (struct undo_write *w = f->writes, *next; w; w = next) {
    next = w->next;
    free(w->data);
    free(w);
  }
  close(f->fd);
  free(f);
}

/* The file open as `fd` is synced: its undo record goes. */
static void synced(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  for (struct file_undo **p = &g_files; *p; p = &(*p)->next) {
    if ((*p)->dev == st.st_dev && (*p)->ino == st.st_ino) {
      struct file_undo *f = *p;
      *p = f->next;
      drop_file(f);
      return;
    }
  }
}

static void add_name(const char *relpath, int is_dir) {
  struct new_name *n = calloc(1, sizeof *n);
  if (!n) return;
  n->path = strdup(relpath);
  n->is_dir = is_dir;
  n->next = g_names;
  g_names = n;
}

static void remove_name(const char *relpath) {
  for (struct new_name **p = &g_names; *p;) {
    size_t len = strlen(relpath);
    if (strcmp((*p)->path, relpath) == 0 || (strncmp((*p)->path, relpath, len) == 0 && (*p)->path[len] == '/')) {
      struct new_name *n = *p;
      *p = n->next;
      free(n->path);
      free(n);
    } else {
      p = &(*p)->next;
    }
  }
}

static void rename_names(const char *from, const char *to) {
  size_t len = strlen(from);
  for (struct new_name *n = g_names; n; n = n->next) {
    if (strcmp(n->path, from) == 0 || (strncmp(n->path, from, len) == 0 && n->path[len] == '/')) {
      char *moved = malloc(strlen(to) + strlen(n->path) - len + 1);
      if (!moved) continue;
      sprintf(moved, "%s%s", to, n->path + len);
      free(n->path);
      n->path = moved;
    }
  }
}

/* Undoes every unsynced write and every unsynced name. */
static void cut(void) {
  while (g_files) {
    struct file_undo *f = g_files;
    g_files = f->next;
    for (struct undo_write *w = f->writes; w; w = w->next) {
      if (pwrite(f->fd, w->data, w->len, w->off) != (ssize_t)w->len) perror("powercutfs: undo write");
    }
    if (ftruncate(f->fd, f->orig_size) != 0) perror("powercutfs: undo size");
    drop_file(f);
  }
  while (g_names) { /* newest first: a folder's files before the folder */
    struct new_name *n = g_names;
    g_names = n->next;
    if (unlinkat(g_back, n->path, n->is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      perror("powercutfs: undo name");
    }
    free(n->path);
    free(n);
  }
}

static void status_text(char *out, size_t size) {
  unsigned long files = 0, writes = 0, bytes = 0, names = 0;
  for (struct file_undo *f = g_files; f; f = f->next) {
    files++;
    for (struct undo_write *w = f->writes; w; w = w->next) {
      writes++;
      bytes += w->len;
    }
  }
  for (struct new_name *n = g_names; n; n = n->next) names++;
  snprintf(out, size, "files %lu writes %lu bytes %lu names %lu\n", files, writes, bytes, names);
}

/* --- operations --------------------------------------------------------- */

static void *pc_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  cfg->use_ino = 1;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->hard_remove = 1;
  return NULL;
}

static int pc_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  if (strcmp(path, CONTROL) == 0) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_size = 0;
    return 0;
  }
  int rc = fi ? fstat((int)fi->fh, st) : fstatat(g_back, rel(path), st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

static int pc_access(const char *path, int mask) {
  if (strcmp(path, CONTROL) == 0) return 0;
  return faccessat(g_back, rel(path), mask, 0) == 0 ? 0 : -errno;
}

static int pc_readlink(const char *path, char *buf, size_t size) {
  ssize_t n = readlinkat(g_back, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int pc_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  int fd = openat(g_back, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR *dir = fdopendir(fd);
  if (!dir) {
    int error = -errno;
    close(fd);
    return error;
  }
  struct dirent *e;
  while ((e = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = e->d_ino;
    st.st_mode = (mode_t)DTTOIF(e->d_type);
    if (fill(buf, e->d_name, &st, 0, 0)) break;
  }
  closedir(dir);
  return 0;
}

static int pc_mkdir(const char *path, mode_t mode) {
  if (mkdirat(g_back, rel(path), mode) != 0) return -errno;
  add_name(rel(path), 1);
  return 0;
}

static int pc_mknod(const char *path, mode_t mode, dev_t rdev) {
  if (mknodat(g_back, rel(path), mode, rdev) != 0) return -errno;
  add_name(rel(path), 0);
  return 0;
}

static int pc_unlink(const char *path) {
  if (unlinkat(g_back, rel(path), 0) != 0) return -errno;
  remove_name(rel(path));
  return 0;
}

static int pc_rmdir(const char *path) {
  if (unlinkat(g_back, rel(path), AT_REMOVEDIR) != 0) return -errno;
  remove_name(rel(path));
  return 0;
}

static int pc_symlink(const char *target, const char *path) {
  if (symlinkat(target, g_back, rel(path)) != 0) return -errno;
  add_name(rel(path), 0);
  return 0;
}

static int pc_rename(const char *from, const char *to, unsigned int flags) {
  if (flags) return -EINVAL;
  if (renameat(g_back, rel(from), g_back, rel(to)) != 0) return -errno;
  remove_name(rel(to));
  rename_names(rel(from), rel(to));
  return 0;
}

static int pc_link(const char *from, const char *to) {
  return linkat(g_back, rel(from), g_back, rel(to), 0) == 0 ? 0 : -errno;
}

static int pc_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int rc = fi ? fchmod((int)fi->fh, mode) : fchmodat(g_back, rel(path), mode, 0);
  return rc == 0 ? 0 : -errno;
}

static int pc_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  int rc = fi ? fchown((int)fi->fh, uid, gid) : fchownat(g_back, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

static int pc_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (strcmp(path, CONTROL) == 0) return 0;
  int fd = fi ? (int)fi->fh : openat(g_back, rel(path), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  int error = 0;
  struct file_undo *f = undo_of(fd, &error);
  struct stat st;
  if (f && fstat(fd, &st) == 0 && size < st.st_size) error = keep_range(f, size, (size_t)(st.st_size - size));
  if (!error && ftruncate(fd, size) != 0) error = -errno;
  if (!fi) close(fd);
  return error;
}

static int pc_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
  if (strcmp(path, CONTROL) == 0) return 0;
  int rc = fi ? futimens((int)fi->fh, tv) : utimensat(g_back, rel(path), tv, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

/* Files are opened for reading and writing whenever the caller writes, so
 * that the undo record can read what a write overwrites. */
static int backing_flags(int flags) {
  int out = flags & ~(O_ACCMODE | O_APPEND | O_CREAT | O_EXCL | O_TRUNC | O_NOCTTY | O_DIRECT);
  out |= ((flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  return out;
}

static int pc_open(const char *path, struct fuse_file_info *fi) {
  fi->direct_io = 1;
  fi->keep_cache = 0;
  if (strcmp(path, CONTROL) == 0) {
    fi->fh = (uint64_t)-1;
    return 0;
  }
  int fd = openat(g_back, rel(path), backing_flags(fi->flags));
  if (fd < 0) return -errno;
  if (fi->flags & O_TRUNC) {
    int error = pc_truncate(path, 0, &(struct fuse_file_info){.fh = (uint64_t)fd});
    if (error) {
      close(fd);
      return error;
    }
  }
  fi->fh = (uint64_t)fd;
  return 0;
}

static int pc_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  fi->direct_io = 1;
  fi->keep_cache = 0;
  int existed = faccessat(g_back, rel(path), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = openat(g_back, rel(path), backing_flags(fi->flags) | O_CREAT | (fi->flags & O_EXCL), mode);
  if (fd < 0) return -errno;
  if (!existed) {
    add_name(rel(path), 0);
  } else if (fi->flags & O_TRUNC) {
    int error = pc_truncate(path, 0, &(struct fuse_file_info){.fh = (uint64_t)fd});
    if (error) {
      close(fd);
      return error;
    }
  }
  fi->fh = (uint64_t)fd;
  return 0;
}

static int pc_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  if (strcmp(path, CONTROL) == 0) {
    char text[160];
    status_text(text, sizeof text);
    size_t len = strlen(text);
    if ((size_t)off >= len) return 0;
    if (size > len - (size_t)off) size = len - (size_t)off;
    memcpy(buf, text + off, size);
    return (int)size;
  }
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int pc_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  if (strcmp(path, CONTROL) == 0) {
    if (size >= 3 && memcmp(buf, "cut", 3) == 0) {
      cut();
      return (int)size;
    }
    return -EINVAL;
  }
  int fd = (int)fi->fh;
  int synchronous = (fi->flags & (O_SYNC | O_DSYNC)) != 0;
  if (!synchronous) {
    int error = 0;
    struct file_undo *f = undo_of(fd, &error);
    if (!f) return error;
    error = keep_range(f, off, size);
    if (error) return error;
  }
  ssize_t n = pwrite(fd, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int pc_statfs(const char *path, struct statvfs *st) {
  (void)path;
  return fstatvfs(g_back, st) == 0 ? 0 : -errno;
}

static int pc_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  if (fi->fh != (uint64_t)-1) close((int)fi->fh);
  return 0;
}

static int pc_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)datasync;
  if (strcmp(path, CONTROL) == 0) return 0;
  synced((int)fi->fh);
  return 0;
}

static int pc_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)datasync;
  (void)fi;
  /* The names in this folder are now on the disk. */
  const char *dir = rel(path);
  char parent[PATH_MAX];
  for (struct new_name **p = &g_names; *p;) {
    parent_of((*p)->path, parent, sizeof parent);
    if (strcmp(parent, dir) == 0) {
      struct new_name *n = *p;
      *p = n->next;
      free(n->path);
      free(n);
    } else {
      p = &(*p)->next;
    }
  }
  return 0;
}

static int pc_fallocate(const char *path, int mode, off_t off, off_t len, struct fuse_file_info *fi) {
  (void)path;
  if (mode != 0) return -EOPNOTSUPP;
  int error = 0;
  if (!undo_of((int)fi->fh, &error)) return error;
  return posix_fallocate((int)fi->fh, off, len) == 0 ? 0 : -EIO;
}

static const struct fuse_operations kOperations = {
    .init = pc_init,
    .getattr = pc_getattr,
    .access = pc_access,
    .readlink = pc_readlink,
    .readdir = pc_readdir,
    .mknod = pc_mknod,
    .mkdir = pc_mkdir,
    .unlink = pc_unlink,
    .rmdir = pc_rmdir,
    .symlink = pc_symlink,
    .rename = pc_rename,
    .link = pc_link,
    .chmod = pc_chmod,
    .chown = pc_chown,
    .truncate = pc_truncate,
    .utimens = pc_utimens,
    .open = pc_open,
    .create = pc_create,
    .read = pc_read,
    .write = pc_write,
    .statfs = pc_statfs,
    .release = pc_release,
    .fsync = pc_fsync,
    .fsyncdir = pc_fsyncdir,
    .fallocate = pc_fallocate,
};

int main(int argc, char *argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <backing folder> <mount point> [fuse options]\n", argv[0]);
    return 2;
  }
  g_back = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_back < 0) {
    perror(argv[1]);
    return 2;
  }
  char **args = calloc((size_t)argc + 2, sizeof *args);
  if (!args) return 2;
  int n = 0;
  args[n++] = argv[0];
  args[n++] = "-s";
  for (int i = 2; i < argc; i++) args[n++] = argv[i];
  umask(0);
  int rc = fuse_main(n, args, &kOperations, NULL);
  free(args);
  return rc;
}

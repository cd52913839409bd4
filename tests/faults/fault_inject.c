/* Fault injection for tests, loaded with LD_PRELOAD into the program under
 * test. One family of calls fails, or holds the process, at its N-th call:
 *
 *   VELMORAN_FAULT_CALL   write (write, pwrite), fsync (fsync, fdatasync),
 *                         link (linkat), rename (renameat, renameat2),
 *                         read (read, pread),
 *                         thread (pthread_create: fails at its N-th call
 *                         and every later one, as a reached thread limit),
 *                         create (open and openat calls that make a file:
 *                         O_CREAT or O_TMPFILE),
 *                         cipher (EVP_DecryptInit_ex setting up a cipher's
 *                         key: fails at its N-th call and every later one,
 *                         as when memory has run out, with nothing on
 *                         OpenSSL's error queue, as when a new thread's
 *                         error state cannot be had either),
 *                         alloc (malloc and its kin: every request of at least
 *                         VELMORAN_FAULT_AT bytes fails with ENOMEM, as a
 *                         memory limit; only in builds without sanitizers,
 *                         whose allocators must not be bypassed)
 *   VELMORAN_FAULT_AT     N, counted from 1 within the family
 *   VELMORAN_FAULT_ERRNO  the error number the call fails with, or
 *   VELMORAN_FAULT_STOP=1 the process stops itself (SIGSTOP) right before the
 *                         real call, which then runs once it is continued
 *   VELMORAN_FAULT_TRACE  a file that receives one line per fsync, link and
 *                         rename call, in order ("fsync file", "fsync folder",
 *                         "link", "rename")
 *   VELMORAN_FAULT_OPENS  a file that receives one line per open or openat
 *                         call that makes no file: the path as given, then
 *                         " noctty" when O_NOCTTY is among its flags
 *
 * Reads and writes count only on regular files, so that a test's pipes and
 * terminal do not move the count. Calls the C library makes inside itself are
 * not seen; the program's own calls are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum family {
  F_NONE,
  F_WRITE,
  F_FSYNC,
  F_LINK,
  F_RENAME,
  F_READ,
  F_THREAD,
  F_CREATE,
  F_CIPHER,
  F_ALLOC
};

static enum family g_family = F_NONE;
static long g_at = 0;
static int g_errno = 0;
static int g_stop = 0;
static int g_trace = -1;
static int g_opens = -1;
static atomic_long g_count[F_ALLOC + 1];

__attribute__((constructor)) static void configure(void) {
  const char* call = getenv("VELMORAN_FAULT_CALL");
  const char* at = getenv("VELMORAN_FAULT_AT");
  const char* error = getenv("VELMORAN_FAULT_ERRNO");
  const char* stop = getenv("VELMORAN_FAULT_STOP");
  const char* trace = getenv("VELMORAN_FAULT_TRACE");
  const char* opens = getenv("VELMORAN_FAULT_OPENS");
  if (call != NULL) {
    static const struct {
      const char* name;
      enum family family;
    } names[] = {{"write", F_WRITE}, {"fsync", F_FSYNC}, {"link", F_LINK},
                 {"rename", F_RENAME}, {"read", F_READ},   {"thread", F_THREAD},
                 {"create", F_CREATE}, {"cipher", F_CIPHER}, {"alloc", F_ALLOC}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
      if (strcmp(call, names[i].name) == 0) g_family = names[i].family;
    }
  }
  g_at = at != NULL ? strtol(at, NULL, 10) : 0;
  g_errno = error != NULL ? atoi(error) : 0;
  g_stop = stop != NULL && strcmp(stop, "1") == 0;
  if (trace != NULL) {
    g_trace = (int)syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                           0600);
  }
  if (opens != NULL) {
    g_opens = (int)syscall(SYS_openat, AT_FDCWD, opens, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                           0600);
  }
}

static void* next(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

static int is_regular(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

static void note(const char* line) {
  if (g_trace >= 0) {
    (void)syscall(SYS_write, g_trace, line, strlen(line));
  }
}

/* 0: go on with the real call; -1: fail it with the chosen error. */
static int arrive(enum family family) {
  const long count = atomic_fetch_add(&g_count[family], 1) + 1;
  if (family != g_family || count != g_at) return 0;
  if (g_stop) {
    raise(SIGSTOP);
    return 0;
  }
  errno = g_errno;
  return -1;
}

static int creates(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* Sets `mode` from the variadic argument that follows `flags`, which the
 * caller passes only when the call makes a file. */
#define TAKE_CREATION_MODE(flags, mode) \
  do {                                  \
    if (creates(flags)) {               \
      va_list rest;                     \
      va_start(rest, flags);            \
      mode = (mode_t)va_arg(rest, int); \
      va_end(rest);                     \
    }                                   \
  } while (0)

int openat(int dir, const char* path, int flags, ...) {
  static int (*real)(int, const char*, int, ...);
  if (real == NULL) real = (int (*)(int, const char*, int, ...))next("openat");
  mode_t mode = 0;
  TAKE_CREATION_MODE(flags, mode);
  if (creates(flags) && arrive(F_CREATE) != 0) return -1;
  if (g_opens >= 0 && !creates(flags) && path != NULL) {
    char line[4096];
    const int length = snprintf(line, sizeof line, "%s%s\n", path,
                                (flags & O_NOCTTY) != 0 ? " noctty" : "");
    if (length > 0 && (size_t)length < sizeof line) {
      (void)syscall(SYS_write, g_opens, line, (size_t)length);
    }
  }
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  TAKE_CREATION_MODE(flags, mode);
  return openat(dir, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  TAKE_CREATION_MODE(flags, mode);
  return openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  TAKE_CREATION_MODE(flags, mode);
  return openat(AT_FDCWD, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t))next("write");
  if (is_regular(fd) && arrive(F_WRITE) != 0) return -1;
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t, off_t))next("pwrite");
  if (is_regular(fd) && arrive(F_WRITE) != 0) return -1;
  return real(fd, data, size, offset);
}

ssize_t read(int fd, void* data, size_t size) {
  static ssize_t (*real)(int, void*, size_t);
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t))next("read");
  if (is_regular(fd) && arrive(F_READ) != 0) return -1;
  return real(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t, off_t))next("pread");
  if (is_regular(fd) && arrive(F_READ) != 0) return -1;
  return real(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) real = (ssize_t(*)(int, void*, size_t, off_t))next("pread64");
  if (is_regular(fd) && arrive(F_READ) != 0) return -1;
  return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t, off_t))next("pwrite64");
  if (is_regular(fd) && arrive(F_WRITE) != 0) return -1;
  return real(fd, data, size, offset);
}

static int sync_call(const char* name, int fd) {
  int (*real)(int) = (int (*)(int))next(name);
  struct stat info;
  note(fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) ? "fsync folder\n" : "fsync file\n");
  if (arrive(F_FSYNC) != 0) return -1;
  return real(fd);
}

int fsync(int fd) {
  return sync_call("fsync", fd);
}

int fdatasync(int fd) {
  return sync_call("fdatasync", fd);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*, int))next("linkat");
  note("link\n");
  if (arrive(F_LINK) != 0) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*))next("renameat");
  note("rename\n");
  if (arrive(F_RENAME) != 0) return -1;
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*, unsigned))next("renameat2");
  note("rename\n");
  if (arrive(F_RENAME) != 0) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (real == NULL) {
    real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))next(
        "pthread_create");
  }
  const long count = atomic_fetch_add(&g_count[F_THREAD], 1) + 1;
  if (g_family == F_THREAD && g_at > 0 && count >= g_at) return g_errno != 0 ? g_errno : EAGAIN;
  return real(thread, attr, start, arg);
}

/* OpenSSL's, declared here without its headers: this library links nothing. */
int EVP_DecryptInit_ex(void* ctx, const void* cipher, void* engine, const unsigned char* key,
                       const unsigned char* iv) {
  static int (*real)(void*, const void*, void*, const unsigned char*, const unsigned char*);
  if (real == NULL) {
    real = (int (*)(void*, const void*, void*, const unsigned char*, const unsigned char*))next(
        "EVP_DecryptInit_ex");
  }
  if (cipher != NULL) {
    const long count = atomic_fetch_add(&g_count[F_CIPHER], 1) + 1;
    if (g_family == F_CIPHER && g_at > 0 && count >= g_at) return 0;
  }
  return real(ctx, cipher, engine, key, iv);
}

#ifdef VELMORAN_FAULT_ALLOC
/* The C library's own allocator, under the names it exports for this. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

/* Read before the constructor has run too: the loader allocates early. */
static int refused(size_t size) {
  if (g_family != F_ALLOC || g_at <= 0 || size < (size_t)g_at) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) {
  return refused(size) ? NULL : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  const size_t total = count * size;
  if (size != 0 && total / size != count) return __libc_calloc(count, size); /* overflow */
  return refused(total) ? NULL : __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  return refused(size) ? NULL : __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size) {
  return refused(size) ? NULL : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return refused(size) ? NULL : __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (refused(size)) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *out = block;
  return 0;
}
#endif

/*
 * Heap call counter, for LD_PRELOAD ahead of the simulated camera:
 *   LD_PRELOAD="libbench-alloc.so libfakecam.so" ALLOC_COUNT_FILE=F prog
 * F becomes a shared mapping of struct alloc_counts (below) that another
 * process reads while prog runs, so no output path or exit hook is needed.
 *
 * Only the main thread's calls are counted as the service's: the simulated
 * camera's producer thread and PipeWire's own threads are not the service.
 * Calls made inside ioctl() are set apart: on a board they would happen in
 * the kernel driver, here they are the simulated camera's.
 *
 * The counters live behind raw system calls and glibc's __libc_* entry
 * points so that counting never allocates, never recurses and does not
 * depend on the order in which the preloaded libraries start.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* Layout shared with the reader (bench/run.py): 8 little-endian uint64. */
struct alloc_counts {
	uint64_t magic;        /* 0x616c6c6f63636e74 "allocnt" once mapped */
	uint64_t main_malloc;  /* malloc */
	uint64_t main_calloc;
	uint64_t main_realloc;
	uint64_t main_memalign; /* posix_memalign, aligned_alloc, memalign, valloc, pvalloc */
	uint64_t main_free;    /* free of a non-NULL pointer */
	uint64_t main_in_ioctl; /* any of the above inside ioctl() on the main thread */
	uint64_t other_threads; /* any of the above on other threads */
};

static struct alloc_counts fallback;
static struct alloc_counts *counts = &fallback;
static pid_t main_tid;
static __thread __attribute__((tls_model("initial-exec"))) pid_t my_tid;
static __thread __attribute__((tls_model("initial-exec"))) int in_ioctl;

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);
extern void *__libc_memalign(size_t, size_t);

__attribute__((constructor)) static void setup(void)
{
	main_tid = (pid_t)syscall(SYS_getpid);
	const char *path = getenv("ALLOC_COUNT_FILE");
	if (path == NULL || path[0] == '\0')
		return;
	long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	if (syscall(SYS_ftruncate, fd, (long)sizeof(struct alloc_counts)) == 0) {
		long p = syscall(SYS_mmap, NULL, sizeof(struct alloc_counts),
				 PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		/* Raw mmap reports failure as -errno. */
		if (p > 0 || p < -4095) {
			counts = (struct alloc_counts *)p;
			counts->magic = 0x616c6c6f63636e74ull;
		}
	}
	syscall(SYS_close, fd);
}

static int on_main(void)
{
	if (my_tid == 0)
		my_tid = (pid_t)syscall(SYS_gettid);
	return my_tid == main_tid;
}

/* Main-thread counters have one writer; the others need atomics. */
static void count(uint64_t *main_counter)
{
	if (!on_main())
		__atomic_fetch_add(&counts->other_threads, 1, __ATOMIC_RELAXED);
	else if (in_ioctl)
		counts->main_in_ioctl++;
	else
		(*main_counter)++;
}

EXPORT void *malloc(size_t n)
{
	count(&counts->main_malloc);
	return __libc_malloc(n);
}

EXPORT void *calloc(size_t n, size_t m)
{
	count(&counts->main_calloc);
	return __libc_calloc(n, m);
}

EXPORT void *realloc(void *p, size_t n)
{
	count(&counts->main_realloc);
	return __libc_realloc(p, n);
}

EXPORT void *reallocarray(void *p, size_t n, size_t m)
{
	count(&counts->main_realloc);
	size_t bytes;
	if (__builtin_mul_overflow(n, m, &bytes))
		return NULL;
	return __libc_realloc(p, bytes);
}

EXPORT void free(void *p)
{
	if (p == NULL)
		return;
	count(&counts->main_free);
	__libc_free(p);
}

EXPORT int posix_memalign(void **out, size_t align, size_t n)
{
	count(&counts->main_memalign);
	if (align % sizeof(void *) != 0 || (align & (align - 1)) != 0)
		return 22; /* EINVAL */
	void *p = __libc_memalign(align, n);
	if (p == NULL)
		return 12; /* ENOMEM */
	*out = p;
	return 0;
}

EXPORT void *aligned_alloc(size_t align, size_t n)
{
	count(&counts->main_memalign);
	return __libc_memalign(align, n);
}

EXPORT void *memalign(size_t align, size_t n)
{
	count(&counts->main_memalign);
	return __libc_memalign(align, n);
}

EXPORT void *valloc(size_t n)
{
	count(&counts->main_memalign);
	return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), n);
}

EXPORT void *pvalloc(size_t n)
{
	count(&counts->main_memalign);
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	return __libc_memalign(page, (n + page - 1) & ~(page - 1));
}

typedef int (*ioctl_fn)(int, unsigned long, void *);

EXPORT int ioctl(int fd, unsigned long request, ...)
{
	static ioctl_fn next;
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (next == NULL)
		next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
	in_ioctl++;
	int r = next(fd, request, arg);
	in_ioctl--;
	return r;
}

// The libc functions the simulated camera answers for its device path and
// descriptors; everything else goes on to libc.

// The interposers below define open, stat, mmap, ... under their plain
// names; fortified or 64-bit-offset headers would redirect or inline those
// names, so those modes are switched off before anything is included.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "fakecam_internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

extern "C" {
// Only declared by the fortified headers, which are off here.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

// device_stat_into copies sizeof(struct stat) bytes into a caller's stat or stat64, so unequal
// sizes would overrun the caller's buffer or leave its tail unset.
static_assert(sizeof(struct stat) == sizeof(struct stat64), "one stat answer serves both layouts");

namespace fakecam {
namespace {

// RTLD_NEXT starts the search after the object holding this code, so the result is the real
// function and not the interposer of the same name, which would call itself without end. A symbol
// that isn't found yields null; the pointers tested before use in pass_open and fcntl64 rely on
// that.
template <typename F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

// Descriptors below this number have a flag each; all higher ones share the far_fds counter.
constexpr int flagged_fds = 65536;
std::atomic<unsigned char> ours[flagged_fds];
std::atomic<int> far_fds{0}; // our descriptors numbered >= flagged_fds
// Zero lets munmap go straight to libc without looking at the bounds.
std::atomic<size_t> live_maps{0};
// The initial bounds describe an empty range: no address is both below 0 and above UINTPTR_MAX.
std::atomic<uintptr_t> map_lo{UINTPTR_MAX};
std::atomic<uintptr_t> map_hi{0};

// The match is on the exact string, with no normalising: if the device path were /dev/video9, then
// /dev//video9 would go on to libc.
bool is_device_path(int dirfd, const char *path)
{
	if (!path)
		return false;
	// A relative path under a real directory descriptor names something this string comparison
	// can't resolve. An absolute path ignores dirfd, so it is still compared.
	if (path[0] != '/' && dirfd != AT_FDCWD)
		return false;
	return strcmp(path, device_path()) == 0;
}

// ---------------------------------------------------------------- opens

enum class open_kind { open, open64, openat, openat64, open_2, open64_2, openat_2, openat64_2 };

// Forwards to the same entry point the program called, so open64 and the at variants keep their
// own libc behaviour.
int pass_open(open_kind k, int dirfd, const char *path, int flags, mode_t mode)
{
	const libc_functions &c = libc();
	switch (k) {
	case open_kind::open:
		return c.open(path, flags, mode);
	case open_kind::open64:
		return c.open64(path, flags, mode);
	case open_kind::openat:
		return c.openat(dirfd, path, flags, mode);
	case open_kind::openat64:
		return c.openat64(dirfd, path, flags, mode);
	case open_kind::open_2:
		// The table entry is null when libc exports no such symbol; plain open then does the work,
		// with the mode of 0 that the exported __open_2 supplies.
		return c.open_2 ? c.open_2(path, flags) : c.open(path, flags, mode);
	case open_kind::open64_2:
		return c.open64_2 ? c.open64_2(path, flags) : c.open64(path, flags, mode);
	case open_kind::openat_2:
		return c.openat_2 ? c.openat_2(dirfd, path, flags) : c.openat(dirfd, path, flags, mode);
	case open_kind::openat64_2:
		return c.openat64_2 ? c.openat64_2(dirfd, path, flags) : c.openat64(dirfd, path, flags, mode);
	}
	// Every enumerator returns above, so only a value outside the enum gets here.
	return -1;
}

// device_open reports failure as a negative errno value, which is turned into the libc convention
// here: -EBUSY becomes a return of -1 with errno set to EBUSY. The mode matters only for a
// forwarded open.
int any_open(open_kind k, int dirfd, const char *path, int flags, mode_t mode)
{
	if (!is_device_path(dirfd, path))
		return pass_open(k, dirfd, path, flags, mode);
	// Work inside device_open may change errno even when it succeeds, so the caller's value is put
	// back on success.
	int saved = errno;
	int r = device_open(flags);
	if (r < 0) {
		errno = -r;
		return -1;
	}
	errno = saved;
	return r;
}

// The variadic mode exists only when the flags can create a file; reading it otherwise is
// undefined behaviour. O_TMPFILE includes the O_DIRECTORY bit, so all its bits must be compared: a
// simple non-zero test would take a plain O_DIRECTORY open for one that carries a mode.
mode_t mode_arg(int flags, va_list ap)
{
	bool needs_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
	return needs_mode ? static_cast<mode_t>(va_arg(ap, unsigned int)) : 0;
}

// ----------------------------------------------------------------- dups

int make_dup(int from, int, int) { return libc().dup(from); }
// The make_ functions share one signature so that any_dup and device_dup can take whichever is
// needed as a pointer; parameters a call has no use for are left unnamed.
int make_dup2(int from, int to, int) { return libc().dup2(from, to); }
int make_dup3(int from, int to, int flags) { return libc().dup3(from, to, flags); }
// Here the second argument is the lowest number the new descriptor may get, not an exact target as
// in dup2 and dup3.
int make_dupfd(int from, int min, int cloexec)
{
	return libc().fcntl(from, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, min);
}

// The target matters as well as the source: dup2 onto a device descriptor closes it implicitly,
// and the device code has to learn of that. Plain dup passes -1 as the target, which maybe_ours
// rejects.
int any_dup(int from, int to, int (*make)(int, int, int), int flags)
{
	if (!maybe_ours(from) && !maybe_ours(to))
		return make(from, to, flags);
	int saved = errno;
	int r = device_dup(from, to, make, flags);
	if (r < 0) {
		errno = -r;
		return -1;
	}
	errno = saved;
	return r;
}

// Only the duplicating commands create a descriptor the device code must know about; the rest go
// to libc even for a device descriptor.
int any_fcntl(int (*pass)(int, int, ...), int fd, int cmd, void *arg)
{
	if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
		// The caller passed an int but it was read as a pointer; narrowing drops the upper half,
		// which is unspecified on 64-bit targets.
		int min = static_cast<int>(reinterpret_cast<intptr_t>(arg));
		return any_dup(fd, min, make_dupfd, cmd == F_DUPFD_CLOEXEC);
	}
	return pass(fd, cmd, arg);
}

// ---------------------------------------------------------------- stats

// The answer for the device: like the node udev makes for a capture device.
template <typename S> int device_stat_into(S *st)
{
	struct stat s;
	device_stat(&s);
	memcpy(st, &s, sizeof s);
	return 0;
}

// This is only the quick flag test, so callers pair it with device_owns_descriptor for the firm
// answer.
bool is_device_fd(int fd) { return maybe_ours(fd); }

// Out of line: libc declares statx's path nonnull, but callers pass NULL.
bool empty_path(const char *path) { return path && !path[0]; }

// fstat() of a descriptor that was the device's a moment ago but is closed
// now falls through to libc and fails there, as it should.
template <typename S> int stat_fd(int fd, S *st, int (*pass)(int, S *))
{
	if (is_device_fd(fd) && device_owns_descriptor(fd))
		return device_stat_into(st);
	return pass(fd, st);
}

// ------------------------------------------------------------------ mmap

void *any_mmap(bool is64, void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
	// The flag alone doesn't settle the matter: unless device_mmap sets handled, its result is
	// dropped and libc gets the call. Anonymous mappings with descriptor -1 skip this block.
	if (maybe_ours(fd)) {
		int err = 0;
		bool handled = false;
		int saved = errno;
		void *r = device_mmap(fd, addr, len, prot, flags, off, &err, &handled);
		if (handled) {
			errno = r == MAP_FAILED ? err : saved;
			return r;
		}
	}
	// Only mmap calls with is64 false, and its offset began as an off_t, so the narrowing loses
	// nothing.
	return is64 ? libc().mmap64(addr, len, prot, flags, fd, off)
		    : libc().mmap(addr, len, prot, flags, fd, static_cast<off_t>(off));
}

} // namespace

const libc_functions &libc()
{
	// A function-local static is filled once, on first use, so the table is ready even if an
	// interposer runs before this file's globals would be constructed. The initialisers are
	// positional and must follow the field order of libc_functions; swapping two of the same type,
	// such as stat and lstat, would still compile.
	static const libc_functions fns = {
		next<decltype(libc_functions::open)>("open"),
		next<decltype(libc_functions::open64)>("open64"),
		next<decltype(libc_functions::openat)>("openat"),
		next<decltype(libc_functions::openat64)>("openat64"),
		next<decltype(libc_functions::open_2)>("__open_2"),
		next<decltype(libc_functions::open64_2)>("__open64_2"),
		next<decltype(libc_functions::openat_2)>("__openat_2"),
		next<decltype(libc_functions::openat64_2)>("__openat64_2"),
		next<decltype(libc_functions::close)>("close"),
		next<decltype(libc_functions::ioctl)>("ioctl"),
		next<decltype(libc_functions::mmap)>("mmap"),
		next<decltype(libc_functions::mmap64)>("mmap64"),
		next<decltype(libc_functions::munmap)>("munmap"),
		next<decltype(libc_functions::dup)>("dup"),
		next<decltype(libc_functions::dup2)>("dup2"),
		next<decltype(libc_functions::dup3)>("dup3"),
		next<decltype(libc_functions::fcntl)>("fcntl"),
		next<decltype(libc_functions::fcntl64)>("fcntl64"),
		next<decltype(libc_functions::stat)>("stat"),
		next<decltype(libc_functions::stat64)>("stat64"),
		next<decltype(libc_functions::lstat)>("lstat"),
		next<decltype(libc_functions::lstat64)>("lstat64"),
		next<decltype(libc_functions::fstat)>("fstat"),
		next<decltype(libc_functions::fstat64)>("fstat64"),
		next<decltype(libc_functions::fstatat)>("fstatat"),
		next<decltype(libc_functions::fstatat64)>("fstatat64"),
		next<decltype(libc_functions::statx)>("statx"),
	};
	return fns;
}

// Exact per descriptor below flagged_fds, but only a hint above: if 70000 is a device descriptor,
// 80000 also answers true. That is why callers need a second check from the device code.
bool maybe_ours(int fd)
{
	if (fd < 0)
		return false;
	if (fd < flagged_fds)
		return ours[fd].load(std::memory_order_acquire) != 0;
	return far_fds.load(std::memory_order_acquire) != 0;
}

// Needs a non-negative fd, as there is no check here. Marking a low descriptor twice is harmless,
// but high ones are counted, so each true must be matched by exactly one false or the counter
// never returns to zero.
void mark_ours(int fd, bool on)
{
	if (fd < flagged_fds)
		ours[fd].store(on ? 1 : 0, std::memory_order_release);
	else
		far_fds.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
}

// The count is stored last and munmap loads it first, so a thread that sees the new count also
// sees bounds at least as recent. The range is half-open: hi is the first address past the end.
void publish_mapped_range(uintptr_t lo, uintptr_t hi, size_t count)
{
	map_lo.store(lo, std::memory_order_release);
	map_hi.store(hi, std::memory_order_release);
	live_maps.store(count, std::memory_order_release);
}

size_t page_size()
{
	static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	return page;
}

// Rounds up by masking, which relies on the page size being a power of two. With 4096-byte pages,
// 5000 becomes 8192, while 0 and 8192 stay as they are; a size within a page of SIZE_MAX wraps to
// 0.
size_t page_align(size_t n) { return (n + page_size() - 1) & ~(page_size() - 1); }

} // namespace fakecam

// ------------------------------------------------------ exported symbols

using namespace fakecam;

extern "C" {

// The mode has to be fetched here, since a variadic list can't be forwarded to another variadic
// function. AT_FDCWD lets a relative path be compared with the device path too.
int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return any_open(open_kind::open, AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return any_open(open_kind::open64, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return any_open(open_kind::openat, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return any_open(open_kind::openat64, dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags) { return any_open(open_kind::open_2, AT_FDCWD, path, flags, 0); }

int __open64_2(const char *path, int flags) { return any_open(open_kind::open64_2, AT_FDCWD, path, flags, 0); }

int __openat_2(int dirfd, const char *path, int flags)
{
	return any_open(open_kind::openat_2, dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
	return any_open(open_kind::openat64_2, dirfd, path, flags, 0);
}

// A descriptor whose flag is set but which device_close doesn't claim falls through to libc, so it
// is still closed exactly once.
int close(int fd)
{
	if (maybe_ours(fd)) {
		bool handled = false;
		int saved = errno;
		int r = device_close(fd, &handled);
		if (handled) {
			if (r < 0) {
				errno = -r;
				return -1;
			}
			errno = saved;
			return 0;
		}
	}
	return libc().close(fd);
}

int ioctl(int fd, unsigned long request, ...) __THROW
{
	va_list ap;
	va_start(ap, request);
	// Read for each request, even those that take no argument; the value then means nothing and is
	// merely passed along.
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (maybe_ours(fd)) {
		bool handled = false;
		int saved = errno;
		int r = device_ioctl(fd, request, arg, &handled);
		if (handled) {
			if (r < 0) {
				errno = -r;
				return -1;
			}
			errno = saved;
			// Unlike close, a non-negative result is passed through unchanged, since an ioctl may
			// return a meaningful value.
			return r;
		}
	}
	return libc().ioctl(fd, request, arg);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW
{
	return any_mmap(false, addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) __THROW
{
	return any_mmap(true, addr, len, prot, flags, fd, off);
}

int munmap(void *addr, size_t len) __THROW
{
	if (live_maps.load(std::memory_order_acquire)) {
		uintptr_t s = reinterpret_cast<uintptr_t>(addr);
		// Tests whether [addr, addr + len) overlaps the published range. With bounds 0x10000 and
		// 0x14000, unmapping 0x2000 bytes at 0xf000 overlaps, while 0x1000 bytes at 0x14000 does
		// not. The bounds may span gaps between mappings, and there is no handled flag here, so
		// device_munmap must deal with whatever address it is given.
		if (s < map_hi.load(std::memory_order_acquire) && s + len > map_lo.load(std::memory_order_acquire))
			return device_munmap(addr, len);
	}
	return libc().munmap(addr, len);
}

// A dup refers to the same open file as the original, as in the kernel:
// same queue owner, and the open file stays until its last descriptor goes.
int dup(int fd) __THROW { return any_dup(fd, -1, make_dup, 0); }

int dup2(int fd, int to) __THROW { return any_dup(fd, to, make_dup2, 0); }

int dup3(int fd, int to, int flags) __THROW { return any_dup(fd, to, make_dup3, flags); }

int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return any_fcntl(libc().fcntl, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	// The table entry is null where libc exports no fcntl64, and fcntl takes its place.
	return any_fcntl(libc().fcntl64 ? libc().fcntl64 : libc().fcntl, fd, cmd, arg);
}

// The device path is a character device, as udev would have made it; a
// program that checks S_ISCHR before opening (GStreamer's v4l2src does)
// finds one.
int stat(const char *path, struct stat *st) __THROW
{
	return is_device_path(AT_FDCWD, path) ? device_stat_into(st) : libc().stat(path, st);
}

int stat64(const char *path, struct stat64 *st) __THROW
{
	return is_device_path(AT_FDCWD, path) ? device_stat_into(st) : libc().stat64(path, st);
}

// The device path is presented as a node, not a symbolic link, so lstat gives the same answer as
// stat.
int lstat(const char *path, struct stat *st) __THROW
{
	return is_device_path(AT_FDCWD, path) ? device_stat_into(st) : libc().lstat(path, st);
}

int lstat64(const char *path, struct stat64 *st) __THROW
{
	return is_device_path(AT_FDCWD, path) ? device_stat_into(st) : libc().lstat64(path, st);
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags) __THROW
{
	if (is_device_path(dirfd, path))
		return device_stat_into(st);
	return libc().fstatat(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) __THROW
{
	if (is_device_path(dirfd, path))
		return device_stat_into(st);
	return libc().fstatat64(dirfd, path, st, flags);
}

int fstat(int fd, struct stat *st) __THROW { return stat_fd(fd, st, libc().fstat); }

int fstat64(int fd, struct stat64 *st) __THROW { return stat_fd(fd, st, libc().fstat64); }

int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *stx) __THROW
{
	// An empty path with AT_EMPTY_PATH asks about dirfd itself.
	bool device_fd = empty_path(path) && (flags & AT_EMPTY_PATH) && is_device_fd(dirfd) &&
			 device_owns_descriptor(dirfd);
	if (!device_fd && !is_device_path(dirfd, path))
		return libc().statx(dirfd, path, flags, mask, stx);
	struct stat s;
	device_stat(&s);
	// Fields not set below, such as the size, block count and birth time, read as zero.
	memset(stx, 0, sizeof *stx);
	// The basic set is reported whatever mask was asked for; statx allows a result to hold more
	// than the request.
	stx->stx_mask = STATX_BASIC_STATS;
	stx->stx_blksize = static_cast<uint32_t>(s.st_blksize);
	stx->stx_nlink = static_cast<uint32_t>(s.st_nlink);
	stx->stx_uid = s.st_uid;
	stx->stx_gid = s.st_gid;
	stx->stx_mode = static_cast<uint16_t>(s.st_mode);
	stx->stx_ino = s.st_ino;
	stx->stx_atime = {s.st_atim.tv_sec, static_cast<uint32_t>(s.st_atim.tv_nsec), 0};
	stx->stx_mtime = stx->stx_ctime = stx->stx_atime;
	// statx carries device numbers as separate major and minor fields, so the packed values are
	// split.
	stx->stx_rdev_major = major(s.st_rdev);
	stx->stx_rdev_minor = minor(s.st_rdev);
	stx->stx_dev_major = major(s.st_dev);
	stx->stx_dev_minor = minor(s.st_dev);
	return 0;
}

} // extern "C"

// The libc functions the simulated camera answers for its device path and
// descriptors; everything else goes on to libc.

// The interposers below define open, mmap, ... under their plain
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

namespace fakecam {
namespace {

template <typename F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

constexpr int flagged_fds = 65536;
std::atomic<unsigned char> ours[flagged_fds];
std::atomic<int> far_fds{0}; // our descriptors numbered >= flagged_fds
std::atomic<size_t> live_maps{0};
std::atomic<uintptr_t> map_lo{UINTPTR_MAX};
std::atomic<uintptr_t> map_hi{0};

bool is_device_path(int dirfd, const char *path)
{
	if (!path)
		return false;
	if (path[0] != '/' && dirfd != AT_FDCWD)
		return false;
	return strcmp(path, device_path()) == 0;
}

// ---------------------------------------------------------------- opens

enum class open_kind { open, open64, openat, openat64, open_2, open64_2, openat_2, openat64_2 };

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
		return c.open_2 ? c.open_2(path, flags) : c.open(path, flags, mode);
	case open_kind::open64_2:
		return c.open64_2 ? c.open64_2(path, flags) : c.open64(path, flags, mode);
	case open_kind::openat_2:
		return c.openat_2 ? c.openat_2(dirfd, path, flags) : c.openat(dirfd, path, flags, mode);
	case open_kind::openat64_2:
		return c.openat64_2 ? c.openat64_2(dirfd, path, flags) : c.openat64(dirfd, path, flags, mode);
	}
	return -1;
}

int any_open(open_kind k, int dirfd, const char *path, int flags, mode_t mode)
{
	if (!is_device_path(dirfd, path))
		return pass_open(k, dirfd, path, flags, mode);
	int saved = errno;
	int r = device_open(flags);
	if (r < 0) {
		errno = -r;
		return -1;
	}
	errno = saved;
	return r;
}

mode_t mode_arg(int flags, va_list ap)
{
	bool needs_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
	return needs_mode ? static_cast<mode_t>(va_arg(ap, unsigned int)) : 0;
}

// ------------------------------------------------------------------ mmap

void *any_mmap(bool is64, void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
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
	return is64 ? libc().mmap64(addr, len, prot, flags, fd, off)
		    : libc().mmap(addr, len, prot, flags, fd, static_cast<off_t>(off));
}

} // namespace

const libc_functions &libc()
{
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
	};
	return fns;
}

bool maybe_ours(int fd)
{
	if (fd < 0)
		return false;
	if (fd < flagged_fds)
		return ours[fd].load(std::memory_order_acquire) != 0;
	return far_fds.load(std::memory_order_acquire) != 0;
}

void mark_ours(int fd, bool on)
{
	if (fd < flagged_fds)
		ours[fd].store(on ? 1 : 0, std::memory_order_release);
	else
		far_fds.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
}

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

size_t page_align(size_t n) { return (n + page_size() - 1) & ~(page_size() - 1); }

} // namespace fakecam

// ------------------------------------------------------ exported symbols

using namespace fakecam;

extern "C" {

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
		if (s < map_hi.load(std::memory_order_acquire) && s + len > map_lo.load(std::memory_order_acquire))
			return device_munmap(addr, len);
	}
	return libc().munmap(addr, len);
}

} // extern "C"

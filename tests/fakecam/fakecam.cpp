// The interposers below define open, mmap, ... under their plain names;
// fortified or 64-bit-offset headers would redirect or inline those names,
// so those modes are switched off before anything is included.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "fakecam.h"
#include "pattern.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/version.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// Only declared by the fortified headers, which are off here.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

namespace {

constexpr uint32_t kMplane = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
constexpr unsigned kMaxPlanes = VIDEO_MAX_PLANES;
constexpr unsigned kMaxBufs = FAKECAM_MAX_BUFFERS;

// ---------------------------------------------------------------- libc

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
using mmap64_fn = void *(*)(void *, size_t, int, int, int, off64_t);
using munmap_fn = int (*)(void *, size_t);

// RTLD_NEXT searches the objects loaded after this one, so the lookup skips the interposers
// defined here and finds the definition they shadow. A symbol that does not exist comes back as
// null.
template <typename F> F next_symbol(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

// The real functions behind the interposers. Device calls these while holding mu_: a plain close()
// could go through close_device(), which takes the same non-recursive mutex and would hang.
struct Libc {
	open_fn open = next_symbol<open_fn>("open");
	open_fn open64 = next_symbol<open_fn>("open64");
	openat_fn openat = next_symbol<openat_fn>("openat");
	openat_fn openat64 = next_symbol<openat_fn>("openat64");
	open2_fn open_2 = next_symbol<open2_fn>("__open_2");
	open2_fn open64_2 = next_symbol<open2_fn>("__open64_2");
	openat2_fn openat_2 = next_symbol<openat2_fn>("__openat_2");
	openat2_fn openat64_2 = next_symbol<openat2_fn>("__openat64_2");
	close_fn close = next_symbol<close_fn>("close");
	ioctl_fn ioctl = next_symbol<ioctl_fn>("ioctl");
	mmap_fn mmap = next_symbol<mmap_fn>("mmap");
	mmap64_fn mmap64 = next_symbol<mmap64_fn>("mmap64");
	munmap_fn munmap = next_symbol<munmap_fn>("munmap");
};

const Libc &libc()
{
	// Resolved on first use rather than at load, so an interposer called by another library's
	// early initialisation still finds its targets. The function-local static also makes the first
	// call thread-safe.
	static const Libc fns;
	return fns;
}

// ------------------------------------------- lock-free "is it ours" checks
// Other threads of the host call close/ioctl/mmap/munmap all the time; these
// let them through without touching the device lock.

constexpr int kFlagFds = 65536;
// One byte per descriptor number, written under the device lock and read without it. Static zero
// initialisation makes it usable before any constructor has run.
std::atomic<unsigned char> g_ours[kFlagFds];
std::atomic<int> g_far_fds{0}; // our descriptors numbered >= kFlagFds
std::atomic<int> g_live_maps{0};
// Bounds of all tracked mappings as one half-open range. The empty state, lo at the maximum and hi
// at 0, overlaps no address range.
std::atomic<uintptr_t> g_map_lo{UINTPTR_MAX};
std::atomic<uintptr_t> g_map_hi{0};
std::atomic<const char *> g_path{nullptr};

bool maybe_ours(int fd)
{
	if (fd < 0)
		return false;
	if (fd < kFlagFds)
		return g_ours[fd].load(std::memory_order_acquire) != 0;
	// This is a count and not an identity: while it is non-zero, every descriptor from kFlagFds up
	// is sent to Device, which looks for the exact number and reports handled = false for foreign
	// ones.
	return g_far_fds.load(std::memory_order_acquire) != 0;
}

// Runs under the device lock, from open and close. Each call with true needs one matching call
// with false, or the far counter drifts.
void mark_ours(int fd, bool on)
{
	if (fd < kFlagFds)
		g_ours[fd].store(on ? 1 : 0, std::memory_order_release);
	else
		g_far_fds.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
}

size_t page_size()
{
	static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	return page;
}

// Rounds up to a whole page and relies on the page size being a power of two. With 4096-byte pages
// 1 becomes 4096, 4096 stays as it is and 4097 becomes 8192.
size_t page_align(size_t n) { return (n + page_size() - 1) & ~(page_size() - 1); }

// ----------------------------------------------------------- ioctl names

struct IocName {
	unsigned long req;
	const char *name;
};

// Indexed by enum fakecam_ioc.
const IocName kIocs[FAKECAM_IOC_COUNT] = {
	{VIDIOC_QUERYCAP, "QUERYCAP"},
	{VIDIOC_ENUM_FMT, "ENUM_FMT"},
	{VIDIOC_G_FMT, "G_FMT"},
	{VIDIOC_S_FMT, "S_FMT"},
	{VIDIOC_TRY_FMT, "TRY_FMT"},
	{VIDIOC_REQBUFS, "REQBUFS"},
	{VIDIOC_QUERYBUF, "QUERYBUF"},
	{VIDIOC_QBUF, "QBUF"},
	{VIDIOC_DQBUF, "DQBUF"},
	{VIDIOC_STREAMON, "STREAMON"},
	{VIDIOC_STREAMOFF, "STREAMOFF"},
	{VIDIOC_EXPBUF, "EXPBUF"},
	{VIDIOC_CREATE_BUFS, "CREATE_BUFS"},
	{VIDIOC_PREPARE_BUF, "PREPARE_BUF"},
	{VIDIOC_G_PARM, "G_PARM"},
	{VIDIOC_S_PARM, "S_PARM"},
	{VIDIOC_ENUM_FRAMESIZES, "ENUM_FRAMESIZES"},
	{VIDIOC_ENUM_FRAMEINTERVALS, "ENUM_FRAMEINTERVALS"},
	{VIDIOC_G_SELECTION, "G_SELECTION"},
	{VIDIOC_S_SELECTION, "S_SELECTION"},
	{VIDIOC_ENUMINPUT, "ENUMINPUT"},
	{VIDIOC_G_INPUT, "G_INPUT"},
	{VIDIOC_S_INPUT, "S_INPUT"},
	{VIDIOC_QUERYCTRL, "QUERYCTRL"},
	{VIDIOC_QUERY_EXT_CTRL, "QUERY_EXT_CTRL"},
	{VIDIOC_G_CTRL, "G_CTRL"},
	{VIDIOC_S_CTRL, "S_CTRL"},
	{VIDIOC_G_EXT_CTRLS, "G_EXT_CTRLS"},
	{VIDIOC_S_EXT_CTRLS, "S_EXT_CTRLS"},
	{VIDIOC_SUBSCRIBE_EVENT, "SUBSCRIBE_EVENT"},
	{VIDIOC_UNSUBSCRIBE_EVENT, "UNSUBSCRIBE_EVENT"},
	{VIDIOC_DQEVENT, "DQEVENT"},
	{0, "OTHER"},
};

// The search stops before the OTHER row, so that row's request value 0 is not matched as a real
// request; anything unknown ends up as OTHER through the final return.
unsigned ioc_id(unsigned long req)
{
	for (unsigned i = 0; i < FAKECAM_IOC_OTHER; i++)
		if (kIocs[i].req == req)
			return i;
	return FAKECAM_IOC_OTHER;
}

// s is a slice of a longer string and has no terminator at n, hence the length comparison next to
// strncmp. "VIDIOC_QBUF" and "QBUF" give the same index. OTHER cannot be named, so no failure rule
// can target unknown requests.
int ioc_by_name(const char *s, size_t n)
{
	if (n > 7 && strncmp(s, "VIDIOC_", 7) == 0) {
		s += 7;
		n -= 7;
	}
	for (unsigned i = 0; i < FAKECAM_IOC_OTHER; i++)
		if (strlen(kIocs[i].name) == n && strncmp(kIocs[i].name, s, n) == 0)
			return static_cast<int>(i);
	return -1;
}

// ------------------------------------------------------- configuration

struct ErrnoName {
	const char *name;
	int value;
};

const ErrnoName kErrnos[] = {
	{"EPERM", EPERM},       {"ENOENT", ENOENT},       {"ESRCH", ESRCH},         {"EINTR", EINTR},
	{"EIO", EIO},           {"ENXIO", ENXIO},         {"E2BIG", E2BIG},         {"EBADF", EBADF},
	{"EAGAIN", EAGAIN},     {"EWOULDBLOCK", EAGAIN},  {"ENOMEM", ENOMEM},       {"EACCES", EACCES},
	{"EFAULT", EFAULT},     {"EBUSY", EBUSY},         {"EEXIST", EEXIST},       {"ENODEV", ENODEV},
	{"EINVAL", EINVAL},     {"ENFILE", ENFILE},       {"EMFILE", EMFILE},       {"ENOTTY", ENOTTY},
	{"ENOSPC", ENOSPC},     {"EPIPE", EPIPE},         {"ERANGE", ERANGE},       {"ENOSYS", ENOSYS},
	{"ENODATA", ENODATA},   {"ETIME", ETIME},         {"EOVERFLOW", EOVERFLOW}, {"ENOBUFS", ENOBUFS},
	{"ETIMEDOUT", ETIMEDOUT}, {"ECANCELED", ECANCELED}, {"EPROTO", EPROTO},     {"ENOLINK", ENOLINK},
	{"ESHUTDOWN", ESHUTDOWN}, {"ENOTSUP", ENOTSUP},   {"EOPNOTSUPP", EOPNOTSUPP}, {"EILSEQ", EILSEQ},
};

// Accepts plain decimal digits and nothing else: no sign, no spaces, no empty input, at most 12
// characters. *out is written on success alone, so callers keep their old value after a refusal.
bool parse_uint(const char *s, size_t n, unsigned long max, unsigned long *out)
{
	if (n == 0 || n > 12)
		return false;
	unsigned long v = 0;
	for (size_t i = 0; i < n; i++) {
		if (s[i] < '0' || s[i] > '9')
			return false;
		v = v * 10 + static_cast<unsigned long>(s[i] - '0');
	}
	if (v > max)
		return false;
	*out = v;
	return true;
}

// err is stored as a positive errno value; do_ioctl() returns it negated.
struct FailRule {
	int ioc;
	int err;
	unsigned nth; // 0: every call
};

constexpr unsigned kMaxRules = 16;

// Parses "NAME:ERRNO[:NTH][,...]"; returns the rule count or -1.
int parse_fail(const char *text, FailRule *rules)
{
	int count = 0;
	const char *p = text;
	while (*p) {
		// For the entry "QBUF:EIO:3", len is 10 and the first colon is at 4, so e starts at 5 and
		// rest is 5. The second colon is at 8, which gives elen 3 for "EIO" and later nlen 1 for
		// "3".
		const char *end = strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
		const char *c1 = static_cast<const char *>(memchr(p, ':', len));
		// An entry without a colon is refused, which covers an empty entry between two commas. The
		// count check comes before the store, so rules must have room for kMaxRules entries and no
		// more.
		if (!c1 || count == static_cast<int>(kMaxRules))
			return -1;
		FailRule r{};
		r.ioc = ioc_by_name(p, static_cast<size_t>(c1 - p));
		if (r.ioc < 0)
			return -1;
		const char *e = c1 + 1;
		size_t rest = len - static_cast<size_t>(e - p);
		const char *c2 = static_cast<const char *>(memchr(e, ':', rest));
		size_t elen = c2 ? static_cast<size_t>(c2 - e) : rest;
		unsigned long v = 0;
		// The errno may be a number from 1 to 4095 or one of the names in kErrnos. "0" fails here,
		// matches no name either, and so rejects the whole text.
		if (parse_uint(e, elen, 4095, &v) && v > 0) {
			r.err = static_cast<int>(v);
		} else {
			for (const auto &en : kErrnos)
				if (strlen(en.name) == elen && strncmp(en.name, e, elen) == 0)
					r.err = en.value;
			if (!r.err)
				return -1;
		}
		if (c2) {
			size_t nlen = len - static_cast<size_t>(c2 + 1 - p);
			// An explicit 0 is refused because a zero nth in the rule already means every call,
			// which is written by leaving the field out.
			if (!parse_uint(c2 + 1, nlen, 0xffffffffUL, &v) || v == 0)
				return -1;
			r.nth = static_cast<unsigned>(v);
		}
		rules[count++] = r;
		p = end ? end + 1 : p + len;
	}
	return count;
}

// Zero switches most options off, but index 0 is a valid buffer, so the two index options use -1
// for "off". The memset also leaves every string field empty and terminated.
fakecam_config default_config()
{
	fakecam_config c;
	memset(&c, 0, sizeof c);
	snprintf(c.path, sizeof c.path, "%s", FAKECAM_DEFAULT_PATH);
	c.fps = 30;
	c.planes = 1;
	c.mmap_fail_at = -1;
	c.stray_index = -1;
	return c;
}

// Zero width or height means "not forced" and skips the range check. The terminator checks come
// before parse_fail(), which walks cfg.fail as a C string and would run off the end without one.
bool valid_config(const fakecam_config &c)
{
	FailRule rules[kMaxRules];
	if (!memchr(c.path, 0, sizeof c.path) || !c.path[0])
		return false;
	if (!memchr(c.fail, 0, sizeof c.fail) || !memchr(c.state_file, 0, sizeof c.state_file))
		return false;
	if (c.buffers > kMaxBufs || c.planes < 1 || c.planes > kMaxPlanes)
		return false;
	if ((c.width && (c.width < 16 || c.width > 4096)) || (c.height && (c.height < 16 || c.height > 4096)))
		return false;
	if (c.stride > 65536 || c.fps > 100000)
		return false;
	return parse_fail(c.fail, rules) >= 0;
}

// Has three results: 0 when the variable is unset, 1 when *out was written, and -EINVAL when the
// text was refused and *out left alone.
int env_uint(const char *name, unsigned long max, unsigned long *out)
{
	const char *s = getenv(name);
	if (!s)
		return 0;
	if (!parse_uint(s, strlen(s), max, out)) {
		fprintf(stderr, "fakecam: ignoring invalid %s=%s\n", name, s);
		return -EINVAL;
	}
	return 1;
}

// Returns the same three results as env_uint(). The value must fit together with its terminator,
// so it is refused rather than cut short. An empty value is refused when dst already holds a
// default, and accepted for failure rules, where it means no rules.
int env_string(const char *name, char *dst, size_t size, bool is_fail_rules)
{
	const char *s = getenv(name);
	if (!s)
		return 0;
	FailRule rules[kMaxRules];
	if (strlen(s) >= size || (is_fail_rules && parse_fail(s, rules) < 0) || (!is_fail_rules && !*s && dst[0])) {
		fprintf(stderr, "fakecam: ignoring invalid %s=%s\n", name, s);
		return -EINVAL;
	}
	snprintf(dst, size, "%s", s);
	return 1;
}

// "S[,S...]" with each S a frame sequence below 64, as a bit mask.
int env_sequences(const char *name, unsigned long long *out)
{
	const char *s = getenv(name);
	if (!s)
		return 0;
	unsigned long long mask = 0;
	for (const char *p = s; *p;) {
		const char *end = strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
		unsigned long v = 0;
		// The limit of 63 matches the 64 bits of the mask. "0,2,5" sets bits 0, 2 and 5, which is
		// 1 + 4 + 32 = 37.
		if (!parse_uint(p, len, 63, &v)) {
			fprintf(stderr, "fakecam: ignoring invalid %s=%s\n", name, s);
			return -EINVAL;
		}
		mask |= 1ULL << v;
		p = end ? end + 1 : p + len;
	}
	*out = mask;
	return 1;
}

// Starts from the defaults and overlays each variable on its own, so one bad value keeps its
// default while the others still apply. The result is -EINVAL if anything was refused, but *c is
// usable either way.
int config_from_env(fakecam_config *c)
{
	*c = default_config();
	int bad = 0;
	unsigned long v = 0;
	// Turns the three-way result into "assign it or not" and remembers any refusal in bad.
	auto take = [&](int r) {
		if (r < 0)
			bad = 1;
		return r > 0;
	};
	take(env_string("FAKECAM_PATH", c->path, sizeof c->path, false));
	if (take(env_uint("FAKECAM_FPS", 100000, &v)))
		c->fps = static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_BUFFERS", kMaxBufs, &v)))
		c->buffers = static_cast<unsigned>(v);
	// env_uint() checks the upper limit alone, so the lower one is checked here. A width of 12 is
	// counted as bad and leaves 0, meaning not forced.
	if (take(env_uint("FAKECAM_WIDTH", 4096, &v)))
		c->width = v < 16 ? (bad = 1, 0u) : static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_HEIGHT", 4096, &v)))
		c->height = v < 16 ? (bad = 1, 0u) : static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_PLANES", kMaxPlanes, &v)))
		c->planes = v < 1 ? (bad = 1, 1u) : static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_STRIDE", 65536, &v)))
		c->stride = static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_TS_COPY", 1, &v)))
		c->ts_copy = v != 0;
	take(env_string("FAKECAM_FAIL", c->fail, sizeof c->fail, true));
	if (take(env_uint("FAKECAM_EINTR", 1000000, &v)))
		c->eintr = static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_MMAP_FAIL_AT", kMaxBufs - 1, &v)))
		c->mmap_fail_at = static_cast<int>(v);
	if (take(env_uint("FAKECAM_STRAY_INDEX", 0xffffUL, &v)))
		c->stray_index = static_cast<int>(v);
	if (take(env_uint("FAKECAM_VANISH_AFTER", 0xffffffffUL, &v)))
		c->vanish_after = static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_EIO_AFTER", 0xffffffffUL, &v)))
		c->eio_after = static_cast<unsigned>(v);
	take(env_sequences("FAKECAM_ERROR_FRAMES", &c->error_frames));
	take(env_sequences("FAKECAM_SHORT_FRAMES", &c->short_frames));
	if (take(env_uint("FAKECAM_DROP_FIRST", 0xffffffffUL, &v)))
		c->drop_first = static_cast<unsigned>(v);
	take(env_string("FAKECAM_STATE", c->state_file, sizeof c->state_file, false));
	take(env_string("FAKECAM_FAIL_FILE", c->fail_file, sizeof c->fail_file, false));
	if (bad)
		fprintf(stderr, "fakecam: some FAKECAM_* variables were ignored\n");
	return bad ? -EINVAL : 0;
}

// ------------------------------------------------------------ the device

// What poll() on every descriptor of the device must report.
enum class Readiness : uint8_t { Nothing, Readable, Error, Gone };

// One open of the device. The application holds `fd`; `peer` is ours.
// Readable: one datagram waits in fd. Error: the peer disconnected while its
// own queue was non-empty, which sets a pending socket error (POLLERR) on fd
// without shutting it down, so it can be cleared again. The fd -> peer
// direction is kept full so that fd never reports POLLOUT, like a capture
// node.
struct File {
	// This number can be reused by the system after a close, so ownership of the buffer queue is
	// compared by id and not by fd.
	int fd = -1;
	int peer = -1;
	// Name that fd was bound to at open. clear_error() needs it to connect peer again.
	sockaddr_un addr{};
	socklen_t addr_len = 0;
	bool has_byte = false;
	bool err_set = false;
	// Final: once set, apply() does nothing more to this pair.
	bool gone = false;
	// Number of EINTR results given in a row on this open; the next call that gets past that stage
	// resets it.
	unsigned eintr_streak = 0;
	uint64_t id = 0;
};

// Sends from fd to peer until the kernel refuses. Nobody reads these datagrams: they hold back
// POLLOUT, and they are the non-empty queue that raise_error() depends on.
void fill_peer_queue(File &f)
{
	for (int i = 0; i < 4096; i++)
		if (send(f.fd, "", 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
			break;
}

// At most one datagram is outstanding, as tracked by has_byte, so a single non-blocking receive
// empties fd.
void drain(File &f)
{
	if (!f.has_byte)
		return;
	char c;
	(void)!recv(f.fd, &c, 1, MSG_DONTWAIT);
	f.has_byte = false;
}

// Connecting to AF_UNSPEC dissolves the peer's association. The flag makes repeated calls
// harmless, since a second disconnect would not raise a new error.
void raise_error(File &f)
{
	if (f.err_set)
		return;
	sockaddr sa{};
	sa.sa_family = AF_UNSPEC;
	(void)!connect(f.peer, &sa, sizeof sa);
	f.err_set = true;
}

// Undoes raise_error() in three steps: reading SO_ERROR resets the pending error, the peer
// connects to fd's bound name again, and its queue, which the disconnect emptied, is refilled so
// that the next raise_error() works.
void clear_error(File &f)
{
	if (!f.err_set)
		return;
	int e = 0;
	socklen_t len = sizeof e;
	(void)!getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &e, &len);
	(void)!connect(f.peer, reinterpret_cast<const sockaddr *>(&f.addr), f.addr_len);
	fill_peer_queue(f);
	f.err_set = false;
}

// Moves one socket pair to the wanted poll state. It can be called with the same state again,
// because the helpers check their flags first.
void apply(File &f, Readiness r)
{
	if (f.gone)
		return;
	switch (r) {
	case Readiness::Gone:
		// The waiting datagram is taken out first, so a reader does not see old data next to the
		// error. The shutdown then adds a hang-up to what poll reports.
		drain(f);
		raise_error(f);
		shutdown(f.fd, SHUT_RDWR);
		f.gone = true;
		break;
	case Readiness::Error:
		drain(f);
		raise_error(f);
		break;
	case Readiness::Nothing:
		clear_error(f);
		drain(f);
		break;
	case Readiness::Readable:
		// Must come before the send below: after raise_error() the peer is unconnected and a send
		// from it would fail.
		clear_error(f);
		if (!f.has_byte && send(f.peer, "f", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
			f.has_byte = true;
		break;
	}
}

// A buffer goes Dequeued, Queued at QBUF, Active while its pixels are written, Done, and back to
// Dequeued at DQBUF. cancel() takes it to Dequeued from any state except Active, because it waits
// for a running fill first.
enum class BufState : uint8_t { Dequeued, Queued, Active, Done };

struct Buffer {
	BufState state = BufState::Dequeued;
	uint32_t sequence = 0;
	uint32_t bytesused = 0;
	bool error = false; // completed with V4L2_BUF_FLAG_ERROR
	timeval ts{};
	// Timestamp the application passed to QBUF; handed back as the frame's timestamp when ts_copy
	// is set.
	timeval queued_ts{};
	unsigned maps = 0; // tracked mappings of its planes
	// Page-aligned start of each plane in the memfd. The same number is the mem_offset that
	// QUERYBUF reports and that mmap_device() looks up.
	size_t off[kMaxPlanes]{};
};

struct Format {
	uint32_t width = 640, height = 480, bpl = 640, planes = 1;
	uint32_t len[kMaxPlanes]{};
};

// Fixed-size FIFO of buffer indices: no allocation on the per-frame path.
struct Fifo {
	uint8_t v[kMaxBufs]{};
	unsigned head = 0, n = 0;
	void clear() { head = n = 0; }
	// There is no check for a full queue. qbuf() accepts a buffer only in the Dequeued state, so
	// an index sits in at most one queue and n cannot exceed kMaxBufs. With head at kMaxBufs - 1
	// and n = 1, the next entry wraps to slot 0.
	void push(unsigned x)
	{
		v[(head + n) % kMaxBufs] = static_cast<uint8_t>(x);
		++n;
	}
	unsigned front() const { return v[head]; }
	// The caller must check n first; on an empty queue n would wrap below zero.
	unsigned pop()
	{
		unsigned x = v[head];
		head = (head + 1) % kMaxBufs;
		--n;
		return x;
	}
};

// A tracked mapping, as the half-open range [start, end). It counts for a buffer while gen equals
// the device's current gen_; older ones stay tracked as orphans until they are unmapped.
struct Mapping {
	uintptr_t start, end;
	uint64_t gen; // allocation it came from
	unsigned buf;
};

timeval monotonic_now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	timeval tv;
	tv.tv_sec = ts.tv_sec;
	tv.tv_usec = ts.tv_nsec / 1000;
	return tv;
}

// Compares seconds and then microseconds, so both values must be normalised with tv_usec below
// 1000000.
bool tv_le(const timeval &a, const timeval &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// The simulated capture node shared by all opens. mu_ guards the queue, stream and counter state,
// and the private methods expect it held, apart from flush_state() and producer_main(), which take
// it themselves. Methods that receive the Lock may release it while waiting or copying, so callers
// must not carry assumptions across them. Errors are returned as negative errno values, which the
// interposers turn into -1 and errno.
class Device {
public:
	Device()
	{
		fakecam_config c;
		config_from_env(&c);
		reset(c);
	}

	// ---- entry points used by the interposers and the C API

	int open_device(int flags);
	// *handled is set to false when fd is not an open of this device; the interposer then makes
	// the real call. This resolves the false positives of maybe_ours().
	int close_device(int fd, bool *handled);
	int ioctl_device(int fd, unsigned long req, void *arg, bool *handled);
	void *mmap_device(int fd, void *addr, size_t len, int prot, int flags, off64_t off, int *err, bool *handled);
	int munmap_tracked(void *addr, size_t len);
	int configure(const fakecam_config &c);
	unsigned produce(unsigned n);
	void snapshot(fakecam_state *st);
	void stop_producer();

private:
	void reset(const fakecam_config &c);
	std::shared_ptr<File> find(int fd);
	Readiness readiness() const;
	void update_poll();
	Format negotiate(uint32_t w, uint32_t h) const;
	void fill_format(v4l2_format *f, const Format &x) const;
	int alloc_queue(unsigned n);
	void free_queue(Lock &lk);
	void cancel(Lock &lk);
	bool any_mapped() const;
	void recount_maps();
	void untrack(uintptr_t s, uintptr_t e);
	uint32_t ts_flags() const;
	void fill_buffer(v4l2_buffer *b, unsigned idx) const;
	bool complete_one(Lock &lk, bool *life);
	void vanish();
	void ensure_producer();
	void producer_main();
	void flush_state(bool only_if_dirty = false);

	int do_ioctl(File &f, unsigned long req, void *arg, Lock &lk, bool *life);
	int reqbufs(File &f, v4l2_requestbuffers *r, Lock &lk, bool *life);
	int querybuf(v4l2_buffer *b);
	int qbuf(File &f, v4l2_buffer *b);
	int dqbuf(File &f, v4l2_buffer *b, Lock &lk);
	int streamon(File &f, const int *type, bool *life);
	int streamoff(File &f, const int *type, Lock &lk, bool *life);

	std::mutex mu_;
	// producer_cv_ wakes the frame thread, dq_cv_ wakes blocked DQBUF calls, and fill_cv_ wakes
	// whoever waits for filling_ to drop.
	std::condition_variable producer_cv_, dq_cv_, fill_cv_;
	fakecam_config cfg_{};
	FailRule rules_[kMaxRules]{};
	int nrules_ = 0;
	// Calls per request that got as far as the failure rules. Unlike ioc_count_ it leaves out
	// calls answered with EINTR or made after the device vanished, so an NTH in a rule counts
	// neither.
	uint64_t fail_calls_[FAKECAM_IOC_COUNT]{};
	// Shared ownership keeps a File alive for a DQBUF that sleeps without the lock while another
	// thread closes the descriptor.
	std::vector<std::shared_ptr<File>> files_;
	uint64_t next_file_id_ = 1;
	std::vector<std::unique_ptr<char[]>> paths_; // every published path stays valid

	Format fmt_;
	// Id of the File that allocated the buffers, or 0 for nobody; file ids start at 1.
	uint64_t owner_ = 0;
	unsigned nbufs_ = 0;
	Buffer bufs_[kMaxBufs];
	// Format the current buffers were laid out with. Buffer code uses this one, while fmt_ is what
	// the format ioctls negotiate.
	Format alloc_fmt_;
	// Changes on every allocation and every free, so a mapping of an earlier allocation cannot be
	// taken for one of the current buffers.
	uint64_t gen_ = 0;
	// Backing memory of all planes. view_ maps it here and the application's mappings use the same
	// descriptor, so pixels written through view_ show up there without a copy.
	int memfd_ = -1;
	uint8_t *view_ = nullptr;
	size_t view_len_ = 0;
	Fifo queued_, done_;
	bool streaming_ = false, error_ = false, vanished_ = false;
	// waiting_for_buffers_ holds from allocation or STREAMOFF until the first QBUF and makes poll
	// report an error meanwhile. filling_ is true while complete_one() writes pixels without the
	// lock.
	bool waiting_for_buffers_ = true, filling_ = false;
	uint32_t sequence_ = 0, last_sequence_ = 0;
	uint64_t frames_ = 0, frames_since_on_ = 0, dropped_ = 0;
	// t0_ is the moment of STREAMON, and periods_ is the number of frame periods since then that
	// have been accounted for, whether they gave a frame or were dropped.
	Clock::time_point t0_{};
	uint64_t periods_ = 0;
	// Not cleared by reset() or STREAMON, so generated timestamps keep rising across streams.
	timeval last_ts_{};

	std::vector<Mapping> maps_;

	fakecam_frame frame_log_[FAKECAM_FRAME_LOG]{};
	unsigned frame_log_next_ = 0, frame_log_len_ = 0;

	uint64_t opens_ = 0, closes_ = 0, dqbuf_after_fault_ = 0;
	uint64_t ioc_count_[FAKECAM_IOC_COUNT]{};
	// Request ids since the latest open. Recording stops when the array is full, so it keeps the
	// earliest calls.
	uint8_t seq_ids_[FAKECAM_SEQ_ENTRIES]{};
	unsigned seq_len_ = 0;
	// Something changed since the last state file write; the frame thread turns it into a delayed
	// write.
	bool dirty_ = false;

	std::mutex file_mu_; // taken before mu_, never after
	uint64_t writes_ = 0;
	Clock::time_point last_write_{};

	std::thread producer_;
	bool producer_started_ = false;
	bool stop_ = false;
};

// Puts everything back to a fresh device with configuration c. It does not release buffers or
// descriptors, so configure() makes sure that no file is open and frees the queue beforehand.
void Device::reset(const fakecam_config &c)
{
	cfg_ = c;
	nrules_ = parse_fail(cfg_.fail, rules_);
	if (nrules_ < 0)
		nrules_ = 0;
	memset(fail_calls_, 0, sizeof fail_calls_);
	// Has to follow the cfg_ assignment, because negotiate() applies the configured size, stride
	// and plane count.
	fmt_ = negotiate(640, 480);
	owner_ = 0;
	streaming_ = error_ = vanished_ = filling_ = false;
	waiting_for_buffers_ = true;
	sequence_ = last_sequence_ = 0;
	frames_ = frames_since_on_ = dropped_ = 0;
	frame_log_next_ = frame_log_len_ = 0;
	periods_ = 0;
	maps_.clear();
	recount_maps();
	opens_ = closes_ = dqbuf_after_fault_ = 0;
	memset(ioc_count_, 0, sizeof ioc_count_);
	seq_len_ = 0;
	dirty_ = false;
	size_t n = strlen(cfg_.path) + 1;
	// Lock-free readers may still hold the previous pointer from g_path, so each path gets its own
	// string that is kept for the life of the device.
	paths_.emplace_back(new char[n]);
	memcpy(paths_.back().get(), cfg_.path, n);
	g_path.store(paths_.back().get(), std::memory_order_release);
}

std::shared_ptr<File> Device::find(int fd)
{
	for (auto &f : files_)
		if (f->fd == fd)
			return f;
	return nullptr;
}

// The order matters: a vanished device stays Gone whatever else holds. A device that is not
// streaming, or has had no buffer queued yet, polls as an error, as vb2 does.
Readiness Device::readiness() const
{
	if (vanished_)
		return Readiness::Gone;
	if (!streaming_ || error_ || waiting_for_buffers_)
		return Readiness::Error;
	return done_.n ? Readiness::Readable : Readiness::Nothing;
}

// Call this after any change to the fields readiness() reads, otherwise pollers keep seeing the
// old state.
void Device::update_poll()
{
	Readiness r = readiness();
	for (auto &f : files_)
		apply(*f, r);
}

// Configured sizes replace the requested ones, then both are limited and rounded down to even, so
// 641 becomes 640. For 640x480 without a configured stride, plane 0 takes 640 * 480 * 3 / 2 =
// 460800 bytes. Each further plane is one page.
Format Device::negotiate(uint32_t w, uint32_t h) const
{
	Format x;
	if (cfg_.width)
		w = cfg_.width;
	if (cfg_.height)
		h = cfg_.height;
	x.width = std::clamp<uint32_t>(w, 16, FAKECAM_MAX_WIDTH) & ~1u;
	x.height = std::clamp<uint32_t>(h, 16, FAKECAM_MAX_WIDTH) & ~1u;
	x.bpl = std::max<uint32_t>(cfg_.stride, x.width);
	x.planes = cfg_.planes;
	x.len[0] = x.bpl * x.height * 3 / 2;
	for (unsigned p = 1; p < x.planes; p++)
		x.len[p] = static_cast<uint32_t>(page_size());
	return x;
}

void Device::fill_format(v4l2_format *f, const Format &x) const
{
	// Wipes the whole union, including the requested width and height, so a caller must have read
	// those before; do_ioctl() negotiates first for this reason.
	memset(&f->fmt, 0, sizeof f->fmt);
	v4l2_pix_format_mplane &m = f->fmt.pix_mp;
	m.width = x.width;
	m.height = x.height;
	m.pixelformat = V4L2_PIX_FMT_NV12;
	m.field = V4L2_FIELD_NONE;
	m.colorspace = V4L2_COLORSPACE_SRGB;
	m.num_planes = static_cast<uint8_t>(x.planes);
	m.plane_fmt[0].bytesperline = x.bpl;
	m.plane_fmt[0].sizeimage = x.len[0];
	for (unsigned p = 1; p < x.planes; p++) {
		m.plane_fmt[p].bytesperline = 0;
		m.plane_fmt[p].sizeimage = x.len[p];
	}
	m.ycbcr_enc = V4L2_YCBCR_ENC_601;
	m.quantization = V4L2_QUANTIZATION_FULL_RANGE;
	m.xfer_func = V4L2_XFER_FUNC_SRGB;
}

// Expects that no queue exists. The planes are laid out one after another on page boundaries: a
// 460800-byte plane with 4096-byte pages takes 113 pages, so with one plane the buffers start at
// 0, 462848, 925696 and so on. The descriptor and view are stored after all steps have succeeded,
// so a failure leaves no queue behind.
int Device::alloc_queue(unsigned n)
{
	size_t off = 0;
	for (unsigned i = 0; i < n; i++)
		for (unsigned p = 0; p < fmt_.planes; p++) {
			bufs_[i].off[p] = off;
			off += page_align(fmt_.len[p]);
		}
	int fd = memfd_create("fakecam-buffers", MFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	if (ftruncate(fd, static_cast<off_t>(off)) != 0) {
		// Saved first because close() may overwrite errno.
		int e = errno;
		libc().close(fd);
		return -e;
	}
	void *v = libc().mmap(nullptr, off, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (v == MAP_FAILED) {
		libc().close(fd);
		return -ENOMEM;
	}
	memfd_ = fd;
	view_ = static_cast<uint8_t *>(v);
	view_len_ = off;
	nbufs_ = n;
	alloc_fmt_ = fmt_;
	++gen_;
	for (unsigned i = 0; i < n; i++) {
		Buffer &b = bufs_[i];
		b.state = BufState::Dequeued;
		b.sequence = b.bytesused = 0;
		b.ts = b.queued_ts = timeval{};
		b.maps = 0;
	}
	queued_.clear();
	done_.clear();
	return 0;
}

// The wait is needed because a running fill writes through view_ without the lock, and unmapping
// under it would crash. Mappings the application still holds stay valid, since they keep the
// memfd's memory alive by themselves.
void Device::free_queue(Lock &lk)
{
	while (filling_)
		fill_cv_.wait(lk);
	queued_.clear();
	done_.clear();
	if (view_)
		libc().munmap(view_, view_len_);
	if (memfd_ >= 0)
		libc().close(memfd_);
	view_ = nullptr;
	view_len_ = 0;
	memfd_ = -1;
	nbufs_ = 0;
	++gen_; // mappings of the old allocation are orphans now
	recount_maps();
}

// What vb2 does on STREAMOFF (and on release): wait for the "hardware",
// hand every buffer back, clear the error.
void Device::cancel(Lock &lk)
{
	// Once the wait ends the lock is held, so no new fill can start before streaming_ is false and
	// the queues are empty.
	while (filling_)
		fill_cv_.wait(lk);
	streaming_ = false;
	error_ = false;
	for (unsigned i = 0; i < nbufs_; i++)
		bufs_[i].state = BufState::Dequeued;
	queued_.clear();
	done_.clear();
	waiting_for_buffers_ = true;
	update_poll();
	// A DQBUF blocked in another thread wakes up, finds streaming_ false and returns -EINVAL.
	dq_cv_.notify_all();
}

bool Device::any_mapped() const
{
	for (unsigned i = 0; i < nbufs_; i++)
		if (bufs_[i].maps)
			return true;
	return false;
}

// Rebuilds the per-buffer counts and the published bounds from maps_, so it must follow every
// change to maps_, gen_ or nbufs_. Orphans do not count for a buffer but still widen the bounds,
// so that munmap() keeps noticing them.
void Device::recount_maps()
{
	for (unsigned i = 0; i < kMaxBufs; i++)
		bufs_[i].maps = 0;
	uintptr_t lo = UINTPTR_MAX, hi = 0;
	for (const auto &m : maps_) {
		if (m.gen == gen_ && m.buf < nbufs_)
			bufs_[m.buf].maps++;
		lo = std::min(lo, m.start);
		hi = std::max(hi, m.end);
	}
	g_map_lo.store(lo, std::memory_order_release);
	g_map_hi.store(hi, std::memory_order_release);
	// Stored after the bounds: munmap() reads the count first, and a reader that sees the new
	// count then sees bounds at least as recent.
	g_live_maps.store(static_cast<int>(maps_.size()), std::memory_order_release);
}

// Drops [s, e) from the tracked mappings; a partial unmap leaves the rest
// tracked, as the kernel keeps the remaining part of the vma.
void Device::untrack(uintptr_t s, uintptr_t e)
{
	std::vector<Mapping> keep;
	keep.reserve(maps_.size() + 1);
	for (const auto &m : maps_) {
		if (m.end <= s || m.start >= e) {
			keep.push_back(m);
			continue;
		}
		// A hole in the middle keeps both ends: removing [0x2000, 0x3000) from [0x1000, 0x4000)
		// leaves [0x1000, 0x2000) and [0x3000, 0x4000), with generation and buffer unchanged.
		if (m.start < s)
			keep.push_back(Mapping{m.start, s, m.gen, m.buf});
		if (m.end > e)
			keep.push_back(Mapping{e, m.end, m.gen, m.buf});
	}
	maps_.swap(keep);
	recount_maps();
}

uint32_t Device::ts_flags() const
{
	return cfg_.ts_copy ? V4L2_BUF_FLAG_TIMESTAMP_COPY
			    : V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
}

// Writes one entry per allocated plane into the caller's array, so planes_ok() must have passed
// and idx must be below nbufs_.
void Device::fill_buffer(v4l2_buffer *b, unsigned idx) const
{
	const Buffer &x = bufs_[idx];
	v4l2_plane *pl = b->m.planes;
	b->index = idx;
	b->type = kMplane;
	b->bytesused = 0;
	b->flags = ts_flags();
	if (x.state == BufState::Queued || x.state == BufState::Active)
		b->flags |= V4L2_BUF_FLAG_QUEUED;
	else if (x.state == BufState::Done)
		b->flags |= V4L2_BUF_FLAG_DONE;
	if (x.maps)
		b->flags |= V4L2_BUF_FLAG_MAPPED;
	// The error mark belongs to the last completed frame, so it is held back while the buffer is
	// queued or being filled.
	if (x.state == BufState::Done || x.state == BufState::Dequeued)
		b->flags |= x.error ? V4L2_BUF_FLAG_ERROR : 0;
	b->field = V4L2_FIELD_NONE;
	b->timestamp = x.ts;
	memset(&b->timecode, 0, sizeof b->timecode);
	b->sequence = x.sequence;
	b->memory = V4L2_MEMORY_MMAP;
	for (unsigned p = 0; p < alloc_fmt_.planes; p++) {
		memset(&pl[p], 0, sizeof pl[p]);
		pl[p].bytesused = p == 0 ? x.bytesused : 0;
		pl[p].length = alloc_fmt_.len[p];
		pl[p].m.mem_offset = static_cast<uint32_t>(x.off[p]);
	}
	b->length = alloc_fmt_.planes;
	b->reserved2 = 0;
	b->request_fd = 0;
}

// Fills the oldest queued buffer. The pixels are written without the lock so
// the application's QBUF/DQBUF never wait for a frame copy; STREAMOFF and
// frees wait on `filling_` like a driver waits for its DMA to stop.
bool Device::complete_one(Lock &lk, bool *life)
{
	// The frame thread and fakecam_produce() can both get here, and one fill runs at a time. The
	// conditions below are checked after the wait because the stream may have stopped during it.
	while (filling_)
		fill_cv_.wait(lk);
	if (!streaming_ || error_ || vanished_ || !queued_.n)
		return false;
	unsigned idx = queued_.pop();
	Buffer &b = bufs_[idx];
	b.state = BufState::Active;
	filling_ = true;
	// The number is taken before unlocking, as is the destination. view_ stays mapped during the
	// copy because free_queue() waits for filling_.
	uint32_t seq = sequence_++;
	uint8_t *dst = view_ + b.off[0];
	Format f = alloc_fmt_;
	lk.unlock();
	fakecam_fill(dst, f.width, f.height, f.bpl, seq);
	timeval now = monotonic_now();
	lk.lock();
	filling_ = false;
	fill_cv_.notify_all();
	b.state = BufState::Done;
	b.sequence = seq;
	// A flagged frame is still whole here: what the flag means for the
	// picture is the driver's business, the consumer only sees the mark.
	const bool chosen_error = seq < 64 && (cfg_.error_frames >> seq & 1);
	// The masks cover sequences 0 to 63, and the guard avoids a shift by 64 or more. With mask 37
	// and sequence 2, 37 >> 2 is 9, whose lowest bit is set, so the frame is chosen.
	const bool chosen_short = seq < 64 && (cfg_.short_frames >> seq & 1);
	b.error = chosen_error;
	// A short frame reports half its size, 230400 instead of 460800 for 640x480, although all
	// pixels were written.
	b.bytesused = chosen_short ? f.len[0] / 2 : f.len[0];
	if (cfg_.ts_copy) {
		b.ts = b.queued_ts;
	} else {
		// Two frames can finish within one microsecond. The later one then gets the previous
		// timestamp plus 1 µs, with a carry from 999999 to the next second, so timestamps strictly
		// increase.
		if (tv_le(now, last_ts_)) {
			now = last_ts_;
			if (++now.tv_usec >= 1000000) {
				now.tv_usec = 0;
				++now.tv_sec;
			}
		}
		b.ts = last_ts_ = now;
	}
	frame_log_[frame_log_next_] = {seq, static_cast<long long>(b.ts.tv_sec) * 1000000000 +
						  static_cast<long long>(b.ts.tv_usec) * 1000};
	frame_log_next_ = (frame_log_next_ + 1) % FAKECAM_FRAME_LOG;
	if (frame_log_len_ < FAKECAM_FRAME_LOG)
		++frame_log_len_;
	done_.push(idx);
	++frames_;
	++frames_since_on_;
	last_sequence_ = seq;
	dirty_ = true;
	// Readiness changes when the first finished buffer arrives; further ones leave the descriptor
	// readable.
	if (done_.n == 1)
		update_poll();
	dq_cv_.notify_all();
	// Runs after the frame was delivered to done_, and the comparison is for equality, so the
	// fault comes with exactly that frame of the stream. Setting *life asks the caller to write
	// the state file once it has released the lock. The fail_file test happens once per completed
	// frame, so without frames its appearance goes unnoticed.
	if (cfg_.vanish_after && frames_since_on_ == cfg_.vanish_after) {
		vanish();
		*life = true;
	} else if ((cfg_.eio_after && frames_since_on_ == cfg_.eio_after) ||
		   (cfg_.fail_file[0] && access(cfg_.fail_file, F_OK) == 0)) {
		error_ = true;
		update_poll();
		dq_cv_.notify_all();
		*life = true;
	}
	return true;
}

// Permanent until configure() resets the device. Blocked DQBUF calls wake up and return -ENODEV.
void Device::vanish()
{
	vanished_ = true;
	update_poll();
	dq_cv_.notify_all();
}

// Called with mu_ held by the first open; the new thread blocks on that mutex until the open is
// done. The flag is set after a failure too, so the start is not tried again.
void Device::ensure_producer()
{
	if (producer_started_)
		return;
	try {
		producer_ = std::thread([this] { producer_main(); });
		producer_started_ = true;
	} catch (...) {
		fprintf(stderr, "fakecam: cannot start the frame thread; only fakecam_produce() makes frames\n");
		producer_started_ = true;
	}
}

// Each pass either makes a frame, writes the state file or sleeps. Any step that released the lock
// ends in continue, so decisions are made afresh from current state.
void Device::producer_main()
{
	Lock lk(mu_);
	while (!stop_) {
		Clock::time_point now = Clock::now();
		Clock::time_point wake = Clock::time_point::max();
		bool life = false;
		bool running = streaming_ && !error_ && !vanished_ && !cfg_.manual;
		if (running && cfg_.fps > 0) {
			// At 30 fps the period is 33333333 ns, and k is the number of whole periods since
			// STREAMON.
			auto period = std::chrono::nanoseconds(1000000000LL / cfg_.fps);
			uint64_t k = static_cast<uint64_t>((now - t0_) / period);
			if (k > periods_) {
				// A late wake-up loses the periods in between, as a sensor
				// whose frames nobody took would.
				uint64_t lost = k - periods_ - 1;
				// With periods_ at 4 and k at 7, periods 5 and 6 are lost: the sequence moves on
				// by 2 and dropped_ grows by 2, then period 7 is tried. Consumers therefore see a
				// gap in the sequence numbers.
				sequence_ += static_cast<uint32_t>(lost);
				dropped_ += lost;
				periods_ = k;
				// complete_one() advances the sequence when it makes a frame. For a period skipped
				// by drop_first, or one without a queued buffer, the number is used up here
				// instead.
				if (sequence_ < cfg_.drop_first || !complete_one(lk, &life)) {
					++sequence_;
					++dropped_;
					dirty_ = true;
				}
				if (life) {
					// flush_state() takes file_mu_ and then mu_, so it must be called without mu_.
					lk.unlock();
					flush_state();
					lk.lock();
				}
				continue;
			}
			// Deadlines are computed from t0_ and not from the last wake-up, so delays do not add
			// up.
			wake = t0_ + period * static_cast<int64_t>(periods_ + 1);
		} else if (running && queued_.n) {
			// With fps 0 there is no clock: a frame is made as soon as a buffer is queued, and
			// qbuf() wakes this thread for it.
			complete_one(lk, &life);
			if (life) {
				lk.unlock();
				flush_state();
				lk.lock();
			}
			continue;
		}
		if (cfg_.state_file[0]) {
			// Limits routine writes to one per 100 ms; lifecycle changes go through flush_state()
			// directly and are not held back.
			if (dirty_ && now - last_write_ >= std::chrono::milliseconds(100)) {
				lk.unlock();
				flush_state(true);
				lk.lock();
				continue;
			}
			// QBUF/DQBUF do not wake this thread, so look again later.
			wake = std::min(wake, now + std::chrono::milliseconds(100));
		}
		if (wake == Clock::time_point::max())
			producer_cv_.wait(lk);
		else
			producer_cv_.wait_until(lk, wake);
	}
}

// The join happens after the lock is released, since the thread needs mu_ to see stop_ and leave.
// If the frame thread itself runs this, joining would deadlock, so it is detached.
void Device::stop_producer()
{
	{
		Lock lk(mu_);
		if (!producer_started_ || !producer_.joinable())
			return;
		stop_ = true;
		producer_cv_.notify_all();
	}
	if (producer_.get_id() != std::this_thread::get_id())
		producer_.join();
	else
		producer_.detach();
}

// ------------------------------------------------------------ state file

std::string format_state(const fakecam_state &st, uint64_t writes)
{
	// Builds one key=value line per item; the two logs are comma-separated lists on a single line,
	// with frame_log entries as sequence:nanoseconds.
	std::string s;
	char line[128];
	auto add = [&](const char *key, unsigned long long v) {
		snprintf(line, sizeof line, "%s=%llu\n", key, v);
		s += line;
	};
	add("pid", static_cast<unsigned long long>(getpid()));
	add("writes", writes);
	add("open_fds", st.open_fds);
	add("live_mappings", st.live_mappings);
	add("mapped_bytes", st.mapped_bytes);
	add("buffers", st.buffers);
	add("queued", st.queued);
	add("done", st.done);
	add("streaming", st.streaming);
	add("vanished", st.vanished);
	add("error", st.error);
	add("frames", st.frames);
	add("frames_since_streamon", st.frames_since_streamon);
	add("dropped", st.dropped);
	add("last_sequence", st.last_sequence);
	add("opens", st.opens);
	add("closes", st.closes);
	add("dqbuf_after_fault", st.dqbuf_after_fault);
	add("width", st.width);
	add("height", st.height);
	add("bytesperline", st.bytesperline);
	add("num_planes", st.num_planes);
	add("ioctl_seq_len", st.ioctl_seq_len);
	s += "ioctl_seq=";
	s += st.ioctl_seq;
	s += "\n";
	for (unsigned i = 0; i < FAKECAM_IOC_COUNT; i++) {
		snprintf(line, sizeof line, "ioctl.%s=%llu\n", kIocs[i].name, st.ioctl_count[i]);
		s += line;
	}
	s += "frame_log=";
	for (unsigned i = 0; i < st.frame_log_len; i++) {
		snprintf(line, sizeof line, "%s%u:%lld", i ? "," : "", st.frame_log[i].sequence,
			 st.frame_log[i].timestamp_ns);
		s += line;
	}
	s += "\n";
	return s;
}

void Device::flush_state(bool only_if_dirty)
{
	// Held for the whole write, so files appear in the order of their writes number and two
	// threads do not share the temporary file.
	std::lock_guard<std::mutex> fl(file_mu_);
	auto st = std::make_unique<fakecam_state>();
	std::string path;
	uint64_t writes;
	{
		Lock lk(mu_);
		// A lifecycle write may have happened while this one waited.
		if (!cfg_.state_file[0] || (only_if_dirty && !dirty_))
			return;
		path = cfg_.state_file;
		// Cleared before the snapshot is taken: a change in between sets it again and costs one
		// extra write, whereas clearing it afterwards could lose that change.
		dirty_ = false;
		last_write_ = Clock::now();
		writes = ++writes_;
	}
	// snapshot() locks mu_ itself, which is why the block above has to end first.
	snapshot(st.get());
	std::string text = format_state(*st, writes);
	// Written next to the target and then renamed over it, so a reader sees either the old file or
	// the complete new one.
	std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
	int fd = libc().open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	size_t off = 0;
	while (off < text.size()) {
		ssize_t w = write(fd, text.data() + off, text.size() - off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			break;
		off += static_cast<size_t>(w);
	}
	libc().close(fd);
	if (off == text.size())
		rename(tmp.c_str(), path.c_str());
	else
		unlink(tmp.c_str());
}

// Copies everything under one lock, so the numbers belong to the same moment.
void Device::snapshot(fakecam_state *st)
{
	Lock lk(mu_);
	memset(st, 0, sizeof *st);
	st->open_fds = static_cast<unsigned>(files_.size());
	st->live_mappings = static_cast<unsigned>(maps_.size());
	for (const auto &m : maps_)
		st->mapped_bytes += m.end - m.start;
	st->buffers = nbufs_;
	st->queued = queued_.n;
	st->done = done_.n;
	st->streaming = streaming_;
	st->vanished = vanished_;
	st->error = error_;
	st->frames = frames_;
	st->frames_since_streamon = frames_since_on_;
	st->dropped = dropped_;
	st->last_sequence = last_sequence_;
	st->opens = opens_;
	st->closes = closes_;
	st->dqbuf_after_fault = dqbuf_after_fault_;
	st->width = fmt_.width;
	st->height = fmt_.height;
	st->bytesperline = fmt_.bpl;
	st->num_planes = fmt_.planes;
	st->ioctl_seq_len = seq_len_;
	size_t pos = 0;
	for (unsigned i = 0; i < seq_len_; i++) {
		int n = snprintf(st->ioctl_seq + pos, sizeof st->ioctl_seq - pos, "%s%s", i ? "," : "",
				 kIocs[seq_ids_[i]].name);
		// Stops at the first name that does not fit; snprintf has kept the text terminated.
		if (n < 0 || static_cast<size_t>(n) >= sizeof st->ioctl_seq - pos)
			break;
		pos += static_cast<size_t>(n);
	}
	memcpy(st->ioctl_count, ioc_count_, sizeof st->ioctl_count);
	st->frame_log_len = frame_log_len_;
	// Index of the oldest entry. With three entries logged and next at 3, it is (3 + LOG - 3) %
	// LOG = 0; in a full ring it equals next. Adding the size before subtracting keeps the
	// unsigned value from wrapping.
	const unsigned first = (frame_log_next_ + FAKECAM_FRAME_LOG - frame_log_len_) % FAKECAM_FRAME_LOG;
	for (unsigned i = 0; i < frame_log_len_; i++)
		st->frame_log[i] = frame_log_[(first + i) % FAKECAM_FRAME_LOG];
}

// ---------------------------------------------------------------- opens

int Device::open_device(int flags)
{
	int result;
	{
		Lock lk(mu_);
		if (vanished_)
			return -ENOENT;
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0)
			return -errno;
		auto f = std::make_shared<File>();
		f->fd = sv[0];
		f->peer = sv[1];
		f->id = next_file_id_++;
		// errno is passed as an argument, so it is read before the two closes can change it.
		auto fail = [&](int e) {
			libc().close(sv[0]);
			libc().close(sv[1]);
			return -e;
		};
		// The pair is created close-on-exec. The flag is removed from fd when the application did
		// not ask for it, while peer keeps it so that it does not leak into executed programs.
		if (!(flags & O_CLOEXEC) && fcntl(f->fd, F_SETFD, 0) != 0)
			return fail(errno);
		if ((flags & O_NONBLOCK) && fcntl(f->fd, F_SETFL, O_NONBLOCK) != 0)
			return fail(errno);
		// An autobound name lets the peer reconnect after raising an error.
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		if (bind(f->fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa_family_t)) != 0)
			return fail(errno);
		f->addr_len = sizeof f->addr;
		if (getsockname(f->fd, reinterpret_cast<sockaddr *>(&f->addr), &f->addr_len) != 0)
			return fail(errno);
		int one = 1;
		// The kernel raises this to its minimum, which keeps the number of datagrams needed to
		// fill the queue small.
		setsockopt(f->fd, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
		// Has to precede apply(): a fresh device is not streaming, so apply() raises the error at
		// once, and that needs a non-empty peer queue.
		fill_peer_queue(*f);
		apply(*f, readiness());
		files_.push_back(f);
		mark_ours(f->fd, true);
		++opens_;
		seq_len_ = 0;
		ensure_producer();
		result = f->fd;
	}
	flush_state();
	return result;
}

int Device::close_device(int fd, bool *handled)
{
	int r, e = 0;
	{
		Lock lk(mu_);
		auto it = std::find_if(files_.begin(), files_.end(), [fd](const auto &f) { return f->fd == fd; });
		if (it == files_.end()) {
			*handled = false;
			return 0;
		}
		*handled = true;
		std::shared_ptr<File> f = *it;
		files_.erase(it);
		// Done before the real close, after which another thread may be given the same number for
		// an unrelated file.
		mark_ours(fd, false);
		// Closing the owner acts as STREAMOFF plus a free of the buffers; closing any other open
		// leaves the stream running.
		if (owner_ == f->id) {
			cancel(lk);
			free_queue(lk);
			owner_ = 0;
		}
		r = libc().close(f->fd);
		if (r != 0)
			e = errno;
		libc().close(f->peer);
		++closes_;
		dq_cv_.notify_all();
	}
	flush_state();
	return r == 0 ? 0 : -e;
}

// ---------------------------------------------------------------- ioctls

int Device::ioctl_device(int fd, unsigned long req, void *arg, bool *handled)
{
	bool life = false;
	int r;
	{
		Lock lk(mu_);
		std::shared_ptr<File> f = find(fd);
		if (!f) {
			*handled = false;
			return 0;
		}
		*handled = true;
		r = do_ioctl(*f, req, arg, lk, &life);
	}
	if (life)
		flush_state();
	return r;
}

int Device::do_ioctl(File &f, unsigned long req, void *arg, Lock &lk, bool *life)
{
	// Each call passes the same stages in order: it is counted, may be answered with EINTR, fails
	// if the device vanished, is matched against the failure rules, and is then carried out.
	// Injected failures are therefore counted as calls but have no other effect on the device.
	unsigned id = ioc_id(req);
	++ioc_count_[id];
	if (seq_len_ < FAKECAM_SEQ_ENTRIES)
		seq_ids_[seq_len_++] = static_cast<uint8_t>(id);
	dirty_ = true;
	if (id == FAKECAM_IOC_DQBUF && (vanished_ || error_))
		++dqbuf_after_fault_;
	// With eintr = 2, the first two calls on a file return EINTR, the third goes through and
	// resets the streak, and so on. The streak is shared by all request types.
	if (f.eintr_streak < cfg_.eintr) {
		++f.eintr_streak;
		return -EINTR;
	}
	f.eintr_streak = 0;
	if (vanished_)
		return -ENODEV;
	if (id != FAKECAM_IOC_OTHER) {
		uint64_t nth = ++fail_calls_[id];
		// The first matching rule wins, so a rule for every call hides later rules for the same
		// request.
		for (int i = 0; i < nrules_; i++)
			if (rules_[i].ioc == static_cast<int>(id) && (rules_[i].nth == 0 || rules_[i].nth == nth))
				return -rules_[i].err;
	}
	switch (req) {
	case VIDIOC_QUERYCAP: {
		if (!arg)
			return -EFAULT;
		auto *c = static_cast<v4l2_capability *>(arg);
		memset(c, 0, sizeof *c);
		snprintf(reinterpret_cast<char *>(c->driver), sizeof c->driver, "fakecam");
		snprintf(reinterpret_cast<char *>(c->card), sizeof c->card, "fakecam simulated camera");
		snprintf(reinterpret_cast<char *>(c->bus_info), sizeof c->bus_info, "platform:fakecam");
		c->version = LINUX_VERSION_CODE;
		// The V4L2 core adds EXT_PIX_FORMAT to both and DEVICE_CAPS to the first.
		c->device_caps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
		c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
		return 0;
	}
	case VIDIOC_ENUM_FMT: {
		if (!arg)
			return -EFAULT;
		auto *d = static_cast<v4l2_fmtdesc *>(arg);
		if (d->type != kMplane || d->index != 0)
			return -EINVAL;
		uint32_t mbus = d->mbus_code;
		memset(d, 0, sizeof *d);
		d->type = kMplane;
		d->mbus_code = mbus;
		d->pixelformat = V4L2_PIX_FMT_NV12;
		snprintf(reinterpret_cast<char *>(d->description), sizeof d->description, "Y/UV 4:2:0");
		return 0;
	}
	case VIDIOC_G_FMT:
	case VIDIOC_S_FMT:
	case VIDIOC_TRY_FMT: {
		if (!arg)
			return -EFAULT;
		auto *fm = static_cast<v4l2_format *>(arg);
		if (fm->type != kMplane)
			return -EINVAL;
		if (req == VIDIOC_G_FMT) {
			fill_format(fm, fmt_);
			return 0;
		}
		// The buffers were sized for the current format, so it cannot change until they are freed.
		// TRY_FMT stays allowed because it stores nothing.
		if (req == VIDIOC_S_FMT && nbufs_)
			return -EBUSY;
		Format x = negotiate(fm->fmt.pix_mp.width, fm->fmt.pix_mp.height);
		if (req == VIDIOC_S_FMT)
			fmt_ = x;
		fill_format(fm, x);
		return 0;
	}
	case VIDIOC_REQBUFS:
		if (!arg)
			return -EFAULT;
		return reqbufs(f, static_cast<v4l2_requestbuffers *>(arg), lk, life);
	case VIDIOC_QUERYBUF:
		if (!arg)
			return -EFAULT;
		return querybuf(static_cast<v4l2_buffer *>(arg));
	case VIDIOC_QBUF:
		if (!arg)
			return -EFAULT;
		return qbuf(f, static_cast<v4l2_buffer *>(arg));
	case VIDIOC_DQBUF:
		if (!arg)
			return -EFAULT;
		return dqbuf(f, static_cast<v4l2_buffer *>(arg), lk);
	case VIDIOC_STREAMON:
		if (!arg)
			return -EFAULT;
		return streamon(f, static_cast<const int *>(arg), life);
	case VIDIOC_STREAMOFF:
		if (!arg)
			return -EFAULT;
		return streamoff(f, static_cast<const int *>(arg), lk, life);
	default:
		return -ENOTTY;
	}
}

int Device::reqbufs(File &f, v4l2_requestbuffers *r, Lock &lk, bool *life)
{
	r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
	r->flags = 0;
	memset(r->reserved, 0, sizeof r->reserved);
	if (r->type != kMplane || r->memory != V4L2_MEMORY_MMAP)
		return -EINVAL;
	if (owner_ && owner_ != f.id)
		return -EBUSY;
	if (streaming_)
		return -EBUSY;
	// Asking again while buffers exist replaces them, provided that none is still mapped. A count
	// of 0 stops after the free and leaves no owner, so another open can allocate.
	if (nbufs_) {
		if (any_mapped())
			return -EBUSY;
		cancel(lk);
		free_queue(lk);
		owner_ = 0;
	}
	*life = true;
	if (r->count == 0)
		return 0;
	// A configured buffer count wins over the requested one in both directions; the caller learns
	// the real number from r->count.
	unsigned n = cfg_.buffers ? cfg_.buffers : std::min<unsigned>(r->count, kMaxBufs);
	int e = alloc_queue(n);
	if (e)
		return e;
	owner_ = f.id;
	waiting_for_buffers_ = true;
	update_poll();
	r->count = n;
	*life = true;
	return 0;
}

// fill_buffer() writes this many plane entries, so a missing or shorter array must be refused.
bool planes_ok(const v4l2_buffer *b, unsigned needed) { return b->m.planes && b->length >= needed; }

int Device::querybuf(v4l2_buffer *b)
{
	if (b->type != kMplane || b->length > kMaxPlanes)
		return -EINVAL;
	if (b->index >= nbufs_ || !planes_ok(b, alloc_fmt_.planes))
		return -EINVAL;
	fill_buffer(b, b->index);
	return 0;
}

int Device::qbuf(File &f, v4l2_buffer *b)
{
	if (b->type != kMplane || b->length > kMaxPlanes)
		return -EINVAL;
	if (owner_ && owner_ != f.id)
		return -EBUSY;
	if (b->index >= nbufs_ || b->memory != V4L2_MEMORY_MMAP || !planes_ok(b, alloc_fmt_.planes))
		return -EINVAL;
	if (error_)
		return -EIO;
	Buffer &x = bufs_[b->index];
	// Refusing a buffer that is already queued or done keeps every index unique across the two
	// queues, which the fixed-size Fifo relies on.
	if (x.state != BufState::Dequeued)
		return -EINVAL;
	x.state = BufState::Queued;
	x.queued_ts = b->timestamp;
	queued_.push(b->index);
	if (waiting_for_buffers_) {
		waiting_for_buffers_ = false;
		update_poll();
	}
	fill_buffer(b, b->index);
	// With a frame rate set, the thread wakes by the clock and needs no signal; with fps 0 it may
	// be sleeping until a buffer arrives.
	if (streaming_ && cfg_.fps == 0 && !cfg_.manual)
		producer_cv_.notify_one();
	return 0;
}

int Device::dqbuf(File &f, v4l2_buffer *b, Lock &lk)
{
	if (b->type != kMplane || b->length > kMaxPlanes)
		return -EINVAL;
	if (owner_ && owner_ != f.id)
		return -EBUSY;
	// All conditions are checked again after every wake-up. The error test comes before the done
	// test, so frames that were finished before an error are no longer handed out.
	for (;;) {
		if (vanished_)
			return -ENODEV;
		if (!streaming_)
			return -EINVAL;
		if (error_)
			return -EIO;
		if (done_.n)
			break;
		// Asked now, not at open, because fcntl(F_SETFL) may have changed it.
		int fl = fcntl(f.fd, F_GETFL);
		if (fl >= 0 && (fl & O_NONBLOCK))
			return -EAGAIN;
		dq_cv_.wait(lk);
	}
	// vb2 checks the planes array only once a buffer is there, and leaves
	// the buffer done if it does not fit.
	if (!planes_ok(b, alloc_fmt_.planes))
		return -EINVAL;
	unsigned idx = done_.pop();
	fill_buffer(b, idx);
	bufs_[idx].state = BufState::Dequeued;
	// A broken driver: the frame is gone from the queue all the same.
	if (cfg_.stray_index >= 0)
		b->index = static_cast<uint32_t>(cfg_.stray_index);
	// Taking the last finished frame ends readability; while others remain nothing changes for
	// pollers.
	if (!done_.n)
		update_poll();
	return 0;
}

int Device::streamon(File &f, const int *type, bool *life)
{
	if (*type != static_cast<int>(kMplane))
		return -EINVAL;
	if (owner_ && owner_ != f.id)
		return -EBUSY;
	// A second STREAMON succeeds without restarting the sequence or the clock.
	if (streaming_)
		return 0;
	if (!nbufs_)
		return -EINVAL;
	streaming_ = true;
	error_ = false;
	sequence_ = 0;
	frames_since_on_ = 0;
	periods_ = 0;
	// Period 0 starts now, so the first frame is due one period later. Buffers queued before this
	// call stay queued.
	t0_ = Clock::now();
	update_poll();
	producer_cv_.notify_all();
	*life = true;
	return 0;
}

int Device::streamoff(File &f, const int *type, Lock &lk, bool *life)
{
	if (*type != static_cast<int>(kMplane))
		return -EINVAL;
	if (owner_ && owner_ != f.id)
		return -EBUSY;
	cancel(lk);
	*life = true;
	return 0;
}

// ------------------------------------------------------------------ mmap

void *Device::mmap_device(int fd, void *addr, size_t len, int prot, int flags, off64_t off, int *err, bool *handled)
{
	void *r;
	{
		Lock lk(mu_);
		if (!find(fd)) {
			*handled = false;
			return nullptr;
		}
		*handled = true;
		if (vanished_) {
			*err = ENODEV;
			return MAP_FAILED;
		}
		int type = flags & MAP_TYPE;
		if (!nbufs_ || (type != MAP_SHARED && type != MAP_SHARED_VALIDATE) || !(prot & PROT_READ) || len == 0) {
			*err = EINVAL;
			return MAP_FAILED;
		}
		unsigned bi = kMaxBufs, pi = 0;
		// The offset must be exactly the start of a plane, as reported by QUERYBUF; it identifies
		// both the buffer and the plane.
		for (unsigned i = 0; i < nbufs_ && bi == kMaxBufs; i++)
			for (unsigned p = 0; p < alloc_fmt_.planes; p++)
				if (off >= 0 && static_cast<size_t>(off) == bufs_[i].off[p]) {
					bi = i;
					pi = p;
					break;
				}
		// A shorter length is allowed, and one that rounds up to the same number of pages as the
		// plane is too.
		if (bi == kMaxBufs || page_align(len) > page_align(alloc_fmt_.len[pi])) {
			*err = EINVAL;
			return MAP_FAILED;
		}
		if (cfg_.mmap_fail_at >= 0 && bi == static_cast<unsigned>(cfg_.mmap_fail_at)) {
			*err = ENOMEM;
			return MAP_FAILED;
		}
		r = libc().mmap(addr, len, prot, flags, memfd_, static_cast<off_t>(off));
		if (r == MAP_FAILED) {
			*err = errno;
			return MAP_FAILED;
		}
		uintptr_t s = reinterpret_cast<uintptr_t>(r);
		maps_.push_back(Mapping{s, s + page_align(len), gen_, bi});
		recount_maps();
	}
	flush_state();
	return r;
}

int Device::munmap_tracked(void *addr, size_t len)
{
	int r, e = 0;
	bool changed = false;
	{
		Lock lk(mu_);
		// Unmapped while holding mu_, so mmap_device() cannot receive and track the same addresses
		// before the old entry is removed.
		r = libc().munmap(addr, len);
		if (r != 0) {
			e = errno;
		} else {
			size_t before = maps_.size();
			uint64_t bytes = 0;
			for (const auto &m : maps_)
				bytes += m.end - m.start;
			uintptr_t s = reinterpret_cast<uintptr_t>(addr);
			untrack(s, s + page_align(len));
			uint64_t after = 0;
			for (const auto &m : maps_)
				after += m.end - m.start;
			// Both values are compared because trimming one end of a mapping changes the bytes and
			// not the number of entries.
			changed = before != maps_.size() || bytes != after;
		}
	}
	if (changed)
		flush_state();
	if (r != 0)
		errno = e;
	return r;
}

// ---------------------------------------------------------------- C API

int Device::configure(const fakecam_config &c)
{
	if (!valid_config(c))
		return -EINVAL;
	{
		Lock lk(mu_);
		// Reconfiguring is refused while the device is open, so reset() does not pull state from
		// under a user.
		if (!files_.empty())
			return -EBUSY;
		while (filling_)
			fill_cv_.wait(lk);
		if (nbufs_)
			free_queue(lk);
		reset(c);
		producer_cv_.notify_all();
		dq_cv_.notify_all();
	}
	flush_state();
	return 0;
}

// Makes frames on the calling thread and stops early when none can be made, for instance with no
// queued buffer. The result is the number actually completed.
unsigned Device::produce(unsigned n)
{
	unsigned k = 0;
	bool life = false;
	{
		Lock lk(mu_);
		while (k < n && complete_one(lk, &life))
			++k;
	}
	if (life)
		flush_state();
	return k;
}

// Lets the unload hook find an existing device without creating one.
Device *g_device = nullptr;

Device &device()
{
	static Device *d = [] {
		auto *p = new Device(); // never deleted: other libraries may still call close() during exit
		g_device = p;
		return p;
	}();
	return *d;
}

// The path is normally published at load. Another library may open something before that, in which
// case the device is built here.
const char *device_path()
{
	const char *p = g_path.load(std::memory_order_acquire);
	if (!p) {
		device();
		p = g_path.load(std::memory_order_acquire);
	}
	return p;
}

// Builds the device at load, so the environment variables are read then; later changes to them
// have no effect on it.
__attribute__((constructor)) void fakecam_load() { device(); }

__attribute__((destructor)) void fakecam_unload()
{
	if (g_device)
		g_device->stop_producer();
}

// --------------------------------------------------------- interposers

enum class OpenKind { Open, Open64, Openat, Openat64, Open2, Open64_2, Openat2, Openat64_2 };

// O_TMPFILE consists of several bits and shares one with O_DIRECTORY, so all of them must match.
bool needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// Compares the text alone: another spelling of the same path or a symlink to it does not match. A
// relative path is considered only when it is relative to the working directory.
bool is_device_path(int dirfd, const char *path)
{
	if (!path)
		return false;
	if (path[0] != '/' && dirfd != AT_FDCWD)
		return false;
	return strcmp(path, device_path()) == 0;
}

int pass_open(OpenKind k, int dirfd, const char *path, int flags, mode_t mode)
{
	const Libc &c = libc();
	switch (k) {
	case OpenKind::Open:
		return c.open(path, flags, mode);
	case OpenKind::Open64:
		return c.open64(path, flags, mode);
	case OpenKind::Openat:
		return c.openat(dirfd, path, flags, mode);
	case OpenKind::Openat64:
		return c.openat64(dirfd, path, flags, mode);
	case OpenKind::Open2:
		// The checked variants can be missing from the C library, so these cases fall back to the
		// plain call.
		return c.open_2 ? c.open_2(path, flags) : c.open(path, flags, mode);
	case OpenKind::Open64_2:
		return c.open64_2 ? c.open64_2(path, flags) : c.open64(path, flags, mode);
	case OpenKind::Openat2:
		return c.openat_2 ? c.openat_2(dirfd, path, flags) : c.openat(dirfd, path, flags, mode);
	case OpenKind::Openat64_2:
		return c.openat64_2 ? c.openat64_2(dirfd, path, flags) : c.openat64(dirfd, path, flags, mode);
	}
	return -1;
}

int any_open(OpenKind k, int dirfd, const char *path, int flags, mode_t mode)
{
	if (!is_device_path(dirfd, path))
		return pass_open(k, dirfd, path, flags, mode);
	int saved = errno;
	int r = device().open_device(flags);
	if (r < 0) {
		errno = -r;
		return -1;
	}
	// Opening the device makes system calls that may touch errno, while a successful open should
	// leave it as the caller had it.
	errno = saved;
	return r;
}

// The mode exists in the argument list only for flags that create a file; reading it otherwise
// would be undefined.
mode_t mode_arg(int flags, va_list ap)
{
	return needs_mode(flags) ? static_cast<mode_t>(va_arg(ap, unsigned int)) : 0;
}

void *any_mmap(bool is64, void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
	// A descriptor that Device does not recognise falls through to the real call below, as does an
	// anonymous mapping with fd -1.
	if (maybe_ours(fd)) {
		int err = 0;
		bool handled = false;
		int saved = errno;
		void *r = device().mmap_device(fd, addr, len, prot, flags, off, &err, &handled);
		if (handled) {
			errno = r == MAP_FAILED ? err : saved;
			return r;
		}
	}
	return is64 ? libc().mmap64(addr, len, prot, flags, fd, off)
		    : libc().mmap(addr, len, prot, flags, fd, static_cast<off_t>(off));
}

} // namespace

// ------------------------------------------------------ exported symbols

extern "C" {

int open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return any_open(OpenKind::Open, AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return any_open(OpenKind::Open64, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return any_open(OpenKind::Openat, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return any_open(OpenKind::Openat64, dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags) { return any_open(OpenKind::Open2, AT_FDCWD, path, flags, 0); }

int __open64_2(const char *path, int flags) { return any_open(OpenKind::Open64_2, AT_FDCWD, path, flags, 0); }

int __openat_2(int dirfd, const char *path, int flags) { return any_open(OpenKind::Openat2, dirfd, path, flags, 0); }

int __openat64_2(int dirfd, const char *path, int flags)
{
	return any_open(OpenKind::Openat64_2, dirfd, path, flags, 0);
}

int close(int fd)
{
	// For ordinary descriptors this is one atomic load. The device lock is taken just for numbers
	// that may be ours, and handled then decides.
	if (maybe_ours(fd)) {
		bool handled = false;
		int saved = errno;
		int r = device().close_device(fd, &handled);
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

int ioctl(int fd, unsigned long req, ...) __THROW
{
	va_list ap;
	va_start(ap, req);
	// Read as a pointer for every request, since most requests pass one, and forwarded unchanged
	// for foreign descriptors.
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (maybe_ours(fd)) {
		bool handled = false;
		int saved = errno;
		int r = device().ioctl_device(fd, req, arg, &handled);
		if (handled) {
			if (r < 0) {
				errno = -r;
				return -1;
			}
			errno = saved;
			return r;
		}
	}
	return libc().ioctl(fd, req, arg);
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
	// Takes no lock while nothing is mapped or the range lies outside the bounds. Ranges in a gap
	// between tracked mappings still go to munmap_tracked(), which unmaps them and finds nothing
	// to untrack.
	if (g_live_maps.load(std::memory_order_acquire)) {
		uintptr_t s = reinterpret_cast<uintptr_t>(addr);
		if (s < g_map_hi.load(std::memory_order_acquire) && s + len > g_map_lo.load(std::memory_order_acquire))
			return device().munmap_tracked(addr, len);
	}
	return libc().munmap(addr, len);
}

fakecam_config fakecam_default_config(void) { return default_config(); }

int fakecam_config_from_env(fakecam_config *cfg) { return config_from_env(cfg); }

int fakecam_configure(const fakecam_config *cfg)
{
	if (!cfg)
		return -EINVAL;
	return device().configure(*cfg);
}

// Works with the frame thread running or in manual mode, as complete_one() serialises the two.
unsigned fakecam_produce(unsigned n) { return device().produce(n); }

void fakecam_get_state(fakecam_state *st)
{
	if (st)
		device().snapshot(st);
}

const char *fakecam_ioctl_name(unsigned id) { return id < FAKECAM_IOC_COUNT ? kIocs[id].name : nullptr; }

} // extern "C"

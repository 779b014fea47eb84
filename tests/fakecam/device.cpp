// The simulated camera as the application's descriptors see it: open files
// and their dups, the poll state every one of them reports, the buffer
// mappings, and the state file that shows all of it to other processes.
#include "fakecam_internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fakecam {
namespace {

// The byte the peer's queue must hold for its disconnect to raise an error
// on the socket.
void arm_error(open_file &f) { (void)!send(f.fd(), "", 1, MSG_DONTWAIT | MSG_NOSIGNAL); }

// A datagram sent is charged to the sender until its receiver takes it, and
// a socket polls writable only while that charge is under a quarter of its
// send buffer. Half the buffer parked in a queue nobody reads keeps POLLOUT
// off for good and leaves room for the error byte. Sent to sink, not to the
// peer, because a disconnect purges the peer's queue and would hand the
// charge back.
int hold_send_buffer(open_file &f)
{
	int one = 1;
	if (setsockopt(f.fd(), SOL_SOCKET, SO_SNDBUF, &one, sizeof one) != 0)
		return -errno;
	int sndbuf = 0;
	socklen_t len = sizeof sndbuf;
	if (getsockopt(f.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0)
		return -errno;
	static const char zeros[16384] = {};
	size_t n = std::min(sizeof zeros, static_cast<size_t>(sndbuf) / 2);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	sockaddr_un name{};
	socklen_t name_len = sizeof name;
	if (bind(f.sink, reinterpret_cast<sockaddr *>(&sa), sizeof(sa_family_t)) != 0 ||
	    getsockname(f.sink, reinterpret_cast<sockaddr *>(&name), &name_len) != 0)
		return -errno;
	if (sendto(f.fd(), zeros, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&name), name_len) !=
	    static_cast<ssize_t>(n))
		return -errno;
	return 0;
}

void drain(open_file &f)
{
	if (!f.has_byte)
		return;
	char c;
	(void)!recv(f.fd(), &c, 1, MSG_DONTWAIT);
	f.has_byte = false;
}

void raise_error(open_file &f)
{
	if (f.err_set)
		return;
	sockaddr sa{};
	sa.sa_family = AF_UNSPEC;
	(void)!connect(f.peer, &sa, sizeof sa);
	f.err_set = true;
}

void clear_error(open_file &f)
{
	if (!f.err_set)
		return;
	int e = 0;
	socklen_t len = sizeof e;
	(void)!getsockopt(f.fd(), SOL_SOCKET, SO_ERROR, &e, &len);
	(void)!connect(f.peer, reinterpret_cast<const sockaddr *>(&f.addr), f.addr_len);
	arm_error(f);
	f.err_set = false;
}

std::shared_ptr<open_file> find_file(camera_device &d, int fd)
{
	for (auto &f : d.files)
		if (std::find(f->fds.begin(), f->fds.end(), fd) != f->fds.end())
			return f;
	return nullptr;
}

// The open file no descriptor refers to any more goes away, as the kernel
// releases a file on its last close: the owner's queue goes with it.
void release_file(camera_device &d, const std::shared_ptr<open_file> &f, device_lock &lk)
{
	d.files.erase(std::find(d.files.begin(), d.files.end(), f));
	if (d.owner == f->id) {
		cancel_streaming(d, lk);
		free_queue(d, lk);
		d.owner = 0;
	}
	libc().close(f->peer);
	libc().close(f->sink);
	++d.closes;
	d.dqbuf_wake.notify_all();
}

// fd stops being a descriptor of the device (closed, or replaced by dup2).
// True if that released its open file.
bool forget_descriptor(camera_device &d, int fd, device_lock &lk)
{
	std::shared_ptr<open_file> f = find_file(d, fd);
	if (!f)
		return false;
	f->fds.erase(std::find(f->fds.begin(), f->fds.end(), fd));
	mark_ours(fd, false);
	if (!f->fds.empty())
		return false;
	release_file(d, f, lk);
	return true;
}

// Drops [s, e) from the tracked mappings; a partial unmap leaves the rest
// tracked, as the kernel keeps the remaining part of the vma.
void untrack(camera_device &d, uintptr_t s, uintptr_t e)
{
	std::vector<mapping> keep;
	keep.reserve(d.mappings.size() + 1);
	for (const auto &m : d.mappings) {
		if (m.end <= s || m.start >= e) {
			keep.push_back(m);
			continue;
		}
		if (m.start < s)
			keep.push_back(mapping{m.start, s, m.generation, m.buffer});
		if (m.end > e)
			keep.push_back(mapping{e, m.end, m.generation, m.buffer});
	}
	d.mappings.swap(keep);
	recount_mappings(d);
}

uint64_t mapped_bytes(const camera_device &d)
{
	uint64_t n = 0;
	for (const auto &m : d.mappings)
		n += m.end - m.start;
	return n;
}

void reset(camera_device &d, const fakecam_config &c)
{
	d.config = c;
	d.n_rules = std::max(parse_fail_rules(d.config.fail, d.rules), 0);
	memset(d.fail_calls, 0, sizeof d.fail_calls);
	reset_queue(d);
	d.mappings.clear();
	recount_mappings(d);
	d.frame_log_next = d.frame_log_len = 0;
	d.opens = d.closes = d.dqbuf_after_fault = 0;
	memset(d.ioctl_count, 0, sizeof d.ioctl_count);
	d.ioctl_seq_len = 0;
	d.dirty = false;
	size_t n = strlen(d.config.path) + 1;
	d.paths.emplace_back(new char[n]);
	memcpy(d.paths.back().get(), d.config.path, n);
	d.path.store(d.paths.back().get(), std::memory_order_release);
}

camera_device *the_device = nullptr;
timespec load_time{};

} // namespace

readiness device_readiness(const camera_device &d)
{
	if (d.vanished)
		return readiness::gone;
	if (!d.streaming || d.error || d.waiting_for_buffers)
		return readiness::error;
	return d.done.n ? readiness::readable : readiness::nothing;
}

void apply_readiness(open_file &f, readiness r)
{
	static const int one_flag = 1;
	if (f.gone)
		return;
	switch (r) {
	case readiness::gone:
		drain(f);
		raise_error(f);
		// The V4L2 core answers poll on an unregistered node with
		// POLLERR|POLLHUP|POLLPRI; this flag adds POLLPRI to the socket's
		// POLLERR. HUP needs both directions shut, and a socket shut for
		// reading also reports POLLIN|POLLRDHUP.
		(void)!setsockopt(f.fd(), SOL_SOCKET, SO_SELECT_ERR_QUEUE, &one_flag, sizeof one_flag);
		shutdown(f.fd(), SHUT_RDWR);
		f.gone = true;
		break;
	case readiness::error:
		drain(f);
		raise_error(f);
		break;
	case readiness::nothing:
		clear_error(f);
		drain(f);
		break;
	case readiness::readable:
		clear_error(f);
		if (!f.has_byte && send(f.peer, "f", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
			f.has_byte = true;
		break;
	}
}

void update_poll(camera_device &d)
{
	readiness r = device_readiness(d);
	for (auto &f : d.files)
		apply_readiness(*f, r);
}

void recount_mappings(camera_device &d)
{
	for (auto &b : d.buffers)
		b.maps = 0;
	uintptr_t lo = UINTPTR_MAX, hi = 0;
	for (const auto &m : d.mappings) {
		if (m.generation == d.generation && m.buffer < d.n_buffers)
			d.buffers[m.buffer].maps++;
		lo = std::min(lo, m.start);
		hi = std::max(hi, m.end);
	}
	publish_mapped_range(lo, hi, d.mappings.size());
}

camera_device &device()
{
	static camera_device *d = [] {
		auto *p = new camera_device(); // never deleted: other libraries may still call close() during exit
		fakecam_config c;
		config_from_env(&c);
		reset(*p, c);
		clock_gettime(CLOCK_REALTIME, &load_time);
		the_device = p;
		return p;
	}();
	return *d;
}

const char *device_path() { return device().path.load(std::memory_order_acquire); }

void device_stat(struct stat *st)
{
	memset(st, 0, sizeof *st);
	// On devtmpfs, with video4linux's character major (see fakecam.h).
	st->st_dev = makedev(0, 5);
	st->st_ino = 0xfa4ec;
	st->st_mode = S_IFCHR | 0660;
	st->st_nlink = 1;
	st->st_uid = getuid();
	st->st_gid = getgid();
	st->st_rdev = makedev(FAKECAM_RDEV_MAJOR, FAKECAM_RDEV_MINOR);
	st->st_blksize = 4096;
	st->st_atim = st->st_mtim = st->st_ctim = load_time;
}

int device_open(int flags)
{
	camera_device &d = device();
	int result;
	{
		device_lock lk(d.mutex);
		// The node is still there for a while after an unplug; the V4L2
		// core refuses to open an unregistered device.
		if (d.vanished)
			return -ENODEV;
		if (d.config.open_errno)
			return -d.config.open_errno;
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0)
			return -errno;
		int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (sink < 0) {
			int e = errno;
			libc().close(sv[0]);
			libc().close(sv[1]);
			return -e;
		}
		auto f = std::make_shared<open_file>();
		f->fds.push_back(sv[0]);
		f->peer = sv[1];
		f->sink = sink;
		f->id = d.next_file_id++;
		auto fail = [&](int e) {
			libc().close(sv[0]);
			libc().close(sv[1]);
			libc().close(sink);
			return -e;
		};
		if (!(flags & O_CLOEXEC) && libc().fcntl(sv[0], F_SETFD, 0) != 0)
			return fail(errno);
		if ((flags & O_NONBLOCK) && libc().fcntl(sv[0], F_SETFL, O_NONBLOCK) != 0)
			return fail(errno);
		// An autobound name lets the peer reconnect after raising an error.
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		if (bind(sv[0], reinterpret_cast<sockaddr *>(&sa), sizeof(sa_family_t)) != 0)
			return fail(errno);
		f->addr_len = sizeof f->addr;
		if (getsockname(sv[0], reinterpret_cast<sockaddr *>(&f->addr), &f->addr_len) != 0)
			return fail(errno);
		if (int e = hold_send_buffer(*f))
			return fail(-e);
		arm_error(*f);
		apply_readiness(*f, device_readiness(d));
		d.files.push_back(f);
		mark_ours(sv[0], true);
		++d.opens;
		d.ioctl_seq_len = 0;
		ensure_producer(d);
		result = sv[0];
	}
	flush_state(d);
	return result;
}

int device_close(int fd, bool *handled)
{
	camera_device &d = device();
	int r;
	{
		device_lock lk(d.mutex);
		if (!find_file(d, fd)) {
			*handled = false;
			return 0;
		}
		*handled = true;
		forget_descriptor(d, fd, lk);
		r = libc().close(fd) == 0 ? 0 : -errno;
	}
	flush_state(d);
	return r;
}

int device_ioctl(int fd, unsigned long request, void *arg, bool *handled)
{
	camera_device &d = device();
	bool life = false;
	int r;
	{
		device_lock lk(d.mutex);
		std::shared_ptr<open_file> f = find_file(d, fd);
		if (!f) {
			*handled = false;
			return 0;
		}
		*handled = true;
		r = queue_ioctl(d, *f, request, arg, lk, &life);
	}
	if (life)
		flush_state(d);
	return r;
}

bool device_owns_descriptor(int fd)
{
	camera_device &d = device();
	device_lock lk(d.mutex);
	return find_file(d, fd) != nullptr;
}

int device_dup(int from, int to, int (*make)(int from, int to, int flags), int flags)
{
	camera_device &d = device();
	int r;
	{
		device_lock lk(d.mutex);
		std::shared_ptr<open_file> f = find_file(d, from);
		r = make(from, to, flags);
		if (r < 0)
			return -errno;
		// dup2/dup3 onto a descriptor of the device closes that one first;
		// dup2 of a descriptor onto itself changes nothing.
		if (r != from)
			forget_descriptor(d, r, lk);
		if (f && r != from) {
			f->fds.push_back(r);
			mark_ours(r, true);
		}
	}
	flush_state(d);
	return r;
}

void *device_mmap(int fd, void *addr, size_t len, int prot, int flags, off64_t off, int *err, bool *handled)
{
	camera_device &d = device();
	void *r;
	{
		device_lock lk(d.mutex);
		if (!find_file(d, fd)) {
			*handled = false;
			return nullptr;
		}
		*handled = true;
		if (d.vanished) {
			*err = ENODEV;
			return MAP_FAILED;
		}
		int type = flags & MAP_TYPE;
		if (!d.n_buffers || (type != MAP_SHARED && type != MAP_SHARED_VALIDATE) || !(prot & PROT_READ) ||
		    len == 0) {
			*err = EINVAL;
			return MAP_FAILED;
		}
		unsigned bi = vb2_max_buffers, pi = 0;
		for (unsigned i = 0; i < d.n_buffers && bi == vb2_max_buffers; i++)
			for (unsigned p = 0; p < d.allocated_format.planes; p++)
				if (off >= 0 && static_cast<size_t>(off) == d.buffers[i].offset[p]) {
					bi = i;
					pi = p;
					break;
				}
		if (bi == vb2_max_buffers || page_align(len) > page_align(d.allocated_format.length[pi])) {
			*err = EINVAL;
			return MAP_FAILED;
		}
		if (d.config.mmap_fail_at >= 0 && bi == static_cast<unsigned>(d.config.mmap_fail_at)) {
			*err = ENOMEM;
			return MAP_FAILED;
		}
		r = libc().mmap(addr, len, prot, flags, d.memfd, static_cast<off_t>(off));
		if (r == MAP_FAILED) {
			*err = errno;
			return MAP_FAILED;
		}
		uintptr_t s = reinterpret_cast<uintptr_t>(r);
		d.mappings.push_back(mapping{s, s + page_align(len), d.generation, bi});
		recount_mappings(d);
	}
	flush_state(d);
	return r;
}

int device_munmap(void *addr, size_t len)
{
	camera_device &d = device();
	int r, e = 0;
	bool changed = false;
	{
		device_lock lk(d.mutex);
		r = libc().munmap(addr, len);
		if (r != 0) {
			e = errno;
		} else {
			size_t before = d.mappings.size();
			uint64_t bytes = mapped_bytes(d);
			uintptr_t s = reinterpret_cast<uintptr_t>(addr);
			untrack(d, s, s + page_align(len));
			changed = before != d.mappings.size() || bytes != mapped_bytes(d);
		}
	}
	if (changed)
		flush_state(d);
	if (r != 0)
		errno = e;
	return r;
}

int device_configure(const fakecam_config &c)
{
	if (!valid_config(c))
		return -EINVAL;
	camera_device &d = device();
	{
		device_lock lk(d.mutex);
		if (!d.files.empty())
			return -EBUSY;
		while (d.filling)
			d.fill_done.wait(lk);
		if (d.n_buffers)
			free_queue(d, lk);
		reset(d, c);
		d.producer_wake.notify_all();
		d.dqbuf_wake.notify_all();
	}
	flush_state(d);
	return 0;
}

void device_snapshot(fakecam_state *st)
{
	camera_device &d = device();
	device_lock lk(d.mutex);
	memset(st, 0, sizeof *st);
	for (const auto &f : d.files)
		st->open_fds += static_cast<unsigned>(f->fds.size());
	st->live_mappings = static_cast<unsigned>(d.mappings.size());
	st->mapped_bytes = mapped_bytes(d);
	st->buffers = d.n_buffers;
	st->queued = d.queued.n;
	st->done = d.done.n;
	st->streaming = d.streaming;
	st->vanished = d.vanished;
	st->error = d.error;
	st->frames = d.frames;
	st->frames_since_streamon = d.frames_since_streamon;
	st->dropped = d.dropped;
	st->last_sequence = d.last_sequence;
	st->opens = d.opens;
	st->closes = d.closes;
	st->dqbuf_after_fault = d.dqbuf_after_fault;
	st->width = d.format.width;
	st->height = d.format.height;
	st->bytesperline = d.format.bytesperline;
	st->num_planes = d.format.planes;
	st->colorspace = d.format.colorspace;
	st->ycbcr_enc = d.format.ycbcr_enc;
	st->quantization = d.format.quantization;
	st->ioctl_seq_len = d.ioctl_seq_len;
	size_t pos = 0;
	for (unsigned i = 0; i < d.ioctl_seq_len; i++) {
		int n = snprintf(st->ioctl_seq + pos, sizeof st->ioctl_seq - pos, "%s%s", i ? "," : "",
				 ioctl_name(d.ioctl_seq[i]));
		if (n < 0 || static_cast<size_t>(n) >= sizeof st->ioctl_seq - pos)
			break;
		pos += static_cast<size_t>(n);
	}
	memcpy(st->ioctl_count, d.ioctl_count, sizeof st->ioctl_count);
	st->frame_log_len = d.frame_log_len;
	const unsigned first = (d.frame_log_next + FAKECAM_FRAME_LOG - d.frame_log_len) % FAKECAM_FRAME_LOG;
	for (unsigned i = 0; i < d.frame_log_len; i++)
		st->frame_log[i] = d.frame_log[(first + i) % FAKECAM_FRAME_LOG];
}

void flush_state(camera_device &d, bool only_if_dirty)
{
	std::lock_guard<std::mutex> file_lock(d.state_file_mutex);
	auto st = std::make_unique<fakecam_state>();
	std::string path;
	uint64_t writes;
	{
		device_lock lk(d.mutex);
		// A lifecycle write may have happened while this one waited.
		if (!d.config.state_file[0] || (only_if_dirty && !d.dirty))
			return;
		path = d.config.state_file;
		d.dirty = false;
		d.last_write = steady_clock::now();
		writes = ++d.writes;
	}
	device_snapshot(st.get());
	write_state_file(path, format_state(*st, writes));
}

__attribute__((constructor)) void load() { device(); }

__attribute__((destructor)) void unload()
{
	if (the_device)
		stop_producer(*the_device);
}

} // namespace fakecam

extern "C" {

int fakecam_configure(const fakecam_config *cfg) { return cfg ? fakecam::device_configure(*cfg) : -EINVAL; }

void fakecam_get_state(fakecam_state *st)
{
	if (st)
		fakecam::device_snapshot(st);
}

} // extern "C"

// Records what a V4L2 multi-planar capture driver answers at each step the
// service takes (and a few it must survive), one "key value" line each, so
// that the kernel's vivid and the simulated camera can be laid side by side:
//
//   v4l2-probe DEVICE [--unplug]
//
// With --unplug it sets the driver's "Disconnect" control while streaming
// (vivid's unplug), or, without one, waits for the device to go away by
// itself (the simulated camera's FAKECAM_VANISH_AFTER), and records what the
// dead descriptor answers. Exits 0 once it has recorded everything, 1 when a
// step the service relies on failed.
#include "capture_contract.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {


void put(const char *key, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put(const char *key, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("%s ", key);
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	fflush(stdout);
}

// The result of an ioctl as a peer sees it: "ok" or the errno's name.
const char *outcome(int r)
{
	if (r == 0)
		return "ok";
	static char name[32];
	const char *n = strerrorname_np(errno);
	snprintf(name, sizeof(name), "%s", n != nullptr ? n : "?");
	return name;
}


// The poll flags the descriptor shows now (or within MS milliseconds).
// Asking a fresh videobuf2 capture descriptor for POLLIN starts the read()
// emulation on drivers that offer read(), which then owns the queue; EVENTS
// leaves POLLIN out where that would change what follows.
void put_poll(const char *key, int fd, int ms,
	      short events = POLLIN | POLLPRI | POLLOUT | POLLRDHUP)
{
	pollfd p{fd, events, 0};
	int r = poll(&p, 1, ms);
	char flags[96] = "";
	const struct {
		short bit;
		const char *name;
	} names[] = {{POLLIN, "IN"}, {POLLPRI, "PRI"}, {POLLOUT, "OUT"}, {POLLERR, "ERR"},
		     {POLLHUP, "HUP"}, {POLLRDHUP, "RDHUP"}, {POLLNVAL, "NVAL"}};
	for (const auto &n : names)
		if (r > 0 && (p.revents & n.bit)) {
			strcat(flags, flags[0] ? "|" : "");
			strcat(flags, n.name);
		}
	put(key, "%s", flags[0] ? flags : "none");
}

v4l2_buffer mplane_buffer(unsigned index, v4l2_plane *planes, unsigned n_planes)
{
	v4l2_buffer b{};
	b.index = index;
	b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	b.memory = V4L2_MEMORY_MMAP;
	b.m.planes = planes;
	b.length = n_planes;
	return b;
}

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool set_disconnect(int fd)
{
	v4l2_queryctrl q{};
	q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
	while (xioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
		if (strcmp(reinterpret_cast<const char *>(q.name), "Disconnect") == 0) {
			v4l2_control c{q.id, 1};
			return xioctl(fd, VIDIOC_S_CTRL, &c) == 0;
		}
		q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
	}
	return false;
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc < 2) {
		fprintf(stderr, "usage: v4l2-probe DEVICE [--unplug]\n");
		return 64;
	}
	const char *path = argv[1];
	const bool unplug = argc > 2 && strcmp(argv[2], "--unplug") == 0;

	int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		put("open", "%s", outcome(-1));
		return 1;
	}
	v4l2_capability cap{};
	put("querycap", "%s", outcome(xioctl(fd, VIDIOC_QUERYCAP, &cap)));
	put("querycap.capabilities", "0x%08x", cap.capabilities);
	put("querycap.device_caps", "0x%08x", cap.device_caps);
	put_poll("poll.after_open.without_in", fd, 0, POLLPRI | POLLOUT);

	v4l2_format fmt = nv12_request(offered_width, offered_height);
	const char *r = outcome(xioctl(fd, VIDIOC_S_FMT, &fmt));
	const auto &mp = fmt.fmt.pix_mp;
	put("s_fmt", "%s", r);
	put("s_fmt.size", "%ux%u planes %u", mp.width, mp.height, unsigned(mp.num_planes));
	put("s_fmt.plane0", "bytesperline %u sizeimage %u", mp.plane_fmt[0].bytesperline,
	    mp.plane_fmt[0].sizeimage);
	put("s_fmt.field", "%u", mp.field);
	put("s_fmt.colour", "colorspace %u ycbcr_enc %u quantization %u xfer_func %u",
	    mp.colorspace, unsigned(mp.ycbcr_enc), unsigned(mp.quantization),
	    unsigned(mp.xfer_func));

	v4l2_requestbuffers req = capture_buffer_request();
	put("reqbufs.4", "%s", outcome(xioctl(fd, VIDIOC_REQBUFS, &req)));
	put("reqbufs.4.count", "%u", req.count);
	put("reqbufs.4.capabilities", "0x%08x", req.capabilities);
	const unsigned n = capture_buffers_to_map(req.count);
	if (n == 0)
		return 1;

	v4l2_format again = fmt;
	put("s_fmt.with_buffers", "%s", outcome(xioctl(fd, VIDIOC_S_FMT, &again)));

	int other = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	v4l2_requestbuffers req2 = req;
	put("second_open", "%s", outcome(other < 0 ? -1 : 0));
	put("second_open.reqbufs", "%s", outcome(xioctl(other, VIDIOC_REQBUFS, &req2)));

	void *maps[MAX_BUFFERS]{};
	size_t lengths[MAX_BUFFERS]{};
	for (unsigned i = 0; i < n; i++) {
		v4l2_plane plane{};
		v4l2_buffer b = mplane_buffer(i, &plane, 1);
		if (xioctl(fd, VIDIOC_QUERYBUF, &b) < 0) {
			put("querybuf", "%s", outcome(-1));
			return 1;
		}
		if (i == 0) {
			put("querybuf.flags", "0x%08x", b.flags);
			put("querybuf.plane0.length", "%u", plane.length);
		}
		lengths[i] = plane.length;
		maps[i] = mmap(nullptr, plane.length, PROT_READ, MAP_SHARED, fd, plane.m.mem_offset);
		if (maps[i] == MAP_FAILED) {
			put("mmap", "%s", outcome(-1));
			return 1;
		}
	}
	put_poll("poll.before_qbuf", fd, 0);
	for (unsigned i = 0; i < n; i++) {
		v4l2_plane plane{};
		v4l2_buffer b = mplane_buffer(i, &plane, 1);
		const char *q = outcome(xioctl(fd, VIDIOC_QBUF, &b));
		if (i == 0)
			put("qbuf", "%s", q);
	}
	{
		v4l2_plane plane{};
		v4l2_buffer b = mplane_buffer(0, &plane, 1);
		put("qbuf.twice", "%s", outcome(xioctl(fd, VIDIOC_QBUF, &b)));
	}
	put_poll("poll.before_streamon", fd, 0);
	{
		v4l2_plane planes[VIDEO_MAX_PLANES]{};
		v4l2_buffer b = mplane_buffer(0, planes, VIDEO_MAX_PLANES);
		put("dqbuf.before_streamon", "%s", outcome(xioctl(fd, VIDIOC_DQBUF, &b)));
	}
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	put("streamon", "%s", outcome(xioctl(fd, VIDIOC_STREAMON, &type)));
	put("second_open.dqbuf", "%s", [&] {
		v4l2_plane planes[VIDEO_MAX_PLANES]{};
		v4l2_buffer b = mplane_buffer(0, planes, VIDEO_MAX_PLANES);
		return outcome(xioctl(other, VIDIOC_DQBUF, &b));
	}());
	put_poll("poll.streaming_first_frame", fd, 2000);

	for (int frame = 0; frame < 3; frame++) {
		pollfd p{fd, POLLIN, 0};
		poll(&p, 1, 2000);
		v4l2_plane planes[VIDEO_MAX_PLANES]{};
		v4l2_buffer b = mplane_buffer(0, planes, VIDEO_MAX_PLANES);
		const char *d = outcome(xioctl(fd, VIDIOC_DQBUF, &b));
		const int64_t received = now_ns();
		const int64_t stamp = int64_t(b.timestamp.tv_sec) * 1000000000 +
				      int64_t(b.timestamp.tv_usec) * 1000;
		char key[32];
		snprintf(key, sizeof(key), "dqbuf.%d", frame);
		put(key, "%s index %u sequence %u flags 0x%08x field %u length %u bytesused %u "
			 "data_offset %u stamp_minus_now_us %lld",
		    d, b.index, b.sequence, b.flags, b.field, b.length, planes[0].bytesused,
		    planes[0].data_offset, (long long)((stamp - received) / 1000));
		if (frame == 0) {
			v4l2_plane small[1]{};
			v4l2_buffer again_b = mplane_buffer(b.index, small, 1);
			put("qbuf.planes_length_1", "%s", outcome(xioctl(fd, VIDIOC_QBUF, &again_b)));
		} else {
			xioctl(fd, VIDIOC_QBUF, &b);
		}
	}
	put_poll("poll.drained", fd, 0);

	if (unplug) {
		put("unplug.control", "%s", set_disconnect(fd) ? "set" : "none");
		// The first sign of the unplug, ignoring frames that were still
		// done before it.
		for (int tries = 0; tries < 300; tries++) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)))
				break;
			usleep(10000);
		}
		put_poll("poll.unplugged", fd, 0);
		v4l2_plane planes[VIDEO_MAX_PLANES]{};
		v4l2_buffer b = mplane_buffer(0, planes, VIDEO_MAX_PLANES);
		put("unplugged.dqbuf", "%s", outcome(xioctl(fd, VIDIOC_DQBUF, &b)));
		b = mplane_buffer(0, planes, 1);
		put("unplugged.qbuf", "%s", outcome(xioctl(fd, VIDIOC_QBUF, &b)));
		put("unplugged.streamoff", "%s", outcome(xioctl(fd, VIDIOC_STREAMOFF, &type)));
		put_poll("poll.unplugged_after_streamoff", fd, 0);
		v4l2_requestbuffers none{};
		none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		none.memory = V4L2_MEMORY_MMAP;
		put("unplugged.reqbufs_0", "%s", outcome(xioctl(fd, VIDIOC_REQBUFS, &none)));
		int reopen = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
		put("unplugged.open", "%s", outcome(reopen < 0 ? -1 : 0));
		if (reopen >= 0)
			close(reopen);
	} else {
		put("streamoff", "%s", outcome(xioctl(fd, VIDIOC_STREAMOFF, &type)));
		put_poll("poll.after_streamoff", fd, 0);
		v4l2_plane planes[VIDEO_MAX_PLANES]{};
		v4l2_buffer b = mplane_buffer(0, planes, VIDEO_MAX_PLANES);
		put("dqbuf.after_streamoff", "%s", outcome(xioctl(fd, VIDIOC_DQBUF, &b)));
		v4l2_requestbuffers none{};
		none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		none.memory = V4L2_MEMORY_MMAP;
		put("reqbufs.0_while_mapped", "%s", outcome(xioctl(fd, VIDIOC_REQBUFS, &none)));
	}
	for (unsigned i = 0; i < n; i++)
		munmap(maps[i], lengths[i]);
	if (other >= 0)
		close(other);
	put("close", "%s", outcome(close(fd)));

	// What polling for POLLIN before REQBUFS does to a fresh descriptor.
	if (!unplug && (fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC)) >= 0) {
		put_poll("poll.fresh_with_in", fd, 0);
		v4l2_format f = fmt;
		put("s_fmt.after_poll_in", "%s", outcome(xioctl(fd, VIDIOC_S_FMT, &f)));
		close(fd);
	}
	return 0;
}

// Proves the simulated device answers like a vb2 multi-planar capture driver,
// so that the service's tests can trust it.
#include "fakecam.h"
#include "pattern.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

namespace {

constexpr uint32_t capture_type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
constexpr const char *test_path = "/dev/fakecam-test0";
const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

fakecam_config manual_config()
{
	fakecam_config c = fakecam_default_config();
	snprintf(c.path, sizeof c.path, "%s", test_path);
	c.manual = true;
	return c;
}

void configure(const fakecam_config &c) { ASSERT_EQ(fakecam_configure(&c), 0); }

fakecam_state state()
{
	fakecam_state st;
	fakecam_get_state(&st);
	return st;
}

// errno of the call, 0 on success.
int err(int r) { return r < 0 ? errno : 0; }

int s_fmt(int fd, uint32_t w, uint32_t h, v4l2_format *out = nullptr, uint32_t type = capture_type)
{
	v4l2_format f{};
	f.type = type;
	f.fmt.pix_mp.width = w;
	f.fmt.pix_mp.height = h;
	f.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_NV12;
	int e = err(ioctl(fd, VIDIOC_S_FMT, &f));
	if (out)
		*out = f;
	return e;
}

int reqbufs(int fd, uint32_t count, uint32_t *granted = nullptr, uint32_t memory = V4L2_MEMORY_MMAP,
	    uint32_t type = capture_type)
{
	v4l2_requestbuffers r{};
	r.count = count;
	r.type = type;
	r.memory = memory;
	int e = err(ioctl(fd, VIDIOC_REQBUFS, &r));
	if (granted)
		*granted = r.count;
	return e;
}

struct buffer_args {
	v4l2_buffer b{};
	v4l2_plane planes[VIDEO_MAX_PLANES]{};
	buffer_args(unsigned index = 0, unsigned nplanes = 1)
	{
		b.index = index;
		b.type = capture_type;
		b.memory = V4L2_MEMORY_MMAP;
		b.m.planes = planes;
		b.length = nplanes;
	}
};

int querybuf(int fd, buffer_args &x) { return err(ioctl(fd, VIDIOC_QUERYBUF, &x.b)); }

int qbuf(int fd, unsigned index, unsigned nplanes = 1)
{
	buffer_args x(index, nplanes);
	return err(ioctl(fd, VIDIOC_QBUF, &x.b));
}

int dqbuf(int fd, buffer_args &x) { return err(ioctl(fd, VIDIOC_DQBUF, &x.b)); }

int stream(int fd, bool on, int type = capture_type) { return err(ioctl(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type)); }

short revents(int fd, int timeout_ms = 0)
{
	pollfd p{fd, POLLIN | POLLPRI, 0};
	return poll(&p, 1, timeout_ms) > 0 ? p.revents : 0;
}

int try_mmap(int fd, size_t len, int prot, int flags, off_t off)
{
	void *p = mmap(nullptr, len, prot, flags, fd, off);
	if (p == MAP_FAILED)
		return errno;
	munmap(p, len);
	return 0;
}

std::string maps_line_of(const void *addr)
{
	std::ifstream in("/proc/self/maps");
	std::string line;
	const auto a = reinterpret_cast<unsigned long>(addr);
	while (std::getline(in, line)) {
		unsigned long lo = 0, hi = 0;
		if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && lo == a)
			return line;
	}
	return "";
}

// An open descriptor, format set, optionally buffers allocated and mapped.
struct camera {
	int fd = -1;
	v4l2_format fmt{};
	uint32_t count = 0;
	std::vector<uint8_t *> map;
	std::vector<size_t> len;

	explicit camera(int flags = O_RDWR | O_NONBLOCK, const char *path = test_path) { fd = open(path, flags); }
	~camera() { release(); }
	void release()
	{
		for (size_t i = 0; i < map.size(); i++)
			if (map[i])
				munmap(map[i], len[i]);
		map.clear();
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	uint32_t planes() const { return fmt.fmt.pix_mp.num_planes; }
	void setup(uint32_t w, uint32_t h, uint32_t n)
	{
		ASSERT_GE(fd, 0) << strerror(errno);
		ASSERT_EQ(s_fmt(fd, w, h, &fmt), 0);
		ASSERT_EQ(reqbufs(fd, n, &count), 0);
	}
	void map_all()
	{
		for (uint32_t i = 0; i < count; i++) {
			buffer_args x(i, planes());
			ASSERT_EQ(querybuf(fd, x), 0);
			void *p = mmap(nullptr, x.planes[0].length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
				       x.planes[0].m.mem_offset);
			ASSERT_NE(p, MAP_FAILED) << strerror(errno);
			map.push_back(static_cast<uint8_t *>(p));
			len.push_back(x.planes[0].length);
		}
	}
	void start()
	{
		for (uint32_t i = 0; i < count; i++)
			ASSERT_EQ(qbuf(fd, i, planes()), 0);
		ASSERT_EQ(stream(fd, true), 0);
	}
	bool frame_ok(unsigned index, uint32_t *seq) const
	{
		const auto &p = fmt.fmt.pix_mp;
		return fakecam_check_strided(map[index], p.width, p.height, p.plane_fmt[0].bytesperline, true, seq);
	}
};

// Waits (bounded) until pred holds; the bound only stops a broken run.
bool eventually(const std::function<bool()> &pred, int seconds = 10)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < until) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return pred();
}

std::string temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fakecam-test-XXXXXX";
	const char *d = mkdtemp(tmpl.data());
	return d ? d : "";
}

class fakecam : public ::testing::Test {
protected:
	void SetUp() override { configure(manual_config()); }
	void TearDown() override { EXPECT_EQ(state().open_fds, 0u) << "a test leaked a descriptor"; }
};

// ------------------------------------------------------------------ tests

// Catches a fake that strays from vb2 on the path the service walks every
// session: capabilities, format answer, buffer flags, poll state, the
// pattern, the ioctl record.
TEST_F(fakecam, happy_path_manual)
{
	camera cam;
	ASSERT_GE(cam.fd, 0);

	v4l2_capability cap{};
	ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_QUERYCAP, &cap)), 0);
	EXPECT_STREQ(reinterpret_cast<char *>(cap.driver), "fakecam");
	EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE);
	EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING);
	EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);
	EXPECT_FALSE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);

	v4l2_fmtdesc fd{};
	fd.type = capture_type;
	ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_ENUM_FMT, &fd)), 0);
	EXPECT_EQ(fd.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_NV12));
	fd.index = 1;
	EXPECT_EQ(err(ioctl(cam.fd, VIDIOC_ENUM_FMT, &fd)), EINVAL);

	ASSERT_EQ(s_fmt(cam.fd, 321, 241, &cam.fmt), 0);
	const auto &pm = cam.fmt.fmt.pix_mp;
	EXPECT_EQ(pm.width, 320u);
	EXPECT_EQ(pm.height, 240u);
	EXPECT_EQ(pm.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_NV12));
	EXPECT_EQ(pm.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
	EXPECT_EQ(pm.num_planes, 1u);
	EXPECT_EQ(pm.plane_fmt[0].bytesperline, 320u);
	EXPECT_EQ(pm.plane_fmt[0].sizeimage, 320u * 240u * 3u / 2u);
	v4l2_format g{};
	g.type = capture_type;
	ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_G_FMT, &g)), 0);
	EXPECT_EQ(g.fmt.pix_mp.width, 320u);

	v4l2_requestbuffers rb{};
	rb.count = 4;
	rb.type = capture_type;
	rb.memory = V4L2_MEMORY_MMAP;
	ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_REQBUFS, &rb)), 0);
	EXPECT_EQ(rb.count, 4u);
	EXPECT_TRUE(rb.capabilities & V4L2_BUF_CAP_SUPPORTS_MMAP);
	cam.count = rb.count;
	cam.map_all();
	ASSERT_EQ(cam.map.size(), 4u);
	std::string line = maps_line_of(cam.map[0]);
	EXPECT_NE(line.find("memfd:fakecam-buffers"), std::string::npos) << line;

	// vb2: POLLERR until streaming with something queued.
	EXPECT_TRUE(revents(cam.fd) & POLLERR);
	cam.start();
	EXPECT_EQ(revents(cam.fd), 0);

	timespec before;
	clock_gettime(CLOCK_MONOTONIC, &before);
	ASSERT_EQ(fakecam_produce(2), 2u);
	EXPECT_EQ(revents(cam.fd), POLLIN);

	buffer_args a(0, 8), b(0, 8);
	ASSERT_EQ(dqbuf(cam.fd, a), 0);
	EXPECT_EQ(a.b.index, 0u);
	EXPECT_EQ(a.b.sequence, 0u);
	EXPECT_EQ(a.b.length, 1u);
	EXPECT_EQ(a.b.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
	EXPECT_EQ(a.b.flags & (V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_QUEUED),
		  static_cast<uint32_t>(V4L2_BUF_FLAG_MAPPED));
	EXPECT_EQ(a.b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, static_cast<uint32_t>(V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC));
	EXPECT_EQ(a.planes[0].bytesused, pm.plane_fmt[0].sizeimage);
	EXPECT_GE(a.b.timestamp.tv_sec * 1000000LL + a.b.timestamp.tv_usec,
		  before.tv_sec * 1000000LL + before.tv_nsec / 1000);
	uint32_t seq = 99;
	EXPECT_TRUE(cam.frame_ok(a.b.index, &seq));
	EXPECT_EQ(seq, 0u);
	EXPECT_EQ(revents(cam.fd), POLLIN) << "one frame still waits";

	ASSERT_EQ(dqbuf(cam.fd, b), 0);
	EXPECT_EQ(b.b.index, 1u);
	EXPECT_EQ(b.b.sequence, 1u);
	EXPECT_TRUE(cam.frame_ok(b.b.index, &seq));
	EXPECT_EQ(seq, 1u);
	EXPECT_GT(b.b.timestamp.tv_sec * 1000000LL + b.b.timestamp.tv_usec,
		  a.b.timestamp.tv_sec * 1000000LL + a.b.timestamp.tv_usec);
	EXPECT_EQ(revents(cam.fd), 0);
	EXPECT_EQ(dqbuf(cam.fd, a), EAGAIN);

	fakecam_state st = state();
	EXPECT_EQ(st.open_fds, 1u);
	EXPECT_EQ(st.buffers, 4u);
	EXPECT_EQ(st.queued, 2u);
	EXPECT_EQ(st.done, 0u);
	EXPECT_TRUE(st.streaming);
	EXPECT_EQ(st.frames, 2u);
	EXPECT_EQ(st.live_mappings, 4u);
	EXPECT_EQ(st.mapped_bytes, 4u * ((320u * 240u * 3u / 2u + page - 1) / page * page));
	EXPECT_STREQ(st.ioctl_seq, "QUERYCAP,ENUM_FMT,ENUM_FMT,S_FMT,G_FMT,REQBUFS,QUERYBUF,QUERYBUF,QUERYBUF,"
				   "QUERYBUF,QBUF,QBUF,QBUF,QBUF,STREAMON,DQBUF,DQBUF,DQBUF");
	EXPECT_EQ(st.ioctl_count[FAKECAM_IOC_DQBUF], 3u);

	ASSERT_EQ(stream(cam.fd, false), 0);
	st = state();
	EXPECT_EQ(st.queued + st.done, 0u);
	EXPECT_FALSE(st.streaming);
	EXPECT_TRUE(revents(cam.fd) & POLLERR);

	void *first = cam.map[0];
	for (size_t i = 0; i < cam.map.size(); i++)
		ASSERT_EQ(munmap(cam.map[i], cam.len[i]), 0);
	cam.map.clear();
	EXPECT_EQ(maps_line_of(first), "");
	EXPECT_EQ(state().live_mappings, 0u);
	ASSERT_EQ(reqbufs(cam.fd, 0), 0);
	EXPECT_EQ(state().buffers, 0u);
	ASSERT_EQ(close(cam.fd), 0);
	cam.fd = -1;
	st = state();
	EXPECT_EQ(st.open_fds, 0u);
	EXPECT_EQ(st.opens, 1u);
	EXPECT_EQ(st.closes, 1u);
}

enum class setup_stage { opened, allocated, mapped, streaming_unmapped, streaming, frame_done };

struct rejection {
	const char *what;
	setup_stage stage;
	std::function<int(camera &, int other_fd)> call;
	int expected;
};

TEST_F(fakecam, rejects_what_vb2_rejects)
{
	auto off0 = [](camera &c) {
		buffer_args x(0, 1);
		querybuf(c.fd, x);
		return x;
	};
	const std::vector<rejection> rows = {
		// A fake that accepts the single-planar API.
		{"REQBUFS single-planar type", setup_stage::opened,
		 [](camera &c, int) { return reqbufs(c.fd, 2, nullptr, V4L2_MEMORY_MMAP, V4L2_BUF_TYPE_VIDEO_CAPTURE); }, EINVAL},
		{"S_FMT single-planar type", setup_stage::opened,
		 [](camera &c, int) { return s_fmt(c.fd, 320, 240, nullptr, V4L2_BUF_TYPE_VIDEO_CAPTURE); }, EINVAL},
		{"STREAMON single-planar type", setup_stage::allocated,
		 [](camera &c, int) { return stream(c.fd, true, V4L2_BUF_TYPE_VIDEO_CAPTURE); }, EINVAL},
		// A fake that accepts memory other than MMAP.
		{"REQBUFS USERPTR", setup_stage::opened,
		 [](camera &c, int) { return reqbufs(c.fd, 2, nullptr, V4L2_MEMORY_USERPTR); }, EINVAL},
		{"QBUF DMABUF memory", setup_stage::allocated,
		 [](camera &c, int) {
			 buffer_args x(0);
			 x.b.memory = V4L2_MEMORY_DMABUF;
			 return err(ioctl(c.fd, VIDIOC_QBUF, &x.b));
		 }, EINVAL},
		// A fake that reads a missing or too short planes array.
		{"QUERYBUF null planes", setup_stage::allocated,
		 [](camera &c, int) {
			 buffer_args x(0);
			 x.b.m.planes = nullptr;
			 return querybuf(c.fd, x);
		 }, EINVAL},
		{"QUERYBUF length 0", setup_stage::allocated,
		 [](camera &c, int) {
			 buffer_args x(0, 0);
			 return querybuf(c.fd, x);
		 }, EINVAL},
		{"QBUF length 9", setup_stage::allocated, [](camera &c, int) { return qbuf(c.fd, 0, 9); }, EINVAL},
		{"DQBUF null planes with a frame done", setup_stage::frame_done,
		 [](camera &c, int) {
			 buffer_args x(0);
			 x.b.m.planes = nullptr;
			 return dqbuf(c.fd, x);
		 }, EINVAL},
		// A fake that lets an index past the granted count through.
		{"QUERYBUF index out of range", setup_stage::allocated,
		 [](camera &c, int) {
			 buffer_args x(c.count);
			 return querybuf(c.fd, x);
		 }, EINVAL},
		{"QBUF index out of range", setup_stage::allocated, [](camera &c, int) { return qbuf(c.fd, c.count); }, EINVAL},
		// A fake that queues a buffer the driver still holds.
		{"QBUF twice", setup_stage::streaming, [](camera &c, int) { return qbuf(c.fd, 0); }, EINVAL},
		{"QBUF of a done, not dequeued buffer", setup_stage::frame_done, [](camera &c, int) { return qbuf(c.fd, 0); },
		 EINVAL},
		// A fake that frees or reformats buffers still streaming or allocated.
		{"REQBUFS 0 while streaming", setup_stage::streaming_unmapped, [](camera &c, int) { return reqbufs(c.fd, 0); },
		 EBUSY},
		{"S_FMT while allocated", setup_stage::allocated, [](camera &c, int) { return s_fmt(c.fd, 640, 480); }, EBUSY},
		// A fake that starts or dequeues in a state vb2 refuses.
		{"STREAMON without buffers", setup_stage::opened, [](camera &c, int) { return stream(c.fd, true); }, EINVAL},
		{"DQBUF non-blocking, nothing done", setup_stage::streaming,
		 [](camera &c, int) {
			 buffer_args x(0);
			 return dqbuf(c.fd, x);
		 }, EAGAIN},
		{"DQBUF not streaming", setup_stage::allocated,
		 [](camera &c, int) {
			 buffer_args x(0);
			 return dqbuf(c.fd, x);
		 }, EINVAL},
		// A fake that lets a second open file work the owner's queue.
		{"REQBUFS from another descriptor", setup_stage::allocated, [](camera &, int o) { return reqbufs(o, 2); }, EBUSY},
		{"QBUF from another descriptor", setup_stage::allocated, [](camera &, int o) { return qbuf(o, 0); }, EBUSY},
		{"STREAMON from another descriptor", setup_stage::allocated, [](camera &, int o) { return stream(o, true); }, EBUSY},
		// A fake that maps what a driver refuses to map.
		{"mmap MAP_PRIVATE", setup_stage::allocated,
		 [&](camera &c, int) {
			 buffer_args x = off0(c);
			 return try_mmap(c.fd, x.planes[0].length, PROT_READ, MAP_PRIVATE, x.planes[0].m.mem_offset);
		 }, EINVAL},
		{"mmap without PROT_READ", setup_stage::allocated,
		 [&](camera &c, int) {
			 buffer_args x = off0(c);
			 return try_mmap(c.fd, x.planes[0].length, PROT_WRITE, MAP_SHARED, x.planes[0].m.mem_offset);
		 }, EINVAL},
		{"mmap offset not a buffer", setup_stage::allocated,
		 [&](camera &c, int) {
			 buffer_args x = off0(c);
			 return try_mmap(c.fd, page, PROT_READ, MAP_SHARED, x.planes[0].m.mem_offset + page);
		 }, EINVAL},
		{"mmap longer than the plane", setup_stage::allocated,
		 [&](camera &c, int) {
			 buffer_args x = off0(c);
			 size_t len = (x.planes[0].length + page - 1) / page * page + page;
			 return try_mmap(c.fd, len, PROT_READ, MAP_SHARED, x.planes[0].m.mem_offset);
		 }, EINVAL},
		// A fake that answers an ioctl a plain MMAP capture driver lacks.
		{"EXPBUF unsupported", setup_stage::allocated,
		 [](camera &c, int) {
			 v4l2_exportbuffer e{};
			 e.type = capture_type;
			 return err(ioctl(c.fd, VIDIOC_EXPBUF, &e));
		 }, ENOTTY},
		{"CREATE_BUFS unsupported", setup_stage::allocated,
		 [](camera &c, int) {
			 v4l2_create_buffers b{};
			 b.memory = V4L2_MEMORY_MMAP;
			 b.format.type = capture_type;
			 return err(ioctl(c.fd, VIDIOC_CREATE_BUFS, &b));
		 }, ENOTTY},
		{"G_PARM without a frame rate (manual)", setup_stage::opened,
		 [](camera &c, int) {
			 v4l2_streamparm p{};
			 p.type = capture_type;
			 return err(ioctl(c.fd, VIDIOC_G_PARM, &p));
		 }, ENOTTY},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		configure(manual_config());
		camera cam;
		int other = open(test_path, O_RDWR | O_NONBLOCK);
		ASSERT_GE(other, 0);
		ASSERT_EQ(s_fmt(cam.fd, 320, 240, &cam.fmt), 0);
		if (row.stage != setup_stage::opened) {
			ASSERT_EQ(reqbufs(cam.fd, 2, &cam.count), 0);
		}
		if (row.stage == setup_stage::mapped || row.stage == setup_stage::streaming || row.stage == setup_stage::frame_done)
			cam.map_all();
		if (row.stage == setup_stage::streaming_unmapped || row.stage == setup_stage::streaming || row.stage == setup_stage::frame_done)
			cam.start();
		if (row.stage == setup_stage::frame_done) {
			ASSERT_EQ(fakecam_produce(1), 1u);
		}
		EXPECT_EQ(row.call(cam, other), row.expected) << strerror(row.expected);
		close(other);
	}
}

// Catches a fake that frees the queue with any descriptor instead of its
// owner's, unmaps buffers with the queue, or lets a second open dequeue.
TEST_F(fakecam, owner_close_frees_queue_mappings_survive)
{
	camera owner, other;
	owner.setup(320, 240, 2);
	owner.map_all();
	other.fmt = owner.fmt;
	buffer_args x(1);
	EXPECT_EQ(querybuf(other.fd, x), 0) << "anyone may query";
	owner.start();
	ASSERT_EQ(fakecam_produce(1), 1u);
	EXPECT_EQ(revents(owner.fd), POLLIN);
	EXPECT_EQ(revents(other.fd), POLLIN) << "poll state belongs to the queue";
	buffer_args d(0);
	EXPECT_EQ(dqbuf(other.fd, d), EBUSY);

	std::vector<uint8_t *> keep = owner.map;
	std::vector<size_t> keep_len = owner.len;
	owner.map.clear();
	owner.release();
	fakecam_state st = state();
	EXPECT_EQ(st.buffers, 0u);
	EXPECT_FALSE(st.streaming);
	EXPECT_EQ(st.live_mappings, 2u);
	EXPECT_TRUE(fakecam_check_strided(keep[0], 320, 240, 320, true, nullptr)) << "mapping outlives the queue";
	EXPECT_TRUE(revents(other.fd) & POLLERR);
	uint32_t n = 0;
	EXPECT_EQ(reqbufs(other.fd, 2, &n), 0) << "orphaned mappings do not block the next owner";
	EXPECT_EQ(n, 2u);
	for (size_t i = 0; i < keep.size(); i++)
		EXPECT_EQ(munmap(keep[i], keep_len[i]), 0);
	EXPECT_EQ(state().live_mappings, 0u);
}

struct colour_case {
	const char *what;
	unsigned long request;
	uint32_t colorspace, ycbcr_enc, quantization, xfer_func; // what the application asks
};

// Catches colour fields unlike a kernel capture driver's: anything but the
// colorspace with the other three DEFAULT (vivid's answer), or fields taken
// from the application, which a driver without SET_CSC ignores.
TEST_F(fakecam, format_colour_fields_as_the_kernel_answers)
{
	const std::vector<colour_case> rows = {
		{"S_FMT, left 0", VIDIOC_S_FMT, 0, 0, 0, 0},
		{"S_FMT, asked sRGB full range", VIDIOC_S_FMT, V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_601,
		 V4L2_QUANTIZATION_FULL_RANGE, V4L2_XFER_FUNC_SRGB},
		{"TRY_FMT, left 0", VIDIOC_TRY_FMT, 0, 0, 0, 0},
		{"TRY_FMT, asked BT.2020", VIDIOC_TRY_FMT, V4L2_COLORSPACE_BT2020, V4L2_YCBCR_ENC_BT2020,
		 V4L2_QUANTIZATION_LIM_RANGE, V4L2_XFER_FUNC_709},
		{"G_FMT", VIDIOC_G_FMT, 0, 0, 0, 0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		camera cam;
		ASSERT_GE(cam.fd, 0);
		v4l2_format f{};
		f.type = capture_type;
		auto &pm = f.fmt.pix_mp;
		pm.width = 320;
		pm.height = 240;
		pm.pixelformat = V4L2_PIX_FMT_NV12;
		pm.colorspace = row.colorspace;
		pm.ycbcr_enc = static_cast<uint8_t>(row.ycbcr_enc);
		pm.quantization = static_cast<uint8_t>(row.quantization);
		pm.xfer_func = static_cast<uint8_t>(row.xfer_func);
		ASSERT_EQ(err(ioctl(cam.fd, row.request, &f)), 0);
		EXPECT_EQ(pm.colorspace, static_cast<uint32_t>(V4L2_COLORSPACE_REC709));
		EXPECT_EQ(pm.ycbcr_enc, V4L2_YCBCR_ENC_DEFAULT);
		EXPECT_EQ(pm.quantization, V4L2_QUANTIZATION_DEFAULT);
		EXPECT_EQ(pm.xfer_func, V4L2_XFER_FUNC_DEFAULT);
		EXPECT_EQ(pm.flags, 0u);
	}
}

struct ramp_case {
	const char *what;
	uint32_t colorspace, ycbcr_enc, quantization; // the camera's colour
	bool csc;                                      // it converts on SET_CSC
	uint32_t ask;                                  // quantization asked with SET_CSC; 0: none
	uint32_t ask_colorspace;                       // colorspace sent with it
	bool limited;                                  // the range the frames must be in
};

// Catches a grey ramp whose bytes do not follow the range the format
// reports: full range left full when SET_CSC asked for limited on a camera
// that converts, converted on one that cannot or when the kernel dropped the
// ask (a DEFAULT colorspace takes the range with it), or a DEFAULT range read
// otherwise than V4L2 defines it.
TEST_F(fakecam, ramp_follows_the_reported_range)
{
	constexpr uint32_t full = V4L2_QUANTIZATION_FULL_RANGE, lim = V4L2_QUANTIZATION_LIM_RANGE;
	const std::vector<ramp_case> rows = {
		{"full range", V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_601, full, false, 0, 0, false},
		{"full range, asked limited, converts", V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_601, full, true, lim,
		 V4L2_COLORSPACE_SMPTE170M, true},
		{"full range, asked limited with a DEFAULT colorspace", V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_601, full,
		 true, lim, V4L2_COLORSPACE_DEFAULT, false},
		{"full range, asked limited, cannot convert", V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_601, full, false, lim,
		 V4L2_COLORSPACE_SMPTE170M, false},
		{"limited range", V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_601, lim, false, 0, 0, true},
		{"REC709, the rest DEFAULT", V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT, false,
		 0, 0, true},
		{"JPEG, the rest DEFAULT", V4L2_COLORSPACE_JPEG, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT, false, 0, 0,
		 false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		fakecam_config c = manual_config();
		c.ramp = true;
		c.colorspace = row.colorspace;
		c.ycbcr_enc = row.ycbcr_enc;
		c.quantization = row.quantization;
		c.csc = row.csc;
		c.stride = 1344;
		configure(c);
		camera cam;
		ASSERT_GE(cam.fd, 0);
		v4l2_format f{};
		f.type = capture_type;
		auto &pm = f.fmt.pix_mp;
		pm.width = 1280;
		pm.height = 720;
		pm.pixelformat = V4L2_PIX_FMT_NV12;
		if (row.ask) {
			pm.colorspace = row.ask_colorspace;
			pm.quantization = static_cast<uint8_t>(row.ask);
			pm.flags = V4L2_PIX_FMT_FLAG_SET_CSC;
		}
		ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_S_FMT, &f)), 0);
		cam.fmt = f;
		ASSERT_EQ(reqbufs(cam.fd, 2, &cam.count), 0);
		cam.map_all();
		cam.start();
		ASSERT_EQ(fakecam_produce(1), 1u);
		buffer_args d(0);
		ASSERT_EQ(dqbuf(cam.fd, d), 0);
		const uint8_t *p = cam.map[d.b.index];
		const uint32_t w = pm.width, h = pm.height, stride = pm.plane_fmt[0].bytesperline;
		ASSERT_EQ(stride, 1344u);
		EXPECT_EQ(p[0], row.limited ? 16 : 0) << "black";
		EXPECT_EQ(p[w - 1], row.limited ? 235 : 255) << "white";
		EXPECT_EQ(p[640], row.limited ? 126 : 128) << "mid grey";
		for (uint32_t y = 0; y < h; y++)
			for (uint32_t x = 0; x < stride; x++)
				ASSERT_EQ(p[size_t(y) * stride + x], x < w ? fakecam_ramp_y(x, w, row.limited) : FAKECAM_PAD_BYTE)
					<< "line " << y << " column " << x;
		for (uint32_t y = 0; y < h / 2; y++)
			for (uint32_t x = 0; x < stride; x++)
				ASSERT_EQ(p[size_t(h + y) * stride + x], x < w ? 0x80 : FAKECAM_PAD_BYTE)
					<< "chroma line " << y << " column " << x;
	}
}

struct orphan_case {
	const char *what;
	uint32_t count; // REQBUFS count while every buffer is mapped
};

// Catches a fake that refuses to free mapped buffers (vb2 orphans them and
// says so in capabilities), that tears their pages down with the queue, or
// that stops counting them before the application unmaps them.
TEST_F(fakecam, reqbufs_orphans_mapped_buffers)
{
	const std::vector<orphan_case> rows = {
		{"REQBUFS 0", 0},
		{"REQBUFS again", 3},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		configure(manual_config());
		camera cam;
		cam.setup(320, 240, 2);
		cam.map_all();
		cam.start();
		ASSERT_EQ(fakecam_produce(1), 1u);
		ASSERT_EQ(stream(cam.fd, false), 0);
		const fakecam_state before = state();
		ASSERT_EQ(before.live_mappings, 2u);

		v4l2_requestbuffers r{};
		r.count = row.count;
		r.type = capture_type;
		r.memory = V4L2_MEMORY_MMAP;
		ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_REQBUFS, &r)), 0);
		EXPECT_EQ(r.capabilities,
			  static_cast<uint32_t>(V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS));
		EXPECT_EQ(r.count, row.count);
		fakecam_state st = state();
		EXPECT_EQ(st.buffers, row.count);
		EXPECT_EQ(st.live_mappings, 2u) << "orphans count until munmap";
		EXPECT_EQ(st.mapped_bytes, before.mapped_bytes);
		uint32_t seq = 9;
		EXPECT_TRUE(cam.frame_ok(0, &seq)) << "an orphan's pages outlive the queue";
		EXPECT_EQ(seq, 0u);
		if (row.count) {
			buffer_args x(0);
			ASSERT_EQ(querybuf(cam.fd, x), 0);
			EXPECT_FALSE(x.b.flags & V4L2_BUF_FLAG_MAPPED) << "the new buffer is not the orphan";
		} else {
			buffer_args x(0);
			EXPECT_EQ(querybuf(cam.fd, x), EINVAL) << "the queue has no buffers";
			EXPECT_EQ(s_fmt(cam.fd, 640, 480), 0) << "nothing allocated blocks a new format";
		}
		for (size_t i = 0; i < cam.map.size(); i++)
			EXPECT_EQ(munmap(cam.map[i], cam.len[i]), 0);
		cam.map.clear();
		st = state();
		EXPECT_EQ(st.live_mappings, 0u);
		EXPECT_EQ(st.mapped_bytes, 0u);
	}
}

struct format_case {
	const char *what;
	std::function<void(fakecam_config &)> knob;
	uint32_t ask_w, ask_h, ask_count;
	uint32_t w, h, bpl, planes, count;
};

// Catches a knob that does not reach S_FMT, TRY_FMT or REQBUFS (granted
// count, size, plane count, pitch), or frames that do not follow it.
TEST_F(fakecam, format_knobs_are_honoured_end_to_end)
{
	const std::vector<format_case> rows = {
		{"defaults, odd size rounded", [](fakecam_config &) {}, 641, 479, 4, 640, 478, 640, 1, 4},
		{"clamped small", [](fakecam_config &) {}, 2, 2, 1, 16, 16, 16, 1, 1},
		{"count capped at 32", [](fakecam_config &) {}, 64, 48, 40, 64, 48, 64, 1, 32},
		{"FAKECAM_BUFFERS", [](fakecam_config &c) { c.buffers = 3; }, 320, 240, 8, 320, 240, 320, 1, 3},
		{"FAKECAM_WIDTH/HEIGHT",
		 [](fakecam_config &c) {
			 c.width = 1280;
			 c.height = 720;
		 },
		 640, 480, 2, 1280, 720, 1280, 1, 2},
		{"FAKECAM_PLANES", [](fakecam_config &c) { c.planes = 2; }, 320, 240, 2, 320, 240, 320, 2, 2},
		{"FAKECAM_STRIDE", [](fakecam_config &c) { c.stride = 1024; }, 640, 480, 2, 640, 480, 1024, 1, 2},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		fakecam_config c = manual_config();
		row.knob(c);
		configure(c);
		camera cam;
		v4l2_format tf{};
		tf.type = capture_type;
		tf.fmt.pix_mp.width = row.ask_w;
		tf.fmt.pix_mp.height = row.ask_h;
		ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_TRY_FMT, &tf)), 0);
		EXPECT_EQ(tf.fmt.pix_mp.width, row.w);
		ASSERT_EQ(s_fmt(cam.fd, row.ask_w, row.ask_h, &cam.fmt), 0);
		const auto &pm = cam.fmt.fmt.pix_mp;
		EXPECT_EQ(pm.width, row.w);
		EXPECT_EQ(pm.height, row.h);
		EXPECT_EQ(pm.plane_fmt[0].bytesperline, row.bpl);
		EXPECT_EQ(pm.plane_fmt[0].sizeimage, row.bpl * row.h * 3 / 2);
		EXPECT_EQ(pm.num_planes, row.planes);
		ASSERT_EQ(reqbufs(cam.fd, row.ask_count, &cam.count), 0);
		EXPECT_EQ(cam.count, row.count);
		if (row.planes > 1) {
			buffer_args shortp(0, row.planes - 1);
			EXPECT_EQ(querybuf(cam.fd, shortp), EINVAL) << "planes array shorter than num_planes";
			EXPECT_EQ(qbuf(cam.fd, 0, row.planes - 1), EINVAL);
		}
		cam.map_all();
		cam.start();
		ASSERT_EQ(fakecam_produce(1), 1u);
		buffer_args d(0, row.planes);
		ASSERT_EQ(dqbuf(cam.fd, d), 0);
		EXPECT_EQ(d.b.length, row.planes);
		EXPECT_EQ(d.planes[0].bytesused, pm.plane_fmt[0].sizeimage);
		uint32_t seq = 7;
		EXPECT_TRUE(cam.frame_ok(d.b.index, &seq)) << "pattern or 0xA5 padding wrong";
		EXPECT_EQ(seq, 0u);
		if (row.planes > 1) {
			buffer_args q(0, row.planes);
			ASSERT_EQ(querybuf(cam.fd, q), 0);
			EXPECT_NE(q.planes[1].m.mem_offset, q.planes[0].m.mem_offset);
			EXPECT_EQ(try_mmap(cam.fd, q.planes[1].length, PROT_READ, MAP_SHARED, q.planes[1].m.mem_offset), 0);
		}
	}
}

// Catches a fake whose timestamps do not match the type its flags claim, or
// that stamps a frame later than its dequeue (see fakecam.h on vivid).
TEST_F(fakecam, timestamp_kinds)
{
	for (bool copy : {false, true}) {
		SCOPED_TRACE(copy ? "TS_COPY" : "monotonic");
		fakecam_config c = manual_config();
		c.ts_copy = copy;
		configure(c);
		camera cam;
		cam.setup(64, 48, 2);
		buffer_args q(0);
		q.b.timestamp.tv_sec = 7;
		q.b.timestamp.tv_usec = 8;
		ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_QBUF, &q.b)), 0);
		ASSERT_EQ(stream(cam.fd, true), 0);
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		ASSERT_EQ(fakecam_produce(1), 1u);
		buffer_args d(0);
		ASSERT_EQ(dqbuf(cam.fd, d), 0);
		timespec after;
		clock_gettime(CLOCK_MONOTONIC, &after);
		if (copy) {
			EXPECT_EQ(d.b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, static_cast<uint32_t>(V4L2_BUF_FLAG_TIMESTAMP_COPY));
			EXPECT_EQ(d.b.timestamp.tv_sec, 7);
			EXPECT_EQ(d.b.timestamp.tv_usec, 8);
		} else {
			EXPECT_EQ(d.b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK,
				  static_cast<uint32_t>(V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC));
			EXPECT_EQ(d.b.flags & V4L2_BUF_FLAG_TSTAMP_SRC_MASK, static_cast<uint32_t>(V4L2_BUF_FLAG_TSTAMP_SRC_EOF));
			EXPECT_GE(d.b.timestamp.tv_sec * 1000000LL + d.b.timestamp.tv_usec,
				  now.tv_sec * 1000000LL + now.tv_nsec / 1000);
			EXPECT_LE(d.b.timestamp.tv_sec * 1000000LL + d.b.timestamp.tv_usec,
				  after.tv_sec * 1000000LL + after.tv_nsec / 1000)
				<< "stamped when completed, not ahead of the dequeue";
		}
	}
}

struct flags_case {
	const char *what;
	bool ts_copy, mapped, flagged;
	uint32_t waiting;  // QUERYBUF while the frame waits for DQBUF
	uint32_t dequeued; // what DQBUF reports
};

// Catches buffer flags unlike the kernel's: DONE on what DQBUF returns (the
// V4L2 core clears it; vivid reports 0x2001 for a mapped buffer), ERROR
// lost on DQBUF or still shown by QUERYBUF after it, MAPPED or the
// timestamp kind wrong.
TEST_F(fakecam, buffer_flags_as_the_kernel_reports_them)
{
	constexpr uint32_t mono = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
	constexpr uint32_t copy = V4L2_BUF_FLAG_TIMESTAMP_COPY;
	constexpr uint32_t done = V4L2_BUF_FLAG_DONE, mapped = V4L2_BUF_FLAG_MAPPED, error = V4L2_BUF_FLAG_ERROR;
	const std::vector<flags_case> rows = {
		{"mapped", false, true, false, done | mapped | mono, 0x2001},
		{"not mapped", false, false, false, done | mono, mono},
		{"flagged frame", false, true, true, error | done | mapped | mono, error | mapped | mono},
		{"TS_COPY", true, true, false, done | mapped | copy, mapped | copy},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		fakecam_config c = manual_config();
		c.ts_copy = row.ts_copy;
		c.error_frames = row.flagged ? 1 : 0;
		configure(c);
		camera cam;
		cam.setup(64, 48, 2);
		if (row.mapped)
			cam.map_all();
		const uint32_t idle = (row.ts_copy ? copy : mono) | (row.mapped ? mapped : 0);
		buffer_args q(0);
		ASSERT_EQ(querybuf(cam.fd, q), 0);
		EXPECT_EQ(q.b.flags, idle) << "allocated";
		cam.start();
		ASSERT_EQ(querybuf(cam.fd, q), 0);
		EXPECT_EQ(q.b.flags, idle | V4L2_BUF_FLAG_QUEUED) << "queued";
		ASSERT_EQ(fakecam_produce(1), 1u);
		ASSERT_EQ(querybuf(cam.fd, q), 0);
		EXPECT_EQ(q.b.flags, row.waiting) << "done, waiting for DQBUF";
		buffer_args d(0);
		ASSERT_EQ(dqbuf(cam.fd, d), 0);
		EXPECT_EQ(d.b.index, 0u);
		EXPECT_EQ(d.b.flags, row.dequeued) << "DQBUF";
		ASSERT_EQ(querybuf(cam.fd, q), 0);
		EXPECT_EQ(q.b.flags, idle) << "dequeued";
	}
}

struct fail_case {
	const char *rules;
	std::function<int(camera &, int attempt)> call;
	std::vector<int> expected; // errno of attempts 1, 2, 3
};

// Catches FAKECAM_FAIL rules that fail the wrong call, the wrong time, or
// with the wrong errno, and a bad rule that is accepted.
TEST_F(fakecam, fail_injection)
{
	const std::vector<fail_case> rows = {
		{"S_FMT:EIO", [](camera &c, int) { return s_fmt(c.fd, 64, 48); }, {EIO, EIO, EIO}},
		{"REQBUFS:12:1", [](camera &c, int) { return reqbufs(c.fd, 3, &c.count); }, {ENOMEM, 0, 0}},
		{"QBUF:EBUSY:2", [](camera &c, int a) { return qbuf(c.fd, static_cast<unsigned>(a)); }, {0, EBUSY, 0}},
		{"VIDIOC_STREAMON:EPIPE:3,QUERYCAP:EIO:1",
		 [](camera &c, int) {
			 int r = stream(c.fd, true);
			 stream(c.fd, false);
			 return r;
		 },
		 {0, 0, EPIPE}},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.rules);
		fakecam_config c = manual_config();
		snprintf(c.fail, sizeof c.fail, "%s", row.rules);
		configure(c);
		camera cam;
		if (strncmp(row.rules, "S_FMT", 5) != 0 && strncmp(row.rules, "REQBUFS", 7) != 0)
			cam.setup(64, 48, 3);
		for (int a = 0; a < 3; a++)
			EXPECT_EQ(row.call(cam, a), row.expected[static_cast<size_t>(a)]) << "attempt " << a + 1;
	}
	fakecam_config bad = manual_config();
	snprintf(bad.fail, sizeof bad.fail, "NOPE:EIO");
	EXPECT_EQ(fakecam_configure(&bad), -EINVAL);
}

// Catches FAKECAM_EINTR refusing too few or too many times, or counting
// the refused calls wrong.
TEST_F(fakecam, eintr_before_every_ioctl)
{
	fakecam_config c = manual_config();
	c.eintr = 2;
	configure(c);
	auto retry = [](int fd, unsigned long req, void *arg) {
		int r;
		do
			r = ioctl(fd, req, arg);
		while (r < 0 && errno == EINTR);
		return err(r);
	};
	camera cam;
	v4l2_capability cap{};
	EXPECT_EQ(err(ioctl(cam.fd, VIDIOC_QUERYCAP, &cap)), EINTR);
	EXPECT_EQ(err(ioctl(cam.fd, VIDIOC_QUERYCAP, &cap)), EINTR);
	EXPECT_EQ(err(ioctl(cam.fd, VIDIOC_QUERYCAP, &cap)), 0);
	v4l2_format f{};
	f.type = capture_type;
	f.fmt.pix_mp.width = 64;
	f.fmt.pix_mp.height = 48;
	ASSERT_EQ(retry(cam.fd, VIDIOC_S_FMT, &f), 0);
	v4l2_requestbuffers r{};
	r.count = 1;
	r.type = capture_type;
	r.memory = V4L2_MEMORY_MMAP;
	ASSERT_EQ(retry(cam.fd, VIDIOC_REQBUFS, &r), 0);
	buffer_args q(0);
	ASSERT_EQ(retry(cam.fd, VIDIOC_QBUF, &q.b), 0);
	int t = capture_type;
	ASSERT_EQ(retry(cam.fd, VIDIOC_STREAMON, &t), 0);
	ASSERT_EQ(fakecam_produce(1), 1u);
	buffer_args d(0);
	ASSERT_EQ(retry(cam.fd, VIDIOC_DQBUF, &d.b), 0);
	fakecam_state st = state();
	EXPECT_EQ(st.ioctl_count[FAKECAM_IOC_QUERYCAP], 3u);
	EXPECT_EQ(st.ioctl_count[FAKECAM_IOC_DQBUF], 3u);
	EXPECT_EQ(st.frames, 1u);
}

// Catches FAKECAM_MMAP_FAIL_AT failing another buffer, or leaving a
// mapping recorded for a failed mmap.
TEST_F(fakecam, mmap_fail_at)
{
	fakecam_config c = manual_config();
	c.mmap_fail_at = 1;
	configure(c);
	camera cam;
	cam.setup(64, 48, 3);
	for (unsigned i = 0; i < 3; i++) {
		buffer_args x(i);
		ASSERT_EQ(querybuf(cam.fd, x), 0);
		EXPECT_EQ(try_mmap(cam.fd, x.planes[0].length, PROT_READ, MAP_SHARED, x.planes[0].m.mem_offset),
			  i == 1 ? ENOMEM : 0);
	}
	EXPECT_EQ(state().live_mappings, 0u);
}

// Catches an unplug that does not look like one: no POLLERR|POLLHUP for
// poll and epoll, ioctls other than ENODEV, frames after it, open working,
// mappings torn down.
TEST_F(fakecam, vanish_after)
{
	fakecam_config c = manual_config();
	c.vanish_after = 2;
	configure(c);
	camera cam;
	cam.setup(64, 48, 4);
	cam.map_all();
	cam.start();
	int ep = epoll_create1(EPOLL_CLOEXEC);
	epoll_event ev{};
	ev.events = EPOLLIN;
	ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, cam.fd, &ev), 0);
	EXPECT_EQ(fakecam_produce(5), 2u) << "no frames after the unplug";
	short re = revents(cam.fd);
	EXPECT_EQ(re & (POLLERR | POLLHUP), POLLERR | POLLHUP);
	epoll_event got{};
	ASSERT_EQ(epoll_wait(ep, &got, 1, 0), 1);
	EXPECT_EQ(got.events & (EPOLLERR | EPOLLHUP), static_cast<uint32_t>(EPOLLERR | EPOLLHUP));
	close(ep);
	buffer_args d(0);
	EXPECT_EQ(dqbuf(cam.fd, d), ENODEV);
	EXPECT_EQ(dqbuf(cam.fd, d), ENODEV);
	v4l2_capability cap{};
	EXPECT_EQ(err(ioctl(cam.fd, VIDIOC_QUERYCAP, &cap)), ENODEV);
	EXPECT_EQ(stream(cam.fd, false), ENODEV);
	fakecam_state st = state();
	EXPECT_TRUE(st.vanished);
	EXPECT_EQ(st.dqbuf_after_fault, 2u);
	EXPECT_TRUE(cam.frame_ok(0, nullptr)) << "mappings stay valid";
	EXPECT_EQ(open(test_path, O_RDWR), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(close(cam.fd), 0);
	cam.fd = -1;
}

// Catches a reopen of an unplugged device that answers unlike the kernel:
// the V4L2 core refuses an unregistered device with ENODEV while its node
// still exists, through every form of open, and a refused open is no open.
TEST_F(fakecam, reopen_after_unplug_is_enodev)
{
	using opener = std::function<int()>;
	const std::vector<std::pair<const char *, opener>> openers = {
		{"open", [] { return open(test_path, O_RDWR | O_NONBLOCK); }},
		{"open64", [] { return open64(test_path, O_RDONLY); }},
		{"openat", [] { return openat(AT_FDCWD, test_path, O_RDWR | O_CLOEXEC); }},
		{"__open_2", [] { return __open_2(test_path, O_RDWR); }},
		{"__openat64_2", [] { return __openat64_2(AT_FDCWD, test_path, O_RDWR); }},
	};
	fakecam_config c = manual_config();
	c.vanish_after = 1;
	configure(c);
	camera cam;
	cam.setup(64, 48, 2);
	cam.start();
	ASSERT_EQ(fakecam_produce(1), 1u);
	ASSERT_TRUE(state().vanished);
	for (const auto &[name, fn] : openers) {
		SCOPED_TRACE(name);
		errno = 0;
		EXPECT_EQ(fn(), -1);
		EXPECT_EQ(errno, ENODEV);
	}
	struct stat st{};
	EXPECT_EQ(stat(test_path, &st), 0) << "the node is still there";
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	fakecam_state s = state();
	EXPECT_EQ(s.opens, 1u);
	EXPECT_EQ(s.open_fds, 1u);
}

// Catches a streaming error unlike vb2's: a hang-up instead of POLLERR,
// DQBUF still handing out frames, or STREAMOFF not clearing it.
TEST_F(fakecam, eio_after_and_recovery)
{
	fakecam_config c = manual_config();
	c.eio_after = 2;
	configure(c);
	camera cam;
	cam.setup(64, 48, 3);
	cam.start();
	EXPECT_EQ(fakecam_produce(3), 2u);
	short re = revents(cam.fd);
	EXPECT_TRUE(re & POLLERR);
	EXPECT_FALSE(re & (POLLHUP | POLLIN)) << "an error is not a hang-up";
	buffer_args d(0);
	EXPECT_EQ(dqbuf(cam.fd, d), EIO) << "even with frames done";
	EXPECT_EQ(qbuf(cam.fd, 2), EIO);
	fakecam_state st = state();
	EXPECT_TRUE(st.error);
	EXPECT_EQ(st.dqbuf_after_fault, 1u);

	ASSERT_EQ(stream(cam.fd, false), 0);
	EXPECT_FALSE(state().error);
	cam.start();
	EXPECT_EQ(revents(cam.fd), 0);
	ASSERT_EQ(fakecam_produce(1), 1u);
	EXPECT_EQ(revents(cam.fd), POLLIN);
	ASSERT_EQ(dqbuf(cam.fd, d), 0);
	EXPECT_EQ(d.b.sequence, 0u);
}

struct poll_step {
	const char *what;
	std::function<void(camera &)> act;
	short expected; // revents for POLLIN|POLLPRI|POLLOUT|POLLRDHUP
};

struct poll_walk {
	const char *what;
	std::function<void(fakecam_config &)> knob;
	std::vector<poll_step> steps;
};

// A cross build runs these tests under user-mode QEMU, which answers some
// calls itself instead of passing them to the kernel: it drops socket
// options it does not know (the one that adds POLLPRI to an unplug), answers
// an ioctl it cannot translate with ENOSYS where the kernel says ENOTTY, and
// cannot start a program built for the target. The few tests that observe
// exactly those answers are skipped there; the native build runs them.
static bool under_user_mode_emulator()
{
	return getenv("FAKECAM_UNDER_USER_MODE_EMULATOR") != nullptr;
}

// Catches poll answers unlike a capture node's: POLLOUT ever (a capture
// queue is never writable, not even while in error or unplugged), POLLIN
// or nothing where vb2 says POLLERR, POLLERR where it says nothing, and an
// unplug without the V4L2 core's POLLERR|POLLHUP|POLLPRI. POLLIN|POLLRDHUP
// when unplugged is the socket's, documented in fakecam.h.
TEST_F(fakecam, poll_reports_what_a_capture_node_reports)
{
	if (under_user_mode_emulator())
		GTEST_SKIP() << "user-mode QEMU drops SO_SELECT_ERR_QUEUE, so an unplug shows no POLLPRI";
	constexpr short all = POLLIN | POLLPRI | POLLOUT | POLLRDHUP;
	constexpr short unplugged = POLLERR | POLLHUP | POLLPRI | POLLIN | POLLRDHUP;
	auto queue_all = [](camera &c) {
		for (uint32_t i = 0; i < c.count; i++)
			ASSERT_EQ(qbuf(c.fd, i), 0);
	};
	auto on = [](camera &c) { ASSERT_EQ(stream(c.fd, true), 0); };
	auto off = [](camera &c) { ASSERT_EQ(stream(c.fd, false), 0); };
	auto one_frame = [](camera &) { ASSERT_EQ(fakecam_produce(1), 1u); };
	auto take = [](camera &c) {
		buffer_args d(0);
		ASSERT_EQ(dqbuf(c.fd, d), 0);
	};
	const std::vector<poll_walk> walks = {
		{"lifecycle and streaming error",
		 [](fakecam_config &c) { c.eio_after = 2; },
		 {
			 {"opened", [](camera &) {}, POLLERR},
			 {"allocated", [](camera &c) { ASSERT_EQ(reqbufs(c.fd, 2, &c.count), 0); }, POLLERR},
			 {"streaming, nothing queued yet", on, POLLERR},
			 {"streaming, queued", queue_all, 0},
			 {"a frame done", one_frame, POLLIN},
			 {"dequeued", take, 0},
			 {"streaming error", one_frame, POLLERR},
			 {"stopped, error cleared", off, POLLERR},
			 {"restarted with nothing queued", on, POLLERR},
			 {"queued again", queue_all, 0},
			 {"stopped", off, POLLERR},
		 }},
		{"unplugged",
		 [](fakecam_config &c) { c.vanish_after = 1; },
		 {
			 {"allocated", [](camera &c) { ASSERT_EQ(reqbufs(c.fd, 2, &c.count), 0); }, POLLERR},
			 {"streaming, queued",
			  [&](camera &c) {
				  queue_all(c);
				  on(c);
			  },
			  0},
			 {"the frame that unplugs it", one_frame, unplugged},
		 }},
	};
	for (const auto &walk : walks) {
		SCOPED_TRACE(walk.what);
		fakecam_config c = manual_config();
		walk.knob(c);
		configure(c);
		camera cam;
		ASSERT_GE(cam.fd, 0);
		ASSERT_EQ(s_fmt(cam.fd, 64, 48, &cam.fmt), 0);
		int ep = epoll_create1(EPOLL_CLOEXEC);
		ASSERT_GE(ep, 0);
		epoll_event ev{};
		ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP;
		ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, cam.fd, &ev), 0);
		for (const auto &step : walk.steps) {
			SCOPED_TRACE(step.what);
			step.act(cam);
			pollfd p{cam.fd, all, 0};
			ASSERT_GE(poll(&p, 1, 0), 0);
			EXPECT_EQ(p.revents, step.expected) << "poll";
			epoll_event got{};
			int n = epoll_wait(ep, &got, 1, 0);
			EXPECT_EQ(n ? got.events : 0u, static_cast<uint32_t>(step.expected)) << "epoll";
			pollfd w{cam.fd, POLLOUT, 0};
			ASSERT_GE(poll(&w, 1, 0), 0);
			EXPECT_FALSE(w.revents & POLLOUT) << "a capture node is never writable";
		}
		close(ep);
	}
}

// Catches a fake whose blocking DQBUF returns early, or never, including
// when STREAMOFF comes while it waits.
TEST_F(fakecam, blocking_dqbuf_waits_for_frame_or_streamoff)
{
	camera cam(O_RDWR);
	cam.setup(64, 48, 2);
	cam.start();
	std::atomic<int> result{-1};
	std::thread t([&] {
		buffer_args d(0);
		result = dqbuf(cam.fd, d);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(result.load(), -1) << "DQBUF returned with nothing done";
	ASSERT_EQ(fakecam_produce(1), 1u);
	t.join();
	EXPECT_EQ(result.load(), 0);

	result = -1;
	std::thread t2([&] {
		buffer_args d(0);
		result = dqbuf(cam.fd, d);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	ASSERT_EQ(stream(cam.fd, false), 0);
	t2.join();
	EXPECT_EQ(result.load(), EINVAL);
}

// Catches a frame thread that stalls unpaced, or that does not count a
// period without a queued buffer as a gap in sequence.
TEST_F(fakecam, producer_thread_modes)
{
	{
		SCOPED_TRACE("unpaced");
		fakecam_config c = manual_config();
		c.manual = false;
		c.fps = 0;
		configure(c);
		camera cam;
		cam.setup(320, 240, 3);
		cam.map_all();
		cam.start();
		int64_t last_ts = 0;
		for (uint32_t i = 0; i < 20; i++) {
			ASSERT_EQ(revents(cam.fd, 5000), POLLIN);
			buffer_args d(0);
			ASSERT_EQ(dqbuf(cam.fd, d), 0);
			EXPECT_EQ(d.b.sequence, i);
			uint32_t seq = 0;
			EXPECT_TRUE(cam.frame_ok(d.b.index, &seq));
			EXPECT_EQ(seq, i & 0xff);
			int64_t ts = d.b.timestamp.tv_sec * 1000000LL + d.b.timestamp.tv_usec;
			EXPECT_GT(ts, last_ts);
			last_ts = ts;
			ASSERT_EQ(qbuf(cam.fd, d.b.index), 0);
		}
	}
	{
		SCOPED_TRACE("paced, starved");
		fakecam_config c = manual_config();
		c.manual = false;
		c.fps = 200;
		configure(c);
		camera cam;
		cam.setup(64, 48, 2);
		ASSERT_EQ(qbuf(cam.fd, 0), 0);
		ASSERT_EQ(stream(cam.fd, true), 0);
		ASSERT_EQ(revents(cam.fd, 5000), POLLIN);
		buffer_args a(0);
		ASSERT_EQ(dqbuf(cam.fd, a), 0);
		// Drops counted from here on all come after frame a.
		const unsigned long long dropped_at_a = state().dropped;
		ASSERT_TRUE(eventually([&] { return state().dropped >= dropped_at_a + 3; })) << "periods without a buffer";
		ASSERT_EQ(qbuf(cam.fd, 1), 0);
		ASSERT_EQ(revents(cam.fd, 5000), POLLIN);
		buffer_args b(0);
		ASSERT_EQ(dqbuf(cam.fd, b), 0);
		EXPECT_GE(b.b.sequence, a.b.sequence + 4) << "sequence counts every period";
		EXPECT_GT(b.b.timestamp.tv_sec * 1000000LL + b.b.timestamp.tv_usec,
			  a.b.timestamp.tv_sec * 1000000LL + a.b.timestamp.tv_usec);
	}
}

// Catches a state file that is missing, stale or torn for out-of-process
// tests, or temporary files left beside it.
TEST_F(fakecam, state_file)
{
	std::string dir = temp_dir();
	ASSERT_FALSE(dir.empty());
	std::string path = dir + "/state";
	fakecam_config c = manual_config();
	snprintf(c.state_file, sizeof c.state_file, "%s", path.c_str());
	configure(c);
	{
		camera cam;
		cam.setup(64, 48, 2);
		cam.map_all();
		cam.start();
		auto kv = fakecam_read_state_file(path);
		EXPECT_EQ(kv["open_fds"], "1");
		EXPECT_EQ(kv["buffers"], "2");
		EXPECT_EQ(kv["live_mappings"], "2");
		EXPECT_EQ(kv["streaming"], "1");
		EXPECT_EQ(kv["width"], "64");
		EXPECT_EQ(kv["ioctl_seq"], "S_FMT,REQBUFS,QUERYBUF,QUERYBUF,QBUF,QBUF,STREAMON");
		EXPECT_EQ(kv["pid"], std::to_string(getpid()));
		ASSERT_EQ(fakecam_produce(2), 2u);
		buffer_args d(0);
		ASSERT_EQ(dqbuf(cam.fd, d), 0);
		EXPECT_TRUE(eventually([&] {
			auto m = fakecam_read_state_file(path);
			return m["frames"] == "2" && m["ioctl.DQBUF"] == "1" && m["done"] == "1";
		})) << "per-frame counters reach the file from the library's thread";
	}
	auto kv = fakecam_read_state_file(path);
	EXPECT_EQ(kv["open_fds"], "0");
	EXPECT_EQ(kv["closes"], "1");
	EXPECT_EQ(kv["live_mappings"], "0");
	EXPECT_EQ(kv["buffers"], "0");
	for (const char *key : {"mapped_bytes", "queued", "vanished", "error", "frames_since_streamon", "dropped",
				"last_sequence", "opens", "dqbuf_after_fault", "height", "bytesperline", "num_planes",
				"ioctl_seq_len", "ioctl.QUERYCAP", "ioctl.OTHER", "writes"})
		EXPECT_EQ(kv.count(key), 1u) << key;
	std::string cmd = "ls " + dir + " | wc -l";
	FILE *p = popen(cmd.c_str(), "r");
	int files = 0;
	ASSERT_EQ(fscanf(p, "%d", &files), 1);
	pclose(p);
	EXPECT_EQ(files, 1) << "no temporary files left behind";
	fakecam_config plain = manual_config();
	configure(plain);
	unlink(path.c_str());
	rmdir(dir.c_str());
}

// Runs in a child started by env_knobs_in_a_fresh_process, configured only by the
// environment the library read when it loaded.
TEST(fakecam_child, streams_as_configured_by_environment)
{
	if (!getenv("FAKECAM_CHILD"))
		GTEST_SKIP() << "only run as the child of env_knobs_in_a_fresh_process";
	camera cam(O_RDWR | O_CLOEXEC, getenv("FAKECAM_PATH"));
	ASSERT_GE(cam.fd, 0) << strerror(errno);
	ASSERT_EQ(s_fmt(cam.fd, 640, 480, &cam.fmt), 0);
	ASSERT_EQ(reqbufs(cam.fd, 8, &cam.count), 0);
	cam.map_all();
	cam.start();
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(revents(cam.fd, 5000), POLLIN);
		buffer_args d(0);
		ASSERT_EQ(dqbuf(cam.fd, d), 0);
		ASSERT_TRUE(cam.frame_ok(d.b.index, nullptr));
		ASSERT_EQ(qbuf(cam.fd, d.b.index), 0);
	}
	ASSERT_EQ(stream(cam.fd, false), 0);
}

// Catches knobs that do not reach a process that only has the environment
// (the LD_PRELOAD use), or a state file not written there.
TEST(fakecam_env, env_knobs_in_a_fresh_process)
{
	if (under_user_mode_emulator())
		GTEST_SKIP() << "user-mode QEMU cannot start the target's programs without binfmt";
	if (getenv("FAKECAM_CHILD"))
		GTEST_SKIP();
	std::string dir = temp_dir();
	ASSERT_FALSE(dir.empty());
	std::string state_path = dir + "/state";
	Dl_info info{};
	ASSERT_NE(dladdr(reinterpret_cast<void *>(&fakecam_configure), &info), 0);
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	ASSERT_GT(n, 0);
	self[n] = 0;
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		setenv("FAKECAM_CHILD", "1", 1);
		setenv("LD_PRELOAD", info.dli_fname, 1);
		setenv("FAKECAM_PATH", (dir + "/cam").c_str(), 1);
		setenv("FAKECAM_FPS", "0", 1);
		setenv("FAKECAM_BUFFERS", "3", 1);
		setenv("FAKECAM_WIDTH", "320", 1);
		setenv("FAKECAM_HEIGHT", "240", 1);
		setenv("FAKECAM_STRIDE", "384", 1);
		setenv("FAKECAM_STATE", state_path.c_str(), 1);
		execl(self, self, "--gtest_filter=fakecam_child.*", static_cast<char *>(nullptr));
		_exit(127);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	auto kv = fakecam_read_state_file(state_path);
	EXPECT_EQ(kv["opens"], "1");
	EXPECT_EQ(kv["closes"], "1");
	EXPECT_EQ(kv["width"], "320");
	EXPECT_EQ(kv["bytesperline"], "384");
	EXPECT_EQ(kv["buffers"], "0");
	EXPECT_EQ(kv["live_mappings"], "0");
	EXPECT_GE(std::stoul(kv["frames"].empty() ? "0" : kv["frames"]), 5u);
	EXPECT_EQ(kv["ioctl_seq"].rfind("S_FMT,REQBUFS,QUERYBUF,QUERYBUF,QUERYBUF,QBUF,QBUF,QBUF,STREAMON,DQBUF", 0), 0u)
		<< kv["ioctl_seq"];
	unlink(state_path.c_str());
	rmdir(dir.c_str());
}

// Catches the environment parser drifting from the documented knob names.
TEST(fakecam_env, parses_every_knob)
{
	const std::vector<std::pair<const char *, const char *>> env = {
		{"FAKECAM_PATH", "/dev/x"},     {"FAKECAM_FPS", "0"},         {"FAKECAM_BUFFERS", "5"},
		{"FAKECAM_WIDTH", "800"},       {"FAKECAM_HEIGHT", "600"},    {"FAKECAM_PLANES", "3"},
		{"FAKECAM_STRIDE", "1024"},     {"FAKECAM_TS_COPY", "1"},     {"FAKECAM_FAIL", "DQBUF:EIO:4"},
		{"FAKECAM_EINTR", "2"},         {"FAKECAM_MMAP_FAIL_AT", "1"}, {"FAKECAM_VANISH_AFTER", "9"},
		{"FAKECAM_EIO_AFTER", "11"},    {"FAKECAM_STATE", "/tmp/s"},  {"FAKECAM_PATTERN", "ramp"},
	};
	for (const auto &[k, v] : env)
		setenv(k, v, 1);
	fakecam_config c;
	EXPECT_EQ(fakecam_config_from_env(&c), 0);
	EXPECT_STREQ(c.path, "/dev/x");
	EXPECT_EQ(c.fps, 0u);
	EXPECT_EQ(c.buffers, 5u);
	EXPECT_EQ(c.width, 800u);
	EXPECT_EQ(c.height, 600u);
	EXPECT_EQ(c.planes, 3u);
	EXPECT_EQ(c.stride, 1024u);
	EXPECT_TRUE(c.ts_copy);
	EXPECT_STREQ(c.fail, "DQBUF:EIO:4");
	EXPECT_EQ(c.eintr, 2u);
	EXPECT_EQ(c.mmap_fail_at, 1);
	EXPECT_EQ(c.vanish_after, 9u);
	EXPECT_EQ(c.eio_after, 11u);
	EXPECT_STREQ(c.state_file, "/tmp/s");
	EXPECT_FALSE(c.manual);
	EXPECT_TRUE(c.ramp);
	setenv("FAKECAM_FAIL", "DQBUF:NOTANERRNO", 1);
	setenv("FAKECAM_FPS", "fast", 1);
	EXPECT_EQ(fakecam_config_from_env(&c), -EINVAL);
	EXPECT_STREQ(c.fail, "");
	EXPECT_EQ(c.fps, 30u);
	for (const auto &[k, v] : env)
		unsetenv(k);
}

// Catches interception leaking onto other files, descriptors or mappings,
// or missing an open variant.
TEST_F(fakecam, intercepts_only_the_device)
{
	if (under_user_mode_emulator())
		GTEST_SKIP() << "user-mode QEMU answers a V4L2 ioctl on another file with ENOSYS, not ENOTTY";
	using opener = std::function<int()>;
	const std::vector<std::pair<const char *, opener>> openers = {
		{"open", [] { return open(test_path, O_RDWR); }},
		{"open64", [] { return open64(test_path, O_RDWR); }},
		{"openat", [] { return openat(AT_FDCWD, test_path, O_RDWR); }},
		{"openat64", [] { return openat64(AT_FDCWD, test_path, O_RDWR); }},
		{"__open_2", [] { return __open_2(test_path, O_RDWR); }},
		{"__open64_2", [] { return __open64_2(test_path, O_RDWR); }},
		{"__openat_2", [] { return __openat_2(AT_FDCWD, test_path, O_RDWR); }},
		{"__openat64_2", [] { return __openat64_2(AT_FDCWD, test_path, O_RDWR); }},
	};
	for (const auto &[name, fn] : openers) {
		SCOPED_TRACE(name);
		int fd = fn();
		ASSERT_GE(fd, 0);
		v4l2_capability cap{};
		EXPECT_EQ(err(ioctl(fd, VIDIOC_QUERYCAP, &cap)), 0);
		EXPECT_EQ(close(fd), 0);
	}
	EXPECT_EQ(state().opens, openers.size());

	int dev = open("/dev", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dev, 0);
	EXPECT_EQ(openat(dev, test_path + 5, O_RDWR), -1) << "relative to another directory is another file";
	close(dev);
	EXPECT_EQ(open("/dev/fakecam-test", O_RDWR), -1) << "prefix of the path";

	// Other descriptors and mappings keep working while the device streams.
	camera cam;
	cam.setup(64, 48, 2);
	cam.map_all();
	cam.start();
	std::atomic<bool> stop{false};
	std::atomic<int> failures{0};
	std::thread noise([&] {
		while (!stop) {
			int p[2];
			if (pipe(p) != 0) {
				++failures;
				continue;
			}
			if (write(p[1], "abc", 3) != 3)
				++failures;
			int avail = 0;
			if (ioctl(p[0], FIONREAD, &avail) != 0 || avail != 3)
				++failures;
			void *m = mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (m == MAP_FAILED || munmap(m, 3 * page) != 0)
				++failures;
			if (close(p[0]) != 0 || close(p[1]) != 0)
				++failures;
		}
	});
	for (int i = 0; i < 200; i++) {
		ASSERT_EQ(fakecam_produce(1), 1u);
		buffer_args d(0);
		ASSERT_EQ(dqbuf(cam.fd, d), 0);
		ASSERT_TRUE(cam.frame_ok(d.b.index, nullptr));
		ASSERT_EQ(qbuf(cam.fd, d.b.index), 0);
	}
	stop = true;
	noise.join();
	EXPECT_EQ(failures.load(), 0);
	EXPECT_EQ(state().live_mappings, 2u);
	int nul = open("/dev/null", O_RDWR);
	ASSERT_GE(nul, 0);
	v4l2_capability cap{};
	EXPECT_EQ(err(ioctl(nul, VIDIOC_QUERYCAP, &cap)), ENOTTY);
	EXPECT_EQ(close(nul), 0);
	EXPECT_EQ(state().opens, openers.size() + 1);
}

// Catches a checker that passes a frame copied with the wrong pitch or
// with one wrong byte, and a pattern that does not cover every value.
TEST(fakecam_pattern, fill_and_check)
{
	const uint32_t w = 640, h = 480, stride = 704;
	std::vector<uint8_t> strided(stride * h * 3 / 2), packed(w * h * 3 / 2);
	fakecam_fill(strided.data(), w, h, stride, 0x1234);
	EXPECT_TRUE(fakecam_check_strided(strided.data(), w, h, stride, true, nullptr));
	bool seen_y[256] = {}, seen_u[256] = {}, seen_v[256] = {};
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++) {
			ASSERT_EQ(strided[y * stride + x], fakecam_y(x, y, 0x1234));
			seen_y[strided[y * stride + x]] = true;
		}
	for (uint32_t cy = 0; cy < h / 2; cy++)
		for (uint32_t cx = 0; cx < w / 2; cx++) {
			const uint8_t *p = &strided[stride * h + cy * stride + 2 * cx];
			ASSERT_EQ(p[0], fakecam_u(cx, cy, 0x1234));
			ASSERT_EQ(p[1], fakecam_v(cx, cy, 0x1234));
			seen_u[p[0]] = seen_v[p[1]] = true;
		}
	for (int i = 0; i < 256; i++)
		ASSERT_TRUE(seen_y[i] && seen_u[i] && seen_v[i]) << i;
	EXPECT_EQ(strided[w], FAKECAM_PAD_BYTE);

	// Correct pitch conversion passes.
	for (uint32_t r = 0; r < h * 3 / 2; r++)
		memcpy(&packed[r * w], &strided[r * stride], w);
	uint32_t seq = 0;
	EXPECT_TRUE(fakecam_check_packed(packed.data(), w, h, &seq));
	EXPECT_EQ(seq, 0x34u);
	// Copying the padding along fails.
	memcpy(packed.data(), strided.data(), packed.size());
	EXPECT_FALSE(fakecam_check_packed(packed.data(), w, h, nullptr));
	// One wrong byte fails.
	fakecam_fill(packed.data(), w, h, w, 5);
	EXPECT_TRUE(fakecam_check_packed(packed.data(), w, h, &seq));
	packed[w * h + 3] ^= 1;
	EXPECT_FALSE(fakecam_check_packed(packed.data(), w, h, nullptr));
}

// Catches a device path or descriptor that does not stat as a character
// device (GStreamer's v4l2src refuses to open anything else), or a stat
// answer leaking onto other paths.
TEST_F(fakecam, stats_as_a_character_device)
{
	struct stat by_path{};
	ASSERT_EQ(stat(test_path, &by_path), 0) << strerror(errno);
	EXPECT_TRUE(S_ISCHR(by_path.st_mode));
	EXPECT_EQ(by_path.st_mode & 07777, 0660u);
	EXPECT_EQ(major(by_path.st_rdev), static_cast<unsigned>(FAKECAM_RDEV_MAJOR));
	EXPECT_EQ(minor(by_path.st_rdev), static_cast<unsigned>(FAKECAM_RDEV_MINOR));
	struct stat by_link{}, by_at{};
	ASSERT_EQ(lstat(test_path, &by_link), 0);
	ASSERT_EQ(fstatat(AT_FDCWD, test_path, &by_at, 0), 0);
	EXPECT_EQ(by_link.st_rdev, by_path.st_rdev);
	EXPECT_EQ(by_at.st_ino, by_path.st_ino);
	struct statx sx{};
	ASSERT_EQ(statx(AT_FDCWD, test_path, 0, STATX_BASIC_STATS, &sx), 0);
	EXPECT_TRUE(S_ISCHR(sx.stx_mode));
	EXPECT_EQ(sx.stx_rdev_major, static_cast<unsigned>(FAKECAM_RDEV_MAJOR));

	camera cam;
	ASSERT_GE(cam.fd, 0);
	struct stat by_fd{};
	ASSERT_EQ(fstat(cam.fd, &by_fd), 0);
	EXPECT_TRUE(S_ISCHR(by_fd.st_mode));
	EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << "the path and its descriptor are one inode";
	ASSERT_EQ(statx(cam.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx), 0);
	EXPECT_EQ(sx.stx_ino, by_path.st_ino);

	struct stat other{};
	ASSERT_EQ(stat("/dev/null", &other), 0);
	EXPECT_NE(other.st_rdev, by_path.st_rdev);
	EXPECT_EQ(stat("/dev/fakecam-test", &other), -1) << "prefix of the path";
	EXPECT_EQ(errno, ENOENT);
	int nul = open("/dev/null", O_RDONLY);
	ASSERT_GE(nul, 0);
	ASSERT_EQ(fstat(nul, &other), 0);
	EXPECT_NE(other.st_rdev, by_path.st_rdev);
	close(nul);
}

using duplicator = std::function<int(int fd)>;

// Catches a dup that the fake does not know (ioctls on it go to the kernel,
// GStreamer's v4l2src streams on one), a dup that is another owner instead
// of the same open file, and a close of one descriptor that releases the
// open file while a dup still refers to it.
TEST_F(fakecam, dups_share_the_open_file)
{
	const std::vector<std::pair<const char *, duplicator>> ways = {
		{"dup", [](int fd) { return dup(fd); }},
		{"dup2", [](int fd) { return dup2(fd, 900); }},
		{"dup3", [](int fd) { return dup3(fd, 901, O_CLOEXEC); }},
		{"F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 902); }},
		{"F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 903); }},
	};
	for (const auto &[name, make] : ways) {
		SCOPED_TRACE(name);
		configure(manual_config());
		camera cam;
		ASSERT_EQ(s_fmt(cam.fd, 64, 48, &cam.fmt), 0);
		int copy = make(cam.fd);
		ASSERT_GE(copy, 0) << strerror(errno);
		EXPECT_EQ(state().open_fds, 2u);
		struct stat st{};
		ASSERT_EQ(fstat(copy, &st), 0);
		EXPECT_TRUE(S_ISCHR(st.st_mode));
		// Buffers asked on the copy belong to the open file both refer to.
		uint32_t granted = 0;
		ASSERT_EQ(reqbufs(copy, 2, &granted), 0);
		cam.count = granted;
		cam.map_all();
		ASSERT_EQ(qbuf(cam.fd, 0), 0);
		ASSERT_EQ(qbuf(copy, 1), 0);
		ASSERT_EQ(stream(copy, true), 0);
		ASSERT_EQ(fakecam_produce(1), 1u);
		EXPECT_EQ(revents(cam.fd), POLLIN);
		buffer_args d(0);
		ASSERT_EQ(dqbuf(cam.fd, d), 0) << "the original owns what the copy asked for";
		EXPECT_TRUE(cam.frame_ok(d.b.index, nullptr));

		ASSERT_EQ(close(cam.fd), 0);
		cam.fd = -1;
		fakecam_state st_after = state();
		EXPECT_EQ(st_after.open_fds, 1u);
		EXPECT_EQ(st_after.closes, 0u) << "the copy still holds the open file";
		EXPECT_TRUE(st_after.streaming);
		EXPECT_EQ(st_after.buffers, 2u);
		ASSERT_EQ(qbuf(copy, d.b.index), 0);
		ASSERT_EQ(stream(copy, false), 0);
		ASSERT_EQ(close(copy), 0);
		st_after = state();
		EXPECT_EQ(st_after.open_fds, 0u);
		EXPECT_EQ(st_after.closes, 1u);
		EXPECT_EQ(st_after.buffers, 0u) << "the last close frees the owner's queue";
	}
}

// Catches dup2 onto a descriptor of the device that leaves the replaced
// open file (and its queue) behind.
TEST_F(fakecam, dup2_onto_the_device_closes_it)
{
	if (under_user_mode_emulator())
		GTEST_SKIP() << "user-mode QEMU answers a V4L2 ioctl on another file with ENOSYS, not ENOTTY";
	camera cam;
	cam.setup(64, 48, 2);
	int nul = open("/dev/null", O_RDONLY);
	ASSERT_GE(nul, 0);
	ASSERT_EQ(dup2(nul, cam.fd), cam.fd);
	fakecam_state st = state();
	EXPECT_EQ(st.open_fds, 0u);
	EXPECT_EQ(st.closes, 1u);
	EXPECT_EQ(st.buffers, 0u);
	v4l2_capability cap{};
	EXPECT_EQ(err(ioctl(cam.fd, VIDIOC_QUERYCAP, &cap)), ENOTTY) << "now /dev/null";
	close(nul);
}

// Catches the frame sizes and rate v4l2src builds its caps from disagreeing
// with what S_FMT grants and the frames come at.
TEST_F(fakecam, answers_frame_sizes_and_rate)
{
	struct row {
		const char *what;
		unsigned width, height, fps;
		uint32_t type, min_width, max_width, min_height, max_height;
	};
	const std::vector<row> rows = {
		{"free size", 0, 0, 30, V4L2_FRMSIZE_TYPE_STEPWISE, 16, FAKECAM_MAX_WIDTH, 16, FAKECAM_MAX_WIDTH},
		{"forced width", 1280, 0, 25, V4L2_FRMSIZE_TYPE_STEPWISE, 1280, 1280, 16, FAKECAM_MAX_WIDTH},
		{"forced size", 1280, 720, 60, V4L2_FRMSIZE_TYPE_DISCRETE, 1280, 1280, 720, 720},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		fakecam_config c = manual_config();
		c.manual = false;
		c.fps = r.fps;
		c.width = r.width;
		c.height = r.height;
		configure(c);
		camera cam;
		v4l2_frmsizeenum fs{};
		fs.pixel_format = V4L2_PIX_FMT_NV12;
		ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_ENUM_FRAMESIZES, &fs)), 0);
		EXPECT_EQ(fs.type, r.type);
		if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
			EXPECT_EQ(fs.discrete.width, r.min_width);
			EXPECT_EQ(fs.discrete.height, r.min_height);
		} else {
			EXPECT_EQ(fs.stepwise.min_width, r.min_width);
			EXPECT_EQ(fs.stepwise.max_width, r.max_width);
			EXPECT_EQ(fs.stepwise.min_height, r.min_height);
			EXPECT_EQ(fs.stepwise.max_height, r.max_height);
			EXPECT_EQ(fs.stepwise.step_width, 2u);
		}
		fs.index = 1;
		EXPECT_EQ(err(ioctl(cam.fd, VIDIOC_ENUM_FRAMESIZES, &fs)), EINVAL);
		fs.index = 0;
		fs.pixel_format = V4L2_PIX_FMT_YUYV;
		EXPECT_EQ(err(ioctl(cam.fd, VIDIOC_ENUM_FRAMESIZES, &fs)), EINVAL);

		v4l2_streamparm p{};
		p.type = capture_type;
		ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_G_PARM, &p)), 0);
		EXPECT_EQ(p.parm.capture.capability, static_cast<uint32_t>(V4L2_CAP_TIMEPERFRAME));
		EXPECT_EQ(p.parm.capture.timeperframe.numerator, 1u);
		EXPECT_EQ(p.parm.capture.timeperframe.denominator, r.fps);
		p.parm.capture.timeperframe = {1, 1000};
		ASSERT_EQ(err(ioctl(cam.fd, VIDIOC_S_PARM, &p)), 0);
		EXPECT_EQ(p.parm.capture.timeperframe.denominator, r.fps) << "the sensor's rate, whatever is asked";
	}
}

// Catches a frame thread a benchmark cannot find by its documented name.
TEST_F(fakecam, frame_thread_has_its_name)
{
	camera cam;
	ASSERT_GE(cam.fd, 0);
	auto named_thread = [] {
		bool found = false;
		DIR *tasks = opendir("/proc/self/task");
		while (tasks && !found) {
			dirent *e = readdir(tasks);
			if (!e)
				break;
			std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
			std::string name;
			found = std::getline(comm, name) && name == FAKECAM_THREAD_NAME;
		}
		if (tasks)
			closedir(tasks);
		return found;
	};
	// The thread names itself once it runs.
	EXPECT_TRUE(eventually(named_thread));
}

// Catches configure silently resetting a device that is in use, or
// accepting an invalid configuration.
TEST_F(fakecam, configure_refused_while_open)
{
	camera cam;
	ASSERT_GE(cam.fd, 0);
	fakecam_config c = manual_config();
	EXPECT_EQ(fakecam_configure(&c), -EBUSY);
	c.planes = 9;
	cam.release();
	EXPECT_EQ(fakecam_configure(&c), -EINVAL);
}

} // namespace

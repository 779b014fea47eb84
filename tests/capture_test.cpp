// The capture and the stream handlers, driven directly on the simulated
// camera linked into this binary (manual frames), with the PipeWire log
// captured: what the device saw, what is still held, what was logged.
#include "fakecam.h"
#include "log_capture.h"
#include "tovrend.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char device[] = "/dev/video-test";

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

fakecam_state camera()
{
	fakecam_state st;
	fakecam_get_state(&st);
	return st;
}

unsigned long long calls(fakecam_ioc which) { return camera().ioctl_count[which]; }

std::string err(const char *what, int e)
{
	return std::string("E ") + what + strerror(e);
}

const std::string setup_failed = std::string("V4L2 setup on ") + device + " failed: ";

// One service context on a real main loop and an unconnected stream: the
// stream accepts parameters and triggers, but runs no cycle of its own, so
// each step of a frame's way can be taken by hand.
class capture : public ::testing::Test {
protected:
	log_capture log;
	camera_ctx ctx;

	static fakecam_config config()
	{
		fakecam_config c = fakecam_default_config();
		strcpy(c.path, device);
		c.manual = true;
		return c;
	}
	void configure(const fakecam_config &c) { ASSERT_EQ(fakecam_configure(&c), 0); }

	void SetUp() override
	{
		pw_init(nullptr, nullptr);
		configure(config());
		camera_ctx_init(&ctx);
		ctx.device_path = device;
		ctx.loop = pw_main_loop_new(nullptr);
		ctx.stream = pw_stream_new_simple(pw_main_loop_get_loop(ctx.loop), "capture-test",
						  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", nullptr),
						  &stream_events, &ctx);
		// The service's own timer: a failed camera takes the node out of
		// the graph through it, which is how linked consumers learn of it.
		ctx.republish = pw_loop_add_timer(pw_main_loop_get_loop(ctx.loop), on_republish, &ctx);
		// After the stream's context, which applies the client
		// configuration's log level.
		log.install();
		ctx.format.format = SPA_VIDEO_FORMAT_NV12;
		ctx.format.size = SPA_RECTANGLE(1280, 720);
		ctx.have_format = 1;
	}
	void TearDown() override
	{
		v4l2_stop(&ctx);
		pw_loop_destroy_source(pw_main_loop_get_loop(ctx.loop), ctx.republish);
		pw_stream_destroy(ctx.stream);
		pw_main_loop_destroy(ctx.loop);
		pw_deinit();
	}

	// The invariants every stop must restore, and a device with nothing of
	// ours left in it.
	void expect_released()
	{
		EXPECT_EQ(ctx.fd, -1);
		EXPECT_EQ(ctx.n_buffers, 0u);
		EXPECT_EQ(ctx.ready_index, -1);
		EXPECT_EQ(ctx.io_source, nullptr);
		fakecam_state st = camera();
		EXPECT_EQ(st.open_fds, 0u);
		EXPECT_EQ(st.live_mappings, 0u);
		EXPECT_EQ(st.buffers, 0u) << "driver buffers never released";
	}
	// Runs the loop as the service does, for a bounded number of wake-ups.
	void iterate(int times)
	{
		for (int i = 0; i < times; i++)
			pw_loop_iterate(pw_main_loop_get_loop(ctx.loop), 5);
	}
	void frame_ready() { on_frame_ready(&ctx, ctx.fd, SPA_IO_IN); }
	// Whether the node leaves the graph, so that its linked consumers'
	// streams stop: the loop is run until it does (bounded).
	bool consumers_told()
	{
		for (int i = 0; i < 100; i++) {
			for (const auto &l : log.lines)
				if (l == leaves)
					return true;
			pw_loop_iterate(pw_main_loop_get_loop(ctx.loop), 5);
		}
		return false;
	}
	static inline const std::string leaves =
		"I node leaves the graph until the camera is tried again";
};

// The whole acquire/release cycle in the order a real driver needs it.
TEST_F(capture, start_then_stop_releases_everything)
{
	v4l2_start(&ctx);
	ASSERT_GE(ctx.fd, 0);
	EXPECT_NE(ctx.io_source, nullptr);
	EXPECT_EQ(ctx.n_buffers, 4u);
	EXPECT_EQ(ctx.capture_stride, 1280u);
	fakecam_state st = camera();
	EXPECT_TRUE(st.streaming);
	EXPECT_EQ(st.queued, 4u);
	EXPECT_EQ(st.live_mappings, 4u);
	EXPECT_EQ(std::string(st.ioctl_seq),
		  "ENUM_FMT,S_FMT,REQBUFS,QUERYBUF,QBUF,QUERYBUF,QBUF,QUERYBUF,QBUF,QUERYBUF,QBUF,STREAMON");
	EXPECT_EQ(log.lines, std::vector<std::string>{
		"I camera streaming 1280x720 NV12 from /dev/video-test"});

	v4l2_stop(&ctx);
	expect_released();
	// Streaming off before the buffers are freed, and only after unmapping:
	// a real driver refuses to free mapped buffers.
	EXPECT_EQ(std::string(camera().ioctl_seq),
		  "ENUM_FMT,S_FMT,REQBUFS,QUERYBUF,QBUF,QUERYBUF,QBUF,QUERYBUF,QBUF,QUERYBUF,QBUF,STREAMON,"
		  "STREAMOFF,REQBUFS");
	ASSERT_FALSE(log.lines.empty());
	EXPECT_EQ(log.lines.back(), "I camera stopped");
}

// Start/stop cycles find what one run misses: a leaked descriptor, mapping
// or driver buffer shows up as a busy device or a growing count.
TEST_F(capture, repeated_cycles_leave_nothing_behind)
{
	for (int i = 0; i < 20; i++) {
		v4l2_start(&ctx);
		ASSERT_GE(ctx.fd, 0) << "cycle " << i;
		ASSERT_EQ(fakecam_produce(1), 1u);
		frame_ready();
		v4l2_stop(&ctx);
		expect_released();
	}
	EXPECT_EQ(camera().opens, 20u);
	EXPECT_EQ(camera().closes, 20u);
}

struct grant_case {
	const char *name;
	unsigned granted;
	bool starts;
	uint32_t mapped;
};

void PrintTo(const grant_case &c, std::ostream *os) { *os << c.name; }

class granted_buffers : public capture, public ::testing::WithParamInterface<grant_case> {};

// Too few buffers cannot stream; more than four are left with the driver.
TEST_P(granted_buffers, decide_the_ring)
{
	auto c = config();
	c.buffers = GetParam().granted;
	configure(c);
	v4l2_start(&ctx);
	if (!GetParam().starts) {
		expect_released();
		EXPECT_EQ(log.lines, (std::vector<std::string>{
			"E " + setup_failed + strerror(EINVAL), "I camera stopped"}));
		EXPECT_TRUE(consumers_told());
		return;
	}
	EXPECT_EQ(ctx.n_buffers, GetParam().mapped);
	EXPECT_EQ(camera().queued, GetParam().mapped);
	EXPECT_EQ(camera().live_mappings, GetParam().mapped);
	EXPECT_EQ(calls(FAKECAM_IOC_QUERYBUF), GetParam().mapped);
}

INSTANTIATE_TEST_SUITE_P(cases, granted_buffers,
			 ::testing::Values(grant_case{"one", 1, false, 0}, grant_case{"two", 2, true, 2},
					   grant_case{"four", 4, true, 4}, grant_case{"six", 6, true, 4}),
			 [](const auto &info) { return std::string(info.param.name); });

struct failure_case {
	const char *name;
	const char *fail;     // FAKECAM_FAIL syntax
	int mmap_fail_at;     // -1: none
	unsigned width, height, planes;
	std::vector<std::string> logged;
	unsigned long long querybufs;
	uint32_t pixelformat = 0; // what S_FMT answers; 0: NV12
	bool io_mc = false;       // the node is set up through a media device
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class setup_failure : public capture, public ::testing::WithParamInterface<failure_case> {};

// Every way the setup can fail ends with the device closed, every mapping
// undone and the driver's buffers released, and says why once.
TEST_P(setup_failure, ends_closed_and_says_why)
{
	const auto &p = GetParam();
	auto c = config();
	strcpy(c.fail, p.fail);
	c.mmap_fail_at = p.mmap_fail_at;
	c.width = p.width;
	c.height = p.height;
	c.planes = p.planes;
	c.pixelformat = p.pixelformat;
	c.io_mc = p.io_mc;
	configure(c);
	v4l2_start(&ctx);
	expect_released();
	EXPECT_EQ(log.lines, p.logged);
	EXPECT_TRUE(consumers_told());
	EXPECT_EQ(calls(FAKECAM_IOC_QUERYBUF), p.querybufs);
	EXPECT_EQ(calls(FAKECAM_IOC_STREAMON), std::string(p.fail).rfind("STREAMON", 0) == 0 ? 1u : 0u);
}

const std::string stopped = "I camera stopped";

INSTANTIATE_TEST_SUITE_P(cases, setup_failure, ::testing::Values(
	failure_case{"s_fmt_busy", "S_FMT:EBUSY", -1, 0, 0, 1,
		     {err(setup_failed.c_str(), EBUSY), stopped}, 0},
	failure_case{"reqbufs_nomem", "REQBUFS:ENOMEM:1", -1, 0, 0, 1,
		     {err(setup_failed.c_str(), ENOMEM), stopped}, 0},
	failure_case{"querybuf_io", "QUERYBUF:EIO:2", -1, 0, 0, 1,
		     {err(setup_failed.c_str(), EIO), stopped}, 2},
	failure_case{"qbuf_io", "QBUF:EIO:3", -1, 0, 0, 1,
		     {err(setup_failed.c_str(), EIO), stopped}, 3},
	failure_case{"streamon_io", "STREAMON:EIO", -1, 0, 0, 1,
		     {err(setup_failed.c_str(), EIO), stopped}, 4},
	// A broken pipe from a node set up through a media device: the
	// pipeline is set up as tovren-select setup does, here in vain (no
	// media device lists the simulated camera), said in one line.
	failure_case{"streamon_epipe_pipeline_unknown", "STREAMON:EPIPE", -1, 0, 0, 1,
		     {std::string("E cannot set up the media pipeline of ") + device +
			      " for 1280x720 NV12: no media device lists the node, though its driver is set up "
			      "through one (V4L2_CAP_IO_MC)",
		      err(setup_failed.c_str(), EPIPE), stopped},
		     4, 0, true},
	// Another node's broken pipe is its driver's: nothing to set up.
	failure_case{"streamon_epipe_self_configuring", "STREAMON:EPIPE", -1, 0, 0, 1,
		     {err(setup_failed.c_str(), EPIPE), stopped}, 4},
	// Buffers 0 and 1 are mapped when the third mapping fails; the stop
	// must unmap exactly those.
	failure_case{"mmap_fails_at_2", "", 2, 0, 0, 1,
		     {err(setup_failed.c_str(), ENOMEM), stopped}, 3},
	failure_case{"size_altered", "", -1, 1280, 736, 1,
		     {"E ISP gave 1280x736/1 planes for 1280x720",
		      err(setup_failed.c_str(), EINVAL), stopped}, 0},
	failure_case{"planes_altered", "", -1, 0, 0, 2,
		     {"E ISP gave 1280x720/2 planes for 1280x720",
		      err(setup_failed.c_str(), EINVAL), stopped}, 0},
	// A multi-planar driver says NV12 in two planes as NV12M: the size and
	// planes are what is wrong, and said so.
	failure_case{"nv12m_two_planes", "", -1, 0, 0, 2,
		     {"E ISP gave 1280x720/2 planes for 1280x720",
		      err(setup_failed.c_str(), EINVAL), stopped}, 0, V4L2_PIX_FMT_NV12M},
	// Its bytes would go out labelled NV12.
	failure_case{"format_altered", "", -1, 0, 0, 1,
		     {"E ISP gave YUYV for NV12", err(setup_failed.c_str(), EINVAL), stopped}, 0,
		     V4L2_PIX_FMT_YUYV}),
	[](const auto &info) { return std::string(info.param.name); });

struct colour_case {
	const char *name;
	uint32_t colorspace, ycbcr_enc, quantization; // what the camera makes
	bool csc;                                     // whether it can convert
	uint32_t want_enc, want_quantization;         // what it makes once started
	const libyuv::YuvConstants *want;             // BGRx conversion
	bool told_full_range;
};

void PrintTo(const colour_case &c, std::ostream *os) { *os << c.name; }

class camera_colour : public capture, public ::testing::WithParamInterface<colour_case> {};

// Consumers render NV12 as limited range: a camera that can convert is
// asked for it, one that cannot and makes full range is said so once, and
// a BGRx stream's conversion follows what the camera makes.
TEST_P(camera_colour, asked_limited_range_where_it_converts)
{
	const colour_case &p = GetParam();
	auto c = config();
	c.colorspace = p.colorspace;
	c.ycbcr_enc = p.ycbcr_enc;
	c.quantization = p.quantization;
	c.csc = p.csc;
	configure(c);
	v4l2_start(&ctx);
	ASSERT_GE(ctx.fd, 0);
	EXPECT_EQ(camera().ycbcr_enc, p.want_enc);
	EXPECT_EQ(camera().quantization, p.want_quantization);
	const std::string told = std::string("I camera on ") + device +
				 " delivers full-range YCbCr: " + full_range_consequence;
	EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), told), p.told_full_range ? 1 : 0);
	v4l2_stop(&ctx);

	ctx.format.format = SPA_VIDEO_FORMAT_BGRx;
	v4l2_start(&ctx);
	ASSERT_GE(ctx.fd, 0);
	EXPECT_EQ(ctx.yuv_constants, p.want);
}

using libyuv::kYuvH709Constants, libyuv::kYuvI601Constants, libyuv::kYuvJPEGConstants;
constexpr uint32_t full = V4L2_QUANTIZATION_FULL_RANGE, lim = V4L2_QUANTIZATION_LIM_RANGE;
constexpr uint32_t bt601 = V4L2_YCBCR_ENC_601, bt709 = V4L2_YCBCR_ENC_709;

INSTANTIATE_TEST_SUITE_P(cases, camera_colour, ::testing::Values(
	colour_case{"vivid_default", V4L2_COLORSPACE_REC709, 0, 0, false, 0, 0, &kYuvH709Constants, false},
	colour_case{"vendor_full_range", V4L2_COLORSPACE_SMPTE170M, bt601, full, false, bt601, full,
		    &kYuvJPEGConstants, true},
	colour_case{"full_range_converted", V4L2_COLORSPACE_SMPTE170M, bt601, full, true, bt601, lim,
		    &kYuvI601Constants, false},
	colour_case{"bt709_converted_to_601", V4L2_COLORSPACE_REC709, bt709, lim, true, bt601, lim,
		    &kYuvI601Constants, false},
	colour_case{"jpeg_colorspace_converted", V4L2_COLORSPACE_JPEG, 0, 0, true, bt601, lim,
		    &kYuvI601Constants, false},
	colour_case{"nothing_reported", V4L2_COLORSPACE_DEFAULT, 0, 0, false, 0, 0, &kYuvJPEGConstants,
		    false}),
	[](const auto &info) { return std::string(info.param.name); });

// A path that is not there: one line, nothing to undo, no stop line.
TEST_F(capture, open_failure_logs_once)
{
	ctx.device_path = "/nonexistent/video0";
	v4l2_start(&ctx);
	EXPECT_EQ(ctx.fd, -1);
	EXPECT_EQ(log.lines, std::vector<std::string>{
		std::string("E open /nonexistent/video0: ") + strerror(ENOENT)});
}

// Strict acquire, lenient release: a second start and a stop of a closed
// device are silent no-ops.
TEST_F(capture, start_and_stop_are_idempotent)
{
	v4l2_stop(&ctx);
	EXPECT_TRUE(log.lines.empty());
	EXPECT_EQ(camera().ioctl_seq_len, 0u);

	v4l2_start(&ctx);
	const int fd = ctx.fd;
	log.clear();
	v4l2_start(&ctx);
	EXPECT_EQ(ctx.fd, fd);
	EXPECT_EQ(camera().opens, 1u);
	EXPECT_EQ(calls(FAKECAM_IOC_S_FMT), 1u);
	EXPECT_TRUE(log.lines.empty());

	ctx.have_format = 0;
	v4l2_stop(&ctx);
	log.clear();
	v4l2_start(&ctx); // no format known: nothing to ask the device for
	EXPECT_EQ(ctx.fd, -1);
	EXPECT_EQ(camera().opens, 1u);
	EXPECT_TRUE(log.lines.empty());
}

// Signals delivered in the middle of an ioctl must not fail the setup.
TEST_F(capture, interrupted_ioctls_are_retried)
{
	auto c = config();
	c.eintr = 2;
	configure(c);
	v4l2_start(&ctx);
	ASSERT_GE(ctx.fd, 0);
	ASSERT_EQ(fakecam_produce(1), 1u);
	frame_ready();
	EXPECT_EQ(ctx.ready_index, 0);
	on_process(&ctx);
	EXPECT_EQ(camera().queued, 4u);
	v4l2_stop(&ctx);
	expect_released();
}

// The newest frame wins: an undelivered older buffer goes straight back to
// the driver, and the cycle hands out the newer frame's stamp.
TEST_F(capture, two_frames_before_a_cycle_requeue_the_older)
{
	v4l2_start(&ctx);
	ASSERT_EQ(fakecam_produce(1), 1u);
	frame_ready();
	ASSERT_EQ(ctx.ready_index, 0);
	const int64_t first_ts = ctx.timestamp_ns;
	EXPECT_EQ(camera().queued, 3u);

	ASSERT_EQ(fakecam_produce(1), 1u);
	frame_ready();
	EXPECT_EQ(ctx.ready_index, 1);
	EXPECT_EQ(ctx.sequence, 1u);
	EXPECT_GT(ctx.timestamp_ns, first_ts);
	EXPECT_EQ(camera().queued, 3u) << "the older buffer was not given back";

	// No stream buffer free (the stream is not linked): the frame is
	// dropped but its capture buffer still returns.
	on_process(&ctx);
	EXPECT_EQ(ctx.ready_index, -1);
	EXPECT_EQ(camera().queued, 4u);
}

// Only a monotonic driver timestamp may be passed on; a copy-type one is
// replaced by the clock at dequeue time.
TEST_F(capture, timestamps_are_monotonic_clock)
{
	for (bool copy : {false, true}) {
		auto c = config();
		c.ts_copy = copy;
		configure(c);
		v4l2_start(&ctx);
		const int64_t before_frame = now_ns();
		ASSERT_EQ(fakecam_produce(1), 1u);
		const int64_t before_dequeue = now_ns();
		frame_ready();
		const int64_t after = now_ns();
		EXPECT_GE(ctx.timestamp_ns, copy ? before_dequeue : before_frame) << copy;
		EXPECT_LE(ctx.timestamp_ns, after) << copy;
		v4l2_stop(&ctx);
	}
}

// Nothing to dequeue on a wake-up is normal and changes nothing.
TEST_F(capture, wakeup_without_frame_changes_nothing)
{
	v4l2_start(&ctx);
	frame_ready();
	EXPECT_EQ(ctx.ready_index, -1);
	EXPECT_GE(ctx.fd, 0);
	EXPECT_EQ(log.lines.size(), 1u);
}

// A driver that hands back an index we never mapped: nothing of it is
// delivered or queued, and it is said once, not once per frame.
TEST_F(capture, unmapped_index_is_not_taken)
{
	fakecam_config c = config();
	c.stray_index = 6;
	configure(c);
	v4l2_start(&ctx);
	ASSERT_EQ(ctx.n_buffers, MAX_BUFFERS);
	ASSERT_EQ(fakecam_produce(2), 2u);
	log.clear();
	frame_ready();
	frame_ready();
	EXPECT_EQ(ctx.ready_index, -1);
	EXPECT_EQ(log.lines, std::vector<std::string>{
		std::string("E ") + device + " returned buffer 6, which was never mapped"});
}

struct fault_case {
	const char *name;
	bool vanish; // else a fatal streaming error
	int error;
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class device_fault : public capture, public ::testing::WithParamInterface<fault_case> {};

// An unplugged or failed device keeps its descriptor in error: the service
// must give it up at once rather than spin on the loop for ever.
TEST_P(device_fault, stops_capture_without_spinning)
{
	auto c = config();
	(GetParam().vanish ? c.vanish_after : c.eio_after) = 2;
	configure(c);
	v4l2_start(&ctx);
	ASSERT_GE(ctx.fd, 0);
	ASSERT_EQ(fakecam_produce(3), 2u);
	log.clear();
	iterate(50);

	expect_released();
	EXPECT_GE(camera().dqbuf_after_fault, 1u);
	EXPECT_LE(camera().dqbuf_after_fault, 2u);
	ASSERT_GE(log.lines.size(), 3u);
	EXPECT_EQ(log.lines[0],
		  err((std::string("capture on ") + device + " failed: ").c_str(), GetParam().error));
	EXPECT_EQ(log.lines[1], "I camera stopped");
	EXPECT_TRUE(consumers_told());
}

INSTANTIATE_TEST_SUITE_P(cases, device_fault,
			 ::testing::Values(fault_case{"vanished", true, ENODEV},
					   fault_case{"stream_error", false, EIO}),
			 [](const auto &info) { return std::string(info.param.name); });

// Format pods as the graph sends them.
struct pod_storage {
	uint8_t bytes[1024];
	spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof(bytes));
};

const spa_pod *format_pod(pod_storage &s, uint32_t w, uint32_t h, bool with_size = true)
{
	spa_rectangle size = SPA_RECTANGLE(w, h);
	spa_pod_frame f;
	spa_pod_builder_push_object(&s.b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format);
	spa_pod_builder_add(&s.b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
			    SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
			    SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), 0);
	if (with_size)
		spa_pod_builder_add(&s.b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
	return static_cast<const spa_pod *>(spa_pod_builder_pop(&s.b, &f));
}

enum class cam { unformatted, ready, capturing };

struct event_case {
	const char *name;
	cam from;
	enum { format_set, format_cleared, format_bad, other_param, state_change } event;
	pw_stream_state state;
	cam to;
};

void PrintTo(const event_case &c, std::ostream *os) { *os << c.name; }

class handlers : public capture, public ::testing::WithParamInterface<event_case> {
protected:
	void enter(cam c)
	{
		pod_storage s;
		if (c != cam::unformatted)
			on_param_changed(&ctx, SPA_PARAM_Format, format_pod(s, 1280, 720));
		else
			on_param_changed(&ctx, SPA_PARAM_Format, nullptr);
		if (c == cam::capturing)
			on_state_changed(&ctx, PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_STREAMING, nullptr);
	}
	cam now() const
	{
		if (ctx.fd >= 0)
			return ctx.have_format ? cam::capturing : cam::unformatted; // the latter is a fault
		return ctx.have_format ? cam::ready : cam::unformatted;
	}
};

// The camera runs exactly while streaming with a known format; any format
// change stops it, and only a change into streaming starts it.
TEST_P(handlers, state_table)
{
	const auto &e = GetParam();
	ctx.have_format = 0;
	enter(e.from);
	ASSERT_EQ(now(), e.from);
	const auto opens = camera().opens;

	pod_storage s;
	int32_t not_a_format = 5;
	spa_pod_builder_int(&s.b, not_a_format);
	const auto *int_pod = reinterpret_cast<const spa_pod *>(s.bytes);
	pod_storage f;
	switch (e.event) {
	case event_case::format_set:
		on_param_changed(&ctx, SPA_PARAM_Format, format_pod(f, 1280, 720));
		break;
	case event_case::format_cleared:
		on_param_changed(&ctx, SPA_PARAM_Format, nullptr);
		break;
	case event_case::format_bad:
		on_param_changed(&ctx, SPA_PARAM_Format, int_pod);
		break;
	case event_case::other_param:
		on_param_changed(&ctx, SPA_PARAM_Props, format_pod(f, 640, 480));
		break;
	case event_case::state_change:
		on_state_changed(&ctx, PW_STREAM_STATE_STREAMING, e.state, nullptr);
		break;
	}
	EXPECT_EQ(now(), e.to);
	EXPECT_EQ(ctx.format.size.width, 1280u);
	if (e.from == cam::capturing && e.to == cam::capturing) {
		EXPECT_EQ(camera().opens, opens) << "restarted a running capture";
	}
	if (e.to != cam::capturing) {
		EXPECT_EQ(camera().open_fds, 0u);
	}
}

using E = event_case;
INSTANTIATE_TEST_SUITE_P(cases, handlers, ::testing::Values(
	E{"unformatted_format_set", cam::unformatted, E::format_set, {}, cam::ready},
	E{"unformatted_streaming", cam::unformatted, E::state_change, PW_STREAM_STATE_STREAMING, cam::unformatted},
	E{"ready_streaming", cam::ready, E::state_change, PW_STREAM_STATE_STREAMING, cam::capturing},
	E{"ready_format_set", cam::ready, E::format_set, {}, cam::ready},
	E{"ready_format_cleared", cam::ready, E::format_cleared, {}, cam::unformatted},
	E{"capturing_format_set", cam::capturing, E::format_set, {}, cam::ready},
	E{"capturing_format_cleared", cam::capturing, E::format_cleared, {}, cam::unformatted},
	E{"capturing_paused", cam::capturing, E::state_change, PW_STREAM_STATE_PAUSED, cam::ready},
	E{"capturing_error", cam::capturing, E::state_change, PW_STREAM_STATE_ERROR, cam::ready},
	E{"capturing_unconnected", cam::capturing, E::state_change, PW_STREAM_STATE_UNCONNECTED, cam::ready},
	E{"capturing_connecting", cam::capturing, E::state_change, PW_STREAM_STATE_CONNECTING, cam::ready},
	E{"capturing_streaming_again", cam::capturing, E::state_change, PW_STREAM_STATE_STREAMING, cam::capturing},
	E{"capturing_bad_format_pod", cam::capturing, E::format_bad, {}, cam::capturing},
	E{"ready_bad_format_pod", cam::ready, E::format_bad, {}, cam::ready},
	E{"capturing_other_param", cam::capturing, E::other_param, {}, cam::capturing}),
	[](const auto &info) { return std::string(info.param.name); });

// Each state change is logged with PipeWire's own state names.
TEST_F(capture, state_line)
{
	on_state_changed(&ctx, PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_STREAMING, nullptr);
	ASSERT_FALSE(log.lines.empty());
	EXPECT_EQ(log.lines.front(), "I stream state paused -> streaming");
}

// A format without a size keeps the size known before; the capture then
// restarts at that size on the next streaming.
TEST_F(capture, format_without_size_keeps_size)
{
	pod_storage a, b;
	on_param_changed(&ctx, SPA_PARAM_Format, format_pod(a, 640, 480));
	on_param_changed(&ctx, SPA_PARAM_Format, format_pod(b, 0, 0, false));
	EXPECT_EQ(ctx.format.size.width, 640u);
	EXPECT_EQ(ctx.format.size.height, 480u);
	on_state_changed(&ctx, PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_STREAMING, nullptr);
	EXPECT_EQ(camera().width, 640u);
	EXPECT_EQ(camera().height, 480u);
}

} // namespace

// V4L2 capture: the device is open, mapped and streaming only between
// v4l2_start and v4l2_stop, and each finished frame waits in the ready slot
// until the next processing cycle.
#include "tovrend.h"
#include "media_device.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/videodev2.h>

static constexpr int64_t silence_ns = int64_t(silence_seconds) * 1'000'000'000;
static constexpr timespec watchdog_period = {1, 0};

static int64_t monotonic_now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A failed setup always ends here, so the log line shows the errno of the
// step that failed before v4l2_stop can overwrite it.
static void setup_failed(camera_ctx *ctx)
{
	pw_log_error("V4L2 setup on %s failed: %m", ctx->device_path);
	v4l2_stop(ctx);
	camera_failed(ctx);
}

// The BGRx conversion's constants, decided once a stream, never per frame.
// A node that converts holds what it says after S_FMT; otherwise the ISP's
// pad that makes the YCbCr decides, where a media device shows one: a
// mainline ISP's node reports no colour at all, and a node may report a
// guess of its own. NV12 goes out as the camera made it and needs none.
static void choose_bgrx_colour(camera_ctx *ctx, ycbcr_colour colour, uint32_t csc_flags)
{
	if (!(csc_flags & V4L2_FMT_FLAG_CSC_QUANTIZATION)) {
		const ycbcr_colour made = pipeline_colour(ctx->device_path);
		if (made.known)
			colour = made;
	}
	ctx->yuv_constants = yuv_constants_for(colour);
}

// STREAMON found the media pipeline before the node not set up for the
// negotiated size: a pad that disagrees (EPIPE) or one left unlinked
// (ENOLINK), as on a mainline ISP after boot, after its sensor bound late,
// or after another program changed it. It is set up as tovren-select setup
// does, each change said; true when it now is, with STREAMON's errno kept
// otherwise. Only a node set up through its media device (V4L2_CAP_IO_MC)
// has a pipeline of ours to set; another's broken pipe is its driver's.
static bool set_up_pipeline(camera_ctx *ctx)
{
	const int err = errno;
	if (err != EPIPE && err != ENOLINK)
		return false;
	v4l2_capability cap{};
	if (xioctl(ctx->fd, VIDIOC_QUERYCAP, &cap) < 0)
		cap = {};
	const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
	if (!(caps & V4L2_CAP_IO_MC)) {
		errno = err;
		return false;
	}
	media_request r;
	r.width = ctx->format.size.width;
	r.height = ctx->format.size.height;
	r.fourcc = V4L2_PIX_FMT_NV12;
	r.fps = offered_fps;
	const setup_report rep = media_setup(ctx->device_path, r, setup_mode::apply, true);
	for (const auto &note : rep.notes)
		pw_log_info("setting up %s: %s", ctx->device_path, note.c_str());
	for (const auto &line : rep.lines)
		pw_log_info("setting up %s: %s", ctx->device_path, setup_command(rep, line).c_str());
	if (rep.status != 0)
		pw_log_error("cannot set up the media pipeline of %s for %ux%u NV12: %s", ctx->device_path, r.width,
			     r.height, rep.message.c_str());
	errno = err;
	return rep.status == 0;
}

void v4l2_start(camera_ctx *ctx)
{
	if (ctx->fd >= 0 || !ctx->have_format)
		return;

	ctx->fd = open(ctx->device_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (ctx->fd < 0) {
		pw_log_error("open %s: %m", ctx->device_path);
		camera_failed(ctx);
		return;
	}

	const uint32_t width = ctx->format.size.width;
	const uint32_t height = ctx->format.size.height;
	v4l2_format fmt = nv12_request(width, height);
	const uint32_t csc_flags = nv12_csc_flags(ctx->fd);
	ask_limited_range(&fmt, csc_flags);
	if (xioctl(ctx->fd, VIDIOC_S_FMT, &fmt) < 0)
		return setup_failed(ctx);
	const auto &got = fmt.fmt.pix_mp;
	switch (judge_format(fmt, width, height)) {
	case format_answer::taken:
		break;
	case format_answer::other_format:
		// Its bytes would go out labelled NV12 and be read as such.
		pw_log_error("ISP gave %s for NV12", fourcc_text(got.pixelformat).s);
		errno = EINVAL;
		return setup_failed(ctx);
	case format_answer::other_size:
		pw_log_error("ISP gave %ux%u/%u planes for %ux%u", got.width, got.height,
			     unsigned(got.num_planes), width, height);
		errno = EINVAL;
		return setup_failed(ctx);
	}
	ctx->capture_stride = fmt.fmt.pix_mp.plane_fmt[0].bytesperline;
	if (ctx->format.format == SPA_VIDEO_FORMAT_BGRx)
		choose_bgrx_colour(ctx, colour_of(got), csc_flags);
	else if (stays_full_range(colour_of(got)))
		pw_log_info("camera on %s delivers full-range YCbCr: %s", ctx->device_path,
			    full_range_consequence);

	v4l2_requestbuffers req = capture_buffer_request();
	if (xioctl(ctx->fd, VIDIOC_REQBUFS, &req) < 0)
		return setup_failed(ctx);
	const uint32_t n_buffers = capture_buffers_to_map(req.count);
	if (n_buffers == 0) {
		errno = EINVAL;
		return setup_failed(ctx);
	}

	if (map_and_queue(ctx->fd, n_buffers, ctx->buffers, &ctx->n_buffers) != nullptr)
		return setup_failed(ctx);

	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	if (xioctl(ctx->fd, VIDIOC_STREAMON, &type) < 0 &&
	    (!set_up_pipeline(ctx) || xioctl(ctx->fd, VIDIOC_STREAMON, &type) < 0))
		return setup_failed(ctx);

	pw_loop *loop = pw_main_loop_get_loop(ctx->loop);
	ctx->io_source = pw_loop_add_io(loop, ctx->fd, SPA_IO_IN, false, on_frame_ready, ctx);
	ctx->last_frame_ns = monotonic_now_ns();
	ctx->silent = 0;
	ctx->told_unmapped_index = 0;
	if (ctx->watchdog != nullptr) {
		timespec period = watchdog_period;
		pw_loop_update_timer(loop, ctx->watchdog, &period, &period, false);
	}
	pw_log_info("camera streaming %ux%u NV12 from %s", width, height, ctx->device_path);
}

void v4l2_stop(camera_ctx *ctx)
{
	if (ctx->fd < 0)
		return;

	if (ctx->watchdog != nullptr)
		pw_loop_update_timer(pw_main_loop_get_loop(ctx->loop), ctx->watchdog, nullptr,
				     nullptr, false);
	if (ctx->io_source != nullptr) {
		pw_loop_destroy_source(pw_main_loop_get_loop(ctx->loop), ctx->io_source);
		ctx->io_source = nullptr;
	}
	release_capture(ctx->fd, ctx->buffers, &ctx->n_buffers);
	ctx->fd = -1;
	ctx->ready_index = -1;
	pw_log_info("camera stopped");
}

void on_frame_ready(void *data, int fd, uint32_t mask)
{
	auto *ctx = static_cast<camera_ctx *>(data);
	v4l2_plane planes[VIDEO_MAX_PLANES]{};
	v4l2_buffer buf{};
	buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	buf.memory = V4L2_MEMORY_MMAP;
	buf.m.planes = planes;
	buf.length = VIDEO_MAX_PLANES;

	if (xioctl(fd, VIDIOC_DQBUF, &buf) < 0) {
		// An unplugged or failed device keeps the descriptor in error or
		// hang-up, so the loop would wake us for ever: give the camera
		// up until the stream next starts.
		if (errno != EAGAIN && (mask & (SPA_IO_ERR | SPA_IO_HUP))) {
			pw_log_error("capture on %s failed: %m", ctx->device_path);
			v4l2_stop(ctx);
			camera_failed(ctx);
		}
		return;
	}
	// An index we never mapped cannot be delivered or given back safely.
	if (buf.index >= ctx->n_buffers) {
		if (!ctx->told_unmapped_index)
			pw_log_error("%s returned buffer %u, which was never mapped",
				     ctx->device_path, buf.index);
		ctx->told_unmapped_index = 1;
		return;
	}
	const int64_t now = monotonic_now_ns();
	ctx->last_frame_ns = now;

	// The older frame was never delivered: the newest one wins, and the
	// driver gets the buffer back at once so it never runs dry.
	if (ctx->ready_index >= 0) {
		v4l2_buffer old{};
		old.index = uint32_t(ctx->ready_index);
		old.type = buf.type;
		old.memory = buf.memory;
		old.m.planes = planes;
		old.length = 1;
		xioctl(fd, VIDIOC_QBUF, &old);
	}
	ctx->ready_index = int(buf.index);
	if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC)
		ctx->timestamp_ns = int64_t(buf.timestamp.tv_sec) * 1000000000 +
				    int64_t(buf.timestamp.tv_usec) * 1000;
	else
		ctx->timestamp_ns = now;
	ctx->sequence = buf.sequence;
	// The driver still hands back a frame it knows is bad (a lost line, an
	// overflow), so the cadence holds; the consumer is told in the header.
	ctx->ready_error = (buf.flags & V4L2_BUF_FLAG_ERROR) != 0;
	ctx->ready_bytesused = planes[0].bytesused;

	pw_stream_trigger_process(ctx->stream);
}

void on_watchdog(void *data, uint64_t)
{
	auto *ctx = static_cast<camera_ctx *>(data);

	if (ctx->fd < 0)
		return;
	const bool quiet = monotonic_now_ns() - ctx->last_frame_ns >= silence_ns;
	if (quiet && !ctx->silent)
		pw_log_warn("camera on %s has delivered no frame for %d s", ctx->device_path,
			    silence_seconds);
	else if (!quiet && ctx->silent)
		pw_log_info("camera on %s delivers frames again", ctx->device_path);
	ctx->silent = quiet;
}

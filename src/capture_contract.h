// What the service and tovren-select must agree on about the camera: the
// format asked of the node, the capture buffers asked for and needed, and
// the one way every V4L2 call is made. tovren-select's check promises that
// the service will stream from a node; it can keep that promise only by
// asking exactly what the service asks, so both take it from here. Nothing
// of PipeWire is needed for it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <linux/videodev2.h>
#include <sys/ioctl.h>

// The node offers exactly one format: NV12 at this size and rate.
constexpr uint32_t offered_width = 1280;
constexpr uint32_t offered_height = 720;
constexpr uint32_t offered_fps = 30;

// Capture buffers belong to the V4L2 driver, which fills them: we ask for
// MAX_BUFFERS, map at most that many and need at least min_capture_buffers
// to stream (one is being filled while the other waits for the graph).
// Graph buffers are another thing, PipeWire's; see tovrend.h.
constexpr uint32_t MAX_BUFFERS = 4;
constexpr uint32_t min_capture_buffers = 2;

// Every V4L2 ioctl goes through here: a signal must not fail a call.
inline int xioctl(int fd, unsigned long request, void *arg)
{
	int r;
	do {
		r = ioctl(fd, request, arg);
	} while (r == -1 && errno == EINTR);
	return r;
}

// NV12 in one plane, progressive: the one format the service streams.
inline v4l2_format nv12_request(uint32_t width, uint32_t height)
{
	v4l2_format fmt{};
	fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	fmt.fmt.pix_mp.width = width;
	fmt.fmt.pix_mp.height = height;
	fmt.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_NV12;
	fmt.fmt.pix_mp.field = V4L2_FIELD_NONE;
	fmt.fmt.pix_mp.num_planes = 1;
	return fmt;
}

// What S_FMT answered, against what nv12_request asked. A driver adjusts
// rather than refuses, so each of these is a way of saying no.
enum class format_answer { taken, other_format, other_size };

inline format_answer judge_format(const v4l2_format &got, uint32_t width, uint32_t height)
{
	const auto &f = got.fmt.pix_mp;
	if (f.pixelformat != V4L2_PIX_FMT_NV12)
		return format_answer::other_format;
	if (f.width != width || f.height != height || f.num_planes != 1)
		return format_answer::other_size;
	return format_answer::taken;
}

inline v4l2_requestbuffers capture_buffer_request()
{
	v4l2_requestbuffers req{};
	req.count = MAX_BUFFERS;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	req.memory = V4L2_MEMORY_MMAP;
	return req;
}

// How many of the buffers REQBUFS granted are mapped and queued: 0 when
// the grant is too small to stream. A driver may grant more than asked;
// the extra buffers stay with it and are never queued.
constexpr uint32_t capture_buffers_to_map(uint32_t granted)
{
	return granted < min_capture_buffers ? 0 : std::min(granted, MAX_BUFFERS);
}

// A pixel format's four characters, printable whatever the driver put there.
struct fourcc_text {
	char s[5];
	explicit constexpr fourcc_text(uint32_t f) : s{}
	{
		for (int i = 0; i < 4; i++) {
			const char c = static_cast<char>((f >> (8 * i)) & 0xff);
			s[i] = (c > ' ' && c < 0x7f) ? c : '?';
		}
	}
};

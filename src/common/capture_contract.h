// What the service and tovren-select must agree on about the camera: the
// format asked of the node, the capture buffers asked for and needed, and
// the one way every V4L2 call is made. tovren-select's check promises that
// the service will stream from a node; it can keep that promise only by
// asking exactly what the service asks, so both take it from here. Nothing
// of PipeWire is needed for it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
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
	if (f.width != width || f.height != height || f.num_planes != 1)
		return format_answer::other_size;
	if (f.pixelformat != V4L2_PIX_FMT_NV12)
		return format_answer::other_format;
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

// One mapped capture buffer: its single plane, read-only.
struct mapped_buffer {
	const void *start;
	size_t length;
};

// Maps and queues the first n buffers REQBUFS granted, counting each
// mapping in *n_mapped as it is made, so that a failure leaves exactly what
// release_capture undoes. Returns nullptr, or the call that failed with
// errno set.
const char *map_and_queue(int fd, uint32_t n, mapped_buffer *buffers, uint32_t *n_mapped);

// What a capture holds, given back in reverse order: streaming, the
// mappings, the driver's buffers, the descriptor. Failures are ignored,
// since nothing else could be done with the device; calls that had nothing
// to undo fail harmlessly.
void release_capture(int fd, mapped_buffer *buffers, uint32_t *n_mapped);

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

// ------------------------------------------------------------- the colour
//
// Every consumer of a PipeWire camera here (browsers, GStreamer, video-call
// tools) renders NV12 as limited-range YCbCr and ignores any colour a node
// announces, so limited range is the only thing worth delivering. A node
// that can convert says so per format in VIDIOC_ENUM_FMT's flags.

// NV12's colour-conversion flags on the node (V4L2_FMT_FLAG_CSC_*), or 0
// when it lists no NV12 or cannot convert.
inline uint32_t nv12_csc_flags(int fd)
{
	constexpr uint32_t csc = V4L2_FMT_FLAG_CSC_COLORSPACE | V4L2_FMT_FLAG_CSC_XFER_FUNC |
				 V4L2_FMT_FLAG_CSC_YCBCR_ENC | V4L2_FMT_FLAG_CSC_QUANTIZATION;
	for (uint32_t i = 0; i < 64; i++) {
		v4l2_fmtdesc desc{};
		desc.index = i;
		desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0)
			return 0;
		if (desc.pixelformat == V4L2_PIX_FMT_NV12)
			return desc.flags & csc;
	}
	return 0;
}

// Asks the node for BT.601 limited range where it can convert. Fields left
// DEFAULT keep what the node would give anyway, as SET_CSC defines; the
// colorspace cannot be left so: the kernel clears the encoding and the range
// of a format whose colorspace is DEFAULT before the driver sees it, and the
// node then answers with its own. SMPTE 170M is the colorspace whose
// defaults are what is asked.
inline void ask_limited_range(v4l2_format *fmt, uint32_t csc_flags)
{
	auto &f = fmt->fmt.pix_mp;
	if (csc_flags & V4L2_FMT_FLAG_CSC_QUANTIZATION)
		f.quantization = V4L2_QUANTIZATION_LIM_RANGE;
	if (csc_flags & V4L2_FMT_FLAG_CSC_YCBCR_ENC)
		f.ycbcr_enc = V4L2_YCBCR_ENC_601;
	if (csc_flags & (V4L2_FMT_FLAG_CSC_QUANTIZATION | V4L2_FMT_FLAG_CSC_YCBCR_ENC)) {
		f.flags |= V4L2_PIX_FMT_FLAG_SET_CSC;
		if (f.colorspace == V4L2_COLORSPACE_DEFAULT)
			f.colorspace = V4L2_COLORSPACE_SMPTE170M;
	}
}

// The YCbCr colour a format says it is in, with V4L2's rules for DEFAULT
// fields applied. A node that leaves all three fields DEFAULT reports
// nothing at all: its colour is not known.
struct ycbcr_colour {
	bool known;
	uint32_t encoding;     // V4L2_YCBCR_ENC_*, never DEFAULT when known
	uint32_t quantization; // V4L2_QUANTIZATION_FULL_RANGE or _LIM_RANGE when known
};

constexpr ycbcr_colour colour_of(uint32_t colorspace, uint32_t ycbcr_enc, uint32_t quantization)
{
	if (colorspace == V4L2_COLORSPACE_DEFAULT && ycbcr_enc == V4L2_YCBCR_ENC_DEFAULT &&
	    quantization == V4L2_QUANTIZATION_DEFAULT)
		return {false, 0, 0};
	const uint32_t enc = ycbcr_enc != V4L2_YCBCR_ENC_DEFAULT
				     ? ycbcr_enc
				     : uint32_t(V4L2_MAP_YCBCR_ENC_DEFAULT(colorspace));
	const uint32_t q = quantization != V4L2_QUANTIZATION_DEFAULT
				   ? quantization
				   : uint32_t(V4L2_MAP_QUANTIZATION_DEFAULT(false, colorspace, enc));
	return {true, enc, q};
}

inline ycbcr_colour colour_of(const v4l2_pix_format_mplane &f)
{
	return colour_of(f.colorspace, f.ycbcr_enc, f.quantization);
}

// Frames that stay full range although consumers assume limited: the
// camera makes full range and could not be asked for limited.
constexpr bool stays_full_range(const ycbcr_colour &c)
{
	return c.known && c.quantization == V4L2_QUANTIZATION_FULL_RANGE;
}

// What consumers assume and what a full-range camera makes them show, for
// the one line both programs say about it.
constexpr char full_range_consequence[] =
	"apps assume limited range and will show crushed blacks, clipped whites and too strong colour";

// The processing cycle: one stream buffer filled from the ready capture
// buffer, and the capture buffer handed straight back to the driver.
#include "tovrend.h"

#include <cstring>

#include <libyuv/convert_argb.h>
#include <linux/videodev2.h>

// libyuv has no SMPTE 240M set; its matrix is within a few thousandths of
// BT.709's. An encoding V4L2 defines later falls back to BT.601, as V4L2's
// own default does.
const libyuv::YuvConstants *yuv_constants_for(const ycbcr_colour &colour)
{
	if (!colour.known)
		return &libyuv::kYuvJPEGConstants;
	const bool full = colour.quantization == V4L2_QUANTIZATION_FULL_RANGE;
	switch (colour.encoding) {
	case V4L2_YCBCR_ENC_709:
	case V4L2_YCBCR_ENC_XV709:
	case V4L2_YCBCR_ENC_SMPTE240M:
		return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
	case V4L2_YCBCR_ENC_BT2020:
	case V4L2_YCBCR_ENC_BT2020_CONST_LUM:
		return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
	default:
		return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
	}
}

// Bytes of the mapped plane that the copy or conversion reads, up to and
// including the last byte it touches; 64-bit so a bogus pitch cannot wrap it
// into something that looks small.
static uint64_t source_bytes(uint32_t video_format, uint32_t w, uint32_t h, uint32_t pitch,
			     uint32_t size)
{
	if (video_format == SPA_VIDEO_FORMAT_NV12) {
		// The one-piece copy takes the whole rounded frame size.
		if (pitch == w)
			return size;
		const uint64_t lines = uint64_t(h) * 3 / 2;
		return lines == 0 ? 0 : (lines - 1) * pitch + w;
	}
	// libyuv reads a chroma line for an odd last luma line too, and whole
	// chroma pairs.
	const uint64_t lines = uint64_t(h) + (uint64_t(h) + 1) / 2;
	return lines == 0 ? 0 : (lines - 1) * pitch + ((uint64_t(w) + 1) & ~uint64_t(1));
}

// A frame the driver flagged, or one whose plane holds fewer fresh bytes
// than we read (the rest is an older frame), still goes out so the cadence
// holds, but marked.
bool frame_corrupted(const camera_ctx *ctx)
{
	if (ctx->ready_error)
		return true;
	const uint32_t fmt = ctx->format.format;
	const uint32_t w = ctx->format.size.width;
	const uint32_t h = ctx->format.size.height;
	if (fmt != SPA_VIDEO_FORMAT_NV12 && fmt != SPA_VIDEO_FORMAT_BGRx)
		return false;
	const frame_layout l = layout_for(fmt, w, h);
	return ctx->ready_bytesused < source_bytes(fmt, w, h, ctx->capture_stride, l.size);
}

static void write_header(const camera_ctx *ctx, spa_buffer *buf, bool corrupted)
{
	// Only the first header entry counts, and only when it is big enough.
	auto *h = static_cast<spa_meta_header *>(
		spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
	if (h == nullptr)
		return;
	h->flags = corrupted ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
	h->offset = 0;
	h->pts = ctx->timestamp_ns;
	h->dts_offset = 0;
	h->seq = ctx->sequence;
}

static void write_picture(const camera_ctx *ctx, spa_data *d)
{
	const uint32_t fmt = ctx->format.format;
	const uint32_t w = ctx->format.size.width;
	const uint32_t h = ctx->format.size.height;
	const uint32_t pitch = ctx->capture_stride;
	const mapped_buffer &src_buf = ctx->buffers[ctx->ready_index];
	const auto *src = static_cast<const uint8_t *>(src_buf.start);
	auto *dst = static_cast<uint8_t *>(d->data);

	if (fmt != SPA_VIDEO_FORMAT_NV12 && fmt != SPA_VIDEO_FORMAT_BGRx)
		return;
	const frame_layout l = layout_for(fmt, w, h);
	if (d->maxsize < l.size)
		return;
	// A driver whose plane is shorter than its format says would make us
	// read past the mapping.
	if (source_bytes(fmt, w, h, pitch, l.size) > src_buf.length)
		return;

	if (fmt == SPA_VIDEO_FORMAT_NV12) {
		if (pitch == w) {
			memcpy(dst, src, l.size);
		} else {
			const uint32_t lines = h * 3 / 2;
			for (uint32_t r = 0; r < lines; r++)
				memcpy(dst + size_t(r) * w, src + size_t(r) * pitch, w);
		}
	} else {
		libyuv::NV12ToARGBMatrix(src, int(pitch), src + size_t(pitch) * h, int(pitch), dst,
					 int(l.stride), ctx->yuv_constants, int(w), int(h));
	}
	d->chunk->size = l.size;
	d->chunk->stride = int32_t(l.stride);
}

void fill_buffer(const camera_ctx *ctx, spa_buffer *buf)
{
	const bool corrupted = frame_corrupted(ctx);
	write_header(ctx, buf, corrupted);
	spa_data *d = &buf->datas[0];
	if (d->data != nullptr)
		write_picture(ctx, d);
	d->chunk->offset = 0;
	// Stream buffers come round again: a good frame must clear the mark a
	// bad one left.
	d->chunk->flags = corrupted ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
}

void on_process(void *data)
{
	auto *ctx = static_cast<camera_ctx *>(data);

	if (ctx->ready_index < 0 || ctx->fd < 0)
		return;

	pw_buffer *b = pw_stream_dequeue_buffer(ctx->stream);
	if (b != nullptr) {
		fill_buffer(ctx, b->buffer);
		pw_stream_queue_buffer(ctx->stream, b);
	}

	v4l2_plane plane{};
	v4l2_buffer cap{};
	cap.index = uint32_t(ctx->ready_index);
	cap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	cap.memory = V4L2_MEMORY_MMAP;
	cap.m.planes = &plane;
	cap.length = 1;
	xioctl(ctx->fd, VIDIOC_QBUF, &cap);
	ctx->ready_index = -1;
}

/*
 * The picture the simulated camera produces, shared by the device and by
 * whoever checks what came out of the service.
 *
 * Picture: diagonal bands that move every frame. Luma is a diagonal ramp
 * (period 256 pixels) shifting one pixel per frame; chroma cycles along the
 * same diagonal (U period 256, V period ~85 chroma samples) shifting one
 * chroma sample per frame, so converted to RGB it is a moving diagonal
 * rainbow with a sawtooth brightness. Every value 0..255 of Y, U and V occurs
 * in a frame once width + height > 512 (e.g. 640x480).
 *
 *   Y(x, y, s)   = (x + y + s) mod 256          so Y(0,0) = s & 0xff
 *   U(cx, cy, s) = (cx + cy + s) mod 256        cx, cy: chroma sample coords
 *   V(cx, cy, s) = (3 (cx + cy + s) + 128) mod 256
 *
 * Layout: NV12, Y plane then interleaved UV plane, both with the same pitch
 * (stride). Bytes of a line beyond the picture width are FAKECAM_PAD_BYTE,
 * so a consumer that copies lines with the device pitch into a packed frame
 * puts 0xA5 runs where the checker expects the ramp, and fails the check.
 * Width and height are expected to be even, the width at most
 * FAKECAM_MAX_WIDTH.
 */
#ifndef FAKECAM_PATTERN_H
#define FAKECAM_PATTERN_H

#include <stdint.h>
#include <string.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define FAKECAM_PAD_BYTE 0xA5u

/* The widest frame the simulated camera grants (S_FMT clamps to it), and
 * the widest the line templates below hold on the stack. */
#define FAKECAM_MAX_WIDTH 4096u

static inline uint8_t fakecam_y(uint32_t x, uint32_t y, uint32_t seq)
{
	return (uint8_t)(x + y + seq);
}

static inline uint8_t fakecam_u(uint32_t cx, uint32_t cy, uint32_t seq)
{
	return (uint8_t)(cx + cy + seq);
}

static inline uint8_t fakecam_v(uint32_t cx, uint32_t cy, uint32_t seq)
{
	return (uint8_t)(3u * (cx + cy + seq) + 128u);
}

/* Both planes only depend on (column + row + seq) mod 256, so every line is a
 * window of one template line starting at (row + seq) mod 256. */
static inline void fakecam_templates_(uint8_t *ty, uint8_t *tuv, uint32_t w)
{
	uint32_t cw = (w + 1u) / 2u;
	for (uint32_t i = 0; i < w + 256u; i++)
		ty[i] = fakecam_y(i, 0, 0);
	for (uint32_t d = 0; d < cw + 256u; d++) {
		tuv[2u * d] = fakecam_u(d, 0, 0);
		tuv[2u * d + 1u] = fakecam_v(d, 0, 0);
	}
}

/* Writes one frame of sequence seq into dst (stride * h * 3 / 2 bytes);
 * nothing if w > FAKECAM_MAX_WIDTH. */
static inline void fakecam_fill(uint8_t *dst, uint32_t w, uint32_t h, uint32_t stride, uint32_t seq)
{
	uint32_t cw = (w + 1u) / 2u, ch = (h + 1u) / 2u;
	uint8_t *uv = dst + (size_t)stride * h;
	if (w > FAKECAM_MAX_WIDTH)
		return;
	uint8_t ty[FAKECAM_MAX_WIDTH + 256u];
	uint8_t tuv[2u * (FAKECAM_MAX_WIDTH / 2u + 256u)];
	fakecam_templates_(ty, tuv, w);
	for (uint32_t y = 0; y < h; y++) {
		uint8_t *row = dst + (size_t)y * stride;
		memcpy(row, ty + ((y + seq) & 0xffu), w);
		if (stride > w)
			memset(row + w, FAKECAM_PAD_BYTE, stride - w);
	}
	for (uint32_t cy = 0; cy < ch; cy++) {
		uint8_t *row = uv + (size_t)cy * stride;
		memcpy(row, tuv + 2u * ((cy + seq) & 0xffu), 2u * cw);
		if (stride > 2u * cw)
			memset(row + 2u * cw, FAKECAM_PAD_BYTE, stride - 2u * cw);
	}
}

/* The still picture FAKECAM_PATTERN=ramp gives instead: a grey ramp across
 * the width as vivid's "Gray Ramp" draws it (grey k = 256 x / w, the same on
 * every line), with neutral chroma, in the range the format reports: Y = k
 * at full range, 16 + 219 k / 255 (rounded) at limited range. */
static inline uint8_t fakecam_ramp_y(uint32_t x, uint32_t w, bool limited)
{
	uint32_t k = (uint32_t)(((uint64_t)x * 256u) / w);
	return (uint8_t)(limited ? 16u + (k * 219u + 127u) / 255u : k);
}

static inline void fakecam_fill_ramp(uint8_t *dst, uint32_t w, uint32_t h, uint32_t stride, bool limited)
{
	uint32_t ch = (h + 1u) / 2u;
	uint8_t *uv = dst + (size_t)stride * h;
	for (uint32_t x = 0; x < w; x++)
		dst[x] = fakecam_ramp_y(x, w, limited);
	memset(dst + w, FAKECAM_PAD_BYTE, stride - w);
	for (uint32_t y = 1; y < h; y++)
		memcpy(dst + (size_t)y * stride, dst, stride);
	for (uint32_t cy = 0; cy < ch; cy++) {
		uint8_t *row = uv + (size_t)cy * stride;
		memset(row, 0x80, 2u * ((w + 1u) / 2u));
		memset(row + 2u * ((w + 1u) / 2u), FAKECAM_PAD_BYTE, stride - 2u * ((w + 1u) / 2u));
	}
}

/* Checks a frame with pitch stride against the pattern of the sequence its
 * first luma byte names (a frame wider than FAKECAM_MAX_WIDTH never
 * matches); with check_padding the bytes beyond the width must be
 * FAKECAM_PAD_BYTE too. *seq_low (if not NULL) gets seq & 0xff. */
static inline bool fakecam_check_strided(const uint8_t *buf, uint32_t w, uint32_t h, uint32_t stride,
					 bool check_padding, uint32_t *seq_low)
{
	uint32_t cw = (w + 1u) / 2u, ch = (h + 1u) / 2u;
	uint32_t seq = buf[0];
	const uint8_t *uv = buf + (size_t)stride * h;
	if (seq_low)
		*seq_low = seq;
	if (stride < 2u * cw || w > FAKECAM_MAX_WIDTH)
		return false;
	uint8_t ty[FAKECAM_MAX_WIDTH + 256u];
	uint8_t tuv[2u * (FAKECAM_MAX_WIDTH / 2u + 256u)];
	fakecam_templates_(ty, tuv, w);
	for (uint32_t y = 0; y < h; y++)
		if (memcmp(buf + (size_t)y * stride, ty + ((y + seq) & 0xffu), w) != 0)
			return false;
	for (uint32_t cy = 0; cy < ch; cy++)
		if (memcmp(uv + (size_t)cy * stride, tuv + 2u * ((cy + seq) & 0xffu), 2u * cw) != 0)
			return false;
	if (check_padding) {
		for (uint32_t y = 0; y < h; y++)
			for (uint32_t x = w; x < stride; x++)
				if (buf[(size_t)y * stride + x] != FAKECAM_PAD_BYTE)
					return false;
		for (uint32_t cy = 0; cy < ch; cy++)
			for (uint32_t x = 2u * cw; x < stride; x++)
				if (uv[(size_t)cy * stride + x] != FAKECAM_PAD_BYTE)
					return false;
	}
	return true;
}

/* Checks a packed NV12 frame (pitch == width, as a consumer hands it on). */
static inline bool fakecam_check_packed(const uint8_t *nv12, uint32_t w, uint32_t h, uint32_t *seq_low)
{
	return fakecam_check_strided(nv12, w, h, w, false, seq_low);
}

#endif

// What a consumer that set BGRx gets of one capture buffer: the service's
// own fill_buffer run on a packed NV12 plane of pitch bytes a line, into one
// stream buffer. Shared by the conversion tests and the VM's converter.
#pragma once

#include "tovrend.h"

#include <cstdint>
#include <vector>

struct bgrx_picture {
	std::vector<uint8_t> pixels;  // width x 4 a line, as the stream buffer holds them
	uint32_t written = 0;         // the chunk's size the fill set
};

inline bgrx_picture fill_bgrx(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, uint32_t pitch)
{
	camera_ctx ctx;
	camera_ctx_init(&ctx);
	ctx.format.format = SPA_VIDEO_FORMAT_BGRx;
	ctx.format.size = SPA_RECTANGLE(w, h);
	ctx.capture_stride = pitch;
	ctx.buffers[0] = {src.data(), src.size()};
	ctx.n_buffers = 1;
	ctx.ready_index = 0;
	ctx.ready_bytesused = uint32_t(src.size());

	const frame_layout l = layout_for(SPA_VIDEO_FORMAT_BGRx, w, h);
	bgrx_picture out;
	out.pixels.assign(l.size, 0x5A);
	spa_chunk chunk{};
	spa_data data{};
	data.type = SPA_DATA_MemPtr;
	data.maxsize = l.size;
	data.data = out.pixels.data();
	data.chunk = &chunk;
	spa_buffer buf{};
	buf.n_datas = 1;
	buf.datas = &data;
	fill_buffer(&ctx, &buf);
	out.written = chunk.size;
	return out;
}

// The buffer fill and the announced parameters, on hand-made SPA structures:
// no daemon, no device.
#include "tovrend.h"
#include "bgrx_fill.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t pad_byte = 0xEE;    // driver padding beyond the width
constexpr uint8_t untouched = 0x5A;   // stream memory the fill must not write
constexpr uint32_t chunk_size_mark = 0xDEAD;
constexpr int32_t chunk_stride_mark = -7;
constexpr int32_t chunk_flags_mark = 0x55;

// A capture plane as a driver lays it out: lines of pitch bytes, the chroma
// lines right after the luma lines, padding marked.
std::vector<uint8_t> make_source(uint32_t w, uint32_t h, uint32_t pitch)
{
	// As drivers size it: pitch x height x 3 / 2, which for an odd height
	// is half a line more than the lines themselves.
	const uint32_t lines = h * 3 / 2;
	std::vector<uint8_t> src(std::max<size_t>(size_t(pitch) * h * 3 / 2, 1), pad_byte);
	for (uint32_t r = 0; r < lines; r++)
		for (uint32_t x = 0; x < w; x++)
			src[size_t(r) * pitch + x] = uint8_t((x * 7 + r * 13) % 251);
	return src;
}

std::vector<uint8_t> packed(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, uint32_t pitch)
{
	std::vector<uint8_t> out;
	for (uint32_t r = 0; r < h * 3 / 2; r++)
		out.insert(out.end(), src.begin() + long(r) * pitch, src.begin() + long(r) * pitch + w);
	return out;
}

// One stream buffer with a header meta slot and one data block.
struct stream_buffer {
	std::vector<uint8_t> memory;
	spa_chunk chunk{};
	spa_data data{};
	std::vector<spa_meta> metas;
	std::vector<std::vector<uint8_t>> meta_memory;
	spa_buffer buf{};

	explicit stream_buffer(uint32_t maxsize, bool with_data = true)
		: memory(maxsize, untouched)
	{
		chunk.offset = 99;
		chunk.size = chunk_size_mark;
		chunk.stride = chunk_stride_mark;
		chunk.flags = chunk_flags_mark;
		data.type = SPA_DATA_MemPtr;
		data.maxsize = maxsize;
		data.data = with_data ? memory.data() : nullptr;
		data.chunk = &chunk;
		buf.n_datas = 1;
		buf.datas = &data;
	}
	// Adds a metadata entry; returns its index.
	size_t add_meta(uint32_t type, uint32_t size, bool with_data = true)
	{
		meta_memory.emplace_back(std::max<uint32_t>(size, 1), untouched);
		metas.push_back({type, size, with_data ? meta_memory.back().data() : nullptr});
		for (size_t i = 0; i < metas.size(); i++)
			metas[i].data = (metas[i].data == nullptr) ? nullptr : meta_memory[i].data();
		buf.n_metas = uint32_t(metas.size());
		buf.metas = metas.data();
		return metas.size() - 1;
	}
	const spa_meta_header *header(size_t i) const
	{
		return static_cast<const spa_meta_header *>(metas[i].data);
	}
	bool meta_untouched(size_t i) const
	{
		return std::all_of(meta_memory[i].begin(), meta_memory[i].end(),
				   [](uint8_t b) { return b == untouched; });
	}
	bool memory_untouched() const
	{
		return std::all_of(memory.begin(), memory.end(),
				   [](uint8_t b) { return b == untouched; });
	}
};

// A context with one mapped capture buffer ready for delivery.
struct ready_frame {
	std::vector<uint8_t> src;
	camera_ctx ctx;

	ready_frame(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch)
		: src(make_source(w, h, pitch))
	{
		camera_ctx_init(&ctx);
		ctx.format.format = spa_video_format(format);
		ctx.format.size = SPA_RECTANGLE(w, h);
		ctx.capture_stride = pitch;
		ctx.buffers[0] = {src.data(), src.size()};
		ctx.n_buffers = 1;
		ctx.ready_index = 0;
		ctx.timestamp_ns = 1234567890123;
		ctx.sequence = 77;
		ctx.ready_bytesused = uint32_t(src.size());
	}
};

struct fill_case {
	const char *name;
	uint32_t format;
	uint32_t w, h, pitch;
	uint32_t maxsize;
	bool writes;          // a picture is written and size/stride set
	uint32_t size, stride;
};

void PrintTo(const fill_case &c, std::ostream *os) { *os << c.name; }

const fill_case fill_cases[] = {
	{"nv12_720p_tight", SPA_VIDEO_FORMAT_NV12, 1280, 720, 1280, 1382400, true, 1382400, 1280},
	{"nv12_720p_padded_pitch", SPA_VIDEO_FORMAT_NV12, 1280, 720, 1344, 1382400, true, 1382400, 1280},
	{"nv12_odd_height", SPA_VIDEO_FORMAT_NV12, 640, 481, 640, 640 * 481 * 3 / 2, true, 640 * 481 * 3 / 2, 640},
	{"nv12_height_0", SPA_VIDEO_FORMAT_NV12, 1280, 0, 1280, 4096, true, 0, 1280},
	{"nv12_buffer_too_small", SPA_VIDEO_FORMAT_NV12, 1280, 720, 1280, 1000000, false, 0, 0},
	{"bgrx_480p", SPA_VIDEO_FORMAT_BGRx, 640, 480, 640, 1228800, true, 1228800, 2560},
	{"bgrx_padded_pitch", SPA_VIDEO_FORMAT_BGRx, 640, 480, 704, 1228800, true, 1228800, 2560},
	{"bgrx_buffer_too_small", SPA_VIDEO_FORMAT_BGRx, 640, 480, 640, 1228799, false, 0, 0},
	{"unhandled_format", SPA_VIDEO_FORMAT_RGB, 640, 480, 640, 1228800, false, 0, 0},
};

class fill : public ::testing::TestWithParam<fill_case> {};

// The packed layout consumers are promised, the chunk fields that describe
// it, and no write at all where the frame cannot be delivered whole.
TEST_P(fill, picture_and_chunk)
{
	const auto &c = GetParam();
	ready_frame f(c.format, c.w, c.h, c.pitch);
	stream_buffer sb(c.maxsize);
	fill_buffer(&f.ctx, &sb.buf);

	EXPECT_EQ(sb.chunk.offset, 0u);
	EXPECT_EQ(sb.chunk.flags, SPA_CHUNK_FLAG_NONE);
	if (!c.writes) {
		EXPECT_EQ(sb.chunk.size, chunk_size_mark);
		EXPECT_EQ(sb.chunk.stride, chunk_stride_mark);
		EXPECT_TRUE(sb.memory_untouched());
		return;
	}
	EXPECT_EQ(sb.chunk.size, c.size);
	EXPECT_EQ(sb.chunk.stride, int32_t(c.stride));
	if (c.format == SPA_VIDEO_FORMAT_NV12) {
		auto want = packed(f.src, c.w, c.h, c.pitch);
		ASSERT_LE(want.size(), c.size);
		EXPECT_TRUE(std::equal(want.begin(), want.end(), sb.memory.begin()));
	} else {
		// Every pixel written, alpha byte 255, nothing past the frame.
		for (size_t i = 3; i < c.size; i += 4)
			ASSERT_EQ(sb.memory[i], 255) << "pixel " << i / 4;
	}
	EXPECT_TRUE(std::all_of(sb.memory.begin() + c.size, sb.memory.end(),
				[](uint8_t b) { return b == untouched; }));
}

INSTANTIATE_TEST_SUITE_P(cases, fill, ::testing::ValuesIn(fill_cases),
			 [](const auto &info) { return std::string(info.param.name); });

struct mark_case {
	const char *name;
	uint32_t format;
	uint32_t pitch;
	bool error_flag;       // V4L2_BUF_FLAG_ERROR on the dequeued buffer
	int64_t bytes_missing; // how far bytesused falls short of the whole plane
	bool corrupted;
};

void PrintTo(const mark_case &c, std::ostream *os) { *os << c.name; }

// 64x48 NV12 at pitch 64 is 4608 bytes; at pitch 80 the copy reads up to
// the last chroma line's width, 71 x 80 + 64 = 5744 of 5760.
const mark_case mark_cases[] = {
	{"good_frame", SPA_VIDEO_FORMAT_NV12, 64, false, 0, false},
	{"driver_error_flag", SPA_VIDEO_FORMAT_NV12, 64, true, 0, true},
	{"one_byte_short", SPA_VIDEO_FORMAT_NV12, 64, false, 1, true},
	{"half_written", SPA_VIDEO_FORMAT_NV12, 64, false, 2304, true},
	{"nothing_written", SPA_VIDEO_FORMAT_NV12, 64, false, 4608, true},
	{"short_only_in_unread_padding", SPA_VIDEO_FORMAT_NV12, 80, false, 16, false},
	{"short_into_read_bytes", SPA_VIDEO_FORMAT_NV12, 80, false, 17, true},
	{"bgrx_short", SPA_VIDEO_FORMAT_BGRx, 64, false, 1, true},
	{"bgrx_error_flag", SPA_VIDEO_FORMAT_BGRx, 64, true, 0, true},
	{"bgrx_good", SPA_VIDEO_FORMAT_BGRx, 64, false, 0, false},
};

class marks : public ::testing::TestWithParam<mark_case> {};

// A bad frame still goes out whole (the cadence holds) but says so in the
// header and the chunk, and a good frame in the same stream buffer after it
// carries no leftover mark.
TEST_P(marks, corrupted_frames_are_marked_and_good_ones_clear_it)
{
	const auto &c = GetParam();
	ready_frame f(c.format, 64, 48, c.pitch);
	const frame_layout l = layout_for(c.format, 64, 48);
	stream_buffer sb(l.size);
	size_t h = sb.add_meta(SPA_META_Header, sizeof(spa_meta_header));

	f.ctx.ready_error = c.error_flag;
	f.ctx.ready_bytesused = uint32_t(int64_t(f.src.size()) - c.bytes_missing);
	fill_buffer(&f.ctx, &sb.buf);
	EXPECT_EQ(sb.header(h)->flags, c.corrupted ? SPA_META_HEADER_FLAG_CORRUPTED : 0u);
	EXPECT_EQ(sb.chunk.flags, c.corrupted ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE);
	EXPECT_EQ(sb.chunk.size, l.size);
	EXPECT_FALSE(sb.memory_untouched());

	f.ctx.ready_error = 0;
	f.ctx.ready_bytesused = uint32_t(f.src.size());
	fill_buffer(&f.ctx, &sb.buf);
	EXPECT_EQ(sb.header(h)->flags, 0u);
	EXPECT_EQ(sb.chunk.flags, SPA_CHUNK_FLAG_NONE);
}

INSTANTIATE_TEST_SUITE_P(cases, marks, ::testing::ValuesIn(mark_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A driver whose plane is shorter than its format says must not make the
// fill read past the mapping: no picture then, like a too-small buffer.
TEST(fill_source, short_mapping_writes_no_picture)
{
	for (uint32_t format : {SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_BGRx}) {
		ready_frame f(format, 640, 480, 704);
		const auto l = layout_for(format, 640, 480);
		// Exactly long enough still delivers; one byte short does not.
		f.ctx.buffers[0].length = size_t(704) * 719 + 640;
		stream_buffer whole(l.size);
		fill_buffer(&f.ctx, &whole.buf);
		EXPECT_EQ(whole.chunk.size, l.size) << format;

		f.ctx.buffers[0].length -= 1;
		stream_buffer cut(l.size);
		fill_buffer(&f.ctx, &cut.buf);
		EXPECT_EQ(cut.chunk.size, chunk_size_mark) << format;
		EXPECT_EQ(cut.chunk.offset, 0u);
		EXPECT_TRUE(cut.memory_untouched());
	}
}

// With a tight pitch and an odd height the one-piece copy takes half a line
// more than the lines hold; a plane that ends with the lines is too short.
TEST(fill_source, odd_height_tight_pitch_needs_whole_size)
{
	ready_frame f(SPA_VIDEO_FORMAT_NV12, 640, 481, 640);
	f.ctx.buffers[0].length = size_t(640) * 721;
	stream_buffer sb(640 * 481 * 3 / 2);
	fill_buffer(&f.ctx, &sb.buf);
	EXPECT_EQ(sb.chunk.size, chunk_size_mark);
	EXPECT_TRUE(sb.memory_untouched());
}

// A buffer without memory still gets its header and a sane chunk offset.
TEST(fill_source, no_data_pointer)
{
	ready_frame f(SPA_VIDEO_FORMAT_NV12, 1280, 720, 1280);
	stream_buffer sb(1382400, false);
	size_t h = sb.add_meta(SPA_META_Header, sizeof(spa_meta_header));
	fill_buffer(&f.ctx, &sb.buf);
	EXPECT_EQ(sb.chunk.offset, 0u);
	EXPECT_EQ(sb.chunk.size, chunk_size_mark);
	EXPECT_EQ(sb.header(h)->pts, 1234567890123);
	EXPECT_EQ(sb.header(h)->seq, 77u);
}

// Consumers read pts and seq from the first header only; a short or
// memory-less first header must not be written, nor a later one used.
TEST(fill_header, first_header_entry_decides)
{
	{
		ready_frame f(SPA_VIDEO_FORMAT_NV12, 64, 64, 64);
		stream_buffer sb(64 * 96);
		size_t crop = sb.add_meta(SPA_META_VideoCrop, sizeof(spa_meta_region));
		size_t h = sb.add_meta(SPA_META_Header, sizeof(spa_meta_header));
		fill_buffer(&f.ctx, &sb.buf);
		EXPECT_TRUE(sb.meta_untouched(crop));
		const spa_meta_header *hdr = sb.header(h);
		EXPECT_EQ(hdr->flags, 0u);
		EXPECT_EQ(hdr->offset, 0u);
		EXPECT_EQ(hdr->pts, 1234567890123);
		EXPECT_EQ(hdr->dts_offset, 0);
		EXPECT_EQ(hdr->seq, 77u);
	}
	{
		ready_frame f(SPA_VIDEO_FORMAT_NV12, 64, 64, 64);
		stream_buffer sb(64 * 96);
		size_t small = sb.add_meta(SPA_META_Header, 16);
		size_t full = sb.add_meta(SPA_META_Header, sizeof(spa_meta_header));
		fill_buffer(&f.ctx, &sb.buf);
		EXPECT_TRUE(sb.meta_untouched(small));
		EXPECT_TRUE(sb.meta_untouched(full));
		EXPECT_EQ(sb.chunk.size, 64u * 96u); // the picture still goes out
	}
	{
		ready_frame f(SPA_VIDEO_FORMAT_NV12, 64, 64, 64);
		stream_buffer sb(64 * 96);
		sb.add_meta(SPA_META_Header, sizeof(spa_meta_header), false);
		size_t later = sb.add_meta(SPA_META_Header, sizeof(spa_meta_header));
		fill_buffer(&f.ctx, &sb.buf);
		EXPECT_TRUE(sb.meta_untouched(later));
	}
}

uint8_t clamp_byte(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

// Full-range BT.601 (JFIF), computed here independently of libyuv: a wrong
// constant set, a limited-range matrix or a swapped channel order fails.
TEST(fill_bgrx, full_range_bt601_in_blue_green_red_order)
{
	constexpr uint32_t w = 256, h = 256;
	std::vector<uint8_t> src(w * h * 3 / 2);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++)
			src[y * w + x] = uint8_t(x ^ (y * 3)); // every luma value on every row
	uint8_t *uv = src.data() + w * h;
	for (uint32_t cy = 0; cy < h / 2; cy++)
		for (uint32_t cx = 0; cx < w / 2; cx++) {
			uv[cy * w + 2 * cx] = uint8_t(cx * 2 + (cy & 1));          // U
			uv[cy * w + 2 * cx + 1] = uint8_t(cy * 2 + ((cx ^ 1) & 1)); // V
		}

	const bgrx_picture picture = fill_bgrx(src, w, h, w);
	ASSERT_EQ(picture.written, w * h * 4);

	int worst = 0;
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++) {
			const double Y = src[y * w + x];
			const double U = uv[(y / 2) * w + (x / 2) * 2] - 128.0;
			const double V = uv[(y / 2) * w + (x / 2) * 2 + 1] - 128.0;
			const uint8_t want[4] = {clamp_byte(Y + 1.772 * U),
						 clamp_byte(Y - 0.344136 * U - 0.714136 * V),
						 clamp_byte(Y + 1.402 * V), 255};
			const uint8_t *got = &picture.pixels[(y * w + x) * 4];
			for (int c = 0; c < 4; c++)
				worst = std::max(worst, std::abs(int(got[c]) - int(want[c])));
		}
	// libyuv works in fixed point: a couple of steps of rounding, no more.
	EXPECT_LE(worst, 3);
}

// Reads back what the node announces after a format: what the graph
// allocates from.
struct announced {
	uint32_t buffers_id = 0, meta_id = 0;
	std::vector<uint32_t> buffer_keys;
	int32_t n_default = 0, n_min = 0, n_max = 0;
	uint32_t n_choice = 0;
	int32_t blocks = 0, size = 0, stride = 0;
	uint32_t data_choice = 0;
	int32_t data_types = 0;
	uint32_t meta_type = 0;
	int32_t meta_size = 0;
};

announced read_params(uint32_t format, uint32_t w, uint32_t h)
{
	spa_video_info_raw info{};
	info.format = spa_video_format(format);
	info.size = SPA_RECTANGLE(w, h);
	uint8_t storage[1024];
	spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	const spa_pod *params[2] = {};
	announced a;
	EXPECT_EQ(build_stream_params(&b, &info, params), 2u);

	auto *obj = reinterpret_cast<const spa_pod_object *>(params[0]);
	a.buffers_id = obj->body.id;
	const spa_pod_prop *prop;
	SPA_POD_OBJECT_FOREACH(obj, prop) {
		a.buffer_keys.push_back(prop->key);
		const spa_pod *v = &prop->value;
		if (prop->key == SPA_PARAM_BUFFERS_buffers) {
			uint32_t n;
			const spa_pod *vals = spa_pod_get_values(v, &n, &a.n_choice);
			const auto *ints = static_cast<const int32_t *>(SPA_POD_BODY_CONST(vals));
			EXPECT_EQ(n, 3u);
			a.n_default = ints[0], a.n_min = ints[1], a.n_max = ints[2];
		} else if (prop->key == SPA_PARAM_BUFFERS_dataType) {
			uint32_t n;
			const spa_pod *vals = spa_pod_get_values(v, &n, &a.data_choice);
			a.data_types = *static_cast<const int32_t *>(SPA_POD_BODY_CONST(vals));
		} else if (prop->key == SPA_PARAM_BUFFERS_blocks) {
			spa_pod_get_int(v, &a.blocks);
		} else if (prop->key == SPA_PARAM_BUFFERS_size) {
			spa_pod_get_int(v, &a.size);
		} else if (prop->key == SPA_PARAM_BUFFERS_stride) {
			spa_pod_get_int(v, &a.stride);
		}
	}
	auto *meta = reinterpret_cast<const spa_pod_object *>(params[1]);
	a.meta_id = meta->body.id;
	EXPECT_EQ(spa_pod_parse_object(params[1], SPA_TYPE_OBJECT_ParamMeta, nullptr,
				       SPA_PARAM_META_type, SPA_POD_Id(&a.meta_type),
				       SPA_PARAM_META_size, SPA_POD_Int(&a.meta_size)),
		  2);
	return a;
}

struct param_case {
	const char *name;
	uint32_t format, w, h;
	int32_t size, stride;
};

void PrintTo(const param_case &c, std::ostream *os) { *os << c.name; }

const param_case param_cases[] = {
	{"nv12_720p", SPA_VIDEO_FORMAT_NV12, 1280, 720, 1382400, 1280},
	{"bgrx_720p", SPA_VIDEO_FORMAT_BGRx, 1280, 720, 3686400, 5120},
	{"nv12_odd_height_rounds_down", SPA_VIDEO_FORMAT_NV12, 1280, 721, 1384320, 1280},
	{"other_format_takes_nv12_rule", SPA_VIDEO_FORMAT_YUY2, 640, 480, 460800, 640},
};

class params : public ::testing::TestWithParam<param_case> {};

// The graph sizes its buffers from these: a wrong size starves or
// overruns every frame, a missing header meta loses pts and seq.
TEST_P(params, buffers_then_meta)
{
	const auto &c = GetParam();
	announced a = read_params(c.format, c.w, c.h);
	EXPECT_EQ(a.buffers_id, SPA_PARAM_Buffers);
	const std::vector<uint32_t> order = {SPA_PARAM_BUFFERS_buffers, SPA_PARAM_BUFFERS_blocks,
					     SPA_PARAM_BUFFERS_size, SPA_PARAM_BUFFERS_stride,
					     SPA_PARAM_BUFFERS_dataType};
	EXPECT_EQ(a.buffer_keys, order);
	EXPECT_EQ(a.n_choice, uint32_t(SPA_CHOICE_Range));
	EXPECT_EQ(a.n_default, graph_buffers_default);
	EXPECT_EQ(a.n_min, graph_buffers_min);
	EXPECT_EQ(a.n_max, graph_buffers_max);
	EXPECT_EQ(a.blocks, 1);
	EXPECT_EQ(a.size, c.size);
	EXPECT_EQ(a.stride, c.stride);
	EXPECT_EQ(a.data_choice, uint32_t(SPA_CHOICE_Flags));
	EXPECT_EQ(a.data_types, 6);
	EXPECT_EQ(a.meta_id, SPA_PARAM_Meta);
	EXPECT_EQ(a.meta_type, uint32_t(SPA_META_Header));
	EXPECT_EQ(a.meta_size, 32);
}

INSTANTIATE_TEST_SUITE_P(cases, params, ::testing::ValuesIn(param_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// The colour a node reports, V4L2's DEFAULT rules applied, decides the BGRx
// conversion: limited-range data converted with full-range constants (or
// the other way round) comes out too flat or too harsh.
struct colour_case {
	const char *name;
	uint32_t colorspace, ycbcr_enc, quantization;
	const libyuv::YuvConstants *want;
};

void PrintTo(const colour_case &c, std::ostream *os) { *os << c.name; }

using namespace libyuv;
const colour_case colour_cases[] = {
	// Nothing reported: full-range BT.601, as the vendor ISPs make it.
	{"nothing_reported", V4L2_COLORSPACE_DEFAULT, 0, 0, &kYuvJPEGConstants},
	{"default_colorspace_full", V4L2_COLORSPACE_DEFAULT, 0, V4L2_QUANTIZATION_FULL_RANGE, &kYuvJPEGConstants},
	{"default_colorspace_limited", V4L2_COLORSPACE_DEFAULT, 0, V4L2_QUANTIZATION_LIM_RANGE, &kYuvI601Constants},
	{"default_colorspace_709", V4L2_COLORSPACE_DEFAULT, V4L2_YCBCR_ENC_709, 0, &kYuvH709Constants},
	// Each colorspace with the rest DEFAULT, as most drivers report it.
	{"smpte170m", V4L2_COLORSPACE_SMPTE170M, 0, 0, &kYuvI601Constants},
	{"smpte240m", V4L2_COLORSPACE_SMPTE240M, 0, 0, &kYuvH709Constants},
	{"rec709", V4L2_COLORSPACE_REC709, 0, 0, &kYuvH709Constants},
	{"bt878", V4L2_COLORSPACE_BT878, 0, 0, &kYuvI601Constants},
	{"system_m", V4L2_COLORSPACE_470_SYSTEM_M, 0, 0, &kYuvI601Constants},
	{"system_bg", V4L2_COLORSPACE_470_SYSTEM_BG, 0, 0, &kYuvI601Constants},
	{"jpeg", V4L2_COLORSPACE_JPEG, 0, 0, &kYuvJPEGConstants},
	{"srgb", V4L2_COLORSPACE_SRGB, 0, 0, &kYuvI601Constants},
	{"oprgb", V4L2_COLORSPACE_OPRGB, 0, 0, &kYuvI601Constants},
	{"bt2020", V4L2_COLORSPACE_BT2020, 0, 0, &kYuv2020Constants},
	{"raw", V4L2_COLORSPACE_RAW, 0, 0, &kYuvI601Constants},
	{"dci_p3", V4L2_COLORSPACE_DCI_P3, 0, 0, &kYuvH709Constants},
	// Explicit fields win over what the colorspace implies.
	{"rec709_as_601_full", V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_FULL_RANGE, &kYuvJPEGConstants},
	{"smpte170m_full", V4L2_COLORSPACE_SMPTE170M, 0, V4L2_QUANTIZATION_FULL_RANGE, &kYuvJPEGConstants},
	{"rec709_full", V4L2_COLORSPACE_REC709, 0, V4L2_QUANTIZATION_FULL_RANGE, &kYuvF709Constants},
	{"bt2020_full", V4L2_COLORSPACE_BT2020, 0, V4L2_QUANTIZATION_FULL_RANGE, &kYuvV2020Constants},
	{"jpeg_limited", V4L2_COLORSPACE_JPEG, 0, V4L2_QUANTIZATION_LIM_RANGE, &kYuvI601Constants},
	{"xv601", V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_XV601, 0, &kYuvI601Constants},
	{"xv709", V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_XV709, 0, &kYuvH709Constants},
	{"sycc", V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_SYCC, 0, &kYuvI601Constants},
	{"bt2020_constant_luminance", V4L2_COLORSPACE_BT2020, V4L2_YCBCR_ENC_BT2020_CONST_LUM, 0, &kYuv2020Constants},
	{"smpte240m_encoding_full", V4L2_COLORSPACE_SMPTE240M, V4L2_YCBCR_ENC_SMPTE240M, V4L2_QUANTIZATION_FULL_RANGE, &kYuvF709Constants},
};

class colour : public ::testing::TestWithParam<colour_case> {};

TEST_P(colour, picks_the_constants)
{
	const colour_case &c = GetParam();
	EXPECT_EQ(yuv_constants_for(colour_of(c.colorspace, c.ycbcr_enc, c.quantization)), c.want);
}

INSTANTIATE_TEST_SUITE_P(cases, colour, ::testing::ValuesIn(colour_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Over every combination the kernel defines: the range a node states is the
// range of the constants, whatever else it says.
TEST(colour_all, stated_range_is_kept)
{
	const YuvConstants *full[] = {&kYuvJPEGConstants, &kYuvF709Constants, &kYuvV2020Constants};
	const YuvConstants *limited[] = {&kYuvI601Constants, &kYuvH709Constants, &kYuv2020Constants};
	for (uint32_t cs = V4L2_COLORSPACE_DEFAULT; cs <= V4L2_COLORSPACE_DCI_P3; cs++)
		for (uint32_t enc = V4L2_YCBCR_ENC_DEFAULT; enc <= V4L2_YCBCR_ENC_SMPTE240M; enc++) {
			const auto *f = yuv_constants_for(colour_of(cs, enc, V4L2_QUANTIZATION_FULL_RANGE));
			const auto *l = yuv_constants_for(colour_of(cs, enc, V4L2_QUANTIZATION_LIM_RANGE));
			EXPECT_NE(std::find(std::begin(full), std::end(full), f), std::end(full)) << cs << " " << enc;
			EXPECT_NE(std::find(std::begin(limited), std::end(limited), l), std::end(limited))
				<< cs << " " << enc;
		}
}

// The stream converts with what the capture chose: limited-range grey 16
// and 235 become black and white, which full-range constants would not make.
TEST(fill_bgrx, converts_with_the_capture_colour)
{
	ready_frame f(SPA_VIDEO_FORMAT_BGRx, 16, 2, 16);
	std::fill(f.src.begin(), f.src.end(), 128);
	std::fill(f.src.begin(), f.src.begin() + 8, 16);
	std::fill(f.src.begin() + 8, f.src.begin() + 16, 235);
	std::fill(f.src.begin() + 16, f.src.begin() + 24, 16);
	std::fill(f.src.begin() + 24, f.src.begin() + 32, 235);
	f.ctx.yuv_constants = yuv_constants_for(
		colour_of(V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_DEFAULT, V4L2_QUANTIZATION_DEFAULT));
	stream_buffer sb(16 * 2 * 4);
	fill_buffer(&f.ctx, &sb.buf);
	for (int c = 0; c < 3; c++) {
		EXPECT_LE(sb.memory[c], 1) << "black, channel " << c;
		EXPECT_GE(sb.memory[8 * 4 + c], 254) << "white, channel " << c;
	}
}

} // namespace

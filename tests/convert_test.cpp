// The BGRx conversion of the buffer fill on libyuv's vector path (whatever
// the machine offers: NEON on arm64, SSSE3/AVX2 on x86) against its plain C
// path on the same frames. The C path is the same code on every
// architecture, so a build that passes here on two machines gives the same
// pictures on both.
//
// What libyuv gives: byte for byte the same picture on both paths, at every
// width (its vector kernels finish a width that is not a multiple of their
// step on a copy of the last pixels), pitch and height. That is what the
// table asserts, not a tolerance.
#include "bgrx_fill.h"

#include <gtest/gtest.h>

#include <libyuv/cpu_id.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A capture plane of pitch bytes a line, luma then chroma, filled with a
// fixed pseudo-random sequence: every value from 0 to 255 occurs in both
// planes, so the conversion's clamping at both ends is exercised too.
std::vector<uint8_t> noise_frame(uint32_t w, uint32_t h, uint32_t pitch, uint32_t seed)
{
	std::vector<uint8_t> src(size_t(pitch) * (h + (h + 1) / 2), 0xEE);
	uint32_t x = seed;
	for (uint32_t r = 0; r < h + (h + 1) / 2; r++)
		for (uint32_t c = 0; c < w + (w & 1); c++) {
			x = x * 1664525u + 1013904223u;
			src[size_t(r) * pitch + c] = uint8_t(x >> 24);
		}
	return src;
}

struct convert_case {
	const char *name;
	uint32_t w, h, pitch;
};

const convert_case convert_cases[] = {
	{"w1280_720p", 1280, 720, 1280},
	{"w1280_pitch1344", 1280, 720, 1344},
	{"w640_odd_height", 640, 481, 640},
	{"w1282_not_multiple_of_8", 1282, 720, 1282},
	{"w1282_pitch1344_odd_height", 1282, 721, 1344},
	{"w1279_odd_width", 1279, 9, 1280},
	{"w18_tail_after_one_step", 18, 5, 32},
	{"w6_shorter_than_a_step", 6, 3, 8},
	{"w1_one_pixel", 1, 1, 2},
};

class vector_path : public ::testing::TestWithParam<convert_case> {
protected:
	// Later tests get libyuv's own choice of path again.
	void TearDown() override { libyuv::MaskCpuFlags(-1); }
};

// Catches a vector kernel (or its tail handling for a width off its step, a
// padded pitch or the last chroma line of an odd height) that converts
// differently from the plain code, which is what a board would show and no
// x86 run would.
TEST_P(vector_path, equals_plain_path)
{
	const auto &c = GetParam();
	const int simd = libyuv::MaskCpuFlags(-1) & ~libyuv::kCpuInitialized;
	ASSERT_NE(simd, 0) << "libyuv found no vector unit: nothing to compare";
	const auto src = noise_frame(c.w, c.h, c.pitch, c.w * 7919u + c.h);

	const bgrx_picture vector_path = fill_bgrx(src, c.w, c.h, c.pitch);
	libyuv::MaskCpuFlags(libyuv::kCpuInitialized);
	const bgrx_picture plain_path = fill_bgrx(src, c.w, c.h, c.pitch);
	ASSERT_EQ(vector_path.written, c.w * c.h * 4);
	ASSERT_EQ(plain_path.written, c.w * c.h * 4);
	const std::vector<uint8_t> &vec = vector_path.pixels, &plain = plain_path.pixels;

	ASSERT_EQ(vec.size(), plain.size());
	size_t differ = 0, first = vec.size();
	int worst = 0;
	for (size_t i = 0; i < vec.size(); i++) {
		const int d = std::abs(int(vec[i]) - int(plain[i]));
		if (d != 0 && differ++ == 0)
			first = i;
		worst = std::max(worst, d);
	}
	EXPECT_EQ(differ, 0u) << "largest difference " << worst << " code(s); first at pixel "
			      << first / 4 << " (x " << first / 4 % c.w << ", y " << first / 4 / c.w
			      << "), vector flags 0x" << std::hex << simd;
}

INSTANTIATE_TEST_SUITE_P(convert, vector_path, ::testing::ValuesIn(convert_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace

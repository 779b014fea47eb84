// The service's BGRx fill applied to an NV12 frame from a file, so that the
// same frame can be converted on two machines and the pictures compared.
//
//   bgrx-convert NV12_IN BGRX_OUT [WIDTH HEIGHT]   (default 1280x720)
//   bgrx-convert --diff A B
//
// --diff prints "max D differing N of SIZE" for two files of the same size
// and exits 0 when D is at most 1, 1 otherwise, 2 on a read error.
#include "bgrx_fill.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool read_file(const char *path, std::vector<uint8_t> *out)
{
	FILE *f = fopen(path, "rb");
	if (f == nullptr) {
		perror(path);
		return false;
	}
	uint8_t chunk[65536];
	size_t n;
	while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
		out->insert(out->end(), chunk, chunk + n);
	const bool ok = !ferror(f);
	fclose(f);
	return ok;
}

int diff(const char *a_path, const char *b_path)
{
	std::vector<uint8_t> a, b;
	if (!read_file(a_path, &a) || !read_file(b_path, &b))
		return 2;
	if (a.size() != b.size()) {
		fprintf(stderr, "bgrx-convert: %s has %zu bytes, %s %zu\n", a_path, a.size(), b_path,
			b.size());
		return 2;
	}
	int worst = 0;
	size_t differ = 0;
	for (size_t i = 0; i < a.size(); i++) {
		const int d = std::abs(int(a[i]) - int(b[i]));
		differ += d != 0;
		worst = std::max(worst, d);
	}
	printf("max %d differing %zu of %zu\n", worst, differ, a.size());
	return worst <= 1 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc == 4 && strcmp(argv[1], "--diff") == 0)
		return diff(argv[2], argv[3]);
	if (argc != 3 && argc != 5) {
		fprintf(stderr, "usage: bgrx-convert NV12_IN BGRX_OUT [WIDTH HEIGHT] | --diff A B\n");
		return 64;
	}
	const uint32_t w = argc == 5 ? uint32_t(atoi(argv[3])) : offered_width;
	const uint32_t h = argc == 5 ? uint32_t(atoi(argv[4])) : offered_height;
	std::vector<uint8_t> src;
	if (!read_file(argv[1], &src))
		return 2;
	if (src.size() != size_t(w) * h * 3 / 2) {
		fprintf(stderr, "bgrx-convert: %s has %zu bytes, not one %ux%u NV12 frame\n", argv[1],
			src.size(), w, h);
		return 2;
	}

	// The capture buffer as the driver hands it over: packed, whole.
	const bgrx_picture out = fill_bgrx(src, w, h, w);
	if (out.written != out.pixels.size()) {
		fprintf(stderr, "bgrx-convert: the fill wrote %u bytes, not %zu\n", out.written, out.pixels.size());
		return 1;
	}
	FILE *f = fopen(argv[2], "wb");
	if (f == nullptr || fwrite(out.pixels.data(), 1, out.pixels.size(), f) != out.pixels.size() ||
	    fclose(f) != 0) {
		perror(argv[2]);
		return 2;
	}
	return 0;
}

// In-process figures: the copy and conversion floors, the service's buffer
// fill measured against them, and the simulated camera's own fill (which
// bounds the unpaced rate from the other core), each at every size the node
// offers, since a consumer may negotiate any of them. Every case works on
// the same page-aligned buffers so the fill and its floor see the same
// caches.
#include "tovrend.h"

#include "fakecam/pattern.h"

#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A padded capture line: 64 bytes beyond the picture at every size, so the
// line copy's extra cost is alike at each (1344 at 1280x720).
constexpr uint32_t line_padding = 64;

// Anonymous mappings, like the capture mappings and the stream's memfd
// buffers: page aligned and faulted in before timing starts.
struct pages {
	uint8_t *p = nullptr;
	size_t n = 0;
	explicit pages(size_t bytes) : n(bytes)
	{
		void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			abort();
		p = static_cast<uint8_t *>(m);
		memset(p, 0, n);
	}
	~pages() { munmap(p, n); }
	pages(const pages &) = delete;
	pages &operator=(const pages &) = delete;
};

size_t nv12_bytes(uint32_t pitch, uint32_t h) { return size_t(pitch) * h * 3 / 2; }

void set_bytes(benchmark::State &state, size_t per_iteration)
{
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(per_iteration));
}

void BM_copy_packed(benchmark::State &state, uint32_t w, uint32_t h)
{
	const size_t n = nv12_bytes(w, h);
	pages src(n), dst(n);
	fakecam_fill(src.p, w, h, w, 0);
	for (auto _ : state) {
		memcpy(dst.p, src.p, n);
		benchmark::DoNotOptimize(dst.p);
		benchmark::ClobberMemory();
	}
	set_bytes(state, n);
}

// The copy as the service meets it: the source was just written by another
// thread on the other core (the camera's producer; a DMA engine on a board)
// and the destination is one of four stream buffers in turn. Not a floor
// for the verdicts, which use the hot copy above; it tells how much of the
// service's copy time is the caches rather than the service.
void BM_copy_fresh(benchmark::State &state, uint32_t w, uint32_t h)
{
	const size_t n = nv12_bytes(w, h);
	cpu_set_t saved;
	pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
	int cpus[2], found = 0;
	for (int i = 0; i < CPU_SETSIZE && found < 2; i++)
		if (CPU_ISSET(i, &saved))
			cpus[found++] = i;
	if (found < 2) {
		state.SkipWithError("needs two CPUs");
		return;
	}
	pages src(n), dst0(n), dst1(n), dst2(n), dst3(n);
	uint8_t *dst[4] = {dst0.p, dst1.p, dst2.p, dst3.p};

	// 0: idle, 1: fill asked, 2: filled, 3: stop.
	std::atomic<int> turn{0};
	std::thread producer([&] {
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(cpus[1], &one);
		pthread_setaffinity_np(pthread_self(), sizeof one, &one);
		uint32_t seq = 0;
		for (;;) {
			turn.wait(0);
			if (turn.load() == 3)
				return;
			fakecam_fill(src.p, w, h, w, seq++);
			turn.store(2);
			turn.notify_all();
			turn.wait(2);
		}
	});
	cpu_set_t mine;
	CPU_ZERO(&mine);
	CPU_SET(cpus[0], &mine);
	pthread_setaffinity_np(pthread_self(), sizeof mine, &mine);

	unsigned i = 0;
	for (auto _ : state) {
		state.PauseTiming();
		turn.store(1);
		turn.notify_all();
		turn.wait(1);
		turn.store(0);
		turn.notify_all();
		state.ResumeTiming();
		memcpy(dst[i++ % 4], src.p, n);
		benchmark::DoNotOptimize(dst[0]);
		benchmark::ClobberMemory();
	}
	turn.store(3);
	turn.notify_all();
	producer.join();
	pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
	set_bytes(state, n);
}

// The simulated camera and the copy side by side, as when the service runs
// unpaced: one thread fills four capture buffers in turn (the camera's
// producer), the other copies each finished one out. Both share the memory
// bus, so the pair's rate, not either alone, is what an unpaced run can
// reach before PipeWire costs anything. One iteration is one frame.
void BM_camera_and_copy(benchmark::State &state, uint32_t w, uint32_t h)
{
	const size_t n = nv12_bytes(w, h);
	pages s0(n), s1(n), s2(n), s3(n), d0(n), d1(n), d2(n), d3(n);
	uint8_t *src[4] = {s0.p, s1.p, s2.p, s3.p};
	uint8_t *dst[4] = {d0.p, d1.p, d2.p, d3.p};
	// A queue of four buffers as the simulated camera keeps it: blocking
	// waits on both sides, like QBUF/DQBUF and poll, and no spinning that
	// would hand the core to whatever else runs on the machine.
	sem_t free_slots, filled;
	sem_init(&free_slots, 0, 4);
	sem_init(&filled, 0, 0);
	std::atomic<bool> stop{false};

	// Not pinned: both threads are busy at once, so the scheduler spreads
	// them as it spreads the service and its camera, and a core taken by
	// another program hurts both alike.
	std::thread camera([&] {
		for (uint32_t k = 0;; k++) {
			sem_wait(&free_slots);
			if (stop.load())
				return;
			fakecam_fill(src[k % 4], w, h, w, k);
			sem_post(&filled);
		}
	});

	uint32_t j = 0;
	for (auto _ : state) {
		sem_wait(&filled);
		memcpy(dst[j % 4], src[j % 4], n);
		sem_post(&free_slots);
		j++;
	}
	stop.store(true);
	sem_post(&free_slots);
	camera.join();
	sem_destroy(&free_slots);
	sem_destroy(&filled);
	set_bytes(state, n);
}

void BM_copy_lines(benchmark::State &state, uint32_t w, uint32_t h, uint32_t pitch)
{
	pages src(nv12_bytes(pitch, h)), dst(nv12_bytes(w, h));
	fakecam_fill(src.p, w, h, pitch, 0);
	const uint32_t lines = h * 3 / 2;
	for (auto _ : state) {
		for (uint32_t r = 0; r < lines; r++)
			memcpy(dst.p + size_t(r) * w, src.p + size_t(r) * pitch, w);
		benchmark::DoNotOptimize(dst.p);
		benchmark::ClobberMemory();
	}
	set_bytes(state, nv12_bytes(w, h));
}

void BM_convert(benchmark::State &state, uint32_t w, uint32_t h)
{
	pages src(nv12_bytes(w, h)), dst(size_t(w) * h * 4);
	fakecam_fill(src.p, w, h, w, 0);
	for (auto _ : state) {
		libyuv::NV12ToARGBMatrix(src.p, int(w), src.p + size_t(w) * h, int(w), dst.p,
					 int(w * 4), &libyuv::kYuvJPEGConstants, int(w), int(h));
		benchmark::DoNotOptimize(dst.p);
		benchmark::ClobberMemory();
	}
	set_bytes(state, size_t(w) * h * 4);
}

// The service's own fill on a context as on_process sees it: one ready
// capture buffer and one mapped stream buffer with a header meta.
void BM_fill(benchmark::State &state, uint32_t fmt, uint32_t w, uint32_t h, uint32_t pitch)
{
	const frame_layout l = layout_for(fmt, w, h);
	pages src(nv12_bytes(pitch, h)), dst(l.size);
	fakecam_fill(src.p, w, h, pitch, 0);

	camera_ctx ctx;
	camera_ctx_init(&ctx);
	ctx.format.format = static_cast<spa_video_format>(fmt);
	ctx.format.size = SPA_RECTANGLE(w, h);
	ctx.have_format = 1;
	ctx.capture_stride = pitch;
	ctx.buffers[0] = {src.p, src.n};
	ctx.n_buffers = 1;
	ctx.ready_index = 0;
	ctx.timestamp_ns = 1;

	spa_meta_header header{};
	spa_meta meta{SPA_META_Header, sizeof(header), &header};
	spa_chunk chunk{};
	spa_data data{};
	data.type = SPA_DATA_MemPtr;
	data.maxsize = l.size;
	data.data = dst.p;
	data.chunk = &chunk;
	spa_buffer buf{};
	buf.n_metas = 1;
	buf.metas = &meta;
	buf.n_datas = 1;
	buf.datas = &data;

	fill_buffer(&ctx, &buf);
	if (chunk.size != l.size) {
		state.SkipWithError("fill_buffer wrote no picture");
		return;
	}
	for (auto _ : state) {
		fill_buffer(&ctx, &buf);
		benchmark::DoNotOptimize(dst.p);
		benchmark::ClobberMemory();
	}
	set_bytes(state, l.size);
}

void BM_fake_fill(benchmark::State &state, uint32_t w, uint32_t h)
{
	pages dst(nv12_bytes(w, h));
	uint32_t seq = 0;
	for (auto _ : state) {
		fakecam_fill(dst.p, w, h, w, seq++);
		benchmark::DoNotOptimize(dst.p);
		benchmark::ClobberMemory();
	}
	set_bytes(state, nv12_bytes(w, h));
}

// Cases at 1280x720 keep the names they had while it was the only size, so
// that results of older commits still line up; the other sizes' carry the
// size at the end.
bool first_size(video_size s) { return s.width == offered_width && s.height == offered_height; }

std::string at_size(const char *name, video_size s)
{
	return first_size(s) ? std::string(name) : std::string(name) + "_" + size_text(s);
}

} // namespace

// Registered with bound arguments so the names carry no argument suffixes:
// scripts/bench looks the figures up by these names, and finds the sizes
// (in the node's order) in the context entry "frame_sizes".
int main(int argc, char **argv)
{
	constexpr uint32_t nv12 = SPA_VIDEO_FORMAT_NV12, bgrx = SPA_VIDEO_FORMAT_BGRx;
	// The name is copied at registration.
	const auto add = [](const std::string &name, auto &&...args) {
		return benchmark::RegisterBenchmark(name.c_str(), args...);
	};
	std::string listed;
	for (const video_size &s : default_sizes) {
		const uint32_t w = s.width, h = s.height, pitch = w + line_padding;
		const std::string size = size_text(s), padded = "_pitch" + std::to_string(pitch);
		listed += (listed.empty() ? "" : ",") + size;

		add(at_size("floor/copy_packed", s), BM_copy_packed, w, h);
		add(at_size("ref/copy_packed_fresh_source", s), BM_copy_fresh, w, h);
		// The size before the pitch, as in the fill's name.
		add(first_size(s) ? "floor/copy_lines" + padded : "floor/copy_lines_" + size + padded,
		    BM_copy_lines, w, h, pitch);
		add("floor/convert_" + size, BM_convert, w, h);
		add(at_size("floor/fake_fill", s), BM_fake_fill, w, h);
		// Waits for the other thread, so only wall time means anything.
		add(at_size("pair/camera_and_copy", s), BM_camera_and_copy, w, h)->UseRealTime();
		add("fill/nv12_" + size, BM_fill, nv12, w, h, w);
		add("fill/nv12_" + size + padded, BM_fill, nv12, w, h, pitch);
		add("fill/bgrx_" + size, BM_fill, bgrx, w, h, w);
	}
	benchmark::AddCustomContext("frame_sizes", listed);

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

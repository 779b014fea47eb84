// The PipeWire floor: a driver output stream shaped like the service (same
// flags, offered sizes, buffer and meta parameters, one trigger per readable
// event on the main loop) that moves no pixels. What it costs per cycle and
// how late its buffers arrive is what PipeWire alone costs; the service is
// judged against that plus the copy.
//
//   bench-pw-floor [--name NODE] [--fps N] [--credits N] [--seconds S]
//
// A second thread stands in for the camera: it stamps CLOCK_MONOTONIC and
// signals a semaphore eventfd, one count per frame, so the main loop wakes
// once per frame as it does for the capture descriptor. --fps 0 signals as
// soon as a credit comes back, --credits being the number of capture
// buffers; with --fps N a period without a free credit is a lost frame, as
// on the simulated camera.
#include "tovrend.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <spa/param/video/format-utils.h>

namespace {

constexpr uint32_t RING = 64;

struct floor_ctx {
	pw_main_loop *loop = nullptr;
	pw_stream *stream = nullptr;
	spa_source *io = nullptr;
	int efd = -1;
	unsigned fps = 0;
	unsigned credits = 4;
	spa_video_info_raw format{};

	sem_t free_credits;
	std::thread camera;
	std::atomic<bool> camera_run{false};
	std::atomic<int64_t> stamps[RING];
	uint32_t next_read = 0;

	bool pending = false;
	int64_t pending_pts = 0;
	uint32_t pending_seq = 0;
};

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void camera_main(floor_ctx *c)
{
	uint32_t seq = 0;
	const int64_t period = c->fps ? 1000000000LL / c->fps : 0;
	int64_t next = now_ns() + period;
	while (c->camera_run.load(std::memory_order_relaxed)) {
		if (period) {
			timespec ts{time_t(next / 1000000000), long(next % 1000000000)};
			clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
			next += period;
			if (sem_trywait(&c->free_credits) != 0) {
				seq++;
				continue;
			}
		} else {
			// Bounded so that the thread notices the end of the run.
			timespec ts;
			clock_gettime(CLOCK_REALTIME, &ts);
			ts.tv_nsec += 100000000;
			if (ts.tv_nsec >= 1000000000) {
				ts.tv_sec++;
				ts.tv_nsec -= 1000000000;
			}
			if (sem_timedwait(&c->free_credits, &ts) != 0)
				continue;
		}
		c->stamps[seq % RING].store(now_ns(), std::memory_order_release);
		uint64_t one = 1;
		if (write(c->efd, &one, sizeof one) != sizeof one)
			break;
		seq++;
	}
}

void start_camera(floor_ctx *c)
{
	if (c->camera_run.exchange(true))
		return;
	c->camera = std::thread(camera_main, c);
	// Named so that the benchmark tells it from PipeWire's data loop.
	pthread_setname_np(c->camera.native_handle(), "camera");
}

void stop_camera(floor_ctx *c)
{
	if (!c->camera_run.exchange(false))
		return;
	c->camera.join();
}

void on_frame(void *data, int fd, uint32_t)
{
	auto *c = static_cast<floor_ctx *>(data);
	uint64_t v;
	if (read(fd, &v, sizeof v) != sizeof v)
		return;
	// The older frame was never delivered: the newest wins and its
	// credit goes back, as the service re-queues a superseded buffer.
	if (c->pending)
		sem_post(&c->free_credits);
	c->pending = true;
	c->pending_seq = c->next_read;
	c->pending_pts = c->stamps[c->next_read % RING].load(std::memory_order_acquire);
	c->next_read++;
	pw_stream_trigger_process(c->stream);
}

void on_process(void *data)
{
	auto *c = static_cast<floor_ctx *>(data);
	if (!c->pending)
		return;
	pw_buffer *b = pw_stream_dequeue_buffer(c->stream);
	if (b != nullptr) {
		spa_buffer *buf = b->buffer;
		auto *h = static_cast<spa_meta_header *>(
			spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
		if (h != nullptr) {
			*h = spa_meta_header{};
			h->pts = c->pending_pts;
			h->seq = c->pending_seq;
		}
		buf->datas[0].chunk->offset = 0;
		buf->datas[0].chunk->size = 0;
		buf->datas[0].chunk->stride = 0;
		pw_stream_queue_buffer(c->stream, b);
	}
	c->pending = false;
	sem_post(&c->free_credits);
}

void on_state_changed(void *data, pw_stream_state, pw_stream_state state, const char *)
{
	auto *c = static_cast<floor_ctx *>(data);
	if (state == PW_STREAM_STATE_STREAMING) {
		start_camera(c);
	} else {
		stop_camera(c);
	}
}

void on_param_changed(void *data, uint32_t id, const spa_pod *param)
{
	auto *c = static_cast<floor_ctx *>(data);
	if (id != SPA_PARAM_Format || param == nullptr)
		return;
	if (spa_format_video_raw_parse(param, &c->format) < 0)
		return;
	uint8_t storage[1024];
	spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	const spa_pod *params[2];
	uint32_t n = build_stream_params(&b, &c->format, params);
	pw_stream_update_params(c->stream, params, n);
}

const pw_stream_events events = {
	.version = PW_VERSION_STREAM_EVENTS,
	.destroy = nullptr,
	.state_changed = on_state_changed,
	.control_info = nullptr,
	.io_changed = nullptr,
	.param_changed = on_param_changed,
	.add_buffer = nullptr,
	.remove_buffer = nullptr,
	.process = on_process,
	.drained = nullptr,
	.command = nullptr,
	.trigger_done = nullptr,
};

void on_quit(void *data, int) { pw_main_loop_quit(static_cast<floor_ctx *>(data)->loop); }
void on_timeout(void *data, uint64_t) { pw_main_loop_quit(static_cast<floor_ctx *>(data)->loop); }

} // namespace

int main(int argc, char *argv[])
{
	floor_ctx c;
	std::string name = "tovrend-bench-floor";
	double seconds = 60;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		const char *v = i + 1 < argc ? argv[i + 1] : "";
		if (a == "--name") name = v, i++;
		else if (a == "--fps") c.fps = unsigned(atoi(v)), i++;
		else if (a == "--credits") c.credits = unsigned(atoi(v)), i++;
		else if (a == "--seconds") seconds = atof(v), i++;
		else {
			fprintf(stderr, "bench-pw-floor: unknown argument %s\n", a.c_str());
			return 64;
		}
	}
	if (c.credits == 0 || sem_init(&c.free_credits, 0, c.credits) != 0) {
		fprintf(stderr, "bench-pw-floor: bad credit count\n");
		return 64;
	}
	c.efd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
	if (c.efd < 0) {
		perror("eventfd");
		return 1;
	}

	pw_init(&argc, &argv);
	c.loop = pw_main_loop_new(nullptr);
	pw_loop *loop = pw_main_loop_get_loop(c.loop);
	pw_loop_add_signal(loop, SIGINT, on_quit, &c);
	pw_loop_add_signal(loop, SIGTERM, on_quit, &c);
	spa_source *timer = pw_loop_add_timer(loop, on_timeout, &c);
	timespec when = {time_t(seconds), long((seconds - time_t(seconds)) * 1e9)};
	pw_loop_update_timer(loop, timer, &when, nullptr, false);
	c.io = pw_loop_add_io(loop, c.efd, SPA_IO_IN, false, on_frame, &c);

	pw_properties *props = pw_properties_new(
		PW_KEY_MEDIA_TYPE, "Video",
		PW_KEY_MEDIA_CATEGORY, "Capture",
		PW_KEY_MEDIA_ROLE, "Camera",
		PW_KEY_MEDIA_CLASS, "Video/Source",
		PW_KEY_NODE_NAME, name.c_str(),
		PW_KEY_NODE_DESCRIPTION, "Benchmark floor",
		nullptr);
	c.stream = pw_stream_new_simple(loop, name.c_str(), props, &events, &c);
	if (c.stream == nullptr) {
		perror("bench-pw-floor: stream");
		return 1;
	}
	// The service's offer, each size a format of its own: the consumer
	// negotiates here as it would with the node. Moving no pixels, the
	// cycle costs the same whatever it picks; only the buffers' size
	// differs.
	uint8_t storage[256 * max_sizes];
	spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	const spa_pod *params[max_sizes];
	uint32_t n = 0;
	for (const video_size &s : default_sizes)
		if (n < max_sizes)
			params[n++] = build_enum_format(&b, s);
	int r = pw_stream_connect(c.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
				  static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER |
							       PW_STREAM_FLAG_MAP_BUFFERS),
				  params, n);
	if (r < 0) {
		fprintf(stderr, "bench-pw-floor: connect failed: %s\n", strerror(-r));
		return 1;
	}
	pw_main_loop_run(c.loop);

	stop_camera(&c);
	pw_loop_destroy_source(loop, c.io);
	pw_stream_destroy(c.stream);
	pw_main_loop_destroy(c.loop);
	pw_deinit();
	close(c.efd);
	sem_destroy(&c.free_credits);
	return 0;
}

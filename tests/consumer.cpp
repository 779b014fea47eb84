// A small PipeWire video consumer for the tests and the benchmarks: an
// input stream that asks for the header metadata and records, for every
// buffer, what a peer of the node sees.
//
//   test-consumer [--target NAME] [--format NV12|BGRx] [--size WxH] [--frames N]
//                 [--seconds S] [--out FILE] [--check] [--inactive]
//
// Each received buffer becomes one line in FILE:
//   seq pts_ns receipt_ns chunk_size chunk_stride whole header_flags chunk_flags
// where whole is 1 when the packed NV12 picture matches the simulated
// camera's pattern for the sequence number it carries (with --check), 0
// when it does not, and - when not checked. Stream state changes go to
// standard error as "test-consumer: state OLD -> NEW[: error]". Exits 0
// once N frames arrived, 2 when the time ran out first. With --inactive the
// stream links but never starts, which holds the node linked and idle.
#include "fakecam/pattern.h"
#include "tovrend.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct consumer {
	pw_main_loop *loop = nullptr;
	pw_stream *stream = nullptr;
	spa_video_info_raw format{};
	FILE *out = nullptr;
	bool check = false;
	long want = -1;
	long got = 0;
	long whole = 0;
};

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void on_process(void *data)
{
	auto *c = static_cast<consumer *>(data);
	pw_buffer *b = pw_stream_dequeue_buffer(c->stream);
	if (b == nullptr)
		return;
	// Cycles can still come between asking the loop to quit and its end:
	// exactly N frames are recorded.
	if (c->want >= 0 && c->got >= c->want) {
		pw_stream_queue_buffer(c->stream, b);
		return;
	}
	const int64_t receipt = now_ns();
	spa_buffer *buf = b->buffer;
	auto *h = static_cast<spa_meta_header *>(
		spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
	const spa_data &d = buf->datas[0];
	const char *whole = "-";
	if (c->check && d.data != nullptr && c->format.format == SPA_VIDEO_FORMAT_NV12) {
		uint32_t seq_low = 0;
		const auto *p = static_cast<const uint8_t *>(d.data) + d.chunk->offset;
		bool ok = d.chunk->size == c->format.size.width * c->format.size.height * 3 / 2 &&
			  fakecam_check_packed(p, c->format.size.width, c->format.size.height,
					       &seq_low) &&
			  (h == nullptr || (h->seq & 0xff) == (seq_low & 0xff));
		whole = ok ? "1" : "0";
		c->whole += ok;
	}
	if (c->out != nullptr)
		fprintf(c->out, "%llu %lld %lld %u %d %s %u %d\n",
			h ? (unsigned long long)h->seq : 0ull, h ? (long long)h->pts : -1ll,
			(long long)receipt, d.chunk->size, d.chunk->stride, whole,
			h ? h->flags : 0u, d.chunk->flags);
	pw_stream_queue_buffer(c->stream, b);
	if (++c->got == c->want)
		pw_main_loop_quit(c->loop);
}

void on_state_changed(void *, pw_stream_state old, pw_stream_state state, const char *error)
{
	fprintf(stderr, "test-consumer: state %s -> %s%s%s\n", pw_stream_state_as_string(old),
		pw_stream_state_as_string(state), error ? ": " : "", error ? error : "");
}

void on_param_changed(void *data, uint32_t id, const spa_pod *param)
{
	auto *c = static_cast<consumer *>(data);
	if (id != SPA_PARAM_Format || param == nullptr)
		return;
	spa_format_video_raw_parse(param, &c->format);

	uint8_t storage[256];
	spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(&b,
		SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
		SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
		SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))))};
	pw_stream_update_params(c->stream, params, 1);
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

void on_timeout(void *data, uint64_t)
{
	pw_main_loop_quit(static_cast<consumer *>(data)->loop);
}

void on_signal(void *data, int) { pw_main_loop_quit(static_cast<consumer *>(data)->loop); }

} // namespace

int main(int argc, char *argv[])
{
	consumer c;
	std::string target = "rkisp-camera", format = "NV12", out_path;
	double seconds = 10;
	bool inactive = false;
	uint32_t width = offered_width, height = offered_height;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		const char *v = i + 1 < argc ? argv[i + 1] : "";
		if (a == "--target") target = v, i++;
		else if (a == "--format") format = v, i++;
		else if (a == "--size") {
			if (sscanf(v, "%ux%u", &width, &height) != 2) {
				fprintf(stderr, "test-consumer: not a size: %s\n", v);
				return 64;
			}
			i++;
		} else if (a == "--frames") c.want = atol(v), i++;
		else if (a == "--seconds") seconds = atof(v), i++;
		else if (a == "--out") out_path = v, i++;
		else if (a == "--check") c.check = true;
		else if (a == "--inactive") inactive = true;
		else {
			fprintf(stderr, "test-consumer: unknown argument %s\n", a.c_str());
			return 64;
		}
	}
	if (!out_path.empty() && (c.out = fopen(out_path.c_str(), "w")) == nullptr) {
		perror(out_path.c_str());
		return 1;
	}

	pw_init(&argc, &argv);
	c.loop = pw_main_loop_new(nullptr);
	pw_loop *loop = pw_main_loop_get_loop(c.loop);
	pw_loop_add_signal(loop, SIGINT, on_signal, &c);
	pw_loop_add_signal(loop, SIGTERM, on_signal, &c);
	spa_source *timer = pw_loop_add_timer(loop, on_timeout, &c);
	timespec when = {time_t(seconds), long((seconds - time_t(seconds)) * 1e9)};
	pw_loop_update_timer(loop, timer, &when, nullptr, false);

	c.stream = pw_stream_new_simple(loop, "tovrend-test-consumer",
		pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
				  PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, target.c_str(),
				  nullptr),
		&events, &c);

	const spa_video_format fmt = format == "BGRx" ? SPA_VIDEO_FORMAT_BGRx : SPA_VIDEO_FORMAT_NV12;
	spa_rectangle size = SPA_RECTANGLE(width, height);
	spa_fraction rate = SPA_FRACTION(offered_fps, 1);
	uint8_t storage[512];
	spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(&b,
		SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
		SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
		SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
		SPA_FORMAT_VIDEO_format, SPA_POD_Id(fmt),
		SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
		SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};

	int r = pw_stream_connect(c.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
				  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
							       PW_STREAM_FLAG_MAP_BUFFERS |
							       (inactive ? PW_STREAM_FLAG_INACTIVE : 0)),
				  params, 1);
	if (r < 0) {
		fprintf(stderr, "test-consumer: connect failed: %s\n", strerror(-r));
		return 1;
	}
	pw_main_loop_run(c.loop);

	// Destroying the stream can still run a last cycle, which writes to
	// the output file: close it only afterwards.
	pw_stream_destroy(c.stream);
	if (c.out != nullptr)
		fclose(c.out);
	fprintf(stderr, "test-consumer: %ld frames, %ld whole\n", c.got, c.whole);
	pw_main_loop_destroy(c.loop);
	pw_deinit();
	return (c.want < 0 || c.got >= c.want) ? 0 : 2;
}

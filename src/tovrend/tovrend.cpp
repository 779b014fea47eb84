// Node host: device selection, publication of the node, stream state and
// format negotiation.
#include "tovrend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>

void camera_ctx_init(camera_ctx *ctx)
{
	*ctx = camera_ctx{};
	ctx->fd = -1;
	ctx->ready_index = -1;
	ctx->yuv_constants = yuv_constants_for({false, 0, 0});
}

// The line serves as device_path for the whole run, hence the static buffer.
const char *read_selection_file(const char *path, selection_record *more)
{
	static char line[256];

	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return nullptr;
	const char *got = fgets(line, sizeof(line), f);
	if (got != nullptr && more != nullptr) {
		// What is left of an overlong first line belongs to the path.
		int c = 0;
		if (strchr(line, '\n') == nullptr)
			while ((c = fgetc(f)) != EOF && c != '\n') {
			}
		char rest[4096];
		const size_t n = c == EOF ? 0 : fread(rest, 1, sizeof(rest), f);
		parse_selection_lines(std::string_view(rest, n), more);
	}
	fclose(f);
	if (got == nullptr)
		return nullptr;
	line[strcspn(line, "\n")] = '\0';
	return line[0] != '\0' ? line : nullptr;
}

const char *choose_device_path(int argc, char *argv[], const char *selection_path, selection_record *more)
{
	if (argc >= 2)
		return argv[1];
	return read_selection_file(selection_path, more);
}

node_identity identify_node(const char *device_path, const selection_record &selected,
			    const service_config &config, bool other)
{
	node_identity id;
	id.key = !selected.camera.empty() ? selected.camera : camera_key_of(device_path);
	const camera_settings *own = settings_for(config, id.key);

	if (own != nullptr && !own->name.empty())
		id.name = own->name;
	else if (other)
		id.name = !selected.name.empty() ? selected.name : "rkisp-camera-" + id.key;
	else
		id.name = "rkisp-camera";
	if (own != nullptr && !own->description.empty())
		id.description = own->description;
	else if (other)
		id.description = !selected.description.empty() ? selected.description : "Camera (" + id.key + ")";
	else
		id.description = "Camera";
	id.priority = own != nullptr && own->has_priority ? own->priority
			: config.priority - (other ? other_camera_priority_drop : 0);

	// tovren-select lists the configured sizes this camera can give; a size
	// configured since it last looked is offered once it has.
	for (const auto &s : config.sizes)
		if (selected.sizes.empty() ||
		    std::find(selected.sizes.begin(), selected.sizes.end(), s) != selected.sizes.end())
			id.sizes.push_back(s);
	if (id.sizes.empty())
		id.sizes = selected.sizes;
	return id;
}

void set_offered_sizes(camera_ctx *ctx, const std::vector<video_size> &sizes)
{
	ctx->n_sizes = 0;
	for (const auto &s : sizes)
		if (ctx->n_sizes < max_sizes)
			ctx->sizes[ctx->n_sizes++] = s;
}

// Each size is a format of its own with fixed values: browsers read only
// fixed sizes, and a range would let the graph pick one the camera was
// never asked for.
const spa_pod *build_enum_format(spa_pod_builder *b, video_size offered)
{
	spa_rectangle size = SPA_RECTANGLE(offered.width, offered.height);
	spa_fraction rate = SPA_FRACTION(offered_fps, 1);
	return static_cast<const spa_pod *>(spa_pod_builder_add_object(b,
		SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
		SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
		SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
		SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_NV12),
		SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
		SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

uint32_t build_stream_params(spa_pod_builder *b, const spa_video_info_raw *format,
			     const spa_pod *params[2])
{
	const frame_layout l = layout_for(format->format, format->size.width, format->size.height);

	params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(b,
		SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
		SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(graph_buffers_default, graph_buffers_min,
									   graph_buffers_max),
		SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
		SPA_PARAM_BUFFERS_size, SPA_POD_Int(l.size),
		SPA_PARAM_BUFFERS_stride, SPA_POD_Int(l.stride),
		SPA_PARAM_BUFFERS_dataType,
			SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
	params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(b,
		SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
		SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
		SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
	return 2;
}

void on_state_changed(void *data, pw_stream_state old, pw_stream_state state, const char *)
{
	auto *ctx = static_cast<camera_ctx *>(data);

	pw_log_info("stream state %s -> %s", pw_stream_state_as_string(old),
		    pw_stream_state_as_string(state));
	if (state == PW_STREAM_STATE_STREAMING)
		v4l2_start(ctx);
	else
		v4l2_stop(ctx);
}

void on_param_changed(void *data, uint32_t id, const spa_pod *param)
{
	auto *ctx = static_cast<camera_ctx *>(data);

	if (id != SPA_PARAM_Format)
		return;
	if (param == nullptr) {
		ctx->have_format = 0;
		v4l2_stop(ctx);
		return;
	}
	if (spa_format_video_raw_parse(param, &ctx->format) < 0)
		return;
	ctx->have_format = 1;
	// The capture restarts with the new size on the next change into
	// streaming; starting here would race the graph's own renegotiation.
	v4l2_stop(ctx);

	uint8_t storage[1024];
	spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	const spa_pod *params[2];
	uint32_t n = build_stream_params(&b, &ctx->format, params);
	pw_stream_update_params(ctx->stream, params, n);
}

int connect_stream(camera_ctx *ctx)
{
	uint8_t storage[256 * max_sizes];
	spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
	const spa_pod *params[max_sizes];
	uint32_t n = 0;
	for (uint32_t i = 0; i < ctx->n_sizes && i < max_sizes; i++)
		params[n++] = build_enum_format(&b, ctx->sizes[i]);
	if (n == 0)
		params[n++] = build_enum_format(&b);

	return pw_stream_connect(ctx->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
				 static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER |
							      PW_STREAM_FLAG_MAP_BUFFERS),
				 params, n);
}

// How long the node stays out of the graph after its camera failed. A
// consumer that relinks by itself would otherwise retry a broken camera as
// fast as the graph can link; this keeps it to one try a second.
static constexpr timespec republish_delay = {1, 0};

// Linked consumers get no frame and no error from a node whose camera has
// failed: they would wait for ever. Leaving the graph ends their links, so
// their streams stop streaming; coming back lets the next consumer try the
// camera again. Both steps run from the loop, outside the stream's own
// callbacks, which must not disconnect the stream under themselves.
void camera_failed(camera_ctx *ctx)
{
	if (ctx->republish == nullptr || ctx->republish_phase != republish_idle)
		return;
	ctx->republish_phase = republish_leave;
	// Zero would disarm the timer: "at once" is the smallest step it knows.
	timespec right_away = {0, 1};
	pw_loop_update_timer(pw_main_loop_get_loop(ctx->loop), ctx->republish, &right_away,
			     nullptr, false);
}

void on_republish(void *data, uint64_t)
{
	auto *ctx = static_cast<camera_ctx *>(data);

	if (ctx->republish_phase == republish_leave) {
		pw_log_info("node leaves the graph until the camera is tried again");
		pw_stream_disconnect(ctx->stream);
		ctx->republish_phase = republish_return;
		timespec delay = republish_delay;
		pw_loop_update_timer(pw_main_loop_get_loop(ctx->loop), ctx->republish, &delay,
				     nullptr, false);
	} else if (ctx->republish_phase == republish_return) {
		ctx->republish_phase = republish_idle;
		int r = connect_stream(ctx);
		if (r < 0)
			pw_log_error("node could not rejoin the graph: %s", strerror(-r));
	}
}

const pw_stream_events stream_events = {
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

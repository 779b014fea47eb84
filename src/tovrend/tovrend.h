// tovrend: one V4L2 multi-planar capture camera published as a PipeWire
// video source node. The whole program works on one camera_ctx, owned by
// the entry routine and handed as user data to every callback.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <pipewire/pipewire.h>
#include <spa/buffer/buffer.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include "camera_config.h"
#include "capture_contract.h"

namespace libyuv {
struct YuvConstants;
}

// The fixed values of the service: the offered format and the capture
// buffers are in capture_contract.h, shared with tovren-select.
//
// Graph buffers belong to PipeWire and carry each copied frame to the
// consumers; the node asks the graph for this range.
constexpr int32_t graph_buffers_default = 4;
constexpr int32_t graph_buffers_min = 2;
constexpr int32_t graph_buffers_max = 8;

// A camera that streams but delivers nothing (a sensor or its 3A daemon not
// running) is reported after this many seconds.
constexpr int silence_seconds = 5;

// Where the node is in leaving the graph and coming back after its camera
// failed (camera_failed, on_republish).
enum republish_phase { republish_idle, republish_leave, republish_return };

struct camera_ctx {
	pw_main_loop *loop;
	pw_stream *stream;
	spa_source *io_source;
	const char *device_path;
	spa_video_info_raw format;
	int have_format;
	int fd;
	mapped_buffer buffers[MAX_BUFFERS];
	uint32_t n_buffers;
	uint32_t capture_stride;
	// The BGRx conversion's constants, for the colour the camera reported
	// when capture started; full-range BT.601 until one did.
	const libyuv::YuvConstants *yuv_constants;
	int ready_index;
	int64_t timestamp_ns;
	uint32_t sequence;
	// What the driver said of the ready frame: its error flag and the bytes
	// it wrote into the plane. Either can make the frame corrupted.
	int ready_error;
	uint32_t ready_bytesused;
	// A driver that returns buffers we never mapped is said once a session.
	int told_unmapped_index;
	// Notices a camera that streams but delivers nothing.
	spa_source *watchdog;
	int64_t last_frame_ns;
	int silent;
	// Takes the node out of the graph and back after the camera failed.
	spa_source *republish;
	enum republish_phase republish_phase;
	// The sizes the node offers, each a fixed NV12 format at offered_fps,
	// in the order consumers are to prefer them.
	video_size sizes[max_sizes];
	uint32_t n_sizes;
};

// What a stream buffer must hold for one frame of the negotiated format.
struct frame_layout {
	uint32_t size;
	uint32_t stride;
};

// Sizes are unsigned 32-bit products on purpose: the announced Buffers
// parameter and the fill must agree byte for byte.
constexpr frame_layout layout_for(uint32_t video_format, uint32_t width, uint32_t height)
{
	if (video_format == SPA_VIDEO_FORMAT_BGRx)
		return {width * height * 4u, width * 4u};
	return {width * height * 3u / 2u, width};
}

// Node host (tovrend.cpp)
void camera_ctx_init(camera_ctx *ctx);
// The selection file's first line is the path; *more, when given, gets
// what the later lines say of the camera.
const char *read_selection_file(const char *path, selection_record *more = nullptr);
const char *choose_device_path(int argc, char *argv[], const char *selection_path,
			       selection_record *more = nullptr);
// What the node is published as, from the selection file's lines and the
// configuration; other: a camera beyond the board's first.
struct node_identity {
	std::string key;
	std::string name;
	std::string description;
	int priority;
	std::vector<video_size> sizes;
};
node_identity identify_node(const char *device_path, const selection_record &selected,
			    const service_config &config, bool other);
void set_offered_sizes(camera_ctx *ctx, const std::vector<video_size> &sizes);
const spa_pod *build_enum_format(spa_pod_builder *b, video_size size = {offered_width, offered_height});
uint32_t build_stream_params(spa_pod_builder *b, const spa_video_info_raw *format,
			     const spa_pod *params[2]);
void on_state_changed(void *data, pw_stream_state old, pw_stream_state state, const char *error);
void on_param_changed(void *data, uint32_t id, const spa_pod *param);
extern const pw_stream_events stream_events;
int connect_stream(camera_ctx *ctx);
void camera_failed(camera_ctx *ctx);
void on_republish(void *data, uint64_t expirations);

// Capture (capture.cpp)
void v4l2_start(camera_ctx *ctx);
void v4l2_stop(camera_ctx *ctx);
void on_frame_ready(void *data, int fd, uint32_t mask);
void on_watchdog(void *data, uint64_t expirations);

// Delivery (delivery.cpp)
const libyuv::YuvConstants *yuv_constants_for(const ycbcr_colour &colour);
void fill_buffer(const camera_ctx *ctx, spa_buffer *buf);
bool frame_corrupted(const camera_ctx *ctx);
void on_process(void *data);

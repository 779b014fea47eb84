// The process entry: chooses the camera, publishes the node and runs the
// loop until SIGINT or SIGTERM; everything else is in the node host,
// capture and delivery units it links.
#include "tovrend.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

static constexpr char selection_file[] = "/run/tovren/device";

static void do_quit(void *data, int)
{
	auto *ctx = static_cast<camera_ctx *>(data);
	pw_main_loop_quit(ctx->loop);
}

int main(int argc, char *argv[])
{
	camera_ctx ctx;
	camera_ctx_init(&ctx);

	pw_init(&argc, &argv);

	ctx.device_path = choose_device_path(argc, argv, selection_file);
	if (ctx.device_path == nullptr) {
		fputs("tovrend: no camera (see tovren-select)\n", stderr);
		return 0;
	}

	ctx.loop = pw_main_loop_new(nullptr);
	if (ctx.loop == nullptr) {
		fprintf(stderr, "tovrend: connect failed: %s\n", strerror(errno));
		return 1;
	}
	pw_loop *loop = pw_main_loop_get_loop(ctx.loop);
	pw_loop_add_signal(loop, SIGINT, do_quit, &ctx);
	pw_loop_add_signal(loop, SIGTERM, do_quit, &ctx);

	pw_properties *props = pw_properties_new(
		PW_KEY_MEDIA_TYPE, "Video",
		PW_KEY_MEDIA_CATEGORY, "Capture",
		PW_KEY_MEDIA_ROLE, "Camera",
		PW_KEY_MEDIA_CLASS, "Video/Source",
		PW_KEY_NODE_NAME, "rkisp-camera",
		PW_KEY_NODE_DESCRIPTION, "Camera",
		PW_KEY_DEVICE_API, "rkisp",
		PW_KEY_OBJECT_PATH, ctx.device_path,
		nullptr);
	ctx.stream = pw_stream_new_simple(loop, "rkisp-camera", props, &stream_events, &ctx);
	if (ctx.stream == nullptr) {
		fprintf(stderr, "tovrend: connect failed: %s\n", strerror(errno));
		return 1;
	}
	ctx.watchdog = pw_loop_add_timer(loop, on_watchdog, &ctx);
	ctx.republish = pw_loop_add_timer(loop, on_republish, &ctx);

	int r = connect_stream(&ctx);
	if (r < 0) {
		fprintf(stderr, "tovrend: connect failed: %s\n", strerror(-r));
		return 1;
	}

	pw_main_loop_run(ctx.loop);

	v4l2_stop(&ctx);
	pw_stream_destroy(ctx.stream);
	pw_main_loop_destroy(ctx.loop);
	pw_deinit();
	return 0;
}

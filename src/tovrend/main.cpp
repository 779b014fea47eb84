// The process entry: chooses the camera, publishes the node and runs the
// loop until SIGINT or SIGTERM; everything else is in the node host,
// capture and delivery units it links.
#include "tovrend.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static constexpr char selection_file[] = "/run/tovren/device";
// A board's other cameras, one file each, named by the camera's key; the
// unit tovrend@KEY.service runs their services with TOVREND_CAMERA=KEY.
static constexpr char cameras_dir[] = "/run/tovren/cameras";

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

	// The key becomes a file name: one that could leave the folder names
	// no camera.
	const char *camera = argc < 2 ? getenv("TOVREND_CAMERA") : nullptr;
	const bool other = camera != nullptr && camera[0] != '\0';
	const std::string selection = other ? std::string(cameras_dir) + "/" + camera : selection_file;
	selection_record selected;
	ctx.device_path = other && !valid_key(camera) ? nullptr
			  : choose_device_path(argc, argv, selection.c_str(), &selected);
	if (ctx.device_path == nullptr) {
		fputs("tovrend: no camera (see tovren-select)\n", stderr);
		return 0;
	}
	if (other)
		selected.camera = camera;

	const char *config_file = getenv("TOVREND_CONFIG");
	std::string config_message;
	const service_config config =
		load_config(config_file && config_file[0] ? config_file : default_config_file, &config_message);
	if (!config_message.empty())
		fprintf(stderr, "tovrend: %s\n", config_message.c_str());
	const node_identity id = identify_node(ctx.device_path, selected, config, other);
	set_offered_sizes(&ctx, id.sizes);
	const std::string priority = std::to_string(id.priority);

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
		PW_KEY_NODE_NAME, id.name.c_str(),
		PW_KEY_NODE_DESCRIPTION, id.description.c_str(),
		PW_KEY_DEVICE_API, "rkisp",
		PW_KEY_OBJECT_PATH, ctx.device_path,
		PW_KEY_PRIORITY_SESSION, priority.c_str(),
		nullptr);
	ctx.stream = pw_stream_new_simple(loop, id.name.c_str(), props, &stream_events, &ctx);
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

// What the service and tovren-select know of each camera beyond its device
// node: the sizes the node offers, the names and the session priority a
// board's owner may set in /etc/tovren/tovrend.conf, the camera's stable key,
// and the selection file's lines after the path. Pure except for the two
// readers at the end; nothing of PipeWire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct video_size {
	uint32_t width;
	uint32_t height;
	friend bool operator==(const video_size &, const video_size &) = default;
};

// 1280x720 first: with nothing configured it is what every consumer that
// asks nothing in particular has always got. Browsers ask 640x480 when a
// page says nothing and scale whatever is offered, and video-call and
// capture apps ask for 720p and 1080p: each of these made by the camera
// saves the consumer a scale.
constexpr video_size default_sizes[] = {{1280, 720}, {640, 480}, {1920, 1080}};
// Each size is one EnumFormat parameter of about 200 bytes; the stream's
// parameter buffer holds this many.
constexpr size_t max_sizes = 8;

// WirePlumber gives a V4L2 webcam a session priority of about 1000 and
// links a stream without a target to the highest: the board's camera should
// win over a plugged webcam. A board's other cameras stay just below it.
constexpr int default_priority = 1100;
constexpr int other_camera_priority_drop = 10;

struct camera_settings {
	std::string key;
	std::string name;        // "" when the file leaves it
	std::string description; // "" when the file leaves it
	bool has_priority = false;
	int priority = 0;
	int line = 0; // where the section starts, for messages
};

struct service_config {
	std::vector<video_size> sizes{std::begin(default_sizes), std::end(default_sizes)};
	int priority = default_priority;
	std::vector<camera_settings> cameras;
};

constexpr char default_config_file[] = "/etc/tovren/tovrend.conf";

// "WxH" with even sides from 16 to 8192 (NV12 subsamples by two).
bool parse_frame_size(std::string_view text, video_size *size);
std::string size_text(video_size size);
// Sizes separated by spaces or commas, each once; *why says what is wrong.
bool parse_sizes(std::string_view text, std::vector<video_size> *sizes, std::string *why);
std::string sizes_text(const std::vector<video_size> &sizes);

// The whole file or nothing: on the first bad line *error is
// "FILE:LINE: what is wrong" and *out is left as it was.
bool parse_config(std::string_view text, const std::string &file, service_config *out, std::string *error);
// The file's settings; the defaults when it is missing (no message) or has
// a bad line (*message says which).
service_config load_config(const std::string &file, std::string *message);
const camera_settings *settings_for(const service_config &config, const std::string &key);

// A camera's key names the device its video nodes belong to (an ISP
// instance, a USB interface) and stays the same across boots and re-plugs,
// unlike /dev/videoN. It is also a systemd instance name, so it keeps to
// [A-Za-z0-9:_.-] and does not start with a dot.
bool valid_key(std::string_view key);
std::string sanitize_key(std::string_view text);
// The name of the device sysfs puts the node at path under
// (/sys/dev/char/MAJ:MIN/device), "" when there is none.
std::string sysfs_device_of(const std::string &path);
// The key of a camera's node from what QUERYCAP says and sysfs: the bus
// info where it tells instances apart (vivid's "platform:vivid-001", a USB
// or PCI address), else the sysfs device (rkisp1 gives every instance
// "platform:rkisp1", but each is its own platform device), else the node's
// own file name.
std::string camera_key_from(std::string_view bus_info, std::string_view driver, const std::string &sysfs_device,
			    const std::string &path);
// The same without asking the device, as the service knows it before the
// camera is opened: the sysfs device, else the file name.
std::string camera_key_of(const std::string &device_path);

// The selection file: the device path on the first line, then lines
// "key=value" that only newer readers look at.
struct selection_record {
	std::string path;
	std::string camera;
	std::string name;
	std::string description;
	std::vector<video_size> sizes; // empty: not said
};
// Lines that do not parse are skipped: the file is ours, and an older or
// newer writer's extra lines must not cost the camera.
void parse_selection_lines(std::string_view text, selection_record *record);
std::string selection_text(const selection_record &record);

// tovren-select: finds the ISP's processed-video capture node among the
// V4L2 video nodes and names it in the selection file the service reads.
// It shares with the service the selection file and, from src/common, what
// both ask of a camera and its media pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <linux/videodev2.h>

// What the check must ask of a node exactly as the service does.
#include "camera_config.h"
#include "capture_contract.h"

// One video node as the probe saw it (or as a board's table row gives it).
struct node_record {
	std::string path;     // what is opened, e.g. /dev/video11
	std::string by_path;  // its /dev/v4l/by-path link, "" when there is none
	std::string name;     // /sys/class/video4linux/videoN/name, "" if unknown
	std::string driver;   // QUERYCAP
	std::string card;
	std::string bus;
	bool not_device = false;         // exists but is no character device
	int open_error = 0;              // errno of open(), 0 when it opened
	const char *failed_call = nullptr; // the ioctl that failed, if one did
	int call_error = 0;              // its errno
	uint32_t caps = 0;               // device caps (the node's own)
	bool nv12 = false;               // ENUM_FMT offers NV12
	bool tried = false;              // TRY_FMT of NV12 1280x720 answered
	uint32_t try_fourcc = 0;
	uint32_t try_width = 0;
	uint32_t try_height = 0;
	uint32_t try_planes = 0;
	uint32_t csc_flags = 0;          // NV12's colour-conversion flags
	ycbcr_colour colour{};           // what TRY_FMT says the frames will be
	std::string camera;              // the key of the camera it belongs to
};

constexpr size_t max_selection_path = 255; // the service reads 255 bytes of the line

enum class node_class { main_path, self_path, other, raw_or_aux };

// Why the node cannot be used, or "" when it can.
std::string unusable_reason(const node_record &n);
node_class classify(const node_record &n);
// The name ranking goes by: the sysfs node name, else the card (rkisp1
// gives the same card for both of its paths).
const std::string &node_label(const node_record &n);
// The name ties are broken by: the by-path link, else the path.
const std::string &stable_name(const node_record &n);

// Indices of the usable nodes, best first.
std::vector<size_t> rank_nodes(const std::vector<node_record> &nodes);

struct selection {
	int index = -1;           // into the nodes, -1 when none is usable
	bool pinned = false;      // chosen because the pin names it
	bool only_raw = false;    // nothing but raw or auxiliary nodes was usable
};
// pin: the pinned path ("" for none); a pinned node that is usable wins.
selection choose_node(const std::vector<node_record> &nodes, const std::string &pin);

// One camera of the board and the node chosen among its own.
struct camera_pick {
	std::string key;
	size_t index = 0;      // into the nodes
	bool pinned = false;   // chosen because a pin names it
	bool only_raw = false; // a raw or auxiliary node, for want of anything else
};
struct camera_choice {
	std::vector<camera_pick> cameras;
	// cameras[0] takes the first place (the selection file the service
	// reads by default, the Parts' node); false when every camera present
	// already has a place of its own.
	bool has_first = false;
};
// pins: pinned paths, whose cameras come first in the pins' order;
// first_holder: the camera in the first place now, which keeps it while
// present, so that a camera leaving or coming never renames another;
// others_held: the cameras with places of their own now.
camera_choice choose_cameras(const std::vector<node_record> &nodes, const std::vector<std::string> &pins,
			     const std::string &first_holder, const std::vector<std::string> &others_held);

// Which of the wanted sizes the node gives as NV12 in one plane without
// changing them (TRY_FMT), and, where the node's pipeline is set up through
// its media device, that the sensor's largest mode covers. The first wanted
// size is kept whenever the node gives it: it is what the node offers first.
std::vector<video_size> probe_sizes(const std::string &path, uint32_t caps, const std::vector<video_size> &wanted,
				    uint32_t sensor_width, uint32_t sensor_height);

// The probe: open, QUERYCAP, ENUM_FMT, TRY_FMT; never a call that changes
// the device's state.
node_record probe_node(const std::string &path);
// Video nodes under sysfs_dir (normally /sys/class/video4linux), in the
// order of their numbers: path from DEVNAME (else the folder's name) under
// dev_dir, name from the name file. Nothing is opened.
std::vector<node_record> enumerate_nodes(const std::string &sysfs_dir, const std::string &dev_dir);
// The link in dir that resolves to the same node as path, or "".
std::string find_link(const std::string &dir, const std::string &path);
// The sysfs name of the character device at path, or "".
std::string sysfs_name(const std::string &path);
// Fills by_path and name for the nodes that lack them.
void add_names(std::vector<node_record> &nodes, const std::string &by_path_dir);

// tovren-select's exit statuses, as its man page gives them.
enum exit_status { found = 0, none_usable = 1, usage_error = 2, file_error = 3 };

// The selection file: path (nullptr: remove it). Returns found or
// file_error as the command's status; *message says what happened either way.
exit_status write_selection(const std::string &file, const char *path, std::string *message);
// The same with the lines after the path (camera_config.h).
exit_status write_selection(const std::string &file, const selection_record &record, std::string *message);
// The first line of a file without its "\n", or "" when it cannot be read.
std::string read_first_line(const std::string &file);


// tovren-select setup: the media pipeline upstream of a capture node (on
// mainline ISP drivers such as rkisp1, every pad from the sensor to the node
// must agree before the node streams).
//
// Three layers, so that the decisions can be tested without a device:
//   1. the graph and the subdevices' answers, read once into plain records
//      (read_topology in media_graph.h, gather_answers in select_media.cpp);
//   2. the plan: a pure function from those records to an ordered list of
//      calls (find_path, plan_media: select_plan.cpp);
//   3. apply_plan performs the calls through a small table of operations
//      and reads each result back, stopping at the first that differs from
//      what the next link needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include "media_graph.h"

// ------------------------------------------------------------- the walk

// One entity on the way from the sensor to the node. The sensor has no
// sink, the node no source; link is the link into sink (0 for the sensor).
struct media_hop {
	uint32_t entity = 0;
	int sink = -1;
	int source = -1;
	uint32_t link = 0;
};

struct media_path {
	std::vector<media_hop> hops;  // sensor first, node last
	bool none = false;            // nothing is linked into the node at all
	std::string error;            // why no sensor was reached
};

// Upstream from the node through enabled or enable-able links to an entity
// whose function is MEDIA_ENT_F_CAM_SENSOR; enabled links are tried first,
// then the others in the order of their ids.
media_path find_path(const media_topology &t, uint32_t node_entity);

// ---------------------------------------------------------- the answers

// One line of a sensor's VIDIOC_SUBDEV_ENUM_FRAME_SIZE for one bus code: a
// mode (min == max) or a range, with the shortest frame interval that
// ENUM_FRAME_INTERVAL gives for it (0/0 when the sensor lists none).
struct frame_size {
	uint32_t code = 0;
	uint32_t min_width = 0, max_width = 0;
	uint32_t min_height = 0, max_height = 0;
	uint32_t interval_num = 0, interval_den = 0;
};

// What a pad said: its bus codes, its ACTIVE format and crop, and for a
// sensor its frame sizes. A call that failed is named in failed_call.
struct pad_answers {
	uint32_t entity = 0;
	uint32_t pad = 0;
	std::vector<uint32_t> codes;
	v4l2_mbus_framefmt format{};
	bool has_crop = false;        // VIDIOC_SUBDEV_G_SELECTION of the crop answers
	v4l2_rect crop{};
	std::vector<frame_size> sizes;
	const char *failed_call = nullptr;
	int error = 0;
};

// What a video node said: its capabilities, whether another program holds
// its buffer queue, which pixel format each bus code gives (VIDIOC_ENUM_FMT
// with mbus_code) and its current format.
struct node_answers {
	uint32_t entity = 0;
	uint32_t caps = 0;
	bool busy = false;
	std::vector<std::pair<uint32_t, uint32_t>> formats;  // (bus code, fourcc)
	uint32_t width = 0, height = 0, fourcc = 0;
};

struct media_answers {
	std::vector<pad_answers> pads;
	std::vector<node_answers> nodes;
};

const pad_answers *answers_for(const media_answers &a, uint32_t entity, uint32_t pad);
const node_answers *node_answers_for(const media_answers &a, uint32_t entity);

// What the pads and nodes gather_answers must ask for a path: every pad on
// it, and the pads and nodes its enabled source links also feed.
struct media_questions {
	std::vector<std::pair<uint32_t, uint32_t>> pads;  // (entity, pad index)
	uint32_t sensor = 0;                              // its source pad lists sizes
	std::vector<uint32_t> nodes;                      // video node entities
};
media_questions media_questions_for(const media_topology &t, const media_path &p);

// -------------------------------------------------------------- the plan

struct media_request {
	uint32_t width = 0, height = 0;
	uint32_t fourcc = 0;
	uint32_t fps = 0;             // the rate a sensor mode must reach where it says
	// A sensor size learnt from a TRY run (the sensor rounds), 0 to choose.
	uint32_t sensor_width = 0, sensor_height = 0;
	// A TRY run showed that the pad making YCbCr keeps its own colour:
	// plan without asking for it.
	bool keep_colour = false;
};

enum class media_call {
	link,         // MEDIA_IOC_SETUP_LINK: link, enable
	format,       // VIDIOC_SUBDEV_S_FMT: entity, pad, format
	crop,         // VIDIOC_SUBDEV_S_SELECTION (V4L2_SEL_TGT_CROP): entity, pad, rect
	node_format,  // VIDIOC_S_FMT on a sibling's video node: entity, format's size, fourcc
	colour,       // VIDIOC_SUBDEV_S_FMT with V4L2_MBUS_FRAMEFMT_SET_CSC: BT.601 limited range
};

// One call. For a format, what must come back is its code, size and field;
// for the colour, also BT.601 limited range under V4L2's rules for DEFAULT
// fields. A sink pad's format takes the colour fields of the source pad it
// is fed from (from_entity/from_pad) as that pad was read back.
struct media_step {
	media_call call = media_call::format;
	uint32_t entity = 0;
	uint32_t pad = 0;
	uint32_t link = 0;
	bool enable = false;
	v4l2_mbus_framefmt format{};
	uint32_t from_entity = 0;
	int from_pad = -1;
	v4l2_rect rect{};
	uint32_t fourcc = 0;
	// The ACTIVE state already holds it: skipped while nothing before it on
	// the same entity was changed (a driver resets later pads from earlier
	// ones, never the other way round).
	bool in_place = false;
	// It makes the size the node gets (the last source pad's format).
	bool target = false;
};

enum class plan_outcome {
	calls,             // steps to perform (maybe all in place)
	self_configuring,  // the node sets its own pipeline (no V4L2_CAP_IO_MC)
	no_pipeline,       // nothing is linked into the node
	busy,              // a node on the pipeline is in use
	failed,            // message names the pad or the call
};

struct media_plan {
	plan_outcome outcome = plan_outcome::failed;
	std::string message;
	std::vector<media_step> steps;
	uint32_t sensor = 0;
	uint32_t sensor_width = 0, sensor_height = 0;
	// At the last source pad: what the node must be set to.
	uint32_t code = 0, width = 0, height = 0;
	// The pad that makes YCbCr (an ISP's source pad), whether or not the
	// plan asks it for its colour; colour is that step, -1 when none.
	bool has_colour_pad = false;
	uint32_t colour_entity = 0, colour_pad = 0;
	int colour = -1;
	// The node sets up its own pipeline: the colour is all there is to set.
	bool colour_only = false;
};

// node_entity is 0 when no media device lists the node.
media_plan plan_media(const media_topology &t, uint32_t node_entity, uint32_t node_caps,
		      const media_answers &a, const media_request &r);

// Whether a TRY run's answer at plan.steps[step] (got) is a size the driver
// rounded or clamped, which a new plan can take as it is: the sensor's size
// or the size the node gets. Updates r and says what changed in *note.
bool adjust_request(const media_plan &plan, size_t step, const v4l2_mbus_framefmt &got,
		    media_request *r, std::string *note);

// Steps that change something: not in place, or after a change on the same
// entity.
std::vector<size_t> steps_to_perform(const media_plan &plan);

// ------------------------------------------------------------ the words

// A bus code as media-ctl prints it ("YUYV8_1_5X8"), or its hex value.
std::string bus_code_name(uint32_t code);
std::string fourcc_name(uint32_t fourcc);
// "rkisp1_resizer_mainpath":1
std::string pad_name(const media_topology &t, uint32_t entity, uint32_t pad);
// [fmt:YUYV8_1_5X8/1280x720] and [crop:(0,0)/1920x1080]; with the colour,
// [fmt:YUYV8_2X8/1920x1080 ycbcr:601 quantization:lim-range]
std::string format_text(const v4l2_mbus_framefmt &f);
std::string colour_format_text(const v4l2_mbus_framefmt &f);
std::string crop_text(const v4l2_rect &r);
// A step as media-ctl's argument: -l '"a":1 -> "b":0 [1]' or
// -V '"b":0 [fmt:...]'; a node's format as v4l2-ctl would set it.
std::string step_text(const media_topology &t, const media_step &s);

// What a step sets ([fmt:...], [crop:...] or a node's [RGB3/1280x720]) and
// where (the pad, or the node's entity).
std::string step_value(const media_step &s);
std::string step_place(const media_topology &t, const media_step &s);
// What check says of a step still to make: what is there and what must be.
std::string step_needed(const media_topology &t, const media_plan &plan, const media_answers &a, size_t step);

// -------------------------------------------------------------- applying

// The calls apply_plan makes; each returns 0 or -errno and gives back what
// the driver answered (the format, crop or node format of got).
struct media_ops {
	int (*call)(void *data, const media_step &step, media_step *got);
	void *data;
};

struct apply_result {
	int status = 0;          // 0 done, else -errno of the call that failed, or -EPIPE for a mismatch
	int step = -1;           // the step that stopped it
	media_step got;          // its answer
	std::vector<size_t> performed;
	std::string message;     // one line naming the pad and both formats
	// The colour step was refused or came back otherwise; the run went on,
	// since every other step holds without it. colour_got is the pad's
	// answer when it gave one.
	bool colour_kept = false;
	bool colour_answered = false;
	v4l2_mbus_framefmt colour_got{};
};

// Performs the plan's steps that change something (try: every format and
// crop step, no links) and reads each back; a refused colour is noted and
// passed over.
apply_result apply_plan(const media_topology &t, const media_plan &plan, const media_ops &ops,
			bool try_only);

// ---------------------------------------------------------- the devices

// What setup, check and list do with one node, start to end: the node's
// capabilities, its media device, the answers, the plan, a TRY run (which
// may adjust the size the drivers round, and plan again), then for setup
// the ACTIVE calls. lines are the calls made, as media-ctl arguments.
enum class setup_mode {
	apply,  // setup: TRY, then ACTIVE
	check,  // check: TRY, then name the first pad that is not as it must be
	look,   // list: no TRY, no busy probe; only whether it is set up
};
struct setup_report {
	int status = 0;          // 0 set up (or nothing to do), 1 not
	plan_outcome outcome = plan_outcome::failed;
	bool set_up = false;     // every call was already in place (or none is needed)
	std::string message;     // what happened, one line
	std::vector<std::string> notes;  // sizes the drivers adjusted
	std::vector<std::string> lines;  // the calls made
	bool possible = false;   // the TRY run went through
	media_plan plan;
	std::string media;       // /dev/mediaN
	std::string sensor;      // the sensor's entity name
	// The pad that makes YCbCr ("" when none), the colour it makes after the
	// run (for list: now), and whether it refused BT.601 limited range.
	std::string colour_pad;
	ycbcr_colour colour{};
	bool colour_kept = false;
};
setup_report media_setup(const std::string &path, media_request r, setup_mode mode);

// Asks the subdevices and nodes; busy_probe also asks whether another
// program holds a node's queue (VIDIOC_REQBUFS with no buffers, refused
// only when it is held), which list leaves out.
media_answers gather_answers(const media_topology &t, const media_questions &q, bool busy_probe);

// The operations on the real devices: subdevices opened on first use and
// kept open, so TRY formats (which live in the file handle) add up along
// the pipeline. media_device_ops_close releases them.
struct media_device_ops {
	const media_topology *topology = nullptr;
	bool try_only = false;
	std::vector<std::pair<uint32_t, int>> fds;  // entity, descriptor
	int media_fd = -1;
};
media_ops media_device_ops_for(media_device_ops *d);
void media_device_ops_close(media_device_ops *d);

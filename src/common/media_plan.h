// The media pipeline upstream of a capture node (on mainline ISP drivers
// such as rkisp1, every pad from the sensor to the node must agree before
// the node streams), planned without a device.
//
// Three layers, so that the decisions can be tested without a device:
//   1. the graph and the subdevices' answers, read once into plain records
//      (media_graph.h, media_device.h);
//   2. the plan, here: a pure function from those records to an ordered
//      list of calls;
//   3. the run (media_setup.h): the calls made through a table of
//      operations, each read back, tried before they are made.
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
// Upstream from the node through enabled links only, to whatever feeds the
// first of them: a node that sets up its own pipeline (vendor kernels) is
// fed as its driver linked it, by a sensor or by another driver's proxy
// entity.
media_path enabled_path(const media_topology &t, uint32_t node_entity);
// The walk the plan takes for a node: find_path where the pipeline is set
// up through the media device (V4L2_CAP_IO_MC), else enabled_path.
media_path pipeline_path(const media_topology &t, uint32_t node_entity, uint32_t node_caps);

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
// it, the pads and nodes its enabled source links also feed, and the nodes
// behind a branch the plan cuts off (only whether they stream).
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
};

enum class media_call {
	link,         // MEDIA_IOC_SETUP_LINK: link, enable
	format,       // VIDIOC_SUBDEV_S_FMT: entity, pad, format
	crop,         // VIDIOC_SUBDEV_S_SELECTION (V4L2_SEL_TGT_CROP): entity, pad, rect
	node_format,  // VIDIOC_S_FMT on a sibling's video node: entity, format's size, fourcc
};

// One call. For a format, what must come back is its code, size and field.
// The format of the pad that makes YCbCr also asks for BT.601 limited range
// (V4L2_MBUS_FRAMEFMT_SET_CSC in its flags), which comes back with it under
// V4L2's rules for DEFAULT fields, or the pad keeps its own. A sink pad's
// format takes the colour fields of the source pad it is fed from
// (from_entity/from_pad) as that pad was read back.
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
	// The same for the format alone, the colour aside.
	bool format_in_place = false;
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
	// plan asks it for its colour; colour is the step that asks, -1 when
	// none.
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

// Whether a step asks for the colour.
bool asks_colour(const media_step &s);
// The plan once the pad has shown that it keeps its own colour: its format
// is set without asking, and where the colour was all there was to set,
// nothing is.
void keep_pad_colour(media_plan *plan);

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


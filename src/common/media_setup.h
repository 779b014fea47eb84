// Setting the media pipeline up, from plan to report, over a table of
// operations: the device front (media_device.h) passes the real calls, the
// tests a driver of their own. Nothing here opens a device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media_plan.h"

// The calls a run makes. call returns 0 or -errno and gives back what the
// driver answered (the format, crop or node format of got); try_only asks
// for the TRY state, which lives in the file handles the calls open, so
// end closes them after each pass and the next TRY pass starts afresh.
struct media_ops {
	int (*call)(void *data, const media_step &step, bool try_only, media_step *got);
	void (*end)(void *data);
	void *data;
};

struct apply_result {
	int status = 0;          // 0 done, else -errno of the call that failed, or -EPIPE for a mismatch
	int step = -1;           // the step that stopped it
	media_step got;          // its answer
	std::vector<media_step> made;  // as made: a refused colour left out
	std::string message;     // one line naming the pad and both formats
	// The pad that makes YCbCr kept its own colour; the run went on, since
	// every other step holds without it. colour_got is the pad's answer
	// when it gave one.
	bool colour_kept = false;
	bool colour_answered = false;
	v4l2_mbus_framefmt colour_got{};
};

// Performs the plan's steps that change something (try: every format and
// crop step, no links) and reads each back, then ends the pass; a pad that
// keeps its colour is noted and passed over.
apply_result apply_plan(const media_topology &t, const media_plan &plan, const media_ops &ops,
			bool try_only);

// What setup, check and list do with one node, start to end.
enum class setup_mode {
	apply,  // setup: TRY, then ACTIVE
	check,  // check: TRY, then name the first pad that is not as it must be
	look,   // list: no TRY but the colour's, no busy probe; only whether it is set up
};

// The node as the device front found it: its capabilities, its entity in
// the graph (0 when no media device lists it) and what its pipeline's
// subdevices and nodes answered.
struct media_scene {
	media_topology t;
	uint32_t node = 0;
	uint32_t caps = 0;
	media_answers a;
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
	// run (for list: now), and whether it keeps its own rather than BT.601
	// limited range.
	std::string colour_pad;
	ycbcr_colour colour{};
	bool colour_kept = false;
};

// A call of the report's lines as a command a user can run to make it
// again: media-ctl on the report's media device, or v4l2-ctl.
std::string setup_command(const setup_report &rep, const std::string &line);

// Plans, tries in TRY passes (planning again where a driver rounds a
// size), checks that nothing streams, then for setup makes the ACTIVE
// calls, and says what happened.
setup_report run_setup(const media_scene &s, media_request r, setup_mode mode, const media_ops &ops);

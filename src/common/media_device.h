// The media pipeline's devices: what the subdevices and nodes answer, the
// calls made on them, and setup's run on a node from its path.
#pragma once

#include <string>

#include "media_setup.h"

// Asks the subdevices and nodes, read-only; busy_probe also asks whether
// another program holds a node's queue (VIDIOC_REQBUFS with no buffers,
// refused only when it is held), which list leaves out, and which is not
// asked of the node entity held, the caller's own.
media_answers gather_answers(const media_topology &t, const media_questions &q, bool busy_probe,
			     uint32_t held = 0);

// The operations on the real devices: subdevices opened on first use and
// kept open until the pass ends, so TRY formats (which live in the file
// handle) add up along the pipeline.
struct media_device_ops {
	const media_topology *topology = nullptr;
	std::vector<std::pair<uint32_t, int>> fds;  // entity, descriptor
	int media_fd = -1;
};
media_ops media_device_ops_for(media_device_ops *d);

// The node's capabilities, its media device and its pipeline's answers,
// then run_setup on the devices. node_held: the caller holds the node's
// buffer queue itself (the service, when STREAMON finds the pipeline not
// set up), so only the other nodes are asked whether they are in use.
setup_report media_setup(const std::string &path, const media_request &r, setup_mode mode, bool node_held = false);

// The sensor a node's media pipeline starts from: its entity name and its
// largest mode, 0x0 when it lists none. An empty name: no media device, or
// no sensor bound yet.
struct camera_sensor {
	std::string name;
	uint32_t max_width = 0;
	uint32_t max_height = 0;
};
camera_sensor sensor_of(const std::string &path);

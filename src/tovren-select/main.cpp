// tovren-select: list, pick, write, check and setup, the command line
// around the probe and the ranking in probe.cpp.
#include "select.h"
#include "pipeline.h"
#include "media_device.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs the list, pick, write, check and setup commands: main parses options and paths, then
// returns the chosen command's result as the exit status. Apart from setup with a given path, the
// commands start in gather, which probes and names the nodes. Where no path is given, pick, write,
// check and setup add the pinned nodes with add_pins, and select_from has choose_cameras pick and
// reports on the outcome. Picks and ranks are positions in the vector gather returned, so it may
// grow at the end before the choice but must not be reordered after it. Listings and picked paths
// go to stdout, explanations to stderr through say.
static constexpr char sysfs_dir[] = "/sys/class/video4linux";
static constexpr char by_path_dir[] = "/dev/v4l/by-path";
static constexpr char default_file[] = "/run/tovren/device";
static constexpr char pin_file[] = "/etc/tovren/device";

static void say(const std::string &text)
{
	fprintf(stderr, "tovren-select: %s\n", text.c_str());
}

// Hands back the usage status so that callers can write return usage(); the help option drops that
// value and succeeds instead.
static int usage()
{
	fputs("usage: tovren-select list [--json] [PATH...]\n"
	      "       tovren-select pick [PATH...]\n"
	      "       tovren-select write [-o FILE] [PATH...]\n"
	      "       tovren-select check [PATH]\n"
	      "       tovren-select setup [--size WxH] [--format FOURCC] [PATH]\n",
	      stderr);
	return usage_error;
}

// ------------------------------------------------------------ the nodes

// The given paths, or every video node the kernel has; probed, named.
static std::vector<node_record> gather(const std::vector<std::string> &paths)
{
	std::vector<node_record> nodes;
	if (paths.empty()) {
		nodes = enumerate_nodes(sysfs_dir, "/dev");
	} else {
		for (const auto &p : paths) {
			node_record n;
			n.path = p;
			nodes.push_back(n);
		}
	}
	for (auto &n : nodes) {
		// probe_node returns a fresh record with the path and what the device answered, so the
		// name read from sysfs would be lost without this copy.
		std::string name = n.name;
		n = probe_node(n.path);
		n.name = name;
	}
	// Has to follow the probing: the camera key is built from the bus and driver the probe filled
	// in. Names already set are kept, since add_names fills empty fields only.
	add_names(nodes, by_path_dir);
	return nodes;
}

// Compares device numbers, so a link and its target count as one node. Equal text is accepted
// first, which also covers a path that does not exist. The character device test matters because
// st_rdev identifies nothing for a regular file: two of them could both hold 0 and seem equal.
static bool same_node(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	if (a == b)
		return true;
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISCHR(sa.st_mode) &&
	       sa.st_rdev == sb.st_rdev;
}

// The pins of /etc/tovren/device, one node a line, as the paths
// choose_cameras knows them by: the node a pin names when that one was
// enumerated, else a node of its own.
static std::vector<std::string> add_pins(std::vector<node_record> &nodes)
{
	std::vector<std::string> pins;
	std::ifstream in(pin_file);
	for (std::string pin; std::getline(in, pin);) {
		// A comment needs its # in the first column, and lines are not trimmed: a space before the
		// path becomes part of the path.
		if (pin.empty() || pin[0] == '#')
			continue;
		std::string known;
		for (const auto &n : nodes)
			if (n.by_path == pin || same_node(n.path, pin))
				known = n.path;
		if (known.empty()) {
			// A list of one path makes gather probe just that path instead of enumerating. The
			// record goes to the end, so earlier positions stay valid, and it is kept even when
			// the probe failed, so that select_from can say why the pin is not usable.
			std::vector<node_record> one = gather({pin});
			nodes.push_back(one[0]);
			known = pin;
		}
		pins.push_back(known);
	}
	return pins;
}

// The selection file's folder holds one file per other camera.
static std::string cameras_dir_for(const std::string &file)
{
	// "/run/tovren/device" gives "/run/tovren/cameras", a bare "device" gives "./cameras", and
	// "/device" gives "/cameras" because the part before the slash is empty.
	const size_t slash = file.rfind('/');
	return (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/cameras";
}

// Lists the camera keys that have a file from an earlier write. A folder that cannot be opened
// counts as empty, names valid_key refuses are skipped, and sorting removes the dependence on
// readdir's order.
static std::vector<std::string> held_places(const std::string &dir)
{
	std::vector<std::string> keys;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (valid_key(e->d_name))
				keys.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(keys.begin(), keys.end());
	return keys;
}

// Reads which camera the selection file names, so that write can let it keep the first place.
// Parsing starts after the first newline; a file that is missing or has no newline leaves the
// record as constructed.
static std::string first_holder(const std::string &file)
{
	std::ifstream in(file);
	std::stringstream text;
	text << in.rdbuf();
	selection_record r;
	const std::string all = text.str();
	const size_t nl = all.find('\n');
	if (nl != std::string::npos)
		parse_selection_lines(std::string_view(all).substr(nl + 1), &r);
	return r.camera;
}

// Wraps choose_cameras and tells the user what it decided and why. The pins must be paths as
// add_pins returns them, because they are compared with node paths here. Leaving out holder and
// held means that no earlier selection influences the order.
static camera_choice select_from(const std::vector<node_record> &nodes, const std::vector<std::string> &pins,
				 const std::string &holder = "", const std::vector<std::string> &held = {})
{
	camera_choice c = choose_cameras(nodes, pins, holder, held);
	for (const auto &pin : pins) {
		// A pin can fail in two ways: its node is unusable, or an earlier pin already took the
		// same camera through another node. In the second case unusable_reason is empty, hence the
		// separate text below.
		const bool taken = std::any_of(c.cameras.begin(), c.cameras.end(),
					       [&](const camera_pick &p) { return p.pinned && nodes[p.index].path == pin; });
		if (taken)
			continue;
		for (const auto &n : nodes)
			if (n.path == pin)
				say("pinned " + pin + " (" + pin_file + ") is not usable: " +
				    (unusable_reason(n).empty() ? "its camera has another pin" : unusable_reason(n)) +
				    "; choosing among the others");
	}
	// No cameras means that no node passed the ranking, so unusable_reason has a text for each
	// node listed here.
	if (c.cameras.empty()) {
		for (const auto &n : nodes)
			say(n.path + ": " + unusable_reason(n));
		return c;
	}
	for (const auto &cam : c.cameras) {
		const node_record &n = nodes[cam.index];
		if (cam.pinned)
			say("choosing " + n.path + ", pinned in " + pin_file);
		if (cam.only_raw)
			say("warning: only raw or auxiliary nodes are usable; choosing " + n.path + " (" +
			    node_label(n) + "), which is probably not the processed picture");
	}
	return c;
}

// ------------------------------------------------------------------ list

static const char *kind_name(node_class c)
{
	switch (c) {
	case node_class::main_path:
		return "main-path";
	case node_class::self_path:
		return "self-path";
	case node_class::other:
		return "capture";
	case node_class::raw_or_aux:
		return "raw-or-aux";
	}
	// Reached only by a value outside the enumerators. With no default label in the switch, a
	// compiler can warn when a new enumerator is not handled.
	return "capture";
}

static std::string json_string(const std::string &s)
{
	std::string out = "\"";
	// The bytes must be unsigned: as signed char, UTF-8 bytes above 0x7f would be negative, pass
	// the test for control characters and be escaped wrongly. As it is they are copied through
	// unchanged.
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += char(c);
		} else if (c < 0x20) {
			char esc[8];
			snprintf(esc, sizeof(esc), "\\u%04x", c);
			out += esc;
		} else {
			out += char(c);
		}
	}
	return out + "\"";
}

static std::string or_dash(const std::string &s)
{
	return s.empty() ? "-" : s;
}

// Ranks count from 1, so 0 marks an unusable node and selects the reason instead of rank, kind and
// pipeline.
static void print_line(const node_record &n, int rank, const std::string &pipeline)
{
	std::string line = n.path + " by-path=" + or_dash(n.by_path) + " name=" + or_dash(n.name) +
			   " driver=" + or_dash(n.driver) + " card=\"" + n.card + "\" bus=" +
			   or_dash(n.bus) + " camera=" + or_dash(n.camera);
	if (rank > 0)
		line += " usable rank=" + std::to_string(rank) + " kind=" + kind_name(classify(n)) +
			(pipeline.empty() ? "" : " pipeline=" + pipeline);
	else
		line += " unusable: " + unusable_reason(n);
	puts(line.c_str());
}

// The three vectors run in parallel: position i in each describes the same node, so they must have
// equal lengths.
static void print_json(const std::vector<node_record> &nodes, const std::vector<int> &ranks,
		       const std::vector<std::string> &pipelines)
{
	std::string out = "[";
	for (size_t i = 0; i < nodes.size(); i++) {
		const node_record &n = nodes[i];
		out += i ? ",\n " : "\n ";
		out += "{\"path\": " + json_string(n.path);
		out += ", \"by_path\": " + (n.by_path.empty() ? "null" : json_string(n.by_path));
		out += ", \"name\": " + json_string(n.name);
		out += ", \"driver\": " + json_string(n.driver);
		out += ", \"card\": " + json_string(n.card);
		out += ", \"bus\": " + json_string(n.bus);
		out += ", \"camera\": " + json_string(n.camera);
		// The std::string is needed because both branches are plain literals, and adding two
		// character pointers does not compile.
		out += ", \"usable\": " + std::string(ranks[i] > 0 ? "true" : "false");
		out += ", \"reason\": " + (ranks[i] > 0 ? "null" : json_string(unusable_reason(n)));
		out += ", \"rank\": " + (ranks[i] > 0 ? std::to_string(ranks[i]) : "null");
		out += ", \"kind\": " + json_string(kind_name(classify(n)));
		// An empty state leaves the key out altogether, unlike by_path, reason and rank, which
		// become null.
		if (!pipelines[i].empty())
			out += ", \"pipeline\": " + json_string(pipelines[i]);
		out += "}";
	}
	out += nodes.empty() ? "]" : "\n]";
	puts(out.c_str());
}

static int cmd_list(bool json, const std::vector<std::string> &paths)
{
	std::vector<node_record> nodes = gather(paths);
	// Turns the ranking round, from node by rank to rank by node. With three nodes and an order of
	// {2, 0}, ranks becomes {2, 0, 1}: node 2 is first, node 0 second and node 1 unusable.
	std::vector<int> ranks(nodes.size(), 0);
	const std::vector<size_t> order = rank_nodes(nodes);
	for (size_t r = 0; r < order.size(); r++)
		ranks[order[r]] = int(r) + 1;
	// Whether a node's media pipeline is set up for the service, where it
	// has one to set up, and what colour its frames will be.
	std::vector<std::string> pipelines(nodes.size());
	std::vector<std::string> full_range(nodes.size());
	for (size_t i = 0; i < nodes.size(); i++) {
		if (ranks[i] == 0)
			continue;
		// One report serves both the state and the colour line, so the media device is looked at
		// once per usable node.
		const setup_report rep = look_at_pipeline(nodes[i]);
		pipelines[i] = pipeline_state(nodes[i], rep);
		full_range[i] = full_range_line(nodes[i].path, nodes[i].csc_flags, nodes[i].colour, rep);
	}
	if (nodes.empty())
		say(std::string("no V4L2 video nodes in ") + sysfs_dir);
	if (json)
		print_json(nodes, ranks, pipelines);
	else
		for (size_t i = 0; i < nodes.size(); i++)
			print_line(nodes[i], ranks[i], pipelines[i]);
	// Held back until the listing is printed, and sent to stderr, so the JSON on stdout stays
	// parseable.
	for (const auto &line : full_range)
		if (!line.empty())
			say(line);
	return found;
}

// ------------------------------------------------------------ pick/write

static int cmd_pick(const std::vector<std::string> &paths)
{
	std::vector<node_record> nodes = gather(paths);
	// Paths on the command line replace the pin file: the choice is then among those nodes alone.
	const std::vector<std::string> pins = paths.empty() ? add_pins(nodes) : std::vector<std::string>{};
	const camera_choice c = select_from(nodes, pins);
	if (c.cameras.empty()) {
		say("no usable camera (see tovren-select list)");
		return none_usable;
	}
	// The order carries meaning: usable pins come first, in the order of the pin file, then the
	// remaining cameras by kind and key.
	for (const auto &cam : c.cameras)
		puts(nodes[cam.index].path.c_str());
	return found;
}

// What the service is to know of a chosen camera beyond its path: the
// sizes of tovrend.conf it gives, and for another than the first the name
// and description that tell it apart.
static selection_record record_for(const node_record &n, const service_config &config, bool first)
{
	selection_record r;
	r.path = n.path;
	r.camera = n.camera;
	const camera_sensor sensor = sensor_of(n.path);
	// Opens the node again to try the configured sizes. The sensor's maximum lets probe_sizes drop
	// sizes the resizer would merely scale up; the first configured size is exempt from that
	// limit.
	r.sizes = probe_sizes(n.path, n.caps, config.sizes, sensor.max_width, sensor.max_height);
	if (!first) {
		r.name = "rkisp-camera-" + n.camera;
		// A sensor without a known name falls back to the camera key, so the description is not
		// left with empty brackets.
		r.description = "Camera (" + (sensor.name.empty() ? n.camera : sensor.name) + ")";
	}
	return r;
}

static service_config read_config()
{
	// A variable that is set but empty counts as unset. A message from load_config is shown but
	// does not stop the command.
	const char *file = getenv("TOVREND_CONFIG");
	std::string message;
	service_config config = load_config(file && file[0] ? file : default_config_file, &message);
	if (!message.empty())
		say(message);
	return config;
}

static int cmd_write(const std::string &file, const std::vector<std::string> &paths)
{
	std::vector<node_record> nodes = gather(paths);
	const std::vector<std::string> pins = paths.empty() ? add_pins(nodes) : std::vector<std::string>{};
	const std::string dir = cameras_dir_for(file);
	const std::vector<std::string> held = held_places(dir);
	// The old holder and the held places must be read before anything is written below. They keep
	// cameras where they were: the holder stays first even if a better one appears, and a camera
	// with a file in the folder does not move up to first.
	camera_choice c = select_from(nodes, pins, first_holder(file), held);
	const service_config config = read_config();

	// Two cameras' descriptions alike (the same sensor on two ISPs) would
	// be two cameras nobody can tell apart.
	std::vector<selection_record> records;
	// When has_first is set, choose_cameras has rotated that camera to position 0. Otherwise
	// position 0 is an ordinary camera that needs a name and description too.
	for (size_t i = 0; i < c.cameras.size(); i++)
		records.push_back(record_for(nodes[c.cameras[i].index], config, c.has_first && i == 0));
	// Descriptions change while the loop runs, so the last of a group of equals keeps the sensor's
	// name. With cameras a and b both "Camera (x)", a becomes "Camera (a)", after which b no
	// longer matches and stays as it is. The first camera's empty description takes no part.
	for (auto &r : records)
		for (const auto &other : records)
			if (&other != &r && !r.description.empty() && other.description == r.description)
				r.description = "Camera (" + r.camera + ")";

	// A stop request (a new hot-plug event restarts the unit) waits until
	// every file is complete and in place.
	sigset_t stop, old;
	sigemptyset(&stop);
	sigaddset(&stop, SIGTERM);
	sigaddset(&stop, SIGINT);
	sigaddset(&stop, SIGHUP);
	sigprocmask(SIG_BLOCK, &stop, &old);
	std::string message;
	int status = found;
	// Three cases: a first camera is written, no camera at all removes the file, and cameras that
	// all hold places of their own leave the first place vacant.
	if (c.has_first) {
		status = write_selection(file, records[0], &message);
		say(message);
	} else if (records.empty()) {
		// The cast picks the overload taking a path, where null means remove; a file that is
		// already absent counts as success there.
		status = write_selection(file, static_cast<const char *>(nullptr), &message);
		say(message);
	} else if (unlink(file.c_str()) == 0) {
		// The first camera left; the others keep their own places.
		say("the first camera is gone; removed " + file);
	}
	if (records.size() > (c.has_first ? 1u : 0u)) {
		// Makes one level only, so the parent folder must exist. A failure is recorded but does
		// not end the run: the writes below then report their own errors, and the signal mask is
		// still restored.
		if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
			say("cannot create " + dir + ": " + strerror(errno));
			status = file_error;
		}
	}
	std::vector<std::string> placed;
	for (size_t i = c.has_first ? 1 : 0; i < records.size(); i++) {
		const int st = write_selection(dir + "/" + records[i].camera, records[i], &message);
		say(message);
		// A failure is remembered while the remaining cameras still get their files; a later
		// success does not clear it.
		if (st != found)
			status = st;
		// Added even when the write failed, so the clean-up below leaves that camera's older file
		// in place.
		placed.push_back(records[i].camera);
	}
	// Removes what this run did not place: with held {a, b} and placed {b, c}, the file of a goes.
	// This comes after the writes, so files of cameras that stay are replaced and not missing in
	// between.
	for (const auto &key : held) {
		if (std::find(placed.begin(), placed.end(), key) != placed.end())
			continue;
		const std::string gone = dir + "/" + key;
		if (unlink(gone.c_str()) == 0)
			say("camera " + key + " is gone; removed " + gone);
	}
	// Restores the mask found at the start instead of unblocking outright. A stop signal that
	// arrived meanwhile takes effect here, so the process may end before it returns status.
	sigprocmask(SIG_SETMASK, &old, nullptr);
	return status;
}

// ------------------------------------------------------------------ check

static std::string offered_size()
{
	return std::to_string(offered_width) + "x" + std::to_string(offered_height);
}

// What the check holds; capture_stop releases it in reverse order and is
// also the way out of a failed start.
struct capture_run {
	std::string path;
	// -1 means not open, which is what capture_stop tests before releasing.
	int fd = -1;
	mapped_buffer buffers[MAX_BUFFERS] = {};
	uint32_t n_buffers = 0;
	uint32_t csc_flags = 0;
	ycbcr_colour colour{};
};

static void capture_stop(capture_run *run)
{
	if (run->fd >= 0)
		release_capture(run->fd, run->buffers, &run->n_buffers);
	// Makes a second call do nothing, so the failure paths need not know whether the capture was
	// already stopped.
	run->fd = -1;
}

// Must be called straight after the failing call, while errno is still its own. The message comes
// before the release, whose system calls may overwrite errno.
static int call_failed(capture_run *run, const char *call)
{
	say(run->path + ": " + call + " failed: " + strerror(errno));
	capture_stop(run);
	return none_usable;
}

// The driver took the format, but the pads before the node do not agree
// with it: setup is what makes them.
static void explain_epipe(const std::string &path)
{
	say(path + ": the ISP's media pipeline is not set up for NV12 " + offered_size() +
	    ": the driver accepted the format but the pads before the node do not match it.");
	media_topology t;
	uint32_t entity = 0;
	std::string why;
	// The device name only makes the hint more exact; if the lookup fails, the placeholder
	// /dev/mediaN stands in for it.
	const std::string media = find_media_device(path, &t, &entity, &why) == 0 ? t.device : "/dev/mediaN";
	say("Set it up with: tovren-select setup " + path + " (media-ctl -d " + media + " -p shows the pipeline)");
}

static int wait_for_frame(capture_run *run, v4l2_buffer *buf, v4l2_plane *planes)
{
	pollfd p = {run->fd, POLLIN, 0};
	int r;
	do {
		// An interrupted poll starts again with the full 5 seconds, so signals can stretch the
		// total wait.
		r = poll(&p, 1, 5000);
	} while (r < 0 && errno == EINTR);
	if (r < 0)
		return call_failed(run, "poll");
	if (r == 0) {
		say(run->path + ": no frame within 5 s; the sensor may not be streaming "
				"(media-ctl -p shows the pipeline)");
		capture_stop(run);
		return none_usable;
	}
	*buf = v4l2_buffer{};
	buf->type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	buf->memory = V4L2_MEMORY_MMAP;
	// For multi-planar buffers the caller supplies the plane array. The driver fills it in, so it
	// has to live as long as buf is used; one entry is enough because capture_start accepts
	// one-plane formats only.
	buf->m.planes = planes;
	buf->length = 1;
	if (xioctl(run->fd, VIDIOC_DQBUF, buf) < 0) {
		// The descriptor is non-blocking, so EAGAIN after a poll that flagged an error means it
		// woke for the error and not for a frame. Printing errno's own text would mislead here. A
		// frame that can still be dequeued is accepted despite the flag.
		if (errno == EAGAIN && (p.revents & (POLLERR | POLLHUP))) {
			say(run->path + ": the device reported an error while streaming");
			capture_stop(run);
			return none_usable;
		}
		return call_failed(run, "VIDIOC_DQBUF");
	}
	return found;
}

// Opens, sets NV12 1280x720, maps and queues the buffers and streams, as
// the service does; on any failure says which step and releases it all.
static int capture_start(capture_run *run)
{
	const std::string &path = run->path;
	run->fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (run->fd < 0)
		return call_failed(run, "open");

	v4l2_format fmt = nv12_request(offered_width, offered_height);
	// Has to come before S_FMT, since these flags tell ask_limited_range what the node can
	// convert. They are kept for the colour line cmd_check prints at the end.
	run->csc_flags = nv12_csc_flags(run->fd);
	ask_limited_range(&fmt, run->csc_flags);
	if (xioctl(run->fd, VIDIOC_S_FMT, &fmt) < 0)
		return call_failed(run, "VIDIOC_S_FMT");
	run->colour = colour_of(fmt.fmt.pix_mp);
	const auto &got = fmt.fmt.pix_mp;
	// S_FMT can succeed and still alter the size, format or plane count, so the answer in fmt has
	// to be judged as well as the return value.
	if (judge_format(fmt, offered_width, offered_height) != format_answer::taken) {
		say(path + ": the driver gives " + fourcc_text(got.pixelformat).s + " " +
		    std::to_string(got.width) + "x" + std::to_string(got.height) + " in " +
		    std::to_string(got.num_planes) + " planes for NV12 " + offered_size() +
		    " in one plane");
		capture_stop(run);
		return none_usable;
	}

	v4l2_requestbuffers req = capture_buffer_request();
	if (xioctl(run->fd, VIDIOC_REQBUFS, &req) < 0)
		return call_failed(run, "VIDIOC_REQBUFS");
	// The driver may grant another number than was asked for; 0 here means the grant is too small
	// to stream with.
	const uint32_t n_buffers = capture_buffers_to_map(req.count);
	if (n_buffers == 0) {
		say(path + ": the driver granted " + std::to_string(req.count) +
		    " buffers; the service needs at least " + std::to_string(min_capture_buffers));
		capture_stop(run);
		return none_usable;
	}
	// Returns the name of the call that failed, or null on success, with errno still describing
	// the failure.
	if (const char *failed = map_and_queue(run->fd, n_buffers, run->buffers, &run->n_buffers))
		return call_failed(run, failed);

	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	if (xioctl(run->fd, VIDIOC_STREAMON, &type) < 0) {
		// Saved first because call_failed prints and releases, either of which can change errno.
		// These two codes point to the pads before the node, so the set-up hint is added for them
		// alone.
		const bool pipeline = errno == EPIPE || errno == ENOLINK;
		call_failed(run, "VIDIOC_STREAMON");
		if (pipeline)
			explain_epipe(path);
		return none_usable;
	}
	return found;
}

// The node the check is about: the given one when it probes usable, else
// the one write would choose.
static bool check_target(const std::vector<std::string> &paths, std::string *path)
{
	std::vector<node_record> nodes = gather(paths);
	if (!paths.empty()) {
		// With a path given, gather returns one record per path in the same order, so nodes[0]
		// belongs to paths[0].
		const std::string why = unusable_reason(nodes[0]);
		if (!why.empty())
			say(paths[0] + ": " + why);
		*path = paths[0];
		return why.empty();
	}
	const std::vector<std::string> pins = add_pins(nodes);
	const camera_choice c = select_from(nodes, pins);
	if (c.cameras.empty()) {
		say("no usable camera to check (see tovren-select list)");
		return false;
	}
	*path = nodes[c.cameras[0].index].path;
	return true;
}

static int cmd_check(const std::vector<std::string> &paths)
{
	capture_run run;
	setup_report pipeline;
	// The order counts: check_target fills run.path, which pipeline_ready then reads. A pipeline
	// that is not ready ends the check before the node is set to a format or given buffers.
	if (!check_target(paths, &run.path) || !pipeline_ready(run.path, &pipeline))
		return none_usable;
	if (capture_start(&run) != found)
		return none_usable;

	v4l2_plane planes[VIDEO_MAX_PLANES];
	v4l2_buffer buf;
	if (wait_for_frame(&run, &buf, planes) != found)
		return none_usable;
	// Copied now because the second wait clears buf.
	const uint32_t first = buf.sequence;
	// Gives the first buffer back, so the driver has its full set again while the second frame is
	// awaited.
	if (xioctl(run.fd, VIDIOC_QBUF, &buf) < 0)
		return call_failed(&run, "VIDIOC_QBUF");
	if (wait_for_frame(&run, &buf, planes) != found)
		return none_usable;
	const uint32_t second = buf.sequence;
	const uint32_t bytes = planes[0].bytesused;
	capture_stop(&run);

	printf("%s: captured 2 frames of NV12 %s (sequence %u and %u, %u bytes)\n",
	       run.path.c_str(), offered_size().c_str(), first, second, bytes);
	const std::string full_range = full_range_line(run.path, run.csc_flags, run.colour, pipeline);
	if (!full_range.empty())
		say(full_range);
	return found;
}

// ------------------------------------------------------------------ setup

// The given node, whatever it offers (vimc gives no NV12), else the one
// write would choose.
static int cmd_setup(const std::vector<std::string> &paths, const media_request &request)
{
	// A given node skips the probe and the usability test, so one that the other commands call
	// unusable can still be set up.
	if (!paths.empty())
		return setup_pipeline(paths[0], request);
	std::vector<node_record> nodes = gather(paths);
	const std::vector<std::string> pins = add_pins(nodes);
	const camera_choice c = select_from(nodes, pins);
	if (c.cameras.empty()) {
		say("no usable camera to set up (see tovren-select list)");
		return none_usable;
	}
	// Every camera of the board; the worst status is the command's.
	int status = found;
	// Taking the maximum keeps an earlier failure when a later camera succeeds: 1 followed by 0
	// stays 1. The loop does not stop at a failure.
	for (const auto &cam : c.cameras)
		status = std::max(status, setup_pipeline(nodes[cam.index].path, request));
	return status;
}

// ------------------------------------------------------------------ entry

int main(int argc, char *argv[])
{
	if (argc < 2)
		return usage();
	const std::string command = argv[1];
	if (command == "-h" || command == "--help") {
		usage();
		return found;
	}

	bool json = false;
	// Starts from the service's format, so --size and --format each replace just their own part.
	media_request request = offered_request();
	std::string file = default_file;
	std::vector<std::string> paths;
	for (int i = 2; i < argc; i++) {
		const std::string arg = argv[i];
		// Options are tied to their command: --json after pick, for instance, falls through to the
		// unknown option branch.
		if (command == "list" && arg == "--json") {
			json = true;
		} else if (command == "write" && arg == "-o") {
			// An empty file name is refused like a missing one, which also keeps first_holder and
			// the write from working on an empty path.
			if (i + 1 >= argc || argv[i + 1][0] == '\0')
				return usage();
			file = argv[++i];
		} else if (command == "setup" && (arg == "--size" || arg == "--format")) {
			if (i + 1 >= argc)
				return usage();
			const std::string value = argv[++i];
			if (arg == "--size" ? !parse_size(value, &request) : !parse_fourcc(value, &request)) {
				say("not a " + std::string(arg == "--size" ? "size (WxH)" : "pixel format (FOURCC)") +
				    ": " + value);
				return usage();
			}
		} else if (arg == "--") {
			// What follows -- is taken as paths, even when it begins with a dash.
			paths.insert(paths.end(), argv + i + 1, argv + argc);
			break;
		} else if (arg.size() > 1 && arg[0] == '-') {
			// A lone "-" does not get here; the size test lets it through as a path.
			say("unknown option " + arg);
			return usage();
		} else {
			paths.push_back(arg);
		}
	}

	if (command == "list")
		return cmd_list(json, paths);
	if (command == "pick")
		return cmd_pick(paths);
	if (command == "write")
		return cmd_write(file, paths);
	if (command == "check") {
		// check_target looks at one node only, so a second path is refused instead of being
		// silently ignored.
		if (paths.size() > 1)
			return usage();
		return cmd_check(paths);
	}
	if (command == "setup") {
		if (paths.size() > 1)
			return usage();
		return cmd_setup(paths, request);
	}
	say("unknown command " + command);
	return usage();
}

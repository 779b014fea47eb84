// tovren-select as a user and the units run it: each subcommand's exit
// status and exact messages on the simulated camera (preloaded), bad paths,
// and the way from `write` to a consumer's frames through the service
// started without an argument, as its path unit starts it.
#include "camera_service.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::string select_bin = SELECT_BIN;
const std::string usage = "usage: tovren-select list [--json] [PATH...]\n"
			  "       tovren-select pick [PATH...]\n"
			  "       tovren-select write [-o FILE] [PATH...]\n"
			  "       tovren-select check [PATH]\n"
			  "       tovren-select setup [--size WxH] [--format FOURCC] [PATH]\n";
const std::string sim_line = device + " by-path=- name=- driver=fakecam card=\"fakecam simulated camera\" "
				      "bus=platform:fakecam camera=video-sim0";
const std::string no_access = "cannot open: permission denied (the node belongs to the video group: "
			      "sudo adduser $USER video, then log in again)";

struct run_result {
	int status;
	std::string out, err;
	std::map<std::string, std::string> camera;
};

// Runs argv to its end and gathers what it left, then removes dir (where
// the simulated camera keeps its state).
run_result run_to_end(const std::vector<std::string> &argv, const env_map &env,
		      const std::string &dir)
{
	process p;
	EXPECT_TRUE(p.spawn(argv, env));
	run_result r{exit_code(p.wait()), p.out(), p.err(), read_kv(dir + "/camera")};
	run({"rm", "-rf", dir});
	return r;
}

// The tool with the simulated camera answering `device`.
run_result run_select(const std::vector<std::string> &args, const env_map &knobs = {})
{
	std::string dir = make_temp_dir("selcli");
	env_map env = {{"LD_PRELOAD", fakecam_library()},
		       {"FAKECAM_PATH", device},
		       {"FAKECAM_STATE", dir + "/camera"}};
	for (const auto &[k, v] : knobs)
		env[k] = v;
	std::vector<std::string> argv = {select_bin};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_to_end(argv, env, dir);
}

struct cli_case {
	const char *name;
	std::vector<std::string> args;
	env_map knobs;
	int status;
	std::string out;
	std::string err; // exact, or with `contains` each of these lines
	std::vector<std::string> contains = {};
};

void PrintTo(const cli_case &c, std::ostream *os) { *os << c.name; }

const std::string epipe_first = "tovren-select: " + device + ": VIDIOC_STREAMON failed: Broken pipe";

std::vector<cli_case> cli_cases()
{
	const env_map two_planes = {{"FAKECAM_PLANES", "2"}};
	const env_map full_hd = {{"FAKECAM_WIDTH", "1920"}, {"FAKECAM_HEIGHT", "1080"}};
	const env_map denied = {{"FAKECAM_OPEN_ERRNO", "EACCES"}};
	// BT.601 full range, as the vendors' ISP drivers make it.
	// Unpaced, the camera fills the first two buffers at once: the frames
	// check reports are 0 and 1 however loaded the machine is.
	const env_map unpaced = {{"FAKECAM_FPS", "0"}};
	const env_map full_range = {{"FAKECAM_FPS", "0"}, {"FAKECAM_COLOR", "1,1,1"}};
	const env_map full_range_csc = {{"FAKECAM_FPS", "0"}, {"FAKECAM_COLOR", "1,1,1"}, {"FAKECAM_CSC", "1"}};
	const std::string captured =
		device + ": captured 2 frames of NV12 1280x720 (sequence 0 and 1, 1382400 bytes)\n";
	const std::string stays_full = "tovren-select: " + device +
				       ": delivers full-range YCbCr and cannot convert: " +
				       full_range_consequence + "\n";
	return {
		{"list_usable", {"list", device}, {}, 0, sim_line + " usable rank=1 kind=capture\n", ""},
		{"list_two_planes", {"list", device}, two_planes, 0, sim_line + " unusable: 2 planes\n", ""},
		{"list_other_size", {"list", device}, full_hd, 0,
		 sim_line + " unusable: size changed to 1920x1080\n", ""},
		{"list_permission", {"list", device}, denied, 0,
		 device + " by-path=- name=- driver=- card=\"\" bus=- camera=video-sim0 unusable: " + no_access + "\n", ""},
		{"list_in_given_order", {"list", "/dev/null", device}, {}, 0,
		 "/dev/null by-path=- name=- driver=- card=\"\" bus=- camera=null unusable: not a V4L2 device\n" + sim_line +
			 " usable rank=1 kind=capture\n",
		 ""},
		{"list_full_range", {"list", device}, full_range, 0, sim_line + " usable rank=1 kind=capture\n",
		 stays_full},
		{"list_full_range_converted", {"list", device}, full_range_csc, 0,
		 sim_line + " usable rank=1 kind=capture\n", ""},
		{"pick_usable", {"pick", device}, {}, 0, device + "\n", ""},
		{"pick_among_bad", {"pick", "/dev/null", device, "/"}, {}, 0, device + "\n", ""},
		{"pick_none", {"pick", device}, two_planes, 1, "",
		 "tovren-select: " + device + ": 2 planes\n"
		 "tovren-select: no usable camera (see tovren-select list)\n"},
		{"check_captures", {"check", device}, unpaced, 0, captured, ""},
		{"check_full_range", {"check", device}, full_range, 0, captured, stays_full},
		{"check_full_range_converted", {"check", device}, full_range_csc, 0, captured, ""},
		{"check_pipeline_not_configured", {"check", device}, {{"FAKECAM_FAIL", "STREAMON:EPIPE"}}, 1, "",
		 "",
		 {epipe_first,
		  "tovren-select: " + device + ": the ISP's media pipeline is not set up for NV12 1280x720: the "
		  "driver accepted the format but the pads before the node do not match it.",
		  "tovren-select: Set it up with: tovren-select setup " + device +
			  " (media-ctl -d /dev/mediaN -p shows the pipeline)"}},
		{"check_hangs_up", {"check", device}, {{"FAKECAM_VANISH_AFTER", "1"}}, 1, "", "",
		 {"tovren-select: " + device + ": VIDIOC_DQBUF failed: No such device"}},
		{"check_no_buffers", {"check", device}, {{"FAKECAM_FAIL", "REQBUFS:ENOMEM"}}, 1, "",
		 "tovren-select: " + device + ": VIDIOC_REQBUFS failed: Cannot allocate memory\n"},
		{"check_set_format_refused", {"check", device}, {{"FAKECAM_FAIL", "S_FMT:EBUSY"}}, 1, "",
		 "tovren-select: " + device + ": VIDIOC_S_FMT failed: Device or resource busy\n"},
		{"check_permission", {"check", device}, denied, 1, "",
		 "tovren-select: " + device + ": " + no_access + "\n"},
		{"check_other_size", {"check", device}, full_hd, 1, "",
		 "tovren-select: " + device + ": size changed to 1920x1080\n"},
		{"check_other_format", {"check", device}, {{"FAKECAM_PIXELFORMAT", "YUYV"}}, 1, "",
		 "tovren-select: " + device + ": no NV12 (gives YUYV)\n"},
		// setup on a node that sets up its own pipeline: nothing changed.
		{"setup_self_configuring", {"setup", device}, {}, 0,
		 device + ": its driver sets up its pipeline from the node's own format (no V4L2_CAP_IO_MC): "
			  "nothing to set up\n",
		 ""},
		{"setup_cannot_open", {"setup", device}, denied, 1, "",
		 "tovren-select: " + device + ": cannot set up the media pipeline for NV12 1280x720: cannot open " +
			 device + ": Permission denied; nothing was changed\n"},
		{"usage_setup_size", {"setup", "--size", "1280"}, {}, 2, "",
		 "tovren-select: not a size (WxH): 1280\n" + usage},
		{"usage_nothing", {}, {}, 2, "", usage},
		{"usage_unknown_command", {"frob"}, {}, 2, "", "tovren-select: unknown command frob\n" + usage},
		{"usage_unknown_option", {"list", "--bogus"}, {}, 2, "", "tovren-select: unknown option --bogus\n" + usage},
		{"usage_json_is_for_list", {"pick", "--json"}, {}, 2, "", "tovren-select: unknown option --json\n" + usage},
		{"usage_o_needs_a_file", {"write", "-o"}, {}, 2, "", usage},
		{"usage_check_takes_one", {"check", device, device}, {}, 2, "", usage},
	};
}

class subcommand : public ::testing::TestWithParam<cli_case> {};

// What a user and a script read: the status, stdout and the messages; and
// a check, whatever failed, gives the camera back whole.
TEST_P(subcommand, status_and_messages)
{
	const cli_case &c = GetParam();
	run_result r = run_select(c.args, c.knobs);
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.out, c.out);
	if (c.contains.empty()) {
		EXPECT_EQ(r.err, c.err);
	} else {
		for (const auto &line : c.contains)
			EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << "missing: " << line << "\nin:\n" << r.err;
	}
	if (!c.args.empty() && c.args[0] != "check" && !r.camera.empty()) {
		EXPECT_EQ(r.camera["ioctl.S_FMT"], "0");
		EXPECT_EQ(r.camera["ioctl.REQBUFS"], "0");
	}
	if (!r.camera.empty()) {
		EXPECT_EQ(r.camera["open_fds"], "0");
		EXPECT_EQ(r.camera["live_mappings"], "0");
		EXPECT_EQ(r.camera["buffers"], "0");
		EXPECT_EQ(r.camera["streaming"], "0");
	}
}

INSTANTIATE_TEST_SUITE_P(cases, subcommand, ::testing::ValuesIn(cli_cases()),
			 [](const auto &info) { return std::string(info.param.name); });

struct grant_case {
	const char *name;
	unsigned granted;   // what REQBUFS grants, whatever is asked
	bool streams;       // whether both programs stream with it
	unsigned mapped;    // buffers both map and queue
};

void PrintTo(const grant_case &c, std::ostream *os) { *os << c.name; }

class buffer_grant : public ::testing::TestWithParam<grant_case> {};

// check promises that the service streams from the node: for every grant
// a driver may make, both must accept or refuse it alike and use as many
// buffers (a check that asked for less would pass a node the service fails).
TEST_P(buffer_grant, check_and_service_agree)
{
	const grant_case &g = GetParam();
	const env_map grant = {{"FAKECAM_BUFFERS", std::to_string(g.granted)}};

	run_result r = run_select({"check", device}, grant);
	EXPECT_EQ(r.status, g.streams ? 0 : 1) << r.err;
	EXPECT_EQ(r.camera["ioctl.QUERYBUF"], std::to_string(g.mapped));
	if (!g.streams) {
		EXPECT_EQ(r.err, "tovren-select: " + device + ": the driver granted " +
					 std::to_string(g.granted) +
					 " buffers; the service needs at least " +
					 std::to_string(min_capture_buffers) + "\n");
	}

	camera_service svc(grant);
	process consumer;
	ASSERT_TRUE(consumer.spawn({CONSUMER_BIN, "--frames", "5", "--seconds", "5"}));
	EXPECT_EQ(exit_code(consumer.wait()), g.streams ? 0 : 2) << consumer.err();
	EXPECT_EQ(svc.camera_value("ioctl.QUERYBUF"), g.mapped);
	EXPECT_TRUE(wait_until([&] { return svc.camera_closed(); }));
}

INSTANTIATE_TEST_SUITE_P(cases, buffer_grant, ::testing::Values(
	grant_case{"one", 1, false, 0},
	grant_case{"two", 2, true, 2},
	grant_case{"three", 3, true, 3},
	grant_case{"as_asked", MAX_BUFFERS, true, MAX_BUFFERS},
	grant_case{"eight", 8, true, MAX_BUFFERS}),
	[](const auto &info) { return std::string(info.param.name); });

// Scripts read the JSON form; every field of the line is there, typed.
TEST(list_json, fields)
{
	run_result r = run_select({"list", "--json", device, "/dev/null"});
	ASSERT_EQ(r.status, 0) << r.err;
	auto j = nlohmann::json::parse(r.out);
	ASSERT_TRUE(j.is_array());
	ASSERT_EQ(j.size(), 2u);
	EXPECT_EQ(j[0], nlohmann::json::parse(R"({"path": "/dev/video-sim0", "by_path": null, "name": "",
		"driver": "fakecam", "card": "fakecam simulated camera", "bus": "platform:fakecam", "camera": "video-sim0",
		"usable": true, "reason": null, "rank": 1, "kind": "capture"})"));
	EXPECT_EQ(j[1]["usable"], false);
	EXPECT_EQ(j[1]["reason"], "not a V4L2 device");
	EXPECT_TRUE(j[1]["rank"].is_null());
	run_result none = run_select({"list", "--json", "/dev/null"}, {{"FAKECAM_PATH", "/dev/video-other"}});
	EXPECT_EQ(nlohmann::json::parse(none.out).size(), 1u);
}

// ---------------------------------------------------------------- write

std::vector<std::string> folder(const std::string &dir)
{
	std::string listing = run({"ls", "-A", dir});
	std::vector<std::string> names;
	std::istringstream in(listing);
	for (std::string n; std::getline(in, n);)
		names.push_back(n);
	return names;
}

// The writer as the system unit runs it, then again unchanged, then with
// the camera gone.
TEST(write, writes_keeps_and_removes)
{
	std::string dir = make_temp_dir("selw");
	std::string file = dir + "/device";
	run_result r = run_select({"write", "-o", file, device});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "tovren-select: selected " + device + " in " + file + "\n");
	// The path first, as the service has always read it; then what a
	// newer service also reads: the camera's key and the sizes it gives.
	EXPECT_EQ(read_file(file), device + "\ncamera=video-sim0\nsizes=1280x720 640x480 1920x1080\n");

	r = run_select({"write", "-o", file, device});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tovren-select: " + file + " already names " + device + "\n");

	r = run_select({"write", "-o", file, device}, {{"FAKECAM_PLANES", "2"}});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tovren-select: " + device + ": 2 planes\ntovren-select: no usable camera; removed " +
				 file + "\n");
	EXPECT_TRUE(folder(dir).empty());

	r = run_select({"write", "-o", dir + "/absent/device", device});
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.err, "tovren-select: cannot write " + dir + "/absent/device: No such file or directory\n");
	run({"rm", "-rf", dir});
}

struct bad_case {
	const char *name;
	std::string path; // "DIR" and "FILE" stand for a scratch folder and file
	env_map knobs;
	std::string reason;
};

void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

std::vector<bad_case> bad_cases()
{
	return {
		{"directory", "DIR", {}, "not a device node"},
		{"dev_null", "/dev/null", {}, "not a V4L2 device"},
		{"regular_file", "FILE", {}, "not a device node"},
		{"vanished_before_probe", device, {{"FAKECAM_OPEN_ERRNO", "ENOENT"}},
		 "cannot open: No such file or directory"},
		{"hangs_up_at_querycap", device, {{"FAKECAM_FAIL", "QUERYCAP:ENODEV"}},
		 "VIDIOC_QUERYCAP failed: No such device"},
		{"hangs_up_at_try_fmt", device, {{"FAKECAM_FAIL", "TRY_FMT:ENODEV"}},
		 "VIDIOC_TRY_FMT failed: No such device"},
	};
}

class bad_input : public ::testing::TestWithParam<bad_case> {};

// Whatever the path is, one clear line says why, nothing crashes and no
// selection (or leftover) is written.
TEST_P(bad_input, one_line_nothing_written)
{
	const bad_case &c = GetParam();
	std::string dir = make_temp_dir("selbad");
	std::string out = make_temp_dir("selout");
	std::string path = c.path == "DIR" ? dir : c.path == "FILE" ? dir + "/plain" : c.path;
	write_file(dir + "/plain", "/dev/video11\n");
	std::string file = out + "/device";

	run_result r = run_select({"write", "-o", file, path}, c.knobs);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "tovren-select: " + path + ": " + c.reason + "\ntovren-select: no usable camera; " + file +
				 " stays absent\n");
	EXPECT_TRUE(folder(out).empty());

	r = run_select({"list", path}, c.knobs);
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find(" unusable: " + c.reason + "\n"), std::string::npos) << r.out;
	r = run_select({"pick", path}, c.knobs);
	EXPECT_EQ(r.status, 1);
	r = run_select({"check", path}, c.knobs);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "tovren-select: " + path + ": " + c.reason + "\n");
	run({"rm", "-rf", dir, out});
}

INSTANTIATE_TEST_SUITE_P(cases, bad_input, ::testing::ValuesIn(bad_cases()),
			 [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ pin

// The tool with /etc/tovren/device holding pin, in a private mount
// namespace whose /etc is an overlay: the host's /etc is not touched.
run_result run_pinned(const std::string &pin, const std::vector<std::string> &args, const env_map &knobs = {})
{
	std::string dir = make_temp_dir("selpin");
	env_map env = {{"FAKE", fakecam_library()},
		       {"SELECT", select_bin},
		       {"PIN", pin},
		       {"OVERLAY", dir + "/overlay"},
		       {"FAKECAM_PATH", device},
		       {"FAKECAM_STATE", dir + "/camera"}};
	for (const auto &[k, v] : knobs)
		env[k] = v;
	std::vector<std::string> argv = {
		"unshare", "-m", "sh", "-c",
		"mkdir \"$OVERLAY\" && mount -t tmpfs tovren-test \"$OVERLAY\" && "
		"mkdir \"$OVERLAY/upper\" \"$OVERLAY/work\" && "
		"mount -t overlay tovren-test -o \"lowerdir=/etc,upperdir=$OVERLAY/upper,workdir=$OVERLAY/work\" /etc && "
		"mkdir -p /etc/tovren && printf '%s\\n' \"$PIN\" > /etc/tovren/device || exit 99; "
		"LD_PRELOAD=$FAKE exec \"$SELECT\" \"$@\"",
		"sh"};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_to_end(argv, env, dir);
}

class pin : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!can_unshare())
			GTEST_SKIP() << "needs root for a private mount namespace";
	}
};

// A usable pin wins for pick, write and check, wherever it is found, and
// the journal says it was the pin.
TEST_F(pin, usable_pin_is_chosen)
{
	run_result r = run_pinned(device, {"pick"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, device + "\n");
	EXPECT_EQ(r.err, "tovren-select: choosing " + device + ", pinned in /etc/tovren/device\n");
	r = run_pinned(device, {"check"}, {{"FAKECAM_FPS", "0"}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, device + ": captured 2 frames of NV12 1280x720 (sequence 0 and 1, 1382400 bytes)\n");
}

// A pin that is not usable is reported and left to the ranking; given
// PATHs make the pin irrelevant.
TEST_F(pin, unusable_pin_is_reported)
{
	run_result r = run_pinned(device, {"pick"}, {{"FAKECAM_PLANES", "2"}});
	EXPECT_NE(r.err.find("tovren-select: pinned " + device +
			     " (/etc/tovren/device) is not usable: 2 planes; choosing among the others\n"),
		  std::string::npos)
		<< r.err;
	r = run_pinned("/dev/null", {"pick", device});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, device + "\n");
	EXPECT_EQ(r.err, "");
}

// ----------------------------------------------------------- end to end

// In a private mount namespace with its own /run/tovren: the tool writes
// the fixed file, then the service starts without an argument, as the
// path unit starts it. Only the tool and the service see the camera.
bool spawn_write_then_service(process &p, const std::string &camera_state, const std::string &select_path)
{
	return p.spawn({"unshare", "-m", "sh", "-c",
			"if [ -d /run/tovren ]; then mount -t tmpfs tovren-test /run/tovren; "
			"else mount -t tmpfs tovren-test /run && mkdir /run/tovren; fi || exit 99; "
			"LD_PRELOAD=$FAKE \"$SELECT\" write \"$SELECT_PATH\" || exit 98; "
			"cat /run/tovren/device >&2 2>/dev/null; "
			"LD_PRELOAD=$FAKE exec \"$SERVICE\""},
		       {{"FAKE", fakecam_library()},
			{"SELECT", select_bin},
			{"SELECT_PATH", select_path},
			{"SERVICE", service_binary()},
			{"FAKECAM_PATH", device},
			{"FAKECAM_STATE", camera_state},
			{"PIPEWIRE_DEBUG", "2,default:3"}});
}

class end_to_end : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!can_unshare())
			GTEST_SKIP() << "needs root for a private mount namespace";
	}
};

// The whole board path on the simulated camera: selection, then a node
// whose frames a consumer receives whole.
TEST_F(end_to_end, write_then_service_then_frames)
{
	std::string dir = make_temp_dir("sele2e");
	process svc;
	ASSERT_TRUE(spawn_write_then_service(svc, dir + "/camera", device));
	auto node = wait_for_node("rkisp-camera", &device);
	ASSERT_FALSE(node.is_null()) << svc.err();
	EXPECT_NE(svc.err().find("tovren-select: selected " + device + " in /run/tovren/device\n" + device + "\n"),
		  std::string::npos)
		<< svc.err();

	process consumer;
	std::string out = dir + "/received";
	ASSERT_TRUE(consumer.spawn({CONSUMER_BIN, "--frames", "10", "--check", "--out", out}));
	ASSERT_EQ(exit_code(consumer.wait()), 0) << consumer.err() << svc.err();
	const auto frames = read_received(out);
	EXPECT_EQ(frames.size(), 10u);
	for (const auto &f : frames)
		EXPECT_EQ(f.whole, "1") << "seq " << f.seq;
	EXPECT_EQ(exit_code(svc.signal_and_wait(SIGTERM)), 0) << svc.err();
	run({"rm", "-rf", dir});
}

// Nothing usable: the tool leaves no file and the service says so and ends
// cleanly, which the user unit does not count as a failure.
TEST_F(end_to_end, nothing_usable_means_no_camera)
{
	std::string dir = make_temp_dir("sele2e");
	process svc;
	ASSERT_TRUE(spawn_write_then_service(svc, dir + "/camera", "/dev/null"));
	EXPECT_EQ(exit_code(svc.wait()), 0);
	EXPECT_EQ(svc.err(), "tovren-select: /dev/null: not a V4L2 device\n"
			     "tovren-select: no usable camera; /run/tovren/device stays absent\n"
			     "tovrend: no camera (see tovren-select)\n");
	run({"rm", "-rf", dir});
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new pipewire_environment);
	return RUN_ALL_TESTS();
}

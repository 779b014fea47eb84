// Start-up and publication: which device the service picks, what it
// publishes in the graph, and how it ends.
#include "harness.h"
#include "tovrend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

using namespace harness;

namespace {

const std::string no_camera = "tovrend: no camera (see tovren-select)\n";

struct selection_case {
	const char *name;
	std::optional<std::string> content; // nullopt: no file at all
	std::optional<std::string> path;    // nullopt: no camera
};

void PrintTo(const selection_case &c, std::ostream *os) { *os << c.name; }

const selection_case selection_cases[] = {
	{"plain_line", "/dev/video11\n", "/dev/video11"},
	{"no_newline", "/dev/video12", "/dev/video12"},
	{"only_first_line", "/dev/video3\n/dev/video4\n", "/dev/video3"},
	{"carriage_return_kept", "/dev/video11\r\n", "/dev/video11\r"},
	{"spaces_kept", " /dev/video1 \n", " /dev/video1 "},
	{"long_line_cut_to_255", std::string(300, 'v'), std::string(255, 'v')},
	{"missing_file", std::nullopt, std::nullopt},
	{"empty_file", "", std::nullopt},
	{"empty_first_line", "\n/dev/video11\n", std::nullopt},
};

class selection_file : public ::testing::TestWithParam<selection_case> {};

// A reader that trims, keeps the newline or overruns its buffer picks the
// wrong device.
TEST_P(selection_file, first_line_is_the_path)
{
	const auto &c = GetParam();
	std::string dir = make_temp_dir("sel");
	std::string file = dir + "/device";
	if (c.content)
		write_file(file, *c.content);

	const char *got = read_selection_file(file.c_str());
	if (c.path) {
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(std::string(got), *c.path);
	} else {
		EXPECT_EQ(got, nullptr);
	}
	unlink(file.c_str());
	rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(cases, selection_file, ::testing::ValuesIn(selection_cases),
			 [](const auto &info) { return std::string(info.param.name); });

struct lines_case {
	const char *name;
	std::string content;
	std::string path;
	selection_record want; // path unused
};

void PrintTo(const lines_case &c, std::ostream *os) { *os << c.name; }

const lines_case lines_cases[] = {
	{"what_tovren_select_writes",
	 "/dev/video3\ncamera=simisp.1\nname=rkisp-camera-simisp.1\ndescription=Camera (imx219 4-0010)\n"
	 "sizes=1280x720 640x480\n",
	 "/dev/video3",
	 {"", "simisp.1", "rkisp-camera-simisp.1", "Camera (imx219 4-0010)", {{1280, 720}, {640, 480}}}},
	// The rest of an overlong path is not a line of its own.
	{"rest_of_long_line_skipped", std::string(300, 'v') + "name=x\ncamera=k\n", std::string(255, 'v'),
	 {"", "k", "", "", {}}},
	// A line we cannot use costs that line only: the camera still runs.
	{"bad_lines_skipped", "/dev/video3\nsizes=1280x719\ncamera=../x\nname=a b\nwhat\ncamera=ok\n",
	 "/dev/video3", {"", "ok", "", "", {}}},
	{"path_only", "/dev/video3\n", "/dev/video3", {}},
};

class selection_lines : public ::testing::TestWithParam<lines_case> {};

TEST_P(selection_lines, after_the_path)
{
	const auto &c = GetParam();
	std::string dir = make_temp_dir("sel");
	std::string file = dir + "/device";
	write_file(file, c.content);
	selection_record got;
	const char *path = read_selection_file(file.c_str(), &got);
	ASSERT_NE(path, nullptr);
	EXPECT_EQ(std::string(path), c.path);
	EXPECT_EQ(got.camera, c.want.camera);
	EXPECT_EQ(got.name, c.want.name);
	EXPECT_EQ(got.description, c.want.description);
	EXPECT_EQ(sizes_text(got.sizes), sizes_text(c.want.sizes));
	unlink(file.c_str());
	rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(cases, selection_lines, ::testing::ValuesIn(lines_cases),
			 [](const auto &info) { return std::string(info.param.name); });

struct identity_case {
	const char *name;
	selection_record selected;
	std::string config; // tovrend.conf's text
	bool other;
	std::string want_name;
	std::string want_description;
	int want_priority;
	std::string want_sizes;
};

void PrintTo(const identity_case &c, std::ostream *os) { *os << c.name; }

const identity_case identity_cases[] = {
	{"first_camera_as_ever", {}, "", false, "rkisp-camera", "Camera", 1100, "1280x720 640x480 1920x1080"},
	{"first_camera_sizes_it_can_give", {"", "isp0", "", "", {{640, 480}, {1280, 720}}}, "", false,
	 "rkisp-camera", "Camera", 1100, "1280x720 640x480"},
	{"first_camera_renamed", {"", "isp0", "", "", {}},
	 "priority = 900\n[camera isp0]\nname = front\ndescription = Front camera\n", false, "front",
	 "Front camera", 900, "1280x720 640x480 1920x1080"},
	{"another_camera_from_its_file", {"", "isp1", "rkisp-camera-isp1", "Camera (ov5640 2-003c)", {}}, "",
	 true, "rkisp-camera-isp1", "Camera (ov5640 2-003c)", 1090, "1280x720 640x480 1920x1080"},
	{"another_camera_without_names", {"", "isp1", "", "", {}}, "", true, "rkisp-camera-isp1",
	 "Camera (isp1)", 1090, "1280x720 640x480 1920x1080"},
	{"another_camera_configured", {"", "isp1", "rkisp-camera-isp1", "Camera (x)", {}},
	 "priority = 50\n[camera isp1]\npriority = 2000\nname = rear\n", true, "rear", "Camera (x)", 2000,
	 "1280x720 640x480 1920x1080"},
	{"other_camera_lower", {"", "isp1", "", "", {}}, "priority = 50\n", true, "rkisp-camera-isp1",
	 "Camera (isp1)", 40, "1280x720 640x480 1920x1080"},
	// The configured order holds; a size tovren-select has not tried yet
	// waits until it has.
	{"configured_sizes_in_their_order", {"", "isp0", "", "", {{1280, 720}, {1920, 1080}, {640, 480}}},
	 "sizes = 1920x1080 1280x720 800x600\n", false, "rkisp-camera", "Camera", 1100, "1920x1080 1280x720"},
	{"nothing_in_common_offers_what_it_can", {"", "isp0", "", "", {{1280, 720}}}, "sizes = 640x480\n", false,
	 "rkisp-camera", "Camera", 1100, "1280x720"},
};

class identity : public ::testing::TestWithParam<identity_case> {};

TEST_P(identity, names_priority_sizes)
{
	const auto &c = GetParam();
	service_config config;
	std::string error;
	ASSERT_TRUE(parse_config(c.config, "tovrend.conf", &config, &error)) << error;
	const node_identity id = identify_node("/dev/video-none", c.selected, config, c.other);
	EXPECT_EQ(id.name, c.want_name);
	EXPECT_EQ(id.description, c.want_description);
	EXPECT_EQ(id.priority, c.want_priority);
	EXPECT_EQ(sizes_text(id.sizes), c.want_sizes);
}

INSTANTIATE_TEST_SUITE_P(cases, identity, ::testing::ValuesIn(identity_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// An argument must win even over a readable selection file, and an empty
// argument is a path like any other.
TEST(device_choice, argument_wins_over_file)
{
	std::string dir = make_temp_dir("sel");
	std::string file = dir + "/device";
	write_file(file, "/dev/from-file\n");
	char prog[] = "tovrend", arg[] = "/dev/from-arg", empty[] = "", extra[] = "x";

	char *with_arg[] = {prog, arg, extra, nullptr};
	EXPECT_STREQ(choose_device_path(3, with_arg, file.c_str()), "/dev/from-arg");
	char *with_empty[] = {prog, empty, nullptr};
	EXPECT_STREQ(choose_device_path(2, with_empty, file.c_str()), "");
	char *none[] = {prog, nullptr};
	EXPECT_STREQ(choose_device_path(1, none, file.c_str()), "/dev/from-file");
	unlink(file.c_str());
	rmdir(dir.c_str());
}

// Runs the service with the fixed selection file replaced, inside a private
// mount namespace, so the host's own file is never read or written.
bool spawn_with_selection(process &p, const std::optional<std::string> &content,
			  const std::vector<std::string> &args, const env_map &env = {},
			  const std::string &file = "device")
{
	std::vector<std::string> argv = {
		"unshare", "-m", "sh", "-c",
		"if [ -d /run/tovren ]; then mount -t tmpfs tovren-test /run/tovren; "
		"else mount -t tmpfs tovren-test /run && mkdir /run/tovren; fi || exit 99; "
		"mkdir -p /run/tovren/cameras; "
		"if [ -n \"$SELECTION_SET\" ]; then printf %s \"$SELECTION\" > \"/run/tovren/$SELECTION_FILE\"; fi; "
		"exec \"$@\"",
		"sh", service_binary()};
	argv.insert(argv.end(), args.begin(), args.end());
	env_map e = env;
	if (content) {
		e["SELECTION_SET"] = "1";
		e["SELECTION"] = *content;
		e["SELECTION_FILE"] = file;
	}
	return p.spawn(argv, e);
}

class fixed_selection_file : public ::testing::TestWithParam<selection_case> {
protected:
	void SetUp() override
	{
		if (!can_unshare())
			GTEST_SKIP() << "needs root for a private mount namespace";
	}
};

// The fixed path must be read exactly like any other; without a camera the
// service says so and ends cleanly without ever contacting PipeWire.
TEST_P(fixed_selection_file, chooses_or_declines)
{
	const auto &c = GetParam();
	process p;
	if (!c.path) {
		// No daemon here: a connection attempt would end in status 1.
		std::string nowhere = make_temp_dir("nodaemon");
		ASSERT_TRUE(spawn_with_selection(p, c.content, {}, {{"XDG_RUNTIME_DIR", nowhere}}));
		int st = p.wait();
		EXPECT_EQ(exit_code(st), 0);
		EXPECT_EQ(p.err(), no_camera);
		EXPECT_EQ(p.out(), "");
		rmdir(nowhere.c_str());
		return;
	}
	ASSERT_TRUE(spawn_with_selection(p, c.content, {}));
	auto node = wait_for_node("rkisp-camera", &*c.path);
	ASSERT_FALSE(node.is_null()) << p.err();
	EXPECT_EQ(exit_code(p.signal_and_wait(SIGTERM)), 0);
	EXPECT_TRUE(wait_until([&] { return find_node(pw_dump(), "rkisp-camera", &*c.path).is_null(); }));
}

// The parser's cases run above on any path; here only what the fixed path
// itself adds: a line that is read, a file that is not there, one that is
// empty.
const selection_case fixed_selection_cases[] = {
	{"plain_line", "/dev/video11\n", "/dev/video11"},
	{"missing_file", std::nullopt, std::nullopt},
	{"empty_file", "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(cases, fixed_selection_file, ::testing::ValuesIn(fixed_selection_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Only the argument counts when one is given, even an empty one, and the
// file is then not read.
TEST(fixed_selection, argument_ignores_file)
{
	if (!can_unshare())
		GTEST_SKIP() << "needs root for a private mount namespace";
	for (std::string arg : {"/dev/video-arg", ""}) {
		process p;
		ASSERT_TRUE(spawn_with_selection(p, "/dev/video-file\n", {arg}));
		ASSERT_FALSE(wait_for_node("rkisp-camera", &arg).is_null()) << "arg '" << arg << "'";
		EXPECT_EQ(exit_code(p.signal_and_wait(SIGTERM)), 0);
	}
}

// What every consumer and session manager relies on to find and use the
// camera: the node's properties and its one offered format.
TEST(published_node, properties_and_format)
{
	const std::string path = "/dev/video-published";
	process p;
	ASSERT_TRUE(p.spawn({service_binary(), path}));
	auto node = wait_for_node("rkisp-camera", &path);
	ASSERT_FALSE(node.is_null()) << p.err();

	const auto &props = node["info"]["props"];
	const std::pair<const char *, const char *> expected[] = {
		{"media.type", "Video"},
		{"media.category", "Capture"},
		{"media.role", "Camera"},
		{"media.class", "Video/Source"},
		{"node.name", "rkisp-camera"},
		{"node.description", "Camera"},
		{"device.api", "rkisp"},
		{"object.path", "/dev/video-published"},
	};
	for (const auto &[key, value] : expected)
		EXPECT_EQ(props.value(key, "<absent>"), value) << key;
	EXPECT_EQ(props.value("node.driver", false), true);

	nlohmann::json enum_format;
	ASSERT_TRUE(wait_until([&] {
		auto n = find_node(pw_dump(), "rkisp-camera", &path);
		enum_format = n.is_null() ? nullptr : n["info"]["params"]["EnumFormat"];
		return enum_format.is_array() && !enum_format.empty();
	}));
	// Fixed values, one format per size, not choices: browsers read only
	// fixed sizes, and a range would let the graph pick a size the camera
	// was never asked for.
	nlohmann::json want = nlohmann::json::array();
	for (const auto &[w, h] : {std::pair{1280, 720}, {640, 480}, {1920, 1080}})
		want.push_back({{"mediaType", "video"}, {"mediaSubtype", "raw"}, {"format", "NV12"},
				{"size", {{"width", w}, {"height", h}}},
				{"framerate", {{"num", offered_fps}, {"denom", 1}}}});
	EXPECT_EQ(enum_format, want);
	// Above what WirePlumber gives a webcam, so the board's camera is the
	// one apps get by default.
	EXPECT_EQ(props.value("priority.session", -1), 1100);
	EXPECT_EQ(count_nodes(pw_dump(), "rkisp-camera"), 1);

	EXPECT_EQ(exit_code(p.signal_and_wait(SIGTERM)), 0);
}

// The board owner's file: sizes and priority as written, and a bad line
// costs one message, not the camera.
TEST(configuration, read_or_refused_whole)
{
	const std::string path = "/dev/video-configured";
	std::string dir = make_temp_dir("conf");
	const std::string conf = dir + "/tovrend.conf";
	struct {
		const char *text;
		const char *err;
		int priority;
		std::vector<std::pair<int, int>> sizes;
	} cases[] = {
		{"sizes = 640x480, 1920x1080\npriority = 500\n", "", 500, {{640, 480}, {1920, 1080}}},
		{"sizes = 640x480\nprioity = 500\n",
		 ":2: unknown key \"prioity\" (sizes, priority, or a [camera KEY] section); using the defaults\n", 1100,
		 {{1280, 720}, {640, 480}, {1920, 1080}}},
	};
	for (const auto &c : cases) {
		write_file(conf, c.text);
		process p;
		ASSERT_TRUE(p.spawn({service_binary(), path}, {{"TOVREND_CONFIG", conf}}));
		nlohmann::json node, enum_format;
		ASSERT_TRUE(wait_until([&] {
			node = find_node(pw_dump(), "rkisp-camera", &path);
			enum_format = node.is_null() ? nullptr : node["info"]["params"]["EnumFormat"];
			return enum_format.is_array() && !enum_format.empty();
		})) << p.err();
		EXPECT_EQ(node["info"]["props"].value("priority.session", -1), c.priority) << c.text;
		std::vector<std::pair<int, int>> sizes;
		for (const auto &f : enum_format)
			sizes.emplace_back(f["size"]["width"], f["size"]["height"]);
		EXPECT_EQ(sizes, c.sizes) << c.text;
		EXPECT_EQ(exit_code(p.signal_and_wait(SIGTERM)), 0);
		EXPECT_EQ(p.err(), c.err[0] ? "tovrend: " + conf + c.err : "") << c.text;
	}
	run({"rm", "-rf", dir});
}

// A board's other camera: its unit names the camera by key, and the service
// publishes what that camera's own file says, just below the first camera.
// A key that would lead out of the folder names no camera.
TEST(fixed_selection, another_camera_by_key)
{
	if (!can_unshare())
		GTEST_SKIP() << "needs root for a private mount namespace";
	const std::string path = "/dev/video-other";
	process p;
	ASSERT_TRUE(spawn_with_selection(
		p, path + "\ncamera=isp1\nname=rkisp-camera-isp1\ndescription=Camera (ov5640 2-003c)\n", {},
		{{"TOVREND_CAMERA", "isp1"}}, "cameras/isp1"));
	auto node = wait_for_node("rkisp-camera-isp1", &path);
	ASSERT_FALSE(node.is_null()) << p.err();
	EXPECT_EQ(node["info"]["props"].value("node.description", ""), "Camera (ov5640 2-003c)");
	EXPECT_EQ(node["info"]["props"].value("priority.session", -1), 1090);
	EXPECT_EQ(exit_code(p.signal_and_wait(SIGTERM)), 0);

	std::string nowhere = make_temp_dir("nodaemon");
	for (const char *key : {"../device", "absent"}) {
		process q;
		ASSERT_TRUE(spawn_with_selection(q, "/dev/video-first\n", {},
						 {{"TOVREND_CAMERA", key}, {"XDG_RUNTIME_DIR", nowhere}}));
		EXPECT_EQ(exit_code(q.wait()), 0) << key;
		EXPECT_EQ(q.err(), no_camera) << key;
	}
	rmdir(nowhere.c_str());
}

// Without a daemon the service must fail loudly with status 1, not sit idle.
TEST(startup, connect_failure_exits_1)
{
	std::string nowhere = make_temp_dir("nodaemon");
	process p;
	// This exit deliberately skips the teardown, so a leak checker in the
	// sanitizer build has nothing to say about it.
	const char *asan = getenv("ASAN_OPTIONS");
	std::string asan_options = std::string(asan ? asan : "") + ":detect_leaks=0";
	ASSERT_TRUE(p.spawn({service_binary(), "/dev/video0"},
			    {{"XDG_RUNTIME_DIR", nowhere}, {"ASAN_OPTIONS", asan_options}},
			    {"PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"}));
	EXPECT_EQ(exit_code(p.wait()), 1);
	EXPECT_EQ(p.err(), std::string("tovrend: connect failed: ") + strerror(EHOSTDOWN) + "\n");
	rmdir(nowhere.c_str());
}

class quit_signal : public ::testing::TestWithParam<int> {};

// Both signals a service manager or a terminal sends must end the loop and
// take the node out of the graph, with status 0.
TEST_P(quit_signal, ends_with_status_0)
{
	const std::string path = std::string("/dev/video-signal-") + sigabbrev_np(GetParam());
	process p;
	ASSERT_TRUE(p.spawn({service_binary(), path}));
	ASSERT_FALSE(wait_for_node("rkisp-camera", &path).is_null()) << p.err();
	EXPECT_EQ(exit_code(p.signal_and_wait(GetParam())), 0);
	EXPECT_TRUE(wait_until([&] { return find_node(pw_dump(), "rkisp-camera", &path).is_null(); }));
}

INSTANTIATE_TEST_SUITE_P(signals, quit_signal, ::testing::Values(SIGINT, SIGTERM),
			 [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new pipewire_environment);
	return RUN_ALL_TESTS();
}

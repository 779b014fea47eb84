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
			  const std::vector<std::string> &args, const env_map &env = {})
{
	std::vector<std::string> argv = {
		"unshare", "-m", "sh", "-c",
		"if [ -d /run/tovren ]; then mount -t tmpfs tovren-test /run/tovren; "
		"else mount -t tmpfs tovren-test /run && mkdir /run/tovren; fi || exit 99; "
		"if [ -n \"$SELECTION_SET\" ]; then printf %s \"$SELECTION\" > /run/tovren/device; fi; "
		"exec \"$@\"",
		"sh", service_binary()};
	argv.insert(argv.end(), args.begin(), args.end());
	env_map e = env;
	if (content) {
		e["SELECTION_SET"] = "1";
		e["SELECTION"] = *content;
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
	// Fixed values, not choices: a range here would let the graph pick a
	// size the camera was never asked for.
	const nlohmann::json want = {{
		{"mediaType", "video"}, {"mediaSubtype", "raw"}, {"format", "NV12"},
		{"size", {{"width", offered_width}, {"height", offered_height}}},
		{"framerate", {{"num", offered_fps}, {"denom", 1}}}}};
	EXPECT_EQ(enum_format, want);
	EXPECT_EQ(count_nodes(pw_dump(), "rkisp-camera"), 1);

	EXPECT_EQ(exit_code(p.signal_and_wait(SIGTERM)), 0);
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

// tovrend.conf: what a board's owner may write, and the one line said
// about what they got wrong. A file with any bad line counts for nothing.
#include "camera_config.h"

#include <gtest/gtest.h>

namespace {

struct config_case {
	const char *name;
	std::string text;
	std::string error; // "" when the file is good; else what follows "tovrend.conf:"
	std::string sizes = {}; // for a good file
	int priority = 0;
	std::string cameras = {}; // "KEY:name:description:priority;..." for a good file
};

void PrintTo(const config_case &c, std::ostream *os) { *os << c.name; }

std::string cameras_text(const service_config &c)
{
	std::string out;
	for (const auto &cam : c.cameras)
		out += cam.key + ":" + cam.name + ":" + cam.description + ":" +
		       (cam.has_priority ? std::to_string(cam.priority) : "-") + ";";
	return out;
}

const std::string defaults = "1280x720 640x480 1920x1080";

const config_case config_cases[] = {
	{"empty", "", "", defaults, 1100, ""},
	{"comments_and_blanks", "# sizes = 640x480\n\n   \t\n", "", defaults, 1100, ""},
	{"everything",
	 "sizes = 1920x1080, 1280x720 640x480\r\npriority=900\n[camera ff910000.isp]\nname = front\n"
	 "description = Front camera (imx219)\npriority = 950\n[ camera  usb-1:1.0 ]\nname=webcam\n",
	 "", "1920x1080 1280x720 640x480", 900, "ff910000.isp:front:Front camera (imx219):950;usb-1:1.0:webcam::-;"},
	{"unknown_key", "sizes = 640x480\nsize = 1280x720\n",
	 ":2: unknown key \"size\" (sizes, priority, or a [camera KEY] section)"},
	{"unknown_key_in_section", "[camera isp0]\nsizes = 640x480\n",
	 ":2: unknown key \"sizes\" in a camera section (name, description, priority)"},
	{"bad_size", "sizes = 1280x720 640x481\n",
	 ":1: bad size \"640x481\" (WxH, even numbers from 16 to 8192)"},
	{"bad_size_word", "sizes = 720p\n", ":1: bad size \"720p\" (WxH, even numbers from 16 to 8192)"},
	{"size_too_large", "sizes = 16384x8192\n", ":1: bad size \"16384x8192\" (WxH, even numbers from 16 to 8192)"},
	{"size_twice", "sizes = 640x480 640x480\n", ":1: size 640x480 given twice"},
	{"too_many_sizes", "sizes = 16x16 32x32 48x48 64x64 80x80 96x96 112x112 128x128 144x144\n",
	 ":1: more than 8 sizes"},
	{"no_value", "priority =\n", ":1: priority has no value"},
	{"bad_priority", "priority = high\n", ":1: bad priority \"high\" (a whole number from 0 to 1000000)"},
	{"negative_priority", "priority = -5\n", ":1: bad priority \"-5\" (a whole number from 0 to 1000000)"},
	{"key_twice", "priority = 5\npriority = 6\n", ":2: priority given twice (line 1)"},
	{"duplicate_name", "[camera isp0]\nname = cam\n[camera isp1]\nname = cam\n",
	 ":4: name \"cam\" is camera isp0's already (line 1)"},
	{"duplicate_section", "[camera isp0]\n[camera isp0]\n", ":2: camera isp0 has a section already (line 1)"},
	{"bad_name", "[camera isp0]\nname = my camera\n",
	 ":2: bad name \"my camera\" (letters, digits, '.', '_' and '-', at most 64)"},
	{"key_leaving_the_folder", "[camera ../device]\n",
	 ":1: bad camera key \"../device\" (tovren-select list shows each camera's)"},
	{"unknown_section", "[cameras]\n", ":1: unknown section \"[cameras]\" (expected [camera KEY])"},
	{"not_key_value", "sizes 640x480\n", ":1: expected KEY = VALUE, got \"sizes 640x480\""},
	// Only the first fault is said: the file counts for nothing anyway.
	{"first_fault_only", "prio = 1\nsizes = x\n", ":1: unknown key \"prio\" (sizes, priority, or a [camera KEY] section)"},
};

class config_file : public ::testing::TestWithParam<config_case> {};

TEST_P(config_file, read_or_refused)
{
	const auto &c = GetParam();
	service_config got;
	got.priority = -7; // a refused file must leave this alone
	std::string error;
	const bool ok = parse_config(c.text, "tovrend.conf", &got, &error);
	if (c.error.empty()) {
		ASSERT_TRUE(ok) << error;
		EXPECT_EQ(sizes_text(got.sizes), c.sizes);
		EXPECT_EQ(got.priority, c.priority);
		EXPECT_EQ(cameras_text(got), c.cameras);
	} else {
		EXPECT_FALSE(ok);
		EXPECT_EQ(error, "tovrend.conf" + c.error);
		EXPECT_EQ(got.priority, -7);
	}
}

INSTANTIATE_TEST_SUITE_P(cases, config_file, ::testing::ValuesIn(config_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A missing file is the defaults and says nothing; a bad one is the
// defaults and says why once.
TEST(config_load, missing_or_bad_file_runs_on_defaults)
{
	std::string message = "stale";
	service_config c = load_config("/nonexistent/tovrend.conf", &message);
	EXPECT_EQ(message, "");
	EXPECT_EQ(sizes_text(c.sizes), defaults);
	EXPECT_EQ(c.priority, default_priority);

	char dir[] = "/tmp/tovrend-conf-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string file = std::string(dir) + "/tovrend.conf";
	FILE *f = fopen(file.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("priority = 10\nsizes = 640x480x2\n", f);
	fclose(f);
	c = load_config(file, &message);
	EXPECT_EQ(message, file + ":2: bad size \"640x480x2\" (WxH, even numbers from 16 to 8192); using the defaults");
	EXPECT_EQ(c.priority, default_priority);
	EXPECT_EQ(sizes_text(c.sizes), defaults);
	remove(file.c_str());
	rmdir(dir);
}

// Keys are unit instance and file names: whatever sysfs calls a device,
// the key stays inside the folder and needs no escaping.
TEST(camera_key, safe_for_files_and_units)
{
	EXPECT_EQ(sanitize_key("ff910000.isp"), "ff910000.isp");
	EXPECT_EQ(sanitize_key("1-1.2:1.0"), "1-1.2:1.0");
	EXPECT_EQ(sanitize_key("../x y@z"), "_._x_y_z");
	EXPECT_TRUE(valid_key("simisp.1"));
	for (const char *bad : {"", ".", "..", "../device", "a/b", "a b", "a@b"})
		EXPECT_FALSE(valid_key(bad)) << bad;
	// A node with no device in sysfs (the simulated camera) is known by
	// its own file name.
	EXPECT_EQ(camera_key_of("/dev/video-sim1"), "video-sim1");
}

// Two instances of one driver must get two keys, and an instance the same
// key whatever else is plugged: the bus info where it differs per
// instance, the sysfs device where a driver gives every instance its own
// name as bus info.
TEST(camera_key, bus_info_or_device)
{
	struct {
		const char *bus, *driver, *device, *path, *key;
	} cases[] = {
		// vivid's instances share one platform device.
		{"platform:vivid-001", "vivid", "vivid.0", "/dev/video1", "vivid-001"},
		// rkisp1's share their bus info (rkisp1-common.h: RKISP1_BUS_INFO).
		{"platform:rkisp1", "rkisp1", "ff910000.isp", "/dev/video0", "ff910000.isp"},
		{"usb-0000:00:14.0-1", "uvcvideo", "1-1:1.0", "/dev/video4", "usb-0000:00:14.0-1"},
		{"PCI:0000:01:00.0", "x", "0000:01:00.0", "/dev/video2", "PCI:0000:01:00.0"},
		{"platform:fakecam", "fakecam", "", "/dev/video-sim1", "video-sim1"},
		{"", "", "", "/dev/video-sim0", "video-sim0"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(camera_key_from(c.bus, c.driver, c.device, c.path), c.key) << c.bus;
}

} // namespace

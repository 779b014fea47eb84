// tovren-select's decisions and its two side effects, in process: the
// ranking over nodes copied from real boards, the probe through real
// ioctls on the simulated camera (linked ahead of libc), the enumeration
// of a sysfs-shaped folder and the selection file in a temporary folder.
#include "fakecam.h"
#include "select.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- boards

constexpr uint32_t mplane = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
constexpr uint32_t mplane_mc = mplane | V4L2_CAP_IO_MC;
constexpr uint32_t single = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr uint32_t meta = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
constexpr uint32_t meta_out = V4L2_CAP_META_OUTPUT | V4L2_CAP_STREAMING;
constexpr uint32_t m2m = V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING;

// A node that answers TRY_FMT of NV12 1280x720 with the given result.
node_record node(const std::string &path, const std::string &name, const std::string &driver,
		 const std::string &card, const std::string &bus, uint32_t caps, bool nv12 = true,
		 uint32_t width = 1280, uint32_t height = 720, uint32_t planes = 1)
{
	node_record n;
	n.path = path;
	n.name = name;
	n.driver = driver;
	n.card = card;
	n.bus = bus;
	n.caps = caps;
	n.nv12 = nv12;
	const bool capture = (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) && !(caps & V4L2_CAP_VIDEO_M2M_MPLANE);
	n.tried = capture && nv12;
	if (n.tried) {
		n.try_fourcc = V4L2_PIX_FMT_NV12;
		n.try_width = width;
		n.try_height = height;
		n.try_planes = planes;
	}
	return n;
}

node_record with_link(node_record n, const std::string &link)
{
	n.by_path = link;
	return n;
}

node_record not_opened(node_record n, int err)
{
	n.open_error = err;
	n.caps = 0;
	n.nv12 = n.tried = false;
	return n;
}

// A vendor kernel's board: the raw CSI nodes of rkcif come first (video0
// to video10, several of them NV12-capable), then the ISP's outputs.
std::vector<node_record> vendor_board()
{
	const char *raw[] = {"stream_cif_mipi_id0", "stream_cif_mipi_id1", "stream_cif_mipi_id2",
			     "stream_cif_mipi_id3", "rkcif_scale_ch0",     "rkcif_scale_ch1",
			     "rkcif_scale_ch2",     "rkcif_scale_ch3",     "rkcif_tools_id0",
			     "rkcif_tools_id1",     "rkcif_tools_id2"};
	std::vector<node_record> b;
	for (int i = 0; i < 11; i++)
		b.push_back(node("/dev/video" + std::to_string(i), raw[i], "rkcif", raw[i],
				 "platform:rkcif-mipi-lvds", mplane));
	const std::string bus = "platform:rkisp-vir0";
	b.push_back(node("/dev/video11", "rkisp_mainpath", "rkisp_v10", "rkisp_mainpath", bus, mplane));
	b.push_back(node("/dev/video12", "rkisp_selfpath", "rkisp_v10", "rkisp_selfpath", bus, mplane));
	for (int i = 0; i < 4; i++) {
		std::string name = "rkisp_rawwr" + std::to_string(i);
		b.push_back(node("/dev/video" + std::to_string(13 + i), name, "rkisp_v10", name, bus, mplane,
				 false));
	}
	const char *aux[] = {"rkisp_mainpath_4x4sampling", "rkisp_bypasspath", "rkisp_fbcpath",
			     "rkisp_lumapath", "rkisp_iqtool"};
	for (int i = 0; i < 5; i++)
		b.push_back(node("/dev/video" + std::to_string(17 + i), aux[i], "rkisp_v10", aux[i], bus,
				 mplane));
	b.push_back(node("/dev/video22", "rkisp-statistics", "rkisp_v10", "rkisp-statistics", bus, meta));
	b.push_back(node("/dev/video23", "rkisp-input-params", "rkisp_v10", "rkisp-input-params", bus,
			 meta_out));
	return b;
}

// Mainline rkisp1: the same driver and card on both paths; only the sysfs
// name tells them apart.
std::vector<node_record> rkisp1_board()
{
	const std::string bus = "platform:ff910000.isp";
	return {
		node("/dev/video0", "rkisp1_selfpath", "rkisp1", "rkisp1", bus, mplane_mc),
		node("/dev/video1", "rkisp1_mainpath", "rkisp1", "rkisp1", bus, mplane_mc),
		node("/dev/video2", "rkisp1_stats", "rkisp1", "rkisp1", bus, meta | V4L2_CAP_IO_MC),
		node("/dev/video3", "rkisp1_params", "rkisp1", "rkisp1", bus, meta_out | V4L2_CAP_IO_MC),
	};
}

std::vector<node_record> without(std::vector<node_record> b, const std::string &name)
{
	std::erase_if(b, [&](const node_record &n) { return n.name == name; });
	return b;
}

std::vector<node_record> plus(std::vector<node_record> b, const node_record &n)
{
	b.push_back(n);
	return b;
}

struct board_case {
	const char *name;
	std::vector<node_record> nodes;
	std::string pin;
	std::optional<std::string> chosen; // nullopt: nothing usable
	bool pinned = false;
	bool only_raw = false;
};

void PrintTo(const board_case &c, std::ostream *os) { *os << c.name; }

std::vector<board_case> board_cases()
{
	const std::string bus = "platform:x";
	const node_record sim = node("/dev/video-sim0", "", "fakecam", "fakecam simulated camera",
				     "platform:fakecam", mplane);
	return {
		{"vendor_main_path_after_11_raw_nodes", vendor_board(), "", "/dev/video11"},
		{"vendor_self_path_without_main", without(vendor_board(), "rkisp_mainpath"), "", "/dev/video12"},
		{"vendor_raw_only_with_warning",
		 without(without(vendor_board(), "rkisp_mainpath"), "rkisp_selfpath"), "", "/dev/video0",
		 false, true},
		{"rkisp1_main_path_by_sysfs_name", rkisp1_board(), "", "/dev/video1"},
		{"rkisp1_self_path_without_main", without(rkisp1_board(), "rkisp1_mainpath"), "", "/dev/video0"},
		{"vendor_main_path_by_card_without_sysfs",
		 {node("/dev/video3", "", "rkisp_v10", "rkisp_selfpath", bus, mplane),
		  node("/dev/video4", "", "rkisp_v10", "rkisp_mainpath", bus, mplane)},
		 "", "/dev/video4"},
		{"other_capture_before_raw",
		 {node("/dev/video0", "stream_cif_mipi_id0", "rkcif", "stream_cif_mipi_id0", bus, mplane), sim},
		 "", "/dev/video-sim0"},
		{"ties_by_stable_name",
		 {with_link(node("/dev/video1", "", "a", "a", bus, mplane), "/dev/v4l/by-path/platform-b-video-index0"),
		  with_link(node("/dev/video2", "", "b", "b", bus, mplane), "/dev/v4l/by-path/platform-a-video-index0")},
		 "", "/dev/video2"},
		{"pin_wins_when_usable", vendor_board(), "/dev/video12", "/dev/video12", true},
		{"pin_by_path_link",
		 plus(without(vendor_board(), "rkisp_selfpath"),
		      with_link(node("/dev/video30", "", "uvcvideo", "USB camera", "usb-1", mplane),
				"/dev/v4l/by-path/usb-1-video-index0")),
		 "/dev/v4l/by-path/usb-1-video-index0", "/dev/video30", true},
		{"unusable_pin_falls_back", vendor_board(), "/dev/video22", "/dev/video11"},
		{"missing_pin_falls_back", rkisp1_board(), "/dev/video9", "/dev/video1"},
		{"metadata_and_params_only",
		 {node("/dev/video2", "rkisp1_stats", "rkisp1", "rkisp1", bus, meta),
		  node("/dev/video3", "rkisp1_params", "rkisp1", "rkisp1", bus, meta_out)},
		 "", std::nullopt},
		{"no_nodes", {}, "", std::nullopt},
	};
}

class ranking : public ::testing::TestWithParam<board_case> {};

// A ranking that trusts QUERYCAP's card, the node's number or the mere
// ability to capture picks a raw or side node on a real board.
TEST_P(ranking, chooses_the_isp_path)
{
	const board_case &c = GetParam();
	selection s = choose_node(c.nodes, c.pin);
	if (!c.chosen) {
		EXPECT_EQ(s.index, -1);
		return;
	}
	ASSERT_GE(s.index, 0);
	EXPECT_EQ(c.nodes[size_t(s.index)].path, *c.chosen);
	EXPECT_EQ(s.pinned, c.pinned);
	EXPECT_EQ(s.only_raw, c.only_raw);
}

INSTANTIATE_TEST_SUITE_P(boards, ranking, ::testing::ValuesIn(board_cases()),
			 [](const auto &info) { return std::string(info.param.name); });

// The whole order of the vendor board: main, self, then the usable raw and
// auxiliary nodes by name; the rest not at all.
TEST(ranking_order, vendor_board_in_full)
{
	const auto b = vendor_board();
	std::vector<std::string> got;
	for (size_t i : rank_nodes(b))
		got.push_back(b[i].path);
	std::vector<std::string> want = {"/dev/video11", "/dev/video12"};
	for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 18, 19, 20, 21})
		want.push_back("/dev/video" + std::to_string(i));
	EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------- cameras

// Two rkisp1 instances, each its own platform device with the same node
// names, a vendor kernel's raw receiver beside them, and a USB webcam.
std::vector<node_record> two_isp_board()
{
	auto on = [](node_record n, const char *camera) {
		n.camera = camera;
		return n;
	};
	const std::string bus = "platform:rkisp1";
	return {
		on(node("/dev/video0", "rkisp1_mainpath", "rkisp1", "rkisp1", bus, mplane_mc), "ff910000.isp"),
		on(node("/dev/video1", "rkisp1_selfpath", "rkisp1", "rkisp1", bus, mplane_mc), "ff910000.isp"),
		on(node("/dev/video2", "rkisp1_stats", "rkisp1", "rkisp1", bus, meta), "ff910000.isp"),
		on(node("/dev/video5", "rkisp1_mainpath", "rkisp1", "rkisp1", bus, mplane_mc), "ff920000.isp"),
		on(node("/dev/video6", "rkisp1_selfpath", "rkisp1", "rkisp1", bus, mplane_mc), "ff920000.isp"),
		on(node("/dev/video8", "stream_cif_mipi_id0", "rkcif", "rkcif", "platform:rkcif", mplane),
		   "fdfe0000.rkcif"),
		on(node("/dev/video9", "uvc", "uvcvideo", "cam", "usb-1", single), "1-1:1.0"),
	};
}

std::vector<node_record> without_camera(std::vector<node_record> nodes, const std::string &camera)
{
	std::erase_if(nodes, [&](const node_record &n) { return n.camera == camera; });
	return nodes;
}

struct cameras_case {
	const char *name;
	std::vector<node_record> nodes;
	std::vector<std::string> pins;
	std::string holder;
	std::vector<std::string> held;
	// "first:" when cameras[0] takes the first place, then "key=path" each,
	// "*" for pinned, "!" for a raw node.
	std::string want;
};

void PrintTo(const cameras_case &c, std::ostream *os) { *os << c.name; }

std::vector<cameras_case> cameras_cases()
{
	const auto b = two_isp_board();
	const std::string isp0 = "ff910000.isp", isp1 = "ff920000.isp";
	return {
		{"at_boot", b, {}, "", {}, "first: ff910000.isp=/dev/video0 ff920000.isp=/dev/video5"},
		// Neither camera is renamed by the other leaving or coming back.
		{"first_leaves", without_camera(b, isp0), {}, isp0, {isp1}, "ff920000.isp=/dev/video5"},
		{"first_returns", b, {}, "", {isp1}, "first: ff910000.isp=/dev/video0 ff920000.isp=/dev/video5"},
		{"second_leaves", without_camera(b, isp1), {}, isp0, {isp1}, "first: ff910000.isp=/dev/video0"},
		{"holder_keeps_its_place", b, {}, isp1, {isp0},
		 "first: ff920000.isp=/dev/video5 ff910000.isp=/dev/video0"},
		// A pin chooses within its camera and puts that camera first.
		{"pin_on_second_self_path", b, {"/dev/video6"}, "", {},
		 "first: ff920000.isp=/dev/video6* ff910000.isp=/dev/video0"},
		{"pins_on_both", b, {"/dev/video1", "/dev/video6"}, "", {},
		 "first: ff910000.isp=/dev/video1* ff920000.isp=/dev/video6*"},
		{"raw_receiver_only", without_camera(without_camera(b, isp0), isp1), {}, "", {}, "first: fdfe0000.rkcif=/dev/video8!"},
		{"pinned_raw_receiver", b, {"/dev/video8"}, "", {},
		 "first: fdfe0000.rkcif=/dev/video8* ff910000.isp=/dev/video0 ff920000.isp=/dev/video5"},
		{"nothing_usable", {b[2], b[6]}, {}, "", {}, ""},
		// vivid's instances share one platform device, and udev gives its
		// by-path link to whichever instance came last.
		{"instances_by_key_not_by_link",
		 {[] {
			  node_record n = node("/dev/video0", "vivid-000-vid-cap", "vivid", "vivid", "platform:vivid-000",
					       mplane);
			  n.camera = "vivid-000";
			  return n;
		  }(),
		  [] {
			  node_record n = with_link(node("/dev/video1", "vivid-001-vid-cap", "vivid", "vivid",
							  "platform:vivid-001", mplane),
						     "/dev/v4l/by-path/platform-vivid.0-video-index0");
			  n.camera = "vivid-001";
			  return n;
		  }()},
		 {}, "", {}, "first: vivid-000=/dev/video0 vivid-001=/dev/video1"},
	};
}

class cameras : public ::testing::TestWithParam<cameras_case> {};

TEST_P(cameras, one_node_each_first_place_kept)
{
	const auto &c = GetParam();
	const camera_choice got = choose_cameras(c.nodes, c.pins, c.holder, c.held);
	std::string text = got.has_first ? "first:" : "";
	for (const auto &cam : got.cameras)
		text += (text.empty() ? "" : " ") + cam.key + "=" + c.nodes[cam.index].path + (cam.pinned ? "*" : "") +
			(cam.only_raw ? "!" : "");
	EXPECT_EQ(text, c.want);
}

INSTANTIATE_TEST_SUITE_P(boards, cameras, ::testing::ValuesIn(cameras_cases()),
			 [](const auto &info) { return std::string(info.param.name); });

struct never_case {
	const char *name;
	node_record node;
	const char *reason;
};

void PrintTo(const never_case &c, std::ostream *os) { *os << c.name; }

std::vector<never_case> never_cases()
{
	const std::string bus = "platform:x";
	node_record wrong_fourcc = node("/dev/video45", "x", "x", "x", bus, mplane);
	wrong_fourcc.try_fourcc = V4L2_PIX_FMT_NV12M;
	return {
		{"single_plane_only", node("/dev/video40", "uvc", "uvcvideo", "cam", bus, single), "single-plane"},
		{"size_changed", node("/dev/video41", "rkisp_selfpath", "rkisp_v10", "rkisp_selfpath", bus,
				      mplane, true, 1920, 1080),
		 "size changed to 1920x1080"},
		{"two_planes", node("/dev/video42", "x", "x", "x", bus, mplane, true, 1280, 720, 2), "2 planes"},
		{"two_plane_format_only", node("/dev/video43", "x", "x", "x", bus, mplane, false), "no NV12"},
		{"try_gives_nv12m", wrong_fourcc, "no NV12 (gives NM12)"},
		{"metadata", node("/dev/video44", "rkisp1_stats", "rkisp1", "rkisp1", bus, meta), "not capture"},
		{"memory_to_memory", node("/dev/video46", "", "hantro-vpu", "rockchip,rk3568-vpu-dec", bus, m2m),
		 "memory-to-memory"},
		{"no_streaming", node("/dev/video47", "", "x", "x", bus, V4L2_CAP_VIDEO_CAPTURE_MPLANE),
		 "no streaming"},
		{"permission", not_opened(node("/dev/video51", "rkisp_mainpath", "", "", "", 0), EACCES),
		 "cannot open: permission denied (the node belongs to the video group: sudo adduser $USER "
		 "video, then log in again)"},
		{"vanished", not_opened(node("/dev/video49", "", "", "", "", 0), ENOENT),
		 "cannot open: No such file or directory"},
	};
}

class never_chosen : public ::testing::TestWithParam<never_case> {};

// Each of these would give the service a wrong picture or none; alone on a
// board it still must not be chosen, and list must say why.
TEST_P(never_chosen, even_alone)
{
	const never_case &c = GetParam();
	EXPECT_EQ(unusable_reason(c.node), c.reason);
	EXPECT_EQ(choose_node({c.node}, "").index, -1);
	EXPECT_EQ(choose_node({c.node}, c.node.path).index, -1);
	auto with_main = plus(rkisp1_board(), c.node);
	EXPECT_EQ(with_main[size_t(choose_node(with_main, c.node.path).index)].name, "rkisp1_mainpath");
}

INSTANTIATE_TEST_SUITE_P(nodes, never_chosen, ::testing::ValuesIn(never_cases()),
			 [](const auto &info) { return std::string(info.param.name); });

// ----------------------------------------------------- probe on fakecam

constexpr const char *sim_path = "/dev/video-select-sim0";

struct probe_case {
	const char *name;
	void (*knobs)(fakecam_config *);
	const char *reason; // "" when usable
	const char *ioctls; // the recorded sequence
};

void PrintTo(const probe_case &c, std::ostream *os) { *os << c.name; }

const probe_case probe_cases[] = {
	{"usable", [](fakecam_config *) {}, "", "QUERYCAP,ENUM_FMT,TRY_FMT"},
	{"two_planes", [](fakecam_config *c) { c->planes = 2; }, "2 planes", "QUERYCAP,ENUM_FMT,TRY_FMT"},
	{"size_changed",
	 [](fakecam_config *c) {
		 c->width = 1920;
		 c->height = 1080;
	 },
	 "size changed to 1920x1080", "QUERYCAP,ENUM_FMT,TRY_FMT"},
	{"permission", [](fakecam_config *c) { c->open_errno = EACCES; },
	 "cannot open: permission denied (the node belongs to the video group: sudo adduser $USER "
	 "video, then log in again)",
	 ""},
	{"vanished", [](fakecam_config *c) { c->open_errno = ENOENT; },
	 "cannot open: No such file or directory", ""},
	{"hangs_up_at_querycap",
	 [](fakecam_config *c) { snprintf(c->fail, sizeof(c->fail), "QUERYCAP:ENODEV"); },
	 "VIDIOC_QUERYCAP failed: No such device", "QUERYCAP"},
	{"hangs_up_at_enum_fmt",
	 [](fakecam_config *c) { snprintf(c->fail, sizeof(c->fail), "ENUM_FMT:ENODEV"); },
	 "VIDIOC_ENUM_FMT failed: No such device", "QUERYCAP,ENUM_FMT"},
	{"hangs_up_at_try_fmt",
	 [](fakecam_config *c) { snprintf(c->fail, sizeof(c->fail), "TRY_FMT:ENODEV"); },
	 "VIDIOC_TRY_FMT failed: No such device", "QUERYCAP,ENUM_FMT,TRY_FMT"},
	{"interrupted_calls", [](fakecam_config *c) { c->eintr = 2; }, "",
	 "QUERYCAP,QUERYCAP,QUERYCAP,ENUM_FMT,ENUM_FMT,ENUM_FMT,TRY_FMT,TRY_FMT,TRY_FMT"},
};

class probe : public ::testing::TestWithParam<probe_case> {
protected:
	void TearDown() override
	{
		fakecam_config c = fakecam_default_config();
		ASSERT_EQ(fakecam_configure(&c), 0);
	}
};

// A probe that sets the format or allocates buffers would reset or steal a
// camera another program streams from; one that keeps the descriptor would
// hold the node busy.
TEST_P(probe, asks_without_changing_the_device)
{
	const probe_case &c = GetParam();
	fakecam_config cfg = fakecam_default_config();
	snprintf(cfg.path, sizeof(cfg.path), "%s", sim_path);
	c.knobs(&cfg);
	ASSERT_EQ(fakecam_configure(&cfg), 0);
	fakecam_state before;
	fakecam_get_state(&before);

	node_record n = probe_node(sim_path);
	EXPECT_EQ(unusable_reason(n), c.reason);
	if (*c.reason == '\0') {
		EXPECT_EQ(n.driver, "fakecam");
		EXPECT_EQ(n.card, "fakecam simulated camera");
		EXPECT_EQ(n.bus, "platform:fakecam");
		EXPECT_EQ(n.caps, mplane | V4L2_CAP_EXT_PIX_FORMAT);
	}

	fakecam_state after;
	fakecam_get_state(&after);
	EXPECT_STREQ(after.ioctl_seq, c.ioctls);
	EXPECT_EQ(after.ioctl_count[FAKECAM_IOC_S_FMT], 0u);
	EXPECT_EQ(after.ioctl_count[FAKECAM_IOC_REQBUFS], 0u);
	EXPECT_EQ(after.buffers, 0u);
	EXPECT_EQ(after.open_fds, 0u);
	EXPECT_EQ(after.opens, after.closes);
	EXPECT_EQ(after.width, before.width);
	EXPECT_EQ(after.height, before.height);
	EXPECT_EQ(after.num_planes, before.num_planes);
}

INSTANTIATE_TEST_SUITE_P(cases, probe, ::testing::ValuesIn(probe_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// --------------------------------------------------- files and folders

std::string temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string t = std::string(base ? base : "/tmp") + "/tovren-select-XXXXXX";
	return mkdtemp(t.data()) ? t : "";
}

void put(const std::string &path, const std::string &content)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string get(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				out.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

struct scratch {
	std::string dir = temp_dir();
	~scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// A sysfs-shaped folder: the order is by number, DEVNAME wins over the
// folder's name, sub-devices and others are not video nodes.
TEST(enumeration, video_nodes_by_number)
{
	scratch s;
	const std::string sys = s.dir + "/video4linux";
	struct entry {
		const char *dir, *devname, *name;
	};
	const entry tree[] = {
		{"video10", "video10", "rkisp_mainpath"},
		{"video2", "video2", "stream_cif_mipi_id2"},
		{"video0", "video0", "stream_cif_mipi_id0"},
		{"video3", nullptr, "rkisp_selfpath"},
		{"video4", "v4l/cam4", "renamed"},
		{"v4l-subdev0", "v4l-subdev0", "rkisp-isp-subdev"},
		{"vbi0", "vbi0", "vbi"},
	};
	ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
	for (const auto &e : tree) {
		const std::string d = sys + "/" + e.dir;
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
		put(d + "/name", std::string(e.name) + "\n");
		put(d + "/uevent", e.devname ? "MAJOR=81\nMINOR=3\nDEVNAME=" + std::string(e.devname) + "\n"
					     : "MAJOR=81\n");
	}
	auto nodes = enumerate_nodes(sys, "/devroot");
	std::vector<std::pair<std::string, std::string>> got;
	for (const auto &n : nodes)
		got.emplace_back(n.path, n.name);
	const std::vector<std::pair<std::string, std::string>> want = {
		{"/devroot/video0", "stream_cif_mipi_id0"},
		{"/devroot/video2", "stream_cif_mipi_id2"},
		{"/devroot/video3", "rkisp_selfpath"},
		{"/devroot/v4l/cam4", "renamed"},
		{"/devroot/video10", "rkisp_mainpath"},
	};
	EXPECT_EQ(got, want);
	EXPECT_TRUE(enumerate_nodes(s.dir + "/absent", "/dev").empty());
}

// A node listed by sysfs whose /dev entry is gone by the time it is probed
// is reported, not fatal.
TEST(enumeration, node_gone_before_probe)
{
	scratch s;
	const std::string d = s.dir + "/video7";
	ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
	put(d + "/name", "rkisp_mainpath\n");
	put(d + "/uevent", "DEVNAME=video7\n");
	auto nodes = enumerate_nodes(s.dir, s.dir + "/dev");
	ASSERT_EQ(nodes.size(), 1u);
	node_record n = probe_node(nodes[0].path);
	EXPECT_EQ(unusable_reason(n), "cannot open: No such file or directory");
}

// The stable name is the link that resolves to the node, whatever the
// links' own names; no link, no name.
TEST(enumeration, by_path_link)
{
	scratch s;
	const std::string links = s.dir + "/by-path";
	ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
	put(s.dir + "/video11", "");
	put(s.dir + "/video12", "");
	ASSERT_EQ(symlink("../video12", (links + "/platform-a-video-index0").c_str()), 0);
	ASSERT_EQ(symlink("../video11", (links + "/platform-b-video-index0").c_str()), 0);
	ASSERT_EQ(symlink("../missing", (links + "/platform-c-video-index0").c_str()), 0);
	EXPECT_EQ(find_link(links, s.dir + "/video11"), links + "/platform-b-video-index0");
	EXPECT_EQ(find_link(links, s.dir + "/video12"), links + "/platform-a-video-index0");
	EXPECT_EQ(find_link(links, s.dir + "/video13"), "");
	EXPECT_EQ(find_link(s.dir + "/no-links", s.dir + "/video11"), "");
}

// ------------------------------------------------------ selection file

struct stat_of {
	ino_t ino;
	timespec mtime;
	mode_t mode;
};

stat_of stat_file(const std::string &path)
{
	struct stat st{};
	stat(path.c_str(), &st);
	return {st.st_ino, st.st_mtim, st.st_mode & 07777};
}

// The service reads the file whenever it starts: it must see the whole old
// line or the whole new one, readable by its user, with no leftovers.
TEST(selection_file, atomic_replace)
{
	scratch s;
	const std::string file = s.dir + "/device";
	std::string message;
	ASSERT_EQ(write_selection(file, "/dev/video11", &message), found);
	EXPECT_EQ(get(file), "/dev/video11\n");
	EXPECT_EQ(stat_file(file).mode, 0644u);
	EXPECT_EQ(message, "selected /dev/video11 in " + file);

	// A reader that opened the old file keeps reading the old line.
	int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	const ino_t old_ino = stat_file(file).ino;
	ASSERT_EQ(write_selection(file, "/dev/video12", &message), found);
	EXPECT_EQ(get(file), "/dev/video12\n");
	EXPECT_NE(stat_file(file).ino, old_ino);
	char buf[64] = {};
	EXPECT_EQ(read(reader, buf, sizeof(buf)), 13);
	EXPECT_STREQ(buf, "/dev/video11\n");
	close(reader);
	EXPECT_EQ(entries(s.dir), std::vector<std::string>{"device"});
}

// Rewriting the same line would wake the path unit and restart the
// service for nothing.
TEST(selection_file, unchanged_content_not_rewritten)
{
	scratch s;
	const std::string file = s.dir + "/device";
	put(file, "/dev/video11\n");
	chmod(file.c_str(), 0640);
	const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
	const stat_of before = stat_file(file);

	std::string message;
	EXPECT_EQ(write_selection(file, "/dev/video11", &message), found);
	EXPECT_EQ(message, file + " already names /dev/video11");
	const stat_of after = stat_file(file);
	EXPECT_EQ(after.ino, before.ino);
	EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
	EXPECT_EQ(after.mode, 0640u);

	// The same path without the newline is other content.
	put(file, "/dev/video11");
	EXPECT_EQ(write_selection(file, "/dev/video11", &message), found);
	EXPECT_EQ(get(file), "/dev/video11\n");
}

// With nothing usable the file goes, so the service says "no camera"
// instead of opening a node that is gone.
TEST(selection_file, removed_when_nothing_usable)
{
	scratch s;
	const std::string file = s.dir + "/device";
	put(file, "/dev/video11\n");
	std::string message;
	EXPECT_EQ(write_selection(file, nullptr, &message), found);
	EXPECT_EQ(message, "no usable camera; removed " + file);
	EXPECT_TRUE(entries(s.dir).empty());
	EXPECT_EQ(write_selection(file, nullptr, &message), found);
	EXPECT_EQ(message, "no usable camera; " + file + " stays absent");
}

struct refused_case {
	const char *name;
	std::string path;
	exit_status status;
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

const refused_case refused_cases[] = {
	{"path_of_256_bytes", "/dev/" + std::string(251, 'v'), file_error},
	{"path_of_4096_bytes", std::string(4096, 'v'), file_error},
	{"empty_path", "", file_error},
	{"path_with_newline", "/dev/video1\n/dev/video2", file_error},
	{"path_of_255_bytes", "/dev/" + std::string(250, 'v'), found},
};

class selection_refused : public ::testing::TestWithParam<refused_case> {};

// The service reads at most 255 bytes of the line: a longer path would be
// cut to another one, so it is refused and the old choice stays.
TEST_P(selection_refused, old_file_intact)
{
	const refused_case &c = GetParam();
	scratch s;
	const std::string file = s.dir + "/device";
	put(file, "/dev/video11\n");
	const stat_of before = stat_file(file);
	std::string message;
	EXPECT_EQ(write_selection(file, c.path.c_str(), &message), c.status) << message;
	if (c.status == found) {
		EXPECT_EQ(get(file), c.path + "\n");
		return;
	}
	EXPECT_EQ(get(file), "/dev/video11\n");
	EXPECT_EQ(stat_file(file).ino, before.ino);
	EXPECT_NE(message.find(file + " left as it was"), std::string::npos) << message;
	EXPECT_EQ(entries(s.dir), std::vector<std::string>{"device"});
}

INSTANTIATE_TEST_SUITE_P(cases, selection_refused, ::testing::ValuesIn(refused_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A folder that cannot take the file is status 3 with the reason, and
// leaves nothing behind.
TEST(selection_file, unwritable_folder)
{
	scratch s;
	std::string message;
	EXPECT_EQ(write_selection(s.dir + "/absent/device", "/dev/video11", &message), file_error);
	EXPECT_EQ(message, "cannot write " + s.dir + "/absent/device: No such file or directory");
	// A folder in the file's place cannot be removed as a file.
	ASSERT_EQ(mkdir((s.dir + "/device").c_str(), 0755), 0);
	EXPECT_EQ(write_selection(s.dir + "/device", nullptr, &message), file_error);
	EXPECT_EQ(message, "cannot remove " + s.dir + "/device: Is a directory");
	EXPECT_EQ(write_selection(s.dir + "/device", "/dev/video11", &message), file_error);
	EXPECT_EQ(message, "cannot write " + s.dir + "/device: Is a directory");
	EXPECT_EQ(entries(s.dir), std::vector<std::string>{"device"});
}

} // namespace

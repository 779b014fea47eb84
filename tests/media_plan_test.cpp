// tovren-select setup's plan, without a device: graphs and answers as the
// kernels' drivers give them (rkisp1 with a MIPI sensor, vimc, a vendor
// ISP's node, a node alone) go in, the ordered calls or the first pad that
// cannot be set come out; then the applying, on a fake that records the
// calls and can refuse or round one.
#include "media_boards.h"
#include "media_setup.h"
#include "pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace media_boards;

struct plan_case {
	const char *name;
	std::function<board()> make;
	media_request request;
	plan_outcome outcome;
	std::vector<std::string> calls;   // the steps, as media-ctl arguments
	std::string message;              // a part of the message
	size_t to_perform = SIZE_MAX;     // how many steps change something
	bool pad_keeps_colour = false;    // as a TRY run showed it
};

void PrintTo(const plan_case &c, std::ostream *os)
{
	*os << c.name;
}

const plan_case plan_cases[] = {
	// A walk that misses the CSI receiver, a crop left at 800x600, or a
	// bus code taken from the ISP's sink instead of the node's NV12.
	{"rkisp1_imx219", rkisp1_self_path_off, want(1280, 720), plan_outcome::calls, imx219_calls, "", SIZE_MAX},
	// The self path left linked at its defaults fails the main path's
	// STREAMON: its link must go first.
	{"rkisp1_self_path_at_defaults", rkisp1_imx219, want(1280, 720), plan_outcome::calls,
	 with_first("-l '\"rkisp1_isp\":2 -> \"rkisp1_resizer_selfpath\":0 [0]'", imx219_calls), "", SIZE_MAX},
	// A 4:3 sensor: the smallest mode fast enough, cropped to 16:9 in the
	// middle on the resizer's sink, not squeezed by it; the ISP keeps the
	// whole frame, since rkisp1 bounds its source crop by its sink crop.
	{"rkisp1_ov5640_4_3", rkisp1_ov5640, want(1280, 720), plan_outcome::calls,
	 with_first("-l '\"rkisp1_isp\":2 -> \"rkisp1_resizer_selfpath\":0 [0]'",
		    {"-V '\"ov5640 1-003c\":0 [fmt:SBGGR8_1X8/1280x960]'",
		     "-V '\"rkisp1_csi\":0 [fmt:SBGGR8_1X8/1280x960]'",
		     "-V '\"rkisp1_csi\":1 [fmt:SBGGR8_1X8/1280x960]'",
		     "-V '\"rkisp1_isp\":0 [fmt:SBGGR8_1X8/1280x960]'",
		     "-V '\"rkisp1_isp\":0 [crop:(0,0)/1280x960]'",
		     "-V '\"rkisp1_isp\":2 [crop:(0,0)/1280x960]'",
		     "-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/1280x960 ycbcr:601 quantization:lim-range]'",
		     "-V '\"rkisp1_resizer_mainpath\":0 [fmt:YUYV8_2X8/1280x960]'",
		     "-V '\"rkisp1_resizer_mainpath\":0 [crop:(0,120)/1280x720]'",
		     "-V '\"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_1_5X8/1280x720]'"}),
	 "", SIZE_MAX},
	// A sensor with Bayer and YUV runs raw: the ISP makes the picture and
	// its colour, instead of passing the sensor's YUV through its bypass.
	{"rkisp1_ov5640_yuv_and_raw", rkisp1_ov5640_yuv_and_raw, want(1280, 720), plan_outcome::calls,
	 with_first("-l '\"rkisp1_isp\":2 -> \"rkisp1_resizer_selfpath\":0 [0]'",
		    {"-V '\"ov5640 1-003c\":0 [fmt:SBGGR8_1X8/1920x1080]'",
		     "-V '\"rkisp1_csi\":0 [fmt:SBGGR8_1X8/1920x1080]'",
		     "-V '\"rkisp1_csi\":1 [fmt:SBGGR8_1X8/1920x1080]'",
		     "-V '\"rkisp1_isp\":0 [fmt:SBGGR8_1X8/1920x1080]'",
		     "-V '\"rkisp1_isp\":0 [crop:(0,0)/1920x1080]'",
		     "-V '\"rkisp1_isp\":2 [crop:(0,0)/1920x1080]'",
		     "-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/1920x1080 ycbcr:601 quantization:lim-range]'",
		     "-V '\"rkisp1_resizer_mainpath\":0 [fmt:YUYV8_2X8/1920x1080]'",
		     "-V '\"rkisp1_resizer_mainpath\":0 [crop:(0,0)/1920x1080]'",
		     "-V '\"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_1_5X8/1280x720]'"}),
	 "", SIZE_MAX},
	// A second run that would set again what is already set.
	{"rkisp1_set_up", rkisp1_set_up, want(1280, 720), plan_outcome::calls, imx219_calls, "", 0},
	// A run while the pipeline streams, which would fail half-way.
	{"rkisp1_busy", [] { return in_use(rkisp1_imx219()); }, want(1280, 720), plan_outcome::busy, {},
	 "\"rkisp1_mainpath\" (/dev/video0) is in use", 0},
	// The self path streams: disabling its link would fail half-way.
	{"rkisp1_self_path_streams", self_path_streaming, want(1280, 720), plan_outcome::busy, {},
	 "\"rkisp1_selfpath\" (/dev/video1) is in use", 0},
	// A vendor ISP's node, which would be reconfigured behind its driver.
	{"vendor_node", vendor, want(1280, 720), plan_outcome::self_configuring, {}, "no V4L2_CAP_IO_MC", 0},
	// The colour is asked in the format of rkisp1's ISP source pad, the
	// last thing set on it, after both its crops; on a board set up
	// otherwise, the only change.
	{"rkisp1_isp_full_range",
	 [] { return isp_range(rkisp1_set_up(), "rkisp1_isp", V4L2_QUANTIZATION_FULL_RANGE); }, want(1280, 720),
	 plan_outcome::calls, imx219_calls, "", 1},
	// A pad that kept its own in the TRY run: the same calls, its format
	// without the colour.
	{"rkisp1_colour_refused", rkisp1_self_path_off, want(1280, 720), plan_outcome::calls,
	 replaced(imx219_calls, imx219_colour, imx219_isp_format), "", SIZE_MAX, true},
	// Set up before with the pad keeping its colour: the next run is
	// already set up, without a second plan.
	{"rkisp1_set_up_pad_keeps_full_range",
	 [] { return isp_range(rkisp1_set_up(), "rkisp1_isp", V4L2_QUANTIZATION_FULL_RANGE); }, want(1280, 720),
	 plan_outcome::calls, replaced(imx219_calls, imx219_colour, imx219_isp_format), "", 0, true},
	// A vendor ISP: its source pad's colour is the one call, on the format
	// it has; the node's own format sets up everything else.
	{"vendor_isp_colour_only", vendor_isp, want(1280, 720), plan_outcome::calls, {vendor_colour}, "", 1},
	// Fed by a proxy entity, with no sensor upstream: the same one call.
	{"vendor_isp_fed_by_proxy", vendor_isp_proxy, want(1280, 720), plan_outcome::calls, {vendor_colour}, "", 1},
	{"vendor_isp_already_limited",
	 [] { return isp_range(vendor_isp(), "rkisp-isp-subdev", V4L2_QUANTIZATION_LIM_RANGE); }, want(1280, 720),
	 plan_outcome::calls, {vendor_colour}, "", 0},
	{"vendor_isp_colour_refused", vendor_isp, want(1280, 720), plan_outcome::self_configuring, {},
	 "nothing to set up", 0, true},
	{"vendor_isp_busy", [] { return in_use(vendor_isp()); }, want(1280, 720), plan_outcome::busy, {},
	 "\"rkisp_mainpath\" (/dev/video0) is in use", 0},
	// A node alone (vivid): nothing to walk.
	{"lone_node", lone, want(1280, 720), plan_outcome::no_pipeline, {},
	 "nothing is linked into \"vivid-000-vid-cap\"", 0},
	// vimc at load: the raw sibling would fail STREAMON at 640x480.
	{"vimc_defaults", vimc, want(1280, 720, V4L2_PIX_FMT_RGB24), plan_outcome::calls,
	 vimc_calls("Sensor A", "/dev/video0", "Debayer A", 1280, 720), "", SIZE_MAX},
	{"vimc_640x480", vimc, want(640, 480, V4L2_PIX_FMT_RGB24), plan_outcome::calls,
	 vimc_calls("Sensor A", "/dev/video0", "Debayer A", 640, 480), "", 4},
	// The other branch enabled: the walk follows the enabled link.
	{"vimc_other_debayer", vimc_other_debayer, want(1280, 720, V4L2_PIX_FMT_RGB24), plan_outcome::calls,
	 vimc_calls("Sensor B", "/dev/video1", "Debayer B", 1280, 720), "", SIZE_MAX},
	// Two sources into the scaler: the second one goes.
	{"vimc_two_into_scaler", vimc_two_into_scaler, want(1280, 720, V4L2_PIX_FMT_RGB24), plan_outcome::calls,
	 with_first("-l '\"Debayer B\":1 -> \"Scaler\":0 [0]'",
		    vimc_calls("Sensor A", "/dev/video0", "Debayer A", 1280, 720)),
	 "", SIZE_MAX},
	// After media-ctl -r: the path's link is enabled again.
	{"vimc_reset", vimc_reset, want(1280, 720, V4L2_PIX_FMT_RGB24), plan_outcome::calls,
	 with_first("-l '\"Debayer A\":1 -> \"Scaler\":0 [1]'",
		    vimc_calls("Sensor A", "/dev/video0", "Debayer A", 1280, 720)),
	 "", SIZE_MAX},
	// The raw node itself: the debayer on the sensor's other immutable
	// link is set to the same format, or STREAMON fails there.
	{"vimc_raw_capture", vimc_raw, want(1280, 720, V4L2_PIX_FMT_SBGGR8), plan_outcome::calls,
	 {"-l '\"Debayer A\":1 -> \"Scaler\":0 [0]'", "-V '\"Sensor A\":0 [fmt:SBGGR8_1X8/1280x720]'",
	  "-V '\"Debayer A\":0 [fmt:SBGGR8_1X8/1280x720]'"},
	 "",
	 SIZE_MAX},
	// A pixel format no bus code gives (vimc has no NV12).
	{"vimc_no_nv12", vimc, want(1280, 720), plan_outcome::failed, {},
	 "no bus code of \"Scaler\":1 gives NV12 at \"RGB/YUV Capture\"", 0},
	// Bad input: one line each, no calls.
	{"media_device_gone", media_gone, want(1280, 720), plan_outcome::failed, {}, "no media device lists the node", 0},
	{"graph_loop", loop, want(1280, 720), plan_outcome::failed, {},
	 "no sensor upstream of \"capture\": the media graph loops at \"proc x\"", 0},
	{"no_sensor", no_sensor, want(1280, 720, V4L2_PIX_FMT_RGB24), plan_outcome::failed, {},
	 "no sensor upstream of \"RGB/YUV Capture\"", 0},
	// A node whose entity says it is a sensor: the path would be the node
	// alone, and the plan read past its end.
	{"node_called_sensor", node_called_sensor, want(1280, 720), plan_outcome::failed, {},
	 "no sensor upstream of \"capture\"", 0},
	// A wide cross-linked graph without a sensor: one answer, found once.
	{"wide_graph_without_sensor", wide_without_sensor, want(1280, 720), plan_outcome::failed, {},
	 "no sensor upstream of \"capture\"", 0},
	{"sensor_without_modes", no_modes, want(1280, 720), plan_outcome::failed, {},
	 "sensor \"imx219 4-0010\":0 lists no frame sizes for SRGGB10_1X10", 0},
	{"subdevice_refuses", refusing, want(1280, 720), plan_outcome::failed, {},
	 "\"rkisp1_resizer_mainpath\":1: VIDIOC_SUBDEV_ENUM_MBUS_CODE failed: Inappropriate ioctl for device", 0},
};

class plan_table : public testing::TestWithParam<plan_case> {};

TEST_P(plan_table, calls_or_first_failing_pad)
{
	const plan_case &c = GetParam();
	board b = c.make();
	media_plan p = plan_media(b.t, b.node, b.caps, b.a, c.request);
	if (c.pad_keeps_colour)
		keep_pad_colour(&p);
	EXPECT_EQ(int(p.outcome), int(c.outcome)) << p.message;
	std::vector<std::string> calls;
	for (const auto &s : p.steps)
		calls.push_back(step_text(b.t, s));
	EXPECT_EQ(calls, c.calls);
	if (!c.message.empty()) {
		EXPECT_NE(p.message.find(c.message), std::string::npos) << p.message;
	}
	const size_t todo = steps_to_perform(p).size();
	EXPECT_EQ(todo, c.to_perform == SIZE_MAX ? p.steps.size() : c.to_perform);
}

INSTANTIATE_TEST_SUITE_P(boards, plan_table, testing::ValuesIn(plan_cases),
			 [](const testing::TestParamInfo<plan_case> &i) { return std::string(i.param.name); });

// The queries gather_answers makes: a walk that forgets the sibling's node
// would leave it unasked and unplanned.
TEST(media_questions, every_pad_on_the_way_and_the_siblings)
{
	board b = vimc();
	const media_path p = find_path(b.t, b.node);
	const media_questions q = media_questions_for(b.t, p);
	EXPECT_EQ(q.sensor, b.id("Sensor A"));
	EXPECT_EQ(q.nodes, (std::vector<uint32_t>{b.id("RGB/YUV Capture"), b.id("Raw Capture 0")}));
	EXPECT_EQ(q.pads.size(), 5u);
}

// rkisp1's self path hangs behind a link the plan disables: its node is
// asked whether it streams, though nothing of it is set.
TEST(media_questions, the_nodes_behind_a_branch_the_plan_cuts_off)
{
	board b = rkisp1_imx219();
	const media_questions q = media_questions_for(b.t, find_path(b.t, b.node));
	EXPECT_EQ(q.nodes, (std::vector<uint32_t>{b.id("rkisp1_mainpath"), b.id("rkisp1_selfpath")}));
}

// The pad whose colour is what reaches the node, which the service reads
// when the node reports none: the pad that makes YCbCr, not the resizer
// that passes it on, nor a sensor's Bayer; nothing across a disabled link.
board yuv_sensor()
{
	board b;
	uint32_t cam = b.entity("ov5640 1-003c", MEDIA_ENT_F_CAM_SENSOR, "o", "/dev/v4l-subdev1");
	uint32_t csi = b.entity("csi", MEDIA_ENT_F_VID_IF_BRIDGE, "io", "/dev/v4l-subdev0");
	b.node = b.entity("capture", MEDIA_ENT_F_IO_V4L, "i", "/dev/video0");
	b.link(cam, 0, csi, 0, fixed);
	b.link(csi, 1, b.node, 0, fixed);
	b.pad(cam, 0, {MEDIA_BUS_FMT_UYVY8_2X8}, MEDIA_BUS_FMT_UYVY8_2X8, 1280, 720);
	b.pad(csi, 0, {MEDIA_BUS_FMT_UYVY8_2X8}, MEDIA_BUS_FMT_UYVY8_2X8, 1280, 720);
	b.pad(csi, 1, {MEDIA_BUS_FMT_UYVY8_2X8}, MEDIA_BUS_FMT_UYVY8_2X8, 1280, 720);
	return b;
}

board rkisp1_main_path_off()
{
	board b = rkisp1_imx219();
	b.link_between(b.id("rkisp1_isp"), b.id("rkisp1_resizer_mainpath")).flags = 0;
	return b;
}

struct source_case {
	const char *name;
	std::function<board()> make;
	std::string pad;  // "" when none
};

void PrintTo(const source_case &c, std::ostream *os)
{
	*os << c.name;
}

const source_case source_cases[] = {
	{"rkisp1_isp_pad", rkisp1_set_up, "\"rkisp1_isp\":2"},
	{"vendor_isp_pad", vendor_isp, "\"rkisp-isp-subdev\":2"},
	{"yuv_sensor", yuv_sensor, "\"ov5640 1-003c\":0"},
	{"rgb_pipeline", vimc, ""},
	{"link_disabled", rkisp1_main_path_off, ""},
	{"graph_loop", loop, ""},
};

class source_table : public testing::TestWithParam<source_case> {};

TEST_P(source_table, the_pad_that_makes_ycbcr)
{
	const source_case &c = GetParam();
	board b = c.make();
	const media_pad_ref ref = ycbcr_source(b.t, b.node, [&](uint32_t entity, uint32_t pad) {
		const pad_answers *p = answers_for(b.a, entity, pad);
		return p ? p->format.code : 0u;
	});
	EXPECT_EQ(ref.found ? pad_name(b.t, ref.entity, ref.pad) : "", c.pad);
}

INSTANTIATE_TEST_SUITE_P(boards, source_table, testing::ValuesIn(source_cases),
			 [](const testing::TestParamInfo<source_case> &i) { return std::string(i.param.name); });

// The size the node ends at, named for the node's S_FMT.
TEST(media_plan, names_the_node_size_and_sensor_mode)
{
	board b = rkisp1_imx219();
	const media_plan p = plan_media(b.t, b.node, b.caps, b.a, want(1280, 720));
	EXPECT_EQ(p.code, uint32_t(MEDIA_BUS_FMT_YUYV8_1_5X8));
	EXPECT_EQ(p.width, 1280u);
	EXPECT_EQ(p.height, 720u);
	EXPECT_EQ(p.sensor_width, 1920u);
	EXPECT_EQ(p.sensor_height, 1080u);
}

// --------------------------------------------------------------- apply

// Records every call, answers with what was asked unless told to refuse
// one call or to round a size.
struct fake_driver {
	const media_topology *t = nullptr;
	std::vector<std::string> calls;
	std::string refuse;      // the step text to refuse
	int refuse_with = EINVAL;
	std::string round;       // the step text whose size comes back rounded down to even
	std::string full_range;  // the step text answered with full range
	std::vector<v4l2_mbus_framefmt> formats;
};

int fake_call(void *data, const media_step &s, bool, media_step *got)
{
	auto *f = static_cast<fake_driver *>(data);
	const std::string text = step_text(*f->t, s);
	f->calls.push_back(text);
	if (text == f->refuse)
		return -f->refuse_with;
	*got = s;
	if (text == f->round) {
		got->format.width &= ~1u;
		got->format.height &= ~1u;
	}
	if (text == f->full_range)
		got->format.quantization = V4L2_QUANTIZATION_FULL_RANGE;
	if (s.call == media_call::format)
		f->formats.push_back(s.format);
	return 0;
}

void fake_end(void *) {}

media_ops fake_ops(fake_driver *f)
{
	return {fake_call, fake_end, f};
}

struct apply_case {
	const char *name;
	bool try_only;
	std::string refuse;
	std::string round;
	int status;
	size_t calls;
	std::string message;
	std::string full_range = "";
	bool colour_kept = false;
};

void PrintTo(const apply_case &c, std::ostream *os)
{
	*os << c.name;
}

const apply_case apply_cases[] = {
	// Every call, in the plan's order, links first.
	{"all", false, "", "", 0, 11, ""},
	// TRY formats have no links: those are left for the real run.
	{"try_has_no_links", true, "", "", 0, 10, ""},
	// A refused call stops the run there, nothing after it is sent.
	{"refused", false, "-V '\"rkisp1_isp\":2 [crop:(0,0)/1920x1080]'", "", -EINVAL, 7,
	 "cannot set \"rkisp1_isp\":2 [crop:(0,0)/1920x1080]: Invalid argument"},
	// A driver that gives another size than the next link needs.
	{"rounded", false, "", "-V '\"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_1_5X8/1281x721]'", -EPIPE, 11,
	 "\"rkisp1_resizer_mainpath\":1 gives [fmt:YUYV8_1_5X8/1280x720] where [fmt:YUYV8_1_5X8/1281x721] is "
	 "needed"},
	// An ISP pad that refuses its format with the colour: noted, and the
	// format asked again without it (one call more); one that answers with
	// its own colour: noted, every call made once.
	{"colour_refused", false, imx219_colour, "", 0, 12, "", "", true},
	{"colour_answered_full", false, "", "", 0, 11, "", imx219_colour, true},
};

class apply_table : public testing::TestWithParam<apply_case> {};

TEST_P(apply_table, stops_at_the_first_call_that_fails_or_differs)
{
	const apply_case &c = GetParam();
	board b = rkisp1_imx219();
	const uint32_t w = c.round.empty() ? 1280 : 1281, h = c.round.empty() ? 720 : 721;
	const media_plan p = plan_media(b.t, b.node, b.caps, b.a, want(w, h));
	ASSERT_EQ(int(p.outcome), int(plan_outcome::calls)) << p.message;
	fake_driver f;
	f.t = &b.t;
	f.refuse = c.refuse;
	f.round = c.round;
	f.full_range = c.full_range;
	const apply_result r = apply_plan(b.t, p, fake_ops(&f), c.try_only);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.colour_kept, c.colour_kept);
	EXPECT_EQ(r.colour_answered, !c.full_range.empty());
	if (!c.full_range.empty()) {
		EXPECT_EQ(r.colour_got.quantization, uint32_t(V4L2_QUANTIZATION_FULL_RANGE));
	}
	EXPECT_EQ(f.calls.size(), c.calls);
	EXPECT_EQ(r.message, c.message);
	if (!c.try_only && c.status == 0) {
		EXPECT_EQ(f.calls.front(), "-l '\"rkisp1_isp\":2 -> \"rkisp1_resizer_selfpath\":0 [0]'");
	}
}

INSTANTIATE_TEST_SUITE_P(fake, apply_table, testing::ValuesIn(apply_cases),
			 [](const testing::TestParamInfo<apply_case> &i) { return std::string(i.param.name); });

// A sink copied with the colour its source came back with, not the one it
// had: vimc's link check compares the colorspace too.
TEST(apply_plan, sink_takes_the_colour_its_source_gave)
{
	board b = vimc();
	const media_plan p = plan_media(b.t, b.node, b.caps, b.a, want(1280, 720, V4L2_PIX_FMT_RGB24));
	fake_driver f;
	f.t = &b.t;
	media_ops ops = {[](void *data, const media_step &s, bool try_only, media_step *got) {
				 int r = fake_call(data, s, try_only, got);
				 if (s.call == media_call::format && s.pad == 0 && s.from_pad < 0)
					 got->format.colorspace = V4L2_COLORSPACE_REC709;
				 return r;
			 },
			 fake_end, &f};
	ASSERT_EQ(apply_plan(b.t, p, ops, false).status, 0);
	ASSERT_GE(f.formats.size(), 2u);
	EXPECT_EQ(f.formats[1].colorspace, uint32_t(V4L2_COLORSPACE_REC709));
}

// A second run, ACTIVE state already right: no call at all.
TEST(apply_plan, second_run_changes_nothing)
{
	board b = rkisp1_set_up();
	const media_plan p = plan_media(b.t, b.node, b.caps, b.a, want(1280, 720));
	fake_driver f;
	f.t = &b.t;
	EXPECT_EQ(apply_plan(b.t, p, fake_ops(&f), false).status, 0);
	EXPECT_TRUE(f.calls.empty());
}

// Once a pad of an entity changes, the driver may reset what follows on
// it: those steps are performed even where they looked in place.
TEST(apply_plan, after_a_change_the_rest_of_the_entity_is_set_again)
{
	board b = rkisp1_set_up();
	b.answers(b.id("rkisp1_isp"), 0).format.width = 800;
	const media_plan p = plan_media(b.t, b.node, b.caps, b.a, want(1280, 720));
	fake_driver f;
	f.t = &b.t;
	EXPECT_EQ(apply_plan(b.t, p, fake_ops(&f), false).status, 0);
	EXPECT_EQ(f.calls, (std::vector<std::string>{"-V '\"rkisp1_isp\":0 [fmt:SRGGB10_1X10/1920x1080]'",
						     "-V '\"rkisp1_isp\":0 [crop:(0,0)/1920x1080]'",
						     "-V '\"rkisp1_isp\":2 [crop:(0,0)/1920x1080]'",
						     "-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/1920x1080 ycbcr:601 "
						     "quantization:lim-range]'"}));
}

// ------------------------------------------------------- TRY's answers

struct adjust_case {
	const char *name;
	media_request request;
	const char *step;           // the step that came back different
	uint32_t w, h;              // with this size
	bool adjusted;
	uint32_t want_w, want_h;    // the request after
	uint32_t sensor_w, sensor_h;
};

void PrintTo(const adjust_case &c, std::ostream *os)
{
	*os << c.name;
}

const adjust_case adjust_cases[] = {
	// vimc's sensor rounds an odd size down to even: plan again from there.
	{"odd_size_at_sensor", want(641, 481, V4L2_PIX_FMT_RGB24), "-V '\"Sensor A\":0 [fmt:SBGGR8_1X8/641x481]'", 640,
	 480, true, 641, 481, 640, 480},
	// The scaler's output rounded: the node gets that size.
	{"odd_size_at_scaler", want(641, 481, V4L2_PIX_FMT_RGB24), "-V '\"Scaler\":1 [fmt:RGB888_1X24/641x481]'", 640,
	 480, true, 640, 480, 0, 0},
	// Too large for the scaler: clamped.
	{"oversize_at_scaler", want(5000, 3000, V4L2_PIX_FMT_RGB24), "-V '\"Scaler\":1 [fmt:RGB888_1X24/5000x3000]'",
	 4096, 2160, true, 4096, 2160, 0, 0},
	// A middle pad that differs is a disagreement, not a rounding.
	{"debayer_differs", want(1280, 720, V4L2_PIX_FMT_RGB24), "-V '\"Debayer A\":0 [fmt:SBGGR8_1X8/1280x720]'", 640,
	 480, false, 1280, 720, 0, 0},
};

class adjust_table : public testing::TestWithParam<adjust_case> {};

TEST_P(adjust_table, rounding_becomes_the_new_request)
{
	const adjust_case &c = GetParam();
	board b = vimc();
	const media_plan p = plan_media(b.t, b.node, b.caps, b.a, c.request);
	size_t step = SIZE_MAX;
	for (size_t i = 0; i < p.steps.size(); i++)
		if (step_text(b.t, p.steps[i]) == c.step)
			step = i;
	ASSERT_NE(step, SIZE_MAX);
	v4l2_mbus_framefmt got = p.steps[step].format;
	got.width = c.w;
	got.height = c.h;
	media_request r = c.request;
	std::string note;
	EXPECT_EQ(adjust_request(p, step, got, &r, &note), c.adjusted);
	EXPECT_EQ(r.width, c.want_w);
	EXPECT_EQ(r.height, c.want_h);
	EXPECT_EQ(r.sensor_width, c.sensor_w);
	EXPECT_EQ(r.sensor_height, c.sensor_h);
	if (c.adjusted) {
		EXPECT_FALSE(note.empty());
	}
}

INSTANTIATE_TEST_SUITE_P(vimc, adjust_table, testing::ValuesIn(adjust_cases),
			 [](const testing::TestParamInfo<adjust_case> &i) { return std::string(i.param.name); });

// What check says of a board not set up: the first thing setup would
// change, with what is there and what must be.
TEST(step_needed, names_the_first_pad_that_is_not_set)
{
	board at_boot = rkisp1_imx219();
	media_plan p = plan_media(at_boot.t, at_boot.node, at_boot.caps, at_boot.a, want(1280, 720));
	EXPECT_EQ(step_needed(at_boot.t, p, at_boot.a, steps_to_perform(p).front()),
		  "the link \"rkisp1_isp\":2 -> \"rkisp1_resizer_selfpath\":0 must be disabled");

	board resized = rkisp1_set_up();
	pad_answers &out = resized.answers(resized.id("rkisp1_resizer_mainpath"), 1);
	out.format.code = MEDIA_BUS_FMT_YUYV8_2X8;
	out.format.width = 800;
	out.format.height = 600;
	p = plan_media(resized.t, resized.node, resized.caps, resized.a, want(1280, 720));
	EXPECT_EQ(step_needed(resized.t, p, resized.a, steps_to_perform(p).front()),
		  "\"rkisp1_resizer_mainpath\":1 is [fmt:YUYV8_2X8/800x600], needs [fmt:YUYV8_1_5X8/1280x720]");
}

// What check makes of its run: a node that sets up its own pipeline
// streams whatever its ISP pad's colour, so that is a line, not a stop; a
// mainline pipeline not set up stops it.
struct verdict_case {
	const char *name;
	std::function<board()> make;
	bool ready;
	std::string line;
};

void PrintTo(const verdict_case &c, std::ostream *os)
{
	*os << c.name;
}

const verdict_case verdict_cases[] = {
	{"vendor_pad_full_range", vendor_isp, true,
	 "/dev/video0: \"rkisp-isp-subdev\":2 is [fmt:YUYV8_2X8/3840x2160 ycbcr:default quantization:full-range], "
	 "needs [fmt:YUYV8_2X8/3840x2160 ycbcr:601 quantization:lim-range] (tovren-select setup /dev/video0 sets "
	 "it)"},
	{"vendor_pad_limited", [] { return isp_range(vendor_isp(), "rkisp-isp-subdev", V4L2_QUANTIZATION_LIM_RANGE); },
	 true, ""},
	{"rkisp1_at_boot", rkisp1_imx219, false,
	 "/dev/video0: the media pipeline is not set up for NV12 1280x720: the link \"rkisp1_isp\":2 -> "
	 "\"rkisp1_resizer_selfpath\":0 must be disabled (tovren-select setup /dev/video0 sets it)"},
	{"rkisp1_busy", [] { return in_use(rkisp1_imx219()); }, false,
	 "/dev/video0: \"rkisp1_mainpath\" (/dev/video0) is in use: the pipeline streams, nothing was changed"},
	{"rkisp1_set_up", rkisp1_set_up, true, ""},
};

class verdict_table : public testing::TestWithParam<verdict_case> {};

TEST_P(verdict_table, check_stops_only_where_the_service_could_not_stream)
{
	const verdict_case &c = GetParam();
	board b = c.make();
	fake_driver f;
	f.t = &b.t;
	const setup_report rep = run_setup({b.t, b.node, b.caps, b.a}, offered_request(), setup_mode::check, fake_ops(&f));
	std::string line;
	EXPECT_EQ(pipeline_verdict("/dev/video0", rep, &line), c.ready);
	EXPECT_EQ(line, c.line);
}

INSTANTIATE_TEST_SUITE_P(boards, verdict_table, testing::ValuesIn(verdict_cases),
			 [](const testing::TestParamInfo<verdict_case> &i) { return std::string(i.param.name); });

// Names as media-ctl prints them; an unknown code still says which.
TEST(media_words, codes_as_media_ctl_prints_them)
{
	EXPECT_EQ(bus_code_name(MEDIA_BUS_FMT_YUYV8_1_5X8), "YUYV8_1_5X8");
	EXPECT_EQ(bus_code_name(MEDIA_BUS_FMT_SRGGB10_1X10), "SRGGB10_1X10");
	EXPECT_EQ(bus_code_name(0x7fff), "0x7fff");
	EXPECT_EQ(fourcc_name(V4L2_PIX_FMT_NV12), "NV12");
}

// The device side's first failure: a media device that is not there.
TEST(read_topology, missing_device_is_one_line)
{
	media_topology t;
	std::string message;
	EXPECT_EQ(read_topology("/dev/media-none", &t, &message), -ENOENT);
	EXPECT_EQ(message, "cannot open the media device /dev/media-none: No such file or directory");
}

// --------------------------------------------------------- the colour

// The one line about full range: said only where the frames stay so, by
// the node when it converts, else by the ISP's pad, else by the node.
struct full_range_case {
	const char *name;
	uint32_t csc_flags;
	ycbcr_colour node;
	std::string pad;      // "" when no pad makes YCbCr
	ycbcr_colour made;
	bool kept;
	std::string line;     // "" for none
};

void PrintTo(const full_range_case &c, std::ostream *os)
{
	*os << c.name;
}

constexpr ycbcr_colour full = {true, V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_FULL_RANGE};
constexpr ycbcr_colour limited = {true, V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_LIM_RANGE};
constexpr ycbcr_colour unknown = {false, 0, 0};
const std::string apps = "apps assume limited range and will show crushed blacks, clipped whites and too strong colour";

const full_range_case full_range_cases[] = {
	{"node_converts", V4L2_FMT_FLAG_CSC_QUANTIZATION, limited, "\"isp\":2", full, true, ""},
	{"node_converts_yet_full", V4L2_FMT_FLAG_CSC_QUANTIZATION, full, "", unknown, false,
	 "/dev/video0: delivers full-range YCbCr and cannot convert: " + apps},
	{"pad_set_limited", 0, unknown, "\"isp\":2", limited, false, ""},
	{"pad_full_setup_can_switch", 0, unknown, "\"isp\":2", full, false, ""},
	{"pad_full_refused", 0, limited, "\"isp\":2", full, true,
	 "/dev/video0: \"isp\":2 makes full-range YCbCr and cannot be set to limited range: " + apps},
	{"no_pad_node_full", 0, full, "", unknown, false,
	 "/dev/video0: delivers full-range YCbCr and cannot convert: " + apps},
	{"nothing_known", 0, unknown, "", unknown, false, ""},
};

class full_range_table : public testing::TestWithParam<full_range_case> {};

TEST_P(full_range_table, one_line_where_frames_stay_full_range)
{
	const full_range_case &c = GetParam();
	setup_report rep;
	rep.colour_pad = c.pad;
	rep.colour = c.made;
	rep.colour_kept = c.kept;
	EXPECT_EQ(full_range_line("/dev/video0", c.csc_flags, c.node, rep), c.line);
}

INSTANTIATE_TEST_SUITE_P(cameras, full_range_table, testing::ValuesIn(full_range_cases),
			 [](const testing::TestParamInfo<full_range_case> &i) { return std::string(i.param.name); });

}  // namespace

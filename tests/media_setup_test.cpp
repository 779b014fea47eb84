// Setup's whole run without a device: the plan tables' boards behind a
// driver that keeps the ACTIVE state it is given (so a second run sees what
// the first one left), drops its TRY state when a pass ends, and, row by
// row, rounds, refuses, keeps its own colour or changes between passes.
#include "media_boards.h"
#include "media_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace media_boards;

struct board_driver;
// A row's rule: may change the answer in got, or return -errno to refuse.
using driver_rule = std::function<int(board_driver &d, const media_step &s, bool try_only, media_step *got)>;

struct board_driver {
	board *b = nullptr;
	driver_rule rule;
	int pass = 0;                          // TRY and ACTIVE passes ended so far
	std::vector<std::string> try_calls;    // as media-ctl arguments
	std::vector<std::string> active_calls;
	std::vector<media_step> pass_state;    // what this pass set, TRY or ACTIVE

	// The crop a pad holds in this pass: what the pass set, else ACTIVE.
	v4l2_rect crop_of(uint32_t entity, uint32_t pad, bool try_only) const
	{
		for (auto it = pass_state.rbegin(); it != pass_state.rend(); ++it)
			if (it->call == media_call::crop && it->entity == entity && it->pad == pad)
				return it->rect;
		return try_only ? v4l2_rect{0, 0, 800, 600} : b->answers(entity, pad).crop;
	}

	std::string text(const media_step &s) const { return step_text(b->t, s); }
	// The ACTIVE state now holds the answer.
	void keep(const media_step &got)
	{
		switch (got.call) {
		case media_call::link:
			for (auto &l : b->t.links)
				if (l.id == got.link)
					l.flags = got.enable ? (l.flags | MEDIA_LNK_FL_ENABLED) : (l.flags & ~MEDIA_LNK_FL_ENABLED);
			break;
		case media_call::format: {
			pad_answers &p = b->answers(got.entity, got.pad);
			// A source pad that offers only its sink's code follows it
			// (rkisp1-csi.c, rkisp1_csi_enum_mbus_code).
			for (auto &other : b->a.pads)
				if (other.entity == got.entity && other.pad != got.pad &&
				    other.codes == std::vector<uint32_t>{p.format.code})
					other.codes = {got.format.code};
			p.format = got.format;
			p.format.flags = 0;
			break;
		}
		case media_call::crop:
			b->answers(got.entity, got.pad).crop = got.rect;
			break;
		case media_call::node_format:
			for (auto &n : b->a.nodes)
				if (n.entity == got.entity) {
					n.width = got.format.width;
					n.height = got.format.height;
					n.fourcc = got.fourcc;
				}
			break;
		}
	}
};

int driver_call(void *data, const media_step &s, bool try_only, media_step *got)
{
	auto &d = *static_cast<board_driver *>(data);
	(try_only ? d.try_calls : d.active_calls).push_back(d.text(s));
	*got = s;
	const int r = d.rule ? d.rule(d, s, try_only, got) : 0;
	if (r == 0)
		d.pass_state.push_back(*got);
	if (r == 0 && !try_only)
		d.keep(*got);
	return r;
}

void driver_end(void *data)
{
	auto &d = *static_cast<board_driver *>(data);
	d.pass++;
	d.pass_state.clear();
}

media_scene scene_of(const board &b)
{
	return {b.t, b.node, b.caps, b.a};
}

const std::string isp_source = "\"rkisp1_isp\":2";

bool on_pad(const board_driver &d, const media_step &s, const std::string &pad)
{
	return s.call == media_call::format && pad_name(d.b->t, s.entity, s.pad) == pad;
}

// The ISP's source pad refuses any format that asks for a colour.
int refuses_colour(board_driver &d, const media_step &s, bool, media_step *)
{
	return on_pad(d, s, isp_source) && asks_colour(s) ? -EINVAL : 0;
}

// The ISP's source pad takes the format and answers with full range.
int keeps_full_range(board_driver &d, const media_step &s, bool, media_step *got)
{
	if (on_pad(d, s, isp_source))
		got->format.quantization = V4L2_QUANTIZATION_FULL_RANGE;
	return 0;
}

struct run_case {
	const char *name;
	std::function<board()> make;
	media_request request;
	setup_mode mode;
	driver_rule rule;
	int status;
	std::string message;                    // a part of the report's message
	std::vector<std::string> active;        // the ACTIVE calls made, in order, as made
	size_t try_calls;                       // how many TRY calls were made
	std::vector<std::string> notes;
	bool colour_kept;
	uint32_t quantization;                  // what the ISP pad makes after the run, 0 for none known
	enum { left, in_place, completes } after;  // what a second setup finds
};

void PrintTo(const run_case &c, std::ostream *os)
{
	*os << c.name;
}

const std::string imx219_self_off = "-l '\"rkisp1_isp\":2 -> \"rkisp1_resizer_selfpath\":0 [0]'";
constexpr uint32_t lim = V4L2_QUANTIZATION_LIM_RANGE, full = V4L2_QUANTIZATION_FULL_RANGE;

// vimc's sensor at an odd size, rounded down to even as vimc-sensor.c does.
int sensor_rounds(board_driver &d, const media_step &s, bool, media_step *got)
{
	if (on_pad(d, s, "\"Sensor A\":0")) {
		got->format.width &= ~1u;
		got->format.height &= ~1u;
	}
	return 0;
}

// The scaler's output never what was asked, nor what it gave last time.
int keeps_changing(board_driver &d, const media_step &s, bool, media_step *got)
{
	if (on_pad(d, s, "\"Scaler\":1"))
		got->format.width = s.format.width - 2 - 2 * uint32_t(d.pass);
	return 0;
}

// rkisp1-isp.c, rkisp1_isp_set_src_crop: the ISP's source crop is mapped
// inside its sink crop, offset included (v4l2_rect_map_inside).
int rkisp1_bounds_source_crop(board_driver &d, const media_step &s, bool try_only, media_step *got)
{
	if (s.call != media_call::crop || pad_name(d.b->t, s.entity, s.pad) != isp_source)
		return 0;
	const v4l2_rect in = d.crop_of(s.entity, 0, try_only);
	v4l2_rect &r = got->rect;
	r.width = std::min(r.width, in.width);
	r.height = std::min(r.height, in.height);
	r.left = std::clamp(r.left, in.left, in.left + int32_t(in.width - r.width));
	r.top = std::clamp(r.top, in.top, in.top + int32_t(in.height - r.height));
	return 0;
}

// A pad without TRY state: every TRY format is refused.
int refuses_try(board_driver &, const media_step &s, bool try_only, media_step *)
{
	return try_only && s.call == media_call::format ? -EINVAL : 0;
}

// The resizer refuses its crop while another program holds it.
int resizer_busy(board_driver &d, const media_step &s, bool try_only, media_step *)
{
	return !try_only && s.call == media_call::crop &&
			       pad_name(d.b->t, s.entity, s.pad) == "\"rkisp1_resizer_mainpath\":0"
		       ? -EBUSY
		       : 0;
}

std::vector<std::string> head(std::vector<std::string> v, size_t n)
{
	v.resize(n);
	return v;
}

const std::vector<std::string> imx219_at_boot = with_first(imx219_self_off, imx219_calls);

const run_case run_cases[] = {
	// The whole way: TRY of every format and crop, then every call once.
	{"rkisp1_at_boot", rkisp1_imx219, want(1280, 720), setup_mode::apply, nullptr, 0, "set up", imx219_at_boot,
	 10, {}, false, lim, run_case::in_place},
	// The node's other sizes, each planned from what the sensor gives for
	// it when a consumer negotiates it.
	{"rkisp1_640x480", rkisp1_imx219, want(640, 480), setup_mode::apply, nullptr, 0, "set up",
	 {imx219_self_off, "-V '\"imx219 4-0010\":0 [fmt:SRGGB10_1X10/640x480]'",
	  "-V '\"rkisp1_csi\":0 [fmt:SRGGB10_1X10/640x480]'", "-V '\"rkisp1_csi\":1 [fmt:SRGGB10_1X10/640x480]'",
	  "-V '\"rkisp1_isp\":0 [fmt:SRGGB10_1X10/640x480]'", "-V '\"rkisp1_isp\":0 [crop:(0,0)/640x480]'",
	  "-V '\"rkisp1_isp\":2 [crop:(0,0)/640x480]'",
	  "-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/640x480 ycbcr:601 quantization:lim-range]'",
	  "-V '\"rkisp1_resizer_mainpath\":0 [fmt:YUYV8_2X8/640x480]'",
	  "-V '\"rkisp1_resizer_mainpath\":0 [crop:(0,0)/640x480]'",
	  "-V '\"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_1_5X8/640x480]'"},
	 10, {}, false, lim, run_case::in_place},
	{"rkisp1_1920x1080", rkisp1_imx219, want(1920, 1080), setup_mode::apply, nullptr, 0, "set up",
	 {imx219_self_off, "-V '\"imx219 4-0010\":0 [fmt:SRGGB10_1X10/1920x1080]'",
	  "-V '\"rkisp1_csi\":0 [fmt:SRGGB10_1X10/1920x1080]'", "-V '\"rkisp1_csi\":1 [fmt:SRGGB10_1X10/1920x1080]'",
	  "-V '\"rkisp1_isp\":0 [fmt:SRGGB10_1X10/1920x1080]'", "-V '\"rkisp1_isp\":0 [crop:(0,0)/1920x1080]'",
	  "-V '\"rkisp1_isp\":2 [crop:(0,0)/1920x1080]'",
	  "-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/1920x1080 ycbcr:601 quantization:lim-range]'",
	  "-V '\"rkisp1_resizer_mainpath\":0 [fmt:YUYV8_2X8/1920x1080]'",
	  "-V '\"rkisp1_resizer_mainpath\":0 [crop:(0,0)/1920x1080]'",
	  "-V '\"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_1_5X8/1920x1080]'"},
	 10, {}, false, lim, run_case::in_place},
	// A sensor that rounds is planned again from the size it gives; without
	// the new plan the debayer would be asked 641x481 against 640x480.
	{"sensor_rounds_planned_again", vimc, want(641, 481, V4L2_PIX_FMT_RGB24), setup_mode::apply, sensor_rounds, 0,
	 "set up",
	 {"-V '\"Sensor A\":0 [fmt:SBGGR8_1X8/640x480]'",
	  "v4l2-ctl -d /dev/video0 --set-fmt-video=width=640,height=480,pixelformat=BA81",
	  "-V '\"Debayer A\":0 [fmt:SBGGR8_1X8/640x480]'", "-V '\"Debayer A\":1 [fmt:RGB888_1X24/640x480]'",
	  "-V '\"Scaler\":1 [fmt:RGB888_1X24/641x481]'"},
	 8,
	 {"the sensor gives 640x480 for 641x481"}, false, 0, run_case::in_place},
	// Drivers that never settle: a bounded number of passes, nothing set.
	{"drivers_keep_changing", vimc, want(1280, 720, V4L2_PIX_FMT_RGB24), setup_mode::apply, keeps_changing, 1,
	 "the drivers keep changing the sizes asked for", {}, 28,
	 {"1280x720 adjusted to 1278x720", "1278x720 adjusted to 1274x720", "1274x720 adjusted to 1268x720",
	  "1268x720 adjusted to 1260x720"},
	 false, 0, run_case::left},
	// A 4:3 sensor on rkisp1: the ISP crops nothing, so its source crop is
	// not moved into a cropped sink, and the resizer takes 16:9.
	{"rkisp1_4_3_sensor", rkisp1_ov5640, want(1280, 720), setup_mode::apply, rkisp1_bounds_source_crop, 0, "set up",
	 {imx219_self_off, "-V '\"ov5640 1-003c\":0 [fmt:SBGGR8_1X8/1280x960]'",
	  "-V '\"rkisp1_csi\":0 [fmt:SBGGR8_1X8/1280x960]'", "-V '\"rkisp1_csi\":1 [fmt:SBGGR8_1X8/1280x960]'",
	  "-V '\"rkisp1_isp\":0 [fmt:SBGGR8_1X8/1280x960]'", "-V '\"rkisp1_isp\":0 [crop:(0,0)/1280x960]'",
	  "-V '\"rkisp1_isp\":2 [crop:(0,0)/1280x960]'",
	  "-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/1280x960 ycbcr:601 quantization:lim-range]'",
	  "-V '\"rkisp1_resizer_mainpath\":0 [fmt:YUYV8_2X8/1280x960]'",
	  "-V '\"rkisp1_resizer_mainpath\":0 [crop:(0,120)/1280x720]'",
	  "-V '\"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_1_5X8/1280x720]'"},
	 10, {}, false, lim, run_case::in_place},
	// The ISP refuses its format with the colour in TRY: its format alone,
	// the rest unchanged, and the next run finds everything in place.
	{"colour_refused_in_try", rkisp1_imx219, want(1280, 720), setup_mode::apply, refuses_colour, 0, "set up",
	 replaced(imx219_at_boot, imx219_colour, imx219_isp_format), 11, {}, true, lim, run_case::in_place},
	// The ISP takes its format but keeps full range: read back, reported,
	// and a second run is already set up without asking again.
	{"colour_kept_in_try", rkisp1_imx219, want(1280, 720), setup_mode::apply, keeps_full_range, 0, "set up",
	 replaced(imx219_at_boot, imx219_colour, imx219_isp_format), 10, {}, true, full, run_case::in_place},
	// TRY takes the colour, ACTIVE refuses it: the format is made alone.
	{"colour_refused_in_active", rkisp1_imx219, want(1280, 720), setup_mode::apply,
	 [](board_driver &d, const media_step &s, bool try_only, media_step *got) {
		 return try_only ? 0 : refuses_colour(d, s, try_only, got);
	 },
	 0, "set up", replaced(imx219_at_boot, imx219_colour, imx219_isp_format), 10, {}, true, lim, run_case::left},
	// Full range read back from the ACTIVE call is reported, not assumed.
	{"colour_kept_in_active", rkisp1_imx219, want(1280, 720), setup_mode::apply,
	 [](board_driver &d, const media_step &s, bool try_only, media_step *got) {
		 return try_only ? 0 : keeps_full_range(d, s, try_only, got);
	 },
	 0, "set up", imx219_at_boot, 10, {}, true, full, run_case::left},
	// A call that fails half-way: what was made is said, and a second run
	// completes from there.
	{"active_fails_midway", rkisp1_imx219, want(1280, 720), setup_mode::apply, resizer_busy, 1,
	 "cannot set \"rkisp1_resizer_mainpath\":0 [crop:(0,0)/1920x1080]: Device or resource busy",
	 head(imx219_at_boot, 9), 10, {}, false, lim, run_case::completes},
	// Something streams: nothing tried, nothing set.
	{"busy", [] { return in_use(rkisp1_imx219()); }, want(1280, 720), setup_mode::apply, nullptr, 1,
	 "is in use: the pipeline streams, nothing was changed", {}, 0, {}, false, 0, run_case::left},
	// check tries and names the first pad, and sets nothing.
	{"check_names_first_change", rkisp1_imx219, want(1280, 720), setup_mode::check, nullptr, 1,
	 "the link \"rkisp1_isp\":2 -> \"rkisp1_resizer_selfpath\":0 must be disabled", {}, 10, {}, false, lim,
	 run_case::left},
	// list asks only the colour, in TRY, and sets nothing.
	{"look_at_boot", rkisp1_imx219, want(1280, 720), setup_mode::look, nullptr, 1, "must be disabled", {}, 1, {},
	 false, lim, run_case::left},
	// list on a board set up whose pad keeps full range: set up, full range.
	{"look_pad_keeps_full_range",
	 [] { return isp_range(rkisp1_set_up(), "rkisp1_isp", V4L2_QUANTIZATION_FULL_RANGE); }, want(1280, 720),
	 setup_mode::look, keeps_full_range, 0, "already set up", {}, 1, {}, true, full, run_case::left},
	// A vendor ISP at full range: the colour is the one call.
	{"vendor_pad_full_range", vendor_isp, want(1280, 720), setup_mode::apply, nullptr, 0, "set up",
	 {vendor_colour}, 1, {}, false, lim, run_case::in_place},
	// A vendor ISP without TRY state (no init_cfg: every TRY set_fmt is
	// refused) honours the ACTIVE call: made, read back, limited.
	{"vendor_pad_without_try_state", vendor_isp, want(1280, 720), setup_mode::apply, refuses_try, 0, "set up",
	 {vendor_colour}, 2, {}, false, lim, run_case::in_place},
	// The same fed by a proxy entity, with no sensor upstream.
	{"vendor_proxy_without_try_state", vendor_isp_proxy, want(1280, 720), setup_mode::apply, refuses_try, 0,
	 "set up", {vendor_colour}, 2, {}, false, lim, run_case::in_place},
	// list on it: not set up while the pad is full range, though TRY can
	// tell nothing; it reads the ACTIVE colour.
	{"look_vendor_without_try_state", vendor_isp, want(1280, 720), setup_mode::look, refuses_try, 1,
	 "quantization:full-range], needs", {}, 2, {}, false, full, run_case::left},
	// A vendor ISP that keeps full range: nothing to set up, said so.
	{"vendor_pad_keeps_full_range", vendor_isp, want(1280, 720), setup_mode::apply,
	 [](board_driver &d, const media_step &s, bool, media_step *got) {
		 if (on_pad(d, s, "\"rkisp-isp-subdev\":2"))
			 got->format.quantization = V4L2_QUANTIZATION_FULL_RANGE;
		 return 0;
	 },
	 0, "nothing to set up", {}, 1, {}, true, full, run_case::in_place},
};

class run_table : public testing::TestWithParam<run_case> {};

TEST_P(run_table, plans_tries_applies_and_reports)
{
	const run_case &c = GetParam();
	board b = c.make();
	board_driver d;
	d.b = &b;
	d.rule = c.rule;
	const setup_report rep = run_setup(scene_of(b), c.request, c.mode, {driver_call, driver_end, &d});
	EXPECT_EQ(rep.status, c.status) << rep.message;
	EXPECT_NE(rep.message.find(c.message), std::string::npos) << rep.message;
	EXPECT_EQ(rep.lines, c.active);
	EXPECT_EQ(d.try_calls.size(), c.try_calls);
	EXPECT_EQ(rep.notes, c.notes);
	EXPECT_EQ(rep.colour_kept, c.colour_kept);
	EXPECT_EQ(rep.colour.known ? rep.colour.quantization : 0u, c.quantization);

	// A second setup over what the first left, the driver as it was (in
	// place: nothing made) or willing now (completes from where it failed).
	if (c.after == run_case::left)
		return;
	board_driver again;
	again.b = &b;
	again.rule = c.after == run_case::in_place ? c.rule : nullptr;
	const setup_report second = run_setup(scene_of(b), c.request, setup_mode::apply, {driver_call, driver_end, &again});
	EXPECT_EQ(second.status, 0) << second.message;
	if (c.after == run_case::in_place) {
		EXPECT_EQ(again.active_calls, std::vector<std::string>{});
	} else {
		ASSERT_FALSE(second.lines.empty());
		EXPECT_EQ(second.lines.front(), "-V '\"rkisp1_resizer_mainpath\":0 [crop:(0,0)/1920x1080]'");
	}
}

INSTANTIATE_TEST_SUITE_P(boards, run_table, testing::ValuesIn(run_cases),
			 [](const testing::TestParamInfo<run_case> &i) { return std::string(i.param.name); });

}  // namespace

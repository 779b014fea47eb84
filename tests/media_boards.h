// Boards as the kernels' drivers describe them, for the plan and run
// tables: a graph as G_TOPOLOGY numbers it and what each pad and node
// answered (rkisp1 with a MIPI sensor, vimc, a vendor ISP's node, a node
// alone), and the calls a plan for them makes, as media-ctl arguments.
#pragma once

#include "media_plan.h"

#include <linux/media-bus-format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace media_boards {

constexpr uint32_t mplane_mc = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING | V4L2_CAP_IO_MC;
constexpr uint32_t single_mc = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_IO_MC;
constexpr uint32_t mplane = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
constexpr uint32_t enabled = MEDIA_LNK_FL_ENABLED;
constexpr uint32_t fixed = MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE;

// A graph and its answers, built the way G_TOPOLOGY numbers them.
struct board {
	media_topology t;
	media_answers a;
	uint32_t next = 1;
	uint32_t node = 0;            // the node setup is asked about
	uint32_t caps = mplane_mc;

	uint32_t entity(const std::string &name, uint32_t function, const std::string &pads,
			const std::string &devnode = "")
	{
		uint32_t id = next++;
		t.entities.push_back({id, name, function, devnode, 0, 0});
		for (size_t i = 0; i < pads.size(); i++)
			t.pads.push_back({next++, id, uint32_t(i),
					  uint32_t(pads[i] == 'i' ? MEDIA_PAD_FL_SINK : MEDIA_PAD_FL_SOURCE)});
		return id;
	}
	uint32_t link(uint32_t from, uint32_t from_pad, uint32_t to, uint32_t to_pad, uint32_t flags)
	{
		uint32_t id = next++;
		t.links.push_back({id, media_pad_at(t, from, from_pad)->id, media_pad_at(t, to, to_pad)->id, flags});
		return id;
	}
	media_link_rec &link_between(uint32_t from, uint32_t to)
	{
		for (auto &l : t.links)
			if (media_pad(t, l.source)->entity == from && media_pad(t, l.sink)->entity == to)
				return l;
		throw std::logic_error("no such link");
	}
	pad_answers &pad(uint32_t entity, uint32_t pad, std::vector<uint32_t> codes, uint32_t code, uint32_t w,
			 uint32_t h)
	{
		pad_answers p;
		p.entity = entity;
		p.pad = pad;
		p.codes = codes;
		p.format.code = code;
		p.format.width = w;
		p.format.height = h;
		p.format.field = V4L2_FIELD_NONE;
		p.format.colorspace = V4L2_COLORSPACE_SRGB;
		a.pads.push_back(p);
		return a.pads.back();
	}
	pad_answers &answers(uint32_t entity, uint32_t pad)
	{
		for (auto &p : a.pads)
			if (p.entity == entity && p.pad == pad)
				return p;
		throw std::logic_error("no such pad");
	}
	node_answers &video(uint32_t entity, uint32_t caps_, std::vector<std::pair<uint32_t, uint32_t>> formats)
	{
		node_answers n;
		n.entity = entity;
		n.caps = caps_;
		n.formats = formats;
		a.nodes.push_back(n);
		return a.nodes.back();
	}
	uint32_t id(const std::string &name) const
	{
		for (const auto &e : t.entities)
			if (e.name == name)
				return e.id;
		return 0;
	}
};

inline frame_size mode(uint32_t code, uint32_t w, uint32_t h, uint32_t num = 0, uint32_t den = 0)
{
	return {code, w, w, h, h, num, den};
}

inline void crop(pad_answers &p, uint32_t w, uint32_t h)
{
	p.has_crop = true;
	p.crop = {0, 0, w, h};
}

// ------------------------------------------------------------ rkisp1

// What rkisp1 6.1 answers, pad by pad, as the simulated ISP in the VM
// (tests/vm/simisp) answers too. rkisp1-common.c, rkisp1_formats: the
// ISP's sink takes Bayer at 10, 12 and 8 bits and YUV on 16 lines, its
// source gives YUYV8_2X8 and passes Bayer (rkisp1_isp_enum_mbus_code); the
// CSI receiver's sink takes what the ISP's does and its source gives only
// what comes in (rkisp1_csi_enum_mbus_code).
const std::vector<uint32_t> bayer_codes = {
	MEDIA_BUS_FMT_SRGGB10_1X10, MEDIA_BUS_FMT_SBGGR10_1X10, MEDIA_BUS_FMT_SGBRG10_1X10,
	MEDIA_BUS_FMT_SGRBG10_1X10, MEDIA_BUS_FMT_SRGGB12_1X12, MEDIA_BUS_FMT_SBGGR12_1X12,
	MEDIA_BUS_FMT_SGBRG12_1X12, MEDIA_BUS_FMT_SGRBG12_1X12, MEDIA_BUS_FMT_SRGGB8_1X8,
	MEDIA_BUS_FMT_SBGGR8_1X8,   MEDIA_BUS_FMT_SGBRG8_1X8,   MEDIA_BUS_FMT_SGRBG8_1X8};
inline std::vector<uint32_t> joined(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
const std::vector<uint32_t> isp_sink_codes =
	joined(bayer_codes, {MEDIA_BUS_FMT_YUYV8_1X16, MEDIA_BUS_FMT_YVYU8_1X16, MEDIA_BUS_FMT_UYVY8_1X16,
			     MEDIA_BUS_FMT_VYUY8_1X16});
const std::vector<uint32_t> isp_source_codes = joined({MEDIA_BUS_FMT_YUYV8_2X8}, bayer_codes);
// rkisp1-resizer.c, rkisp1_rsz_enum_mbus_code: the main path's resizer
// takes what the ISP gives and gives what its capture node takes
// (rkisp1-capture.c, rkisp1_cap_enum_mbus_codes over rkisp1_mp_fmts).
const std::vector<uint32_t> capture_codes = joined(
	{MEDIA_BUS_FMT_YUYV8_2X8, MEDIA_BUS_FMT_YUYV8_1_5X8, MEDIA_BUS_FMT_SRGGB8_1X8, MEDIA_BUS_FMT_SGRBG8_1X8,
	 MEDIA_BUS_FMT_SGBRG8_1X8, MEDIA_BUS_FMT_SBGGR8_1X8, MEDIA_BUS_FMT_SRGGB10_1X10, MEDIA_BUS_FMT_SGRBG10_1X10,
	 MEDIA_BUS_FMT_SGBRG10_1X10, MEDIA_BUS_FMT_SBGGR10_1X10},
	{MEDIA_BUS_FMT_SRGGB12_1X12, MEDIA_BUS_FMT_SGRBG12_1X12, MEDIA_BUS_FMT_SGBRG12_1X12,
	 MEDIA_BUS_FMT_SBGGR12_1X12});
// The main path's pixel formats by bus code (rkisp1_mp_fmts, the YUV ones).
const std::vector<std::pair<uint32_t, uint32_t>> main_path_formats = {
	{MEDIA_BUS_FMT_YUYV8_2X8, V4L2_PIX_FMT_YUYV},     {MEDIA_BUS_FMT_YUYV8_2X8, V4L2_PIX_FMT_YUV422P},
	{MEDIA_BUS_FMT_YUYV8_2X8, V4L2_PIX_FMT_NV16},     {MEDIA_BUS_FMT_YUYV8_2X8, V4L2_PIX_FMT_NV61},
	{MEDIA_BUS_FMT_YUYV8_2X8, V4L2_PIX_FMT_YVU422M},  {MEDIA_BUS_FMT_YUYV8_2X8, V4L2_PIX_FMT_GREY},
	{MEDIA_BUS_FMT_YUYV8_1_5X8, V4L2_PIX_FMT_NV21},   {MEDIA_BUS_FMT_YUYV8_1_5X8, V4L2_PIX_FMT_NV12},
	{MEDIA_BUS_FMT_YUYV8_1_5X8, V4L2_PIX_FMT_NV21M},  {MEDIA_BUS_FMT_YUYV8_1_5X8, V4L2_PIX_FMT_NV12M},
	{MEDIA_BUS_FMT_YUYV8_1_5X8, V4L2_PIX_FMT_YUV420}, {MEDIA_BUS_FMT_YUYV8_1_5X8, V4L2_PIX_FMT_YVU420}};

// Linux 6.1's rkisp1 after boot, as `media-ctl -p` shows it on a board with
// an IMX219 on the MIPI CSI-2 receiver (and as the simulated ISP shows it):
// every pad at 800x600 (init_config), both resizers linked to the ISP.
// sensor: its name, modes and codes.
inline board rkisp1(const std::string &sensor, std::vector<frame_size> modes,
	     std::vector<uint32_t> codes = {MEDIA_BUS_FMT_SRGGB10_1X10, MEDIA_BUS_FMT_SRGGB8_1X8})
{
	board b;
	uint32_t isp = b.entity("rkisp1_isp", MEDIA_ENT_F_PROC_VIDEO_PIXEL_FORMATTER, "iioo", "/dev/v4l-subdev0");
	uint32_t rm = b.entity("rkisp1_resizer_mainpath", MEDIA_ENT_F_PROC_VIDEO_SCALER, "io", "/dev/v4l-subdev1");
	uint32_t rs = b.entity("rkisp1_resizer_selfpath", MEDIA_ENT_F_PROC_VIDEO_SCALER, "io", "/dev/v4l-subdev2");
	uint32_t csi = b.entity("rkisp1_csi", MEDIA_ENT_F_VID_IF_BRIDGE, "io", "/dev/v4l-subdev3");
	uint32_t main = b.entity("rkisp1_mainpath", MEDIA_ENT_F_IO_V4L, "i", "/dev/video0");
	uint32_t self = b.entity("rkisp1_selfpath", MEDIA_ENT_F_IO_V4L, "i", "/dev/video1");
	uint32_t stats = b.entity("rkisp1_stats", MEDIA_ENT_F_IO_V4L, "i", "/dev/video2");
	uint32_t params = b.entity("rkisp1_params", MEDIA_ENT_F_IO_V4L, "o", "/dev/video3");
	uint32_t cam = b.entity(sensor, MEDIA_ENT_F_CAM_SENSOR, "o", "/dev/v4l-subdev4");
	b.link(isp, 2, rm, 0, enabled);
	b.link(isp, 2, rs, 0, enabled);
	b.link(rm, 1, main, 0, fixed);
	b.link(rs, 1, self, 0, fixed);
	b.link(isp, 3, stats, 0, fixed);
	b.link(params, 0, isp, 1, fixed);
	// rkisp1-dev.c, rkisp1_create_links and rkisp1-csi.c,
	// rkisp1_csi_link_sensor: enabled, none of them immutable.
	b.link(csi, 1, isp, 0, enabled);
	b.link(cam, 0, csi, 0, enabled);
	b.node = main;

	pad_answers &s = b.pad(cam, 0, codes, codes[0], modes[0].max_width, modes[0].max_height);
	s.format.colorspace = V4L2_COLORSPACE_RAW;
	s.sizes = modes;
	b.pad(csi, 0, isp_sink_codes, MEDIA_BUS_FMT_SRGGB10_1X10, 800, 600);
	b.pad(csi, 1, {MEDIA_BUS_FMT_SRGGB10_1X10}, MEDIA_BUS_FMT_SRGGB10_1X10, 800, 600);
	crop(b.pad(isp, 0, isp_sink_codes, MEDIA_BUS_FMT_SRGGB10_1X10, 800, 600), 800, 600);
	pad_answers &isp_out = b.pad(isp, 2, isp_source_codes, MEDIA_BUS_FMT_YUYV8_2X8, 800, 600);
	crop(isp_out, 800, 600);
	isp_out.format.ycbcr_enc = V4L2_YCBCR_ENC_601;
	isp_out.format.quantization = V4L2_QUANTIZATION_LIM_RANGE;
	crop(b.pad(rm, 0, isp_source_codes, MEDIA_BUS_FMT_YUYV8_2X8, 800, 600), 800, 600);
	b.pad(rm, 1, capture_codes, MEDIA_BUS_FMT_YUYV8_2X8, 800, 600);
	b.video(main, mplane_mc, main_path_formats);
	b.video(self, mplane_mc, {});
	return b;
}

const std::vector<frame_size> imx219_modes = {
	mode(MEDIA_BUS_FMT_SRGGB10_1X10, 3280, 2464), mode(MEDIA_BUS_FMT_SRGGB10_1X10, 1920, 1080),
	mode(MEDIA_BUS_FMT_SRGGB10_1X10, 1640, 1232), mode(MEDIA_BUS_FMT_SRGGB10_1X10, 640, 480),
	mode(MEDIA_BUS_FMT_SRGGB8_1X8, 3280, 2464),   mode(MEDIA_BUS_FMT_SRGGB8_1X8, 1920, 1080)};

inline board rkisp1_imx219()
{
	return rkisp1("imx219 4-0010", imx219_modes);
}

inline board rkisp1_self_path_off()
{
	board b = rkisp1_imx219();
	b.link_between(b.id("rkisp1_isp"), b.id("rkisp1_resizer_selfpath")).flags = 0;
	return b;
}

// An OV5640 (4:3 modes only, with the rates it lists): the ISP's crop
// takes 16:9 out of the middle.
inline board rkisp1_ov5640()
{
	return rkisp1("ov5640 1-003c",
		      {mode(MEDIA_BUS_FMT_SBGGR8_1X8, 2592, 1944, 1, 15), mode(MEDIA_BUS_FMT_SBGGR8_1X8, 1280, 960, 1, 30),
		       mode(MEDIA_BUS_FMT_SBGGR8_1X8, 640, 480, 1, 60)},
		      {MEDIA_BUS_FMT_SBGGR8_1X8});
}

// An OV5640 on CSI-2 with its Bayer and YUV codes, streaming YUV at boot.
inline board rkisp1_ov5640_yuv_and_raw()
{
	return rkisp1("ov5640 1-003c",
		      {mode(MEDIA_BUS_FMT_YUYV8_1X16, 1920, 1080, 1, 30), mode(MEDIA_BUS_FMT_SBGGR8_1X8, 1920, 1080, 1, 30)},
		      {MEDIA_BUS_FMT_YUYV8_1X16, MEDIA_BUS_FMT_SBGGR8_1X8});
}

// The same board after a first setup: every pad as the plan left it.
inline board rkisp1_set_up()
{
	board b = rkisp1_self_path_off();
	auto fmt = [&](const char *e, uint32_t pad, uint32_t code, uint32_t w, uint32_t h) {
		pad_answers &p = b.answers(b.id(e), pad);
		p.format.code = code;
		p.format.width = w;
		p.format.height = h;
		if (p.has_crop)
			p.crop = {0, 0, w, h};
	};
	fmt("imx219 4-0010", 0, MEDIA_BUS_FMT_SRGGB10_1X10, 1920, 1080);
	fmt("rkisp1_csi", 0, MEDIA_BUS_FMT_SRGGB10_1X10, 1920, 1080);
	fmt("rkisp1_csi", 1, MEDIA_BUS_FMT_SRGGB10_1X10, 1920, 1080);
	fmt("rkisp1_isp", 0, MEDIA_BUS_FMT_SRGGB10_1X10, 1920, 1080);
	fmt("rkisp1_isp", 2, MEDIA_BUS_FMT_YUYV8_2X8, 1920, 1080);
	fmt("rkisp1_resizer_mainpath", 0, MEDIA_BUS_FMT_YUYV8_2X8, 1920, 1080);
	fmt("rkisp1_resizer_mainpath", 1, MEDIA_BUS_FMT_YUYV8_1_5X8, 1280, 720);
	return b;
}

// --------------------------------------------------------------- vimc

const std::vector<uint32_t> vimc_rgb = {MEDIA_BUS_FMT_BGR888_1X24, MEDIA_BUS_FMT_BGR888_3X8,
					MEDIA_BUS_FMT_RGB888_1X24, MEDIA_BUS_FMT_RGB888_3X8,
					MEDIA_BUS_FMT_ARGB8888_1X32};
const std::vector<uint32_t> vimc_bayer = {MEDIA_BUS_FMT_SBGGR8_1X8, MEDIA_BUS_FMT_SGBRG8_1X8,
					  MEDIA_BUS_FMT_SGRBG8_1X8, MEDIA_BUS_FMT_SRGGB8_1X8};

inline std::vector<uint32_t> vimc_all()
{
	std::vector<uint32_t> all = vimc_rgb;
	all.insert(all.end(), vimc_bayer.begin(), vimc_bayer.end());
	return all;
}

inline std::vector<std::pair<uint32_t, uint32_t>> vimc_pixels()
{
	return {{MEDIA_BUS_FMT_BGR888_1X24, V4L2_PIX_FMT_BGR24}, {MEDIA_BUS_FMT_BGR888_3X8, V4L2_PIX_FMT_BGR24},
		{MEDIA_BUS_FMT_RGB888_1X24, V4L2_PIX_FMT_RGB24}, {MEDIA_BUS_FMT_RGB888_3X8, V4L2_PIX_FMT_RGB24},
		{MEDIA_BUS_FMT_ARGB8888_1X32, V4L2_PIX_FMT_ARGB32}, {MEDIA_BUS_FMT_SBGGR8_1X8, V4L2_PIX_FMT_SBGGR8},
		{MEDIA_BUS_FMT_SGBRG8_1X8, V4L2_PIX_FMT_SGBRG8},    {MEDIA_BUS_FMT_SGRBG8_1X8, V4L2_PIX_FMT_SGRBG8},
		{MEDIA_BUS_FMT_SRGGB8_1X8, V4L2_PIX_FMT_SRGGB8}};
}

// Linux 6.1's vimc as it loads: Sensor A -> Debayer A -> Scaler -> RGB/YUV
// Capture, Sensor A also feeding Raw Capture 0 through a link that cannot
// be disabled; Debayer B and RGB/YUV Input linked to the Scaler, disabled.
inline board vimc()
{
	board b;
	uint32_t sa = b.entity("Sensor A", MEDIA_ENT_F_CAM_SENSOR, "o", "/dev/v4l-subdev0");
	uint32_t sb = b.entity("Sensor B", MEDIA_ENT_F_CAM_SENSOR, "o", "/dev/v4l-subdev1");
	uint32_t da = b.entity("Debayer A", MEDIA_ENT_F_PROC_VIDEO_PIXEL_ENC_CONV, "io", "/dev/v4l-subdev2");
	uint32_t db = b.entity("Debayer B", MEDIA_ENT_F_PROC_VIDEO_PIXEL_ENC_CONV, "io", "/dev/v4l-subdev3");
	uint32_t r0 = b.entity("Raw Capture 0", MEDIA_ENT_F_IO_V4L, "i", "/dev/video0");
	uint32_t r1 = b.entity("Raw Capture 1", MEDIA_ENT_F_IO_V4L, "i", "/dev/video1");
	uint32_t in = b.entity("RGB/YUV Input", MEDIA_ENT_F_CAM_SENSOR, "o", "/dev/v4l-subdev4");
	uint32_t sc = b.entity("Scaler", MEDIA_ENT_F_PROC_VIDEO_SCALER, "io", "/dev/v4l-subdev5");
	uint32_t cap = b.entity("RGB/YUV Capture", MEDIA_ENT_F_IO_V4L, "i", "/dev/video2");
	b.entity("Lens A", MEDIA_ENT_F_LENS, "", "/dev/v4l-subdev6");
	b.link(sa, 0, da, 0, fixed);
	b.link(sa, 0, r0, 0, fixed);
	b.link(sb, 0, db, 0, fixed);
	b.link(sb, 0, r1, 0, fixed);
	b.link(da, 1, sc, 0, enabled);
	b.link(db, 1, sc, 0, 0);
	b.link(in, 0, sc, 0, 0);
	b.link(sc, 1, cap, 0, fixed);
	b.node = cap;
	b.caps = single_mc;
	for (uint32_t s : {sa, sb, in})
		b.pad(s, 0, vimc_all(), MEDIA_BUS_FMT_RGB888_1X24, 640, 480).sizes = {
			{MEDIA_BUS_FMT_SBGGR8_1X8, 16, 4096, 16, 2160, 0, 0},
			{MEDIA_BUS_FMT_RGB888_1X24, 16, 4096, 16, 2160, 0, 0}};
	for (uint32_t d : {da, db}) {
		b.pad(d, 0, vimc_bayer, MEDIA_BUS_FMT_SRGGB8_1X8, 640, 480);
		b.pad(d, 1, vimc_rgb, MEDIA_BUS_FMT_RGB888_1X24, 640, 480);
	}
	crop(b.pad(sc, 0, vimc_rgb, MEDIA_BUS_FMT_RGB888_1X24, 640, 480), 640, 480);
	b.pad(sc, 1, vimc_rgb, MEDIA_BUS_FMT_RGB888_1X24, 640, 480);
	for (uint32_t n : {r0, r1, cap}) {
		node_answers &v = b.video(n, single_mc, vimc_pixels());
		v.width = 640;
		v.height = 480;
		v.fourcc = V4L2_PIX_FMT_RGB24;
	}
	return b;
}

inline board vimc_other_debayer()
{
	board b = vimc();
	b.link_between(b.id("Debayer A"), b.id("Scaler")).flags = 0;
	b.link_between(b.id("Debayer B"), b.id("Scaler")).flags = enabled;
	return b;
}

inline board vimc_two_into_scaler()
{
	board b = vimc();
	b.link_between(b.id("Debayer B"), b.id("Scaler")).flags = enabled;
	return b;
}

// After `media-ctl -r`: every link that can be is disabled.
inline board vimc_reset()
{
	board b = vimc();
	b.link_between(b.id("Debayer A"), b.id("Scaler")).flags = 0;
	return b;
}

// Raw Capture 0 asked for itself: the sensor feeds it directly, and its
// sibling Debayer A hangs on the same immutable fan-out.
inline board vimc_raw()
{
	board b = vimc();
	b.node = b.id("Raw Capture 0");
	return b;
}

// ------------------------------------------------------- other shapes

// A vendor ISP's node (rkisp_v*): a multi-planar node that sets up the
// pipeline behind it from its own format.
inline board vendor()
{
	board b;
	b.caps = mplane;
	return b;
}

// vivid with the media controller, or any lone node: nothing linked to it.
inline board lone()
{
	board b;
	b.node = b.entity("vivid-000-vid-cap", MEDIA_ENT_F_IO_V4L, "i", "/dev/video0");
	return b;
}

// A vendor kernel's ISP: the node sets up the pipeline from its own
// format, but the ISP's source pad is a subdevice whose colour can be
// asked; full range, as those drivers start. feed makes what feeds the
// ISP and returns the source pad that gives it the picture.
inline board vendor_isp_fed(const std::function<std::pair<uint32_t, uint32_t>(board &)> &feed)
{
	constexpr uint32_t raw = MEDIA_BUS_FMT_SGBRG10_1X10;
	board b;
	const auto [from, from_pad] = feed(b);
	uint32_t isp = b.entity("rkisp-isp-subdev", MEDIA_ENT_F_PROC_VIDEO_PIXEL_FORMATTER, "iioo",
				"/dev/v4l-subdev0");
	uint32_t main = b.entity("rkisp_mainpath", MEDIA_ENT_F_IO_V4L, "i", "/dev/video0");
	b.link(from, from_pad, isp, 0, fixed);
	b.link(isp, 2, main, 0, fixed);
	b.node = main;
	b.caps = mplane;
	b.pad(isp, 0, {raw}, raw, 3840, 2160);
	pad_answers &out = b.pad(isp, 2, {MEDIA_BUS_FMT_YUYV8_2X8}, MEDIA_BUS_FMT_YUYV8_2X8, 3840, 2160);
	out.format.colorspace = V4L2_COLORSPACE_DEFAULT;
	out.format.quantization = V4L2_QUANTIZATION_FULL_RANGE;
	b.video(main, mplane, {});
	return b;
}

// A sensor through its CSI-2 PHY, with the ISP's parameters and self path
// beside it.
inline board vendor_isp()
{
	board b = vendor_isp_fed([](board &g) {
		constexpr uint32_t raw = MEDIA_BUS_FMT_SGBRG10_1X10;
		uint32_t cam = g.entity("m00_b_imx415 3-001a", MEDIA_ENT_F_CAM_SENSOR, "o", "/dev/v4l-subdev3");
		uint32_t phy = g.entity("rockchip-csi2-dphy0", MEDIA_ENT_F_VID_IF_BRIDGE, "io", "/dev/v4l-subdev2");
		g.link(cam, 0, phy, 0, fixed);
		g.pad(cam, 0, {raw}, raw, 3840, 2160).sizes = {mode(raw, 3840, 2160)};
		g.pad(phy, 0, {raw}, raw, 3840, 2160);
		g.pad(phy, 1, {raw}, raw, 3840, 2160);
		return std::pair{phy, 1u};
	});
	uint32_t isp = b.id("rkisp-isp-subdev");
	uint32_t self = b.entity("rkisp_selfpath", MEDIA_ENT_F_IO_V4L, "i", "/dev/video1");
	uint32_t params = b.entity("rkisp-input-params", MEDIA_ENT_F_IO_V4L, "o", "/dev/video2");
	b.link(params, 0, isp, 1, fixed);
	b.link(isp, 2, self, 0, fixed);
	return b;
}

// A newer vendor graph: the ISP fed by another driver's proxy entity, no
// sensor upstream of the node at all.
inline board vendor_isp_proxy()
{
	return vendor_isp_fed([](board &g) {
		constexpr uint32_t raw = MEDIA_BUS_FMT_SGBRG10_1X10;
		uint32_t proxy = g.entity("rkcif-mipi-lvds", MEDIA_ENT_F_PROC_VIDEO_COMPOSER, "o", "/dev/v4l-subdev1");
		g.pad(proxy, 0, {raw}, raw, 3840, 2160);
		return std::pair{proxy, 0u};
	});
}

// A graph whose capture entity says it is a sensor: it is still the node
// the walk starts from, never its own sensor.
inline board node_called_sensor()
{
	board b;
	uint32_t x = b.entity("proc x", MEDIA_ENT_F_PROC_VIDEO_SCALER, "io", "/dev/v4l-subdev0");
	b.node = b.entity("capture", MEDIA_ENT_F_CAM_SENSOR, "i", "/dev/video0");
	b.link(x, 1, b.node, 0, fixed);
	return b;
}

// Many processing blocks, every one linked to every one of the layer
// before, and no sensor: the walk must give up once, not try every way.
inline board wide_without_sensor()
{
	board b;
	std::vector<uint32_t> before;
	for (int layer = 0; layer < 6; layer++) {
		std::vector<uint32_t> now;
		for (int i = 0; i < 7; i++) {
			uint32_t e = b.entity("proc " + std::to_string(layer) + "." + std::to_string(i),
					      MEDIA_ENT_F_PROC_VIDEO_SCALER, "io");
			for (uint32_t from : before)
				b.link(from, 1, e, 0, 0);
			now.push_back(e);
		}
		before = now;
	}
	b.node = b.entity("capture", MEDIA_ENT_F_IO_V4L, "i", "/dev/video0");
	for (uint32_t from : before)
		b.link(from, 1, b.node, 0, 0);
	return b;
}

// The ISP's source pad (pad 2 of isp) at another range: mainline rkisp1 set
// up by hand with full range (media-ctl's quantization:full-range), or a
// vendor ISP already switched.
inline board isp_range(board b, const char *isp, uint32_t quantization)
{
	b.answers(b.id(isp), 2).format.quantization = quantization;
	return b;
}

inline board media_gone()
{
	board b;
	b.caps = mplane_mc;
	return b;
}

// A graph that runs in a circle: two processing blocks feeding each other.
inline board loop()
{
	board b;
	uint32_t x = b.entity("proc x", MEDIA_ENT_F_PROC_VIDEO_SCALER, "io", "/dev/v4l-subdev0");
	uint32_t y = b.entity("proc y", MEDIA_ENT_F_PROC_VIDEO_SCALER, "io", "/dev/v4l-subdev1");
	uint32_t n = b.entity("capture", MEDIA_ENT_F_IO_V4L, "i", "/dev/video0");
	b.link(x, 1, n, 0, fixed);
	b.link(y, 1, x, 0, enabled);
	b.link(x, 1, y, 0, enabled);
	b.node = n;
	return b;
}

inline board no_sensor()
{
	board b = vimc();
	// A sensor's driver that never bound: its entity is gone with its links.
	for (const char *gone : {"Sensor A", "Sensor B", "RGB/YUV Input"}) {
		uint32_t id = b.id(gone);
		std::erase_if(b.t.links, [&](const media_link_rec &l) { return media_pad(b.t, l.source)->entity == id; });
	}
	return b;
}

inline board no_modes()
{
	board b = rkisp1_imx219();
	b.answers(b.id("imx219 4-0010"), 0).sizes.clear();
	return b;
}

inline board refusing()
{
	board b = rkisp1_imx219();
	pad_answers &p = b.answers(b.id("rkisp1_resizer_mainpath"), 1);
	p.failed_call = "VIDIOC_SUBDEV_ENUM_MBUS_CODE";
	p.error = ENOTTY;
	return b;
}

// The node setup is asked about streams.
inline board in_use(board b)
{
	b.a.nodes[0].busy = true;
	return b;
}

// rkisp1's self path streams: the plan would cut its link off.
inline board self_path_streaming()
{
	board b = rkisp1_imx219();
	b.a.nodes[1].busy = true;
	return b;
}

inline media_request want(uint32_t w, uint32_t h, uint32_t fourcc = V4L2_PIX_FMT_NV12)
{
	media_request r;
	r.width = w;
	r.height = h;
	r.fourcc = fourcc;
	r.fps = 30;
	return r;
}

inline std::vector<std::string> replaced(std::vector<std::string> calls, const std::string &call, const std::string &by)
{
	std::replace(calls.begin(), calls.end(), call, by);
	return calls;
}

const std::string imx219_colour = "-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/1920x1080 ycbcr:601 quantization:lim-range]'";
const std::string imx219_isp_format = "-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/1920x1080]'";
const std::string vendor_colour =
	"-V '\"rkisp-isp-subdev\":2 [fmt:YUYV8_2X8/3840x2160 ycbcr:601 quantization:lim-range]'";

const std::vector<std::string> imx219_calls = {
	"-V '\"imx219 4-0010\":0 [fmt:SRGGB10_1X10/1920x1080]'",
	"-V '\"rkisp1_csi\":0 [fmt:SRGGB10_1X10/1920x1080]'",
	"-V '\"rkisp1_csi\":1 [fmt:SRGGB10_1X10/1920x1080]'",
	"-V '\"rkisp1_isp\":0 [fmt:SRGGB10_1X10/1920x1080]'",
	"-V '\"rkisp1_isp\":0 [crop:(0,0)/1920x1080]'",
	"-V '\"rkisp1_isp\":2 [crop:(0,0)/1920x1080]'",
	"-V '\"rkisp1_isp\":2 [fmt:YUYV8_2X8/1920x1080 ycbcr:601 quantization:lim-range]'",
	"-V '\"rkisp1_resizer_mainpath\":0 [fmt:YUYV8_2X8/1920x1080]'",
	"-V '\"rkisp1_resizer_mainpath\":0 [crop:(0,0)/1920x1080]'",
	"-V '\"rkisp1_resizer_mainpath\":1 [fmt:YUYV8_1_5X8/1280x720]'",
};

inline std::vector<std::string> with_first(std::string first, std::vector<std::string> rest)
{
	rest.insert(rest.begin(), first);
	return rest;
}

inline std::vector<std::string> vimc_calls(const std::string &sensor, const std::string &raw, const std::string &debayer,
				    uint32_t w, uint32_t h)
{
	const std::string size = std::to_string(w) + "x" + std::to_string(h);
	return {"-V '\"" + sensor + "\":0 [fmt:SBGGR8_1X8/" + size + "]'",
		"v4l2-ctl -d " + raw + " --set-fmt-video=width=" + std::to_string(w) + ",height=" +
			std::to_string(h) + ",pixelformat=BA81",
		"-V '\"" + debayer + "\":0 [fmt:SBGGR8_1X8/" + size + "]'",
		"-V '\"" + debayer + "\":1 [fmt:RGB888_1X24/" + size + "]'",
		"-V '\"Scaler\":0 [fmt:RGB888_1X24/" + size + "]'",
		"-V '\"Scaler\":0 [crop:(0,0)/" + size + "]'",
		"-V '\"Scaler\":1 [fmt:RGB888_1X24/" + size + "]'"};
}

}  // namespace media_boards

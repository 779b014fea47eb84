// SPDX-License-Identifier: GPL-2.0
/*
 * simisp: the sensors chosen by sensor=, and the vendor shape's proxy.
 *
 * A sensor is an in-module subdevice (MEDIA_ENT_F_CAM_SENSOR) with one
 * source pad, a discrete list of modes and codes, and the pixel rate control
 * that rkisp1 asks of every sensor it links.
 */
#include <linux/module.h>
#include <media/v4l2-common.h>

#include "simisp.h"

// Models four selectable camera sensors as tables of bus codes and discrete modes, and presents
// the chosen one to V4L2 as a subdevice with one source pad. simisp_sensor_find turns the
// parameter text into a table entry, and the callbacks reach that entry through the simisp_device
// stored as subdev data. The current format lives in the subdev state, seeded from the first code
// and first mode. simisp_sensor_init and simisp_proxy_init fill the same isp->sensor and
// isp->sensor_pad, so a device gets one or the other, and isp->sensor_info must be set before
// either.
static const u32 codes_1080p[] = { MEDIA_BUS_FMT_SRGGB10_1X10 };
static const struct simisp_mode modes_1080p[] = { { 1920, 1080, 30 } };

static const u32 codes_5mp[] = { MEDIA_BUS_FMT_SBGGR10_1X10 };
// Order matters: entry 0 is the default format, the proxy's only size and the basis of the pixel
// rate.
static const struct simisp_mode modes_5mp[] = {
	{ 2592, 1944, 15 },
	{ 1296, 972, 30 },
};

static const u32 codes_vga[] = { MEDIA_BUS_FMT_SGRBG8_1X8 };
static const struct simisp_mode modes_vga[] = { { 640, 480, 30 } };

static const u32 codes_yuv[] = {
	MEDIA_BUS_FMT_SRGGB10_1X10,
	MEDIA_BUS_FMT_YUYV8_1X16,
};
static const struct simisp_mode modes_yuv[] = {
	{ 1920, 1080, 30 },
	{ 1280, 720, 30 },
};

// The code and mode arguments must be real arrays, not pointers, because ARRAY_SIZE takes their
// lengths here.
#define SENSOR(p, n, a, c, m) { \
	.param = p, .name = n, .addr = a, \
	.codes = c, .num_codes = ARRAY_SIZE(c), \
	.modes = m, .num_modes = ARRAY_SIZE(m) }

static const struct simisp_sensor_info sensors[] = {
	/* 16:9, one 1920x1080 mode */
	SENSOR("1080p", "sim-1080p", "0010", codes_1080p, modes_1080p),
	/* 4:3 only: 2592x1944 and 1296x972 */
	SENSOR("5mp", "sim-5mp", "0036", codes_5mp, modes_5mp),
	/* 640x480 only */
	SENSOR("vga", "sim-vga", "0021", codes_vga, modes_vga),
	/* Bayer and YUV codes */
	SENSOR("yuv", "sim-yuv", "003c", codes_yuv, modes_yuv),
};

const struct simisp_sensor_info *simisp_sensor_find(const char *param)
{
	unsigned int i;

	// sysfs_streq ignores one trailing newline, so "5mp\n" matches as well. The result points into
	// the static table and is not to be freed; unknown text gives NULL.
	for (i = 0; i < ARRAY_SIZE(sensors); i++)
		if (sysfs_streq(param, sensors[i].param))
			return &sensors[i];
	return NULL;
}

static struct simisp_device *sd_to_isp(struct v4l2_subdev *sd)
{
	return v4l2_get_subdevdata(sd);
}

static bool sensor_has_code(const struct simisp_sensor_info *info, u32 code)
{
	unsigned int i;

	for (i = 0; i < info->num_codes; i++)
		if (info->codes[i] == code)
			return true;
	return false;
}

/* A sensor's colour: raw for Bayer, BT.601 limited range for YUV. */
static void sensor_colour(struct v4l2_mbus_framefmt *fmt)
{
	const struct simisp_mbus_info *mi = simisp_mbus_info(fmt->code);

	fmt->field = V4L2_FIELD_NONE;
	// A code that simisp_mbus_info does not know takes the raw branch, like Bayer.
	if (mi && mi->pixel_enc == V4L2_PIXEL_ENC_YUV) {
		fmt->colorspace = V4L2_COLORSPACE_SRGB;
		fmt->xfer_func = V4L2_XFER_FUNC_SRGB;
		fmt->ycbcr_enc = V4L2_YCBCR_ENC_601;
		fmt->quantization = V4L2_QUANTIZATION_LIM_RANGE;
	} else {
		fmt->colorspace = V4L2_COLORSPACE_RAW;
		fmt->xfer_func = V4L2_XFER_FUNC_NONE;
		fmt->ycbcr_enc = V4L2_YCBCR_ENC_601;
		fmt->quantization = V4L2_QUANTIZATION_FULL_RANGE;
	}
}

static void sensor_default(const struct simisp_sensor_info *info,
			   struct v4l2_mbus_framefmt *fmt)
{
	memset(fmt, 0, sizeof(*fmt));
	fmt->code = info->codes[0];
	fmt->width = info->modes[0].width;
	fmt->height = info->modes[0].height;
	// Must follow the assignment of fmt->code, from which the colour fields are derived.
	sensor_colour(fmt);
}

/*
 * The vendor shape sets its sensor up from the node's size: the smallest
 * mode that covers it, else the largest.
 */
void simisp_sensor_best_mode(const struct simisp_sensor_info *info, u32 width,
			     u32 height, struct v4l2_mbus_framefmt *fmt)
{
	// Starting from entry 0 requires at least one mode. With the 5mp table, 1280x720 is covered by
	// both modes and gets the smaller, 1296x972; 1920x1080 is covered by 2592x1944 alone;
	// 4000x3000 is covered by none and falls back to the largest, 2592x1944.
	const struct simisp_mode *best = NULL, *largest = &info->modes[0];
	unsigned int i;

	for (i = 0; i < info->num_modes; i++) {
		const struct simisp_mode *m = &info->modes[i];

		if (m->width * m->height > largest->width * largest->height)
			largest = m;
		if (m->width >= width && m->height >= height &&
		    (!best || m->width * m->height < best->width * best->height))
			best = m;
	}
	if (!best)
		best = largest;
	// Fills in the first code and its colour; only the size is then replaced.
	sensor_default(info, fmt);
	fmt->width = best->width;
	fmt->height = best->height;
}

static int sensor_init_cfg(struct v4l2_subdev *sd,
			   struct v4l2_subdev_state *state)
{
	// The proxy shares this callback, which is what fixes its format to the first code and mode.
	sensor_default(sd_to_isp(sd)->sensor_info,
		       v4l2_subdev_get_pad_format(sd, state, 0));
	return 0;
}

static int sensor_enum_mbus_code(struct v4l2_subdev *sd,
				 struct v4l2_subdev_state *state,
				 struct v4l2_subdev_mbus_code_enum *code)
{
	const struct simisp_sensor_info *info = sd_to_isp(sd)->sensor_info;

	if (code->index >= info->num_codes)
		return -EINVAL;
	code->code = info->codes[code->index];
	return 0;
}

static int sensor_enum_frame_size(struct v4l2_subdev *sd,
				  struct v4l2_subdev_state *state,
				  struct v4l2_subdev_frame_size_enum *fse)
{
	const struct simisp_sensor_info *info = sd_to_isp(sd)->sensor_info;

	// Every code offers the same mode list, so the code is only checked for membership and does
	// not affect the index.
	if (fse->index >= info->num_modes || !sensor_has_code(info, fse->code))
		return -EINVAL;
	fse->min_width = fse->max_width = info->modes[fse->index].width;
	fse->min_height = fse->max_height = info->modes[fse->index].height;
	return 0;
}

static int sensor_enum_frame_interval(struct v4l2_subdev *sd,
				      struct v4l2_subdev_state *state,
				      struct v4l2_subdev_frame_interval_enum *fie)
{
	const struct simisp_sensor_info *info = sd_to_isp(sd)->sensor_info;
	unsigned int i;

	// Each size has exactly one rate, so only index 0 exists. For 5mp, 1296x972 yields 1/30 s and
	// 2592x1944 yields 1/15 s; a size outside the table is refused.
	if (fie->index > 0 || !sensor_has_code(info, fie->code))
		return -EINVAL;
	for (i = 0; i < info->num_modes; i++) {
		if (info->modes[i].width == fie->width &&
		    info->modes[i].height == fie->height) {
			fie->interval.numerator = 1;
			fie->interval.denominator = info->modes[i].fps;
			return 0;
		}
	}
	return -EINVAL;
}

static int sensor_set_fmt(struct v4l2_subdev *sd,
			  struct v4l2_subdev_state *state,
			  struct v4l2_subdev_format *format)
{
	const struct simisp_sensor_info *info = sd_to_isp(sd)->sensor_info;
	// The state passed in decides whether this touches the TRY or the ACTIVE format, so
	// format->which needs no test here.
	struct v4l2_mbus_framefmt *fmt = v4l2_subdev_get_pad_format(sd, state, 0);
	const struct simisp_mode *mode;
	u32 code = format->format.code;

	// Nearest means the smallest sum of width and height differences, which may pick a mode
	// smaller than the request. For 5mp asked for 1920x1080, the sums are 1536 for 2592x1944 and
	// 732 for 1296x972, so the latter wins, whereas simisp_sensor_best_mode would choose
	// 2592x1944.
	mode = v4l2_find_nearest_size(info->modes, info->num_modes, width, height,
				      format->format.width, format->format.height);
	// Resetting first makes an unsupported code fall back to the first one instead of failing the
	// call.
	sensor_default(info, fmt);
	if (sensor_has_code(info, code))
		fmt->code = code;
	fmt->width = mode->width;
	fmt->height = mode->height;
	// Run again because the code may have moved from Bayer to YUV; colour values sent by the
	// caller are overwritten.
	sensor_colour(fmt);
	format->format = *fmt;
	return 0;
}

static int sensor_g_frame_interval(struct v4l2_subdev *sd,
				   struct v4l2_subdev_frame_interval *fi)
{
	struct simisp_device *isp = sd_to_isp(sd);
	struct v4l2_subdev_state *state;
	const struct v4l2_mbus_framefmt *fmt;
	unsigned int i;

	fi->interval.numerator = 1;
	fi->interval.denominator = isp->sensor_info->modes[0].fps;
	// This callback is handed no state, so it locks the active one itself and must unlock it
	// before returning. The first mode's rate set above stands if no size matches.
	state = v4l2_subdev_lock_and_get_active_state(sd);
	fmt = v4l2_subdev_get_pad_format(sd, state, 0);
	for (i = 0; i < isp->sensor_info->num_modes; i++)
		if (isp->sensor_info->modes[i].width == fmt->width &&
		    isp->sensor_info->modes[i].height == fmt->height)
			fi->interval.denominator = isp->sensor_info->modes[i].fps;
	v4l2_subdev_unlock_state(state);
	return 0;
}

static int sensor_s_stream(struct v4l2_subdev *sd, int enable)
{
	// Nothing needs starting, since the capture thread generates the frames; success lets the
	// pipeline start continue.
	return 0;
}

static const struct v4l2_subdev_pad_ops sensor_pad_ops = {
	.init_cfg = sensor_init_cfg,
	.enum_mbus_code = sensor_enum_mbus_code,
	.enum_frame_size = sensor_enum_frame_size,
	.enum_frame_interval = sensor_enum_frame_interval,
	.get_fmt = v4l2_subdev_get_fmt,
	.set_fmt = sensor_set_fmt,
};

static const struct v4l2_subdev_video_ops sensor_video_ops = {
	.g_frame_interval = sensor_g_frame_interval,
	.s_stream = sensor_s_stream,
};

static const struct v4l2_subdev_ops sensor_ops = {
	.pad = &sensor_pad_ops,
	.video = &sensor_video_ops,
};

int simisp_sensor_init(struct simisp_device *isp, unsigned int bus)
{
	const struct simisp_sensor_info *info = isp->sensor_info;
	struct v4l2_subdev *sd = &isp->sensor;
	// The cast makes the whole product 64-bit. For 5mp it is 2592 * 1944 * 15 = 75582720, and it
	// stays so when 1296x972 is selected.
	s64 rate = (s64)info->modes[0].width * info->modes[0].height *
		   info->modes[0].fps;
	int ret;

	// Must come first, since it resets fields such as the flags, name and subdev data that are set
	// below.
	v4l2_subdev_init(sd, &sensor_ops);
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sd->entity.function = MEDIA_ENT_F_CAM_SENSOR;
	sd->owner = THIS_MODULE;
	sd->dev = &isp->pdev->dev;
	// For 5mp on bus 1 this gives "sim-5mp 1-0036".
	snprintf(sd->name, sizeof(sd->name), "%s %u-%s", info->name, bus,
		 info->addr);
	v4l2_set_subdevdata(sd, isp);

	/*
	 * rkisp1-csi.c, rkisp1_csi_link_sensor: rkisp1 refuses a sensor
	 * without V4L2_CID_PIXEL_RATE.
	 */
	v4l2_ctrl_handler_init(&isp->sensor_ctrls, 1);
	// Minimum, maximum and default are equal, so the control can hold just this value, and no
	// control ops are needed.
	v4l2_ctrl_new_std(&isp->sensor_ctrls, NULL, V4L2_CID_PIXEL_RATE,
			  rate, rate, 1, rate);
	// The handler latches the first error from adding a control, so one check here covers the call
	// above.
	if (isp->sensor_ctrls.error)
		return isp->sensor_ctrls.error;
	sd->ctrl_handler = &isp->sensor_ctrls;

	isp->sensor_pad.flags = MEDIA_PAD_FL_SOURCE;
	ret = media_entity_pads_init(&sd->entity, 1, &isp->sensor_pad);
	if (ret)
		return ret;
	return simisp_subdev_finish(sd);
}

/*
 * The proxy: an entity a vendor kernel puts before its ISP in place of the
 * sensor (MEDIA_ENT_F_PROC_VIDEO_COMPOSER), with nothing upstream. Its one
 * format is the chosen sensor's first mode, whatever is asked.
 */
static int proxy_enum_mbus_code(struct v4l2_subdev *sd,
				struct v4l2_subdev_state *state,
				struct v4l2_subdev_mbus_code_enum *code)
{
	// For the yuv sensor only the Bayer code is listed, although the sensor itself offers a YUV
	// code too.
	if (code->index > 0)
		return -EINVAL;
	code->code = sd_to_isp(sd)->sensor_info->codes[0];
	return 0;
}

static int proxy_enum_frame_size(struct v4l2_subdev *sd,
				 struct v4l2_subdev_state *state,
				 struct v4l2_subdev_frame_size_enum *fse)
{
	const struct simisp_sensor_info *info = sd_to_isp(sd)->sensor_info;

	if (fse->index > 0 || fse->code != info->codes[0])
		return -EINVAL;
	fse->min_width = fse->max_width = info->modes[0].width;
	fse->min_height = fse->max_height = info->modes[0].height;
	return 0;
}

static int proxy_set_fmt(struct v4l2_subdev *sd,
			 struct v4l2_subdev_state *state,
			 struct v4l2_subdev_format *format)
{
	// Overwrites the request with the stored format, and callers must use what comes back. With
	// 5mp and an 800x600 node, vendor_setup asks for 1296x972 but gets 2592x1944, which it then
	// passes to the ISP's sink.
	format->format = *v4l2_subdev_get_pad_format(sd, state, 0);
	return 0;
}

static const struct v4l2_subdev_pad_ops proxy_pad_ops = {
	.init_cfg = sensor_init_cfg,
	.enum_mbus_code = proxy_enum_mbus_code,
	.enum_frame_size = proxy_enum_frame_size,
	.get_fmt = v4l2_subdev_get_fmt,
	.set_fmt = proxy_set_fmt,
};

static const struct v4l2_subdev_video_ops proxy_video_ops = {
	.s_stream = sensor_s_stream,
};

static const struct v4l2_subdev_ops proxy_ops = {
	.pad = &proxy_pad_ops,
	.video = &proxy_video_ops,
};

// Unlike simisp_sensor_init, this attaches no control handler, so the proxy reports no pixel rate,
// and its name does not depend on the chosen sensor.
int simisp_proxy_init(struct simisp_device *isp)
{
	struct v4l2_subdev *sd = &isp->sensor;
	int ret;

	v4l2_subdev_init(sd, &proxy_ops);
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sd->entity.function = MEDIA_ENT_F_PROC_VIDEO_COMPOSER;
	sd->owner = THIS_MODULE;
	sd->dev = &isp->pdev->dev;
	strscpy(sd->name, "rkcif-mipi-lvds-sditf", sizeof(sd->name));
	v4l2_set_subdevdata(sd, isp);
	isp->sensor_pad.flags = MEDIA_PAD_FL_SOURCE;
	ret = media_entity_pads_init(&sd->entity, 1, &isp->sensor_pad);
	if (ret)
		return ret;
	return simisp_subdev_finish(sd);
}

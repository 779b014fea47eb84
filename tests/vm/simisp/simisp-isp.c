// SPDX-License-Identifier: GPL-2.0
/*
 * simisp: the subdevices between the sensor and the nodes. For the mainline
 * shape rkisp1_csi, rkisp1_isp and the two resizers, whose format rules are
 * ported from rkisp1 of Linux 6.1 (file, function and lines in 6.1.194
 * beside each); for the vendor shape rkisp-isp-subdev.
 *
 * Unlike rkisp1 6.1, which keeps its ACTIVE formats in pad_cfg arrays of its
 * own, every subdevice here keeps them in the core's active state
 * (v4l2_subdev_init_finalize): the core passes that state for ACTIVE and
 * the file handle's state for TRY, and both are made by init_cfg, so one
 * function serves both as rkisp1's do through rkisp1_*_get_pad_fmt.
 */
#include <linux/module.h>
#include <media/v4l2-rect.h>

#include "simisp.h"

/* rkisp1-isp.c:20-21 */
#define RKISP1_DEF_SINK_PAD_FMT MEDIA_BUS_FMT_SRGGB10_1X10
#define RKISP1_DEF_SRC_PAD_FMT MEDIA_BUS_FMT_YUYV8_2X8
/* rkisp1-csi.c:26 */
#define RKISP1_CSI_DEF_FMT MEDIA_BUS_FMT_SRGGB10_1X10
/* rkisp1-resizer.c:16 */
#define RKISP1_RSZ_DEF_FMT MEDIA_BUS_FMT_YUYV8_2X8

#define fmt_of(sd, state, pad) v4l2_subdev_get_pad_format(sd, state, pad)
#define crop_of(sd, state, pad) v4l2_subdev_get_pad_crop(sd, state, pad)

static struct simisp_device *sd_to_isp(struct v4l2_subdev *sd)
{
	return v4l2_get_subdevdata(sd);
}

/* rkisp1-common.c:13-131, rkisp1_formats: the codes and on which ISP pads */
#define BAYER(c) { MEDIA_BUS_FMT_##c, V4L2_PIXEL_ENC_BAYER, \
		   RKISP1_ISP_SD_SINK | RKISP1_ISP_SD_SRC }
#define YUV_SINK(c) { MEDIA_BUS_FMT_##c, V4L2_PIXEL_ENC_YUV, RKISP1_ISP_SD_SINK }
static const struct simisp_mbus_info rkisp1_formats[] = {
	{ MEDIA_BUS_FMT_YUYV8_2X8, V4L2_PIXEL_ENC_YUV, RKISP1_ISP_SD_SRC },
	BAYER(SRGGB10_1X10), BAYER(SBGGR10_1X10), BAYER(SGBRG10_1X10),
	BAYER(SGRBG10_1X10), BAYER(SRGGB12_1X12), BAYER(SBGGR12_1X12),
	BAYER(SGBRG12_1X12), BAYER(SGRBG12_1X12), BAYER(SRGGB8_1X8),
	BAYER(SBGGR8_1X8), BAYER(SGBRG8_1X8), BAYER(SGRBG8_1X8),
	YUV_SINK(YUYV8_1X16), YUV_SINK(YVYU8_1X16), YUV_SINK(UYVY8_1X16),
	YUV_SINK(VYUY8_1X16),
};

/* rkisp1-common.c:141-153, rkisp1_mbus_info_get_by_code */
const struct simisp_mbus_info *simisp_mbus_info(u32 code)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(rkisp1_formats); i++)
		if (rkisp1_formats[i].mbus_code == code)
			return &rkisp1_formats[i];
	return NULL;
}

/*
 * rkisp1-common.c:155-180, rkisp1_sd_adjust_crop_rect and
 * rkisp1_sd_adjust_crop: at least 32x32, moved and cut to fit in the bounds
 * (v4l2_rect_map_inside: the bounds' offset counts).
 */
static void rkisp1_sd_adjust_crop_rect(struct v4l2_rect *crop,
				       const struct v4l2_rect *bounds)
{
	static const struct v4l2_rect min_crop = {
		.width = RKISP1_ISP_MIN_WIDTH,
		.height = RKISP1_ISP_MIN_HEIGHT,
	};

	v4l2_rect_set_min_size(crop, &min_crop);
	v4l2_rect_map_inside(crop, bounds);
}

static void rkisp1_sd_adjust_crop(struct v4l2_rect *crop,
				  const struct v4l2_mbus_framefmt *bounds)
{
	struct v4l2_rect r = { 0, 0, bounds->width, bounds->height };

	rkisp1_sd_adjust_crop_rect(crop, &r);
}

/* rkisp1-isp.c:390-408 (the loop of rkisp1_isp_enum_mbus_code): the
 * index-th code of rkisp1_formats allowed in direction dir */
static const struct simisp_mbus_info *isp_code_at(unsigned int index, u32 dir)
{
	unsigned int i, pos = 0;

	for (i = 0; i < ARRAY_SIZE(rkisp1_formats); i++) {
		if (!(rkisp1_formats[i].direction & dir))
			continue;
		if (pos++ == index)
			return &rkisp1_formats[i];
	}
	return NULL;
}

int simisp_subdev_finish(struct v4l2_subdev *sd)
{
	return v4l2_subdev_init_finalize(sd);
}

/* --------------------------------------------------------------- the CSI */

/* rkisp1-csi.c:262-307, rkisp1_csi_enum_mbus_code: the source pad offers
 * the sink's code only, the sink every code the ISP's sink takes */
static int csi_enum_mbus_code(struct v4l2_subdev *sd,
			      struct v4l2_subdev_state *state,
			      struct v4l2_subdev_mbus_code_enum *code)
{
	const struct simisp_mbus_info *mi;

	if (code->pad == RKISP1_CSI_PAD_SRC) {
		if (code->index)
			return -EINVAL;
		code->code = fmt_of(sd, state, RKISP1_CSI_PAD_SINK)->code;
		return 0;
	}
	mi = isp_code_at(code->index, RKISP1_ISP_SD_SINK);
	if (!mi)
		return -EINVAL;
	code->code = mi->mbus_code;
	return 0;
}

/* rkisp1-csi.c:309-327, rkisp1_csi_init_config */
static int csi_init_cfg(struct v4l2_subdev *sd, struct v4l2_subdev_state *state)
{
	struct v4l2_mbus_framefmt *sink = fmt_of(sd, state, RKISP1_CSI_PAD_SINK);

	sink->width = RKISP1_DEFAULT_WIDTH;
	sink->height = RKISP1_DEFAULT_HEIGHT;
	sink->field = V4L2_FIELD_NONE;
	sink->code = RKISP1_CSI_DEF_FMT;
	*fmt_of(sd, state, RKISP1_CSI_PAD_SRC) = *sink;
	return 0;
}

/* rkisp1-csi.c:343-388, rkisp1_csi_set_fmt: the source pad always matches
 * the sink; an unknown code becomes SRGGB10_1X10; sizes are clamped to
 * 32x32..4032x3024; the sink's format is copied to the source */
static int csi_set_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		       struct v4l2_subdev_format *fmt)
{
	struct v4l2_mbus_framefmt *sink = fmt_of(sd, state, RKISP1_CSI_PAD_SINK);
	const struct simisp_mbus_info *mi;

	if (fmt->pad == RKISP1_CSI_PAD_SRC) {
		fmt->format = *fmt_of(sd, state, RKISP1_CSI_PAD_SRC);
		return 0;
	}
	sink->code = fmt->format.code;
	mi = simisp_mbus_info(sink->code);
	if (!mi || !(mi->direction & RKISP1_ISP_SD_SINK))
		sink->code = RKISP1_CSI_DEF_FMT;
	sink->width = clamp_t(u32, fmt->format.width, RKISP1_ISP_MIN_WIDTH,
			      RKISP1_ISP_MAX_WIDTH);
	sink->height = clamp_t(u32, fmt->format.height, RKISP1_ISP_MIN_HEIGHT,
			       RKISP1_ISP_MAX_HEIGHT);
	fmt->format = *sink;
	*fmt_of(sd, state, RKISP1_CSI_PAD_SRC) = *sink;
	return 0;
}

/*
 * Starts, or stops, the subdevice that feeds pad through its one enabled
 * link, kept in *running: what rkisp1's CSI receiver and ISP both do in
 * s_stream before their own hardware. EPIPE without exactly one enabled
 * link into pad.
 */
static int stream_upstream(struct media_pad *pad, struct v4l2_subdev **running, int enable)
{
	struct media_pad *source_pad;
	struct v4l2_subdev *source;
	int ret;

	if (!enable) {
		v4l2_subdev_call(*running, video, s_stream, false);
		*running = NULL;
		return 0;
	}
	source_pad = media_pad_remote_pad_unique(pad);
	if (IS_ERR(source_pad))
		return -EPIPE;
	source = media_entity_to_v4l2_subdev(source_pad->entity);
	if (!source)
		return -EPIPE;
	ret = v4l2_subdev_call(source, video, s_stream, true);
	if (ret)
		return ret;
	*running = source;
	return 0;
}

/* rkisp1-csi.c:394-443, rkisp1_csi_s_stream: EPIPE without exactly one
 * enabled source linked in (the sensor) */
static int csi_s_stream(struct v4l2_subdev *sd, int enable)
{
	struct simisp_device *isp = sd_to_isp(sd);

	return stream_upstream(&isp->csi_pads[RKISP1_CSI_PAD_SINK], &isp->csi_source, enable);
}

/* rkisp1-csi.c:449-467 */
static const struct media_entity_operations csi_media_ops = {
	.link_validate = v4l2_subdev_link_validate,
};
static const struct v4l2_subdev_pad_ops csi_pad_ops = {
	.init_cfg = csi_init_cfg,
	.enum_mbus_code = csi_enum_mbus_code,
	.get_fmt = v4l2_subdev_get_fmt,
	.set_fmt = csi_set_fmt,
};
static const struct v4l2_subdev_video_ops csi_video_ops = {
	.s_stream = csi_s_stream,
};
static const struct v4l2_subdev_ops csi_ops = {
	.pad = &csi_pad_ops,
	.video = &csi_video_ops,
};

/* rkisp1-csi.c:469-516, rkisp1_csi_register: "rkisp1_csi", a bridge, both
 * pads MUST_CONNECT */
int simisp_csi_init(struct simisp_device *isp)
{
	struct v4l2_subdev *sd = &isp->csi;
	int ret;

	v4l2_subdev_init(sd, &csi_ops);
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sd->entity.ops = &csi_media_ops;
	sd->entity.function = MEDIA_ENT_F_VID_IF_BRIDGE;
	sd->owner = THIS_MODULE;
	sd->dev = &isp->pdev->dev;
	strscpy(sd->name, "rkisp1_csi", sizeof(sd->name));
	v4l2_set_subdevdata(sd, isp);
	isp->csi_pads[RKISP1_CSI_PAD_SINK].flags = MEDIA_PAD_FL_SINK |
						   MEDIA_PAD_FL_MUST_CONNECT;
	isp->csi_pads[RKISP1_CSI_PAD_SRC].flags = MEDIA_PAD_FL_SOURCE |
						  MEDIA_PAD_FL_MUST_CONNECT;
	ret = media_entity_pads_init(&sd->entity, RKISP1_CSI_PAD_NUM,
				     isp->csi_pads);
	return ret ? ret : simisp_subdev_finish(sd);
}

/* --------------------------------------------------------------- the ISP */

/* rkisp1-isp.c:372-411, rkisp1_isp_enum_mbus_code: the sink takes the
 * Bayer and YUV 1X16 codes, the source gives Bayer or YUYV8_2X8 (whose
 * quantization can be set: V4L2_SUBDEV_MBUS_CODE_CSC_QUANTIZATION), the
 * parameters and statistics pads METADATA_FIXED */
static int isp_enum_mbus_code(struct v4l2_subdev *sd,
			      struct v4l2_subdev_state *state,
			      struct v4l2_subdev_mbus_code_enum *code)
{
	const struct simisp_mbus_info *mi;
	u32 dir;

	if (code->pad == RKISP1_ISP_PAD_SINK_VIDEO) {
		dir = RKISP1_ISP_SD_SINK;
	} else if (code->pad == RKISP1_ISP_PAD_SOURCE_VIDEO) {
		dir = RKISP1_ISP_SD_SRC;
	} else {
		if (code->index > 0)
			return -EINVAL;
		code->code = MEDIA_BUS_FMT_METADATA_FIXED;
		return 0;
	}
	mi = isp_code_at(code->index, dir);
	if (!mi)
		return -EINVAL;
	code->code = mi->mbus_code;
	if (mi->pixel_enc == V4L2_PIXEL_ENC_YUV && dir == RKISP1_ISP_SD_SRC)
		code->flags = V4L2_SUBDEV_MBUS_CODE_CSC_QUANTIZATION;
	return 0;
}

/* rkisp1-isp.c:413-444, rkisp1_isp_enum_frame_size: one range,
 * 32x32..4032x3024, for a code the pad takes */
static int isp_enum_frame_size(struct v4l2_subdev *sd,
			       struct v4l2_subdev_state *state,
			       struct v4l2_subdev_frame_size_enum *fse)
{
	const struct simisp_mbus_info *mi;

	if (fse->pad == RKISP1_ISP_PAD_SINK_PARAMS ||
	    fse->pad == RKISP1_ISP_PAD_SOURCE_STATS)
		return -ENOTTY;
	if (fse->index > 0)
		return -EINVAL;
	mi = simisp_mbus_info(fse->code);
	if (!mi)
		return -EINVAL;
	if (!(mi->direction & RKISP1_ISP_SD_SINK) &&
	    fse->pad == RKISP1_ISP_PAD_SINK_VIDEO)
		return -EINVAL;
	if (!(mi->direction & RKISP1_ISP_SD_SRC) &&
	    fse->pad == RKISP1_ISP_PAD_SOURCE_VIDEO)
		return -EINVAL;
	fse->min_width = RKISP1_ISP_MIN_WIDTH;
	fse->max_width = RKISP1_ISP_MAX_WIDTH;
	fse->min_height = RKISP1_ISP_MIN_HEIGHT;
	fse->max_height = RKISP1_ISP_MAX_HEIGHT;
	return 0;
}

/* rkisp1-isp.c:446-496, rkisp1_isp_init_config: 800x600 SRGGB10 raw in,
 * YUYV8_2X8 sRGB BT.601 limited range out, both crops the whole frame */
static int isp_init_cfg(struct v4l2_subdev *sd, struct v4l2_subdev_state *state)
{
	struct v4l2_mbus_framefmt *sink, *src;
	struct v4l2_rect *sink_crop;

	sink = fmt_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO);
	sink->width = RKISP1_DEFAULT_WIDTH;
	sink->height = RKISP1_DEFAULT_HEIGHT;
	sink->field = V4L2_FIELD_NONE;
	sink->code = RKISP1_DEF_SINK_PAD_FMT;
	sink->colorspace = V4L2_COLORSPACE_RAW;
	sink->xfer_func = V4L2_XFER_FUNC_NONE;
	sink->ycbcr_enc = V4L2_YCBCR_ENC_601;
	sink->quantization = V4L2_QUANTIZATION_FULL_RANGE;

	sink_crop = crop_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO);
	*sink_crop = (struct v4l2_rect){ 0, 0, RKISP1_DEFAULT_WIDTH,
					 RKISP1_DEFAULT_HEIGHT };

	src = fmt_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO);
	*src = *sink;
	src->code = RKISP1_DEF_SRC_PAD_FMT;
	src->colorspace = V4L2_COLORSPACE_SRGB;
	src->xfer_func = V4L2_XFER_FUNC_SRGB;
	src->ycbcr_enc = V4L2_YCBCR_ENC_601;
	src->quantization = V4L2_QUANTIZATION_LIM_RANGE;
	*crop_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO) = *sink_crop;

	sink = fmt_of(sd, state, RKISP1_ISP_PAD_SINK_PARAMS);
	sink->width = 0;
	sink->height = 0;
	sink->field = V4L2_FIELD_NONE;
	sink->code = MEDIA_BUS_FMT_METADATA_FIXED;
	*fmt_of(sd, state, RKISP1_ISP_PAD_SOURCE_STATS) = *sink;
	return 0;
}

/*
 * rkisp1-isp.c:498-602, rkisp1_isp_set_src_fmt. The source's code must be
 * one the source gives, else YUYV8_2X8; YUV in cannot become Bayer out; the
 * size is the source crop's; the colour is the sink's, but Bayer in and YUV
 * out is limited range. Only with V4L2_MBUS_FRAMEFMT_SET_CSC and YUV out is
 * the asked range (and, Bayer in, the asked colorspace, transfer function
 * and encoding) kept. Every call without SET_CSC, which is every call the
 * sink format and the crops propagate here, so resets the range.
 */
static void isp_set_src_fmt(struct v4l2_subdev *sd,
			    struct v4l2_subdev_state *state,
			    struct v4l2_mbus_framefmt *format)
{
	struct v4l2_mbus_framefmt *sink = fmt_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO);
	struct v4l2_mbus_framefmt *src = fmt_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO);
	const struct v4l2_rect *src_crop = crop_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO);
	const struct simisp_mbus_info *sink_info, *src_info;
	bool set_csc;

	sink_info = simisp_mbus_info(sink->code);
	src->code = format->code;
	src_info = simisp_mbus_info(src->code);
	if (!src_info || !(src_info->direction & RKISP1_ISP_SD_SRC)) {
		src->code = RKISP1_DEF_SRC_PAD_FMT;
		src_info = simisp_mbus_info(src->code);
	}
	if (sink_info->pixel_enc == V4L2_PIXEL_ENC_YUV &&
	    src_info->pixel_enc == V4L2_PIXEL_ENC_BAYER) {
		src->code = sink->code;
		src_info = sink_info;
	}

	src->width = src_crop->width;
	src->height = src_crop->height;

	src->colorspace = sink->colorspace;
	src->xfer_func = sink->xfer_func;
	src->ycbcr_enc = sink->ycbcr_enc;
	if (sink_info->pixel_enc == V4L2_PIXEL_ENC_BAYER &&
	    src_info->pixel_enc == V4L2_PIXEL_ENC_YUV)
		src->quantization = V4L2_QUANTIZATION_LIM_RANGE;
	else
		src->quantization = sink->quantization;

	set_csc = format->flags & V4L2_MBUS_FRAMEFMT_SET_CSC;
	if (set_csc && src_info->pixel_enc == V4L2_PIXEL_ENC_YUV) {
		if (sink_info->pixel_enc == V4L2_PIXEL_ENC_BAYER) {
			if (format->colorspace != V4L2_COLORSPACE_DEFAULT)
				src->colorspace = format->colorspace;
			if (format->xfer_func != V4L2_XFER_FUNC_DEFAULT)
				src->xfer_func = format->xfer_func;
			if (format->ycbcr_enc != V4L2_YCBCR_ENC_DEFAULT)
				src->ycbcr_enc = format->ycbcr_enc;
		}
		if (format->quantization != V4L2_QUANTIZATION_DEFAULT)
			src->quantization = format->quantization;
	}

	*format = *src;
	if (set_csc)
		format->flags |= V4L2_MBUS_FRAMEFMT_SET_CSC;
}

/* rkisp1-isp.c:604-631, rkisp1_isp_set_src_crop: left and width rounded up
 * to even, then bounded by the sink crop rectangle, its offset included
 * (the source crop lies inside the sink crop); the source format follows */
static void isp_set_src_crop(struct v4l2_subdev *sd,
			     struct v4l2_subdev_state *state, struct v4l2_rect *r)
{
	struct v4l2_rect *src_crop = crop_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO);
	const struct v4l2_rect *sink_crop = crop_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO);

	src_crop->left = ALIGN(r->left, 2);
	src_crop->width = ALIGN(r->width, 2);
	src_crop->top = r->top;
	src_crop->height = r->height;
	rkisp1_sd_adjust_crop_rect(src_crop, sink_crop);
	*r = *src_crop;

	isp_set_src_fmt(sd, state, fmt_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO));
}

/* rkisp1-isp.c:633-659, rkisp1_isp_set_sink_crop: bounded by the sink
 * format; the source crop follows */
static void isp_set_sink_crop(struct v4l2_subdev *sd,
			      struct v4l2_subdev_state *state, struct v4l2_rect *r)
{
	struct v4l2_rect *sink_crop = crop_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO);

	sink_crop->left = ALIGN(r->left, 2);
	sink_crop->width = ALIGN(r->width, 2);
	sink_crop->top = r->top;
	sink_crop->height = r->height;
	rkisp1_sd_adjust_crop(sink_crop, fmt_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO));
	*r = *sink_crop;

	isp_set_src_crop(sd, state, crop_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO));
}

/* rkisp1-isp.c:661-727, rkisp1_isp_set_sink_fmt: a code the sink takes,
 * else SRGGB10_1X10; 32x32..4032x3024; Bayer is full range BT.601, YUV
 * keeps what is asked (defaults by its colorspace); the crops follow */
static void isp_set_sink_fmt(struct v4l2_subdev *sd,
			     struct v4l2_subdev_state *state,
			     struct v4l2_mbus_framefmt *format)
{
	struct v4l2_mbus_framefmt *sink = fmt_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO);
	const struct simisp_mbus_info *mi;
	bool is_yuv;

	sink->code = format->code;
	mi = simisp_mbus_info(sink->code);
	if (!mi || !(mi->direction & RKISP1_ISP_SD_SINK)) {
		sink->code = RKISP1_DEF_SINK_PAD_FMT;
		mi = simisp_mbus_info(sink->code);
	}
	sink->width = clamp_t(u32, format->width, RKISP1_ISP_MIN_WIDTH,
			      RKISP1_ISP_MAX_WIDTH);
	sink->height = clamp_t(u32, format->height, RKISP1_ISP_MIN_HEIGHT,
			       RKISP1_ISP_MAX_HEIGHT);

	is_yuv = mi->pixel_enc == V4L2_PIXEL_ENC_YUV;
	sink->colorspace = format->colorspace ? :
			   (is_yuv ? V4L2_COLORSPACE_SRGB : V4L2_COLORSPACE_RAW);
	sink->xfer_func = format->xfer_func ? :
			  V4L2_MAP_XFER_FUNC_DEFAULT(sink->colorspace);
	if (is_yuv) {
		sink->ycbcr_enc = format->ycbcr_enc ? :
			V4L2_MAP_YCBCR_ENC_DEFAULT(sink->colorspace);
		sink->quantization = format->quantization ? :
			V4L2_MAP_QUANTIZATION_DEFAULT(false, sink->colorspace,
						      sink->ycbcr_enc);
	} else {
		sink->ycbcr_enc = V4L2_YCBCR_ENC_601;
		sink->quantization = V4L2_QUANTIZATION_FULL_RANGE;
	}
	*format = *sink;

	isp_set_sink_crop(sd, state, crop_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO));
}

/* rkisp1-isp.c:742-761, rkisp1_isp_set_fmt */
static int isp_set_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		       struct v4l2_subdev_format *fmt)
{
	if (fmt->pad == RKISP1_ISP_PAD_SINK_VIDEO)
		isp_set_sink_fmt(sd, state, &fmt->format);
	else if (fmt->pad == RKISP1_ISP_PAD_SOURCE_VIDEO)
		isp_set_src_fmt(sd, state, &fmt->format);
	else
		fmt->format = *fmt_of(sd, state, fmt->pad);
	return 0;
}

/* rkisp1-isp.c:763-801, rkisp1_isp_get_selection: the sink crop's bounds
 * are the sink format, the source crop's are the sink crop */
static int isp_get_selection(struct v4l2_subdev *sd,
			     struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel)
{
	if (sel->pad != RKISP1_ISP_PAD_SOURCE_VIDEO &&
	    sel->pad != RKISP1_ISP_PAD_SINK_VIDEO)
		return -EINVAL;
	switch (sel->target) {
	case V4L2_SEL_TGT_CROP_BOUNDS:
		if (sel->pad == RKISP1_ISP_PAD_SINK_VIDEO) {
			const struct v4l2_mbus_framefmt *f =
				fmt_of(sd, state, sel->pad);

			sel->r = (struct v4l2_rect){ 0, 0, f->width, f->height };
		} else {
			sel->r = *crop_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO);
		}
		return 0;
	case V4L2_SEL_TGT_CROP:
		sel->r = *crop_of(sd, state, sel->pad);
		return 0;
	default:
		return -EINVAL;
	}
}

/* rkisp1-isp.c:803-825, rkisp1_isp_set_selection: crops only */
static int isp_set_selection(struct v4l2_subdev *sd,
			     struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel)
{
	if (sel->target != V4L2_SEL_TGT_CROP)
		return -EINVAL;
	if (sel->pad == RKISP1_ISP_PAD_SINK_VIDEO)
		isp_set_sink_crop(sd, state, &sel->r);
	else if (sel->pad == RKISP1_ISP_PAD_SOURCE_VIDEO)
		isp_set_src_crop(sd, state, &sel->r);
	else
		return -EINVAL;
	return 0;
}

/* rkisp1-isp.c:827-833, rkisp1_subdev_link_validate: the parameters link
 * is not validated, the video link by v4l2_subdev_link_validate */
static int isp_link_validate(struct media_link *link)
{
	if (link->sink->index == RKISP1_ISP_PAD_SINK_PARAMS)
		return 0;
	return v4l2_subdev_link_validate(link);
}

/* rkisp1-isp.c:850-910, rkisp1_isp_s_stream: EPIPE without exactly one
 * enabled link into the sink pad; starts what feeds it */
static int isp_s_stream(struct v4l2_subdev *sd, int enable)
{
	struct simisp_device *isp = sd_to_isp(sd);

	return stream_upstream(&isp->isp_pads[RKISP1_ISP_PAD_SINK_VIDEO], &isp->isp_source, enable);
}

/* rkisp1-isp.c:835-844, 925-942 */
static const struct media_entity_operations isp_media_ops = {
	.link_validate = isp_link_validate,
};
static const struct v4l2_subdev_pad_ops isp_pad_ops = {
	.enum_mbus_code = isp_enum_mbus_code,
	.enum_frame_size = isp_enum_frame_size,
	.get_selection = isp_get_selection,
	.set_selection = isp_set_selection,
	.init_cfg = isp_init_cfg,
	.get_fmt = v4l2_subdev_get_fmt,
	.set_fmt = isp_set_fmt,
	.link_validate = v4l2_subdev_link_validate_default,
};
static const struct v4l2_subdev_video_ops isp_video_ops = {
	.s_stream = isp_s_stream,
};
static const struct v4l2_subdev_ops isp_ops = {
	.pad = &isp_pad_ops,
	.video = &isp_video_ops,
};

/* rkisp1-isp.c:944-992, rkisp1_isp_register: "rkisp1_isp", four pads (the
 * video sink MUST_CONNECT) */
int simisp_isp_init(struct simisp_device *isp)
{
	struct v4l2_subdev *sd = &isp->isp;
	struct media_pad *pads = isp->isp_pads;
	int ret;

	v4l2_subdev_init(sd, &isp_ops);
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sd->entity.ops = &isp_media_ops;
	sd->entity.function = MEDIA_ENT_F_PROC_VIDEO_PIXEL_FORMATTER;
	sd->owner = THIS_MODULE;
	sd->dev = &isp->pdev->dev;
	strscpy(sd->name, "rkisp1_isp", sizeof(sd->name));
	v4l2_set_subdevdata(sd, isp);
	pads[RKISP1_ISP_PAD_SINK_VIDEO].flags = MEDIA_PAD_FL_SINK |
						MEDIA_PAD_FL_MUST_CONNECT;
	pads[RKISP1_ISP_PAD_SINK_PARAMS].flags = MEDIA_PAD_FL_SINK;
	pads[RKISP1_ISP_PAD_SOURCE_VIDEO].flags = MEDIA_PAD_FL_SOURCE;
	pads[RKISP1_ISP_PAD_SOURCE_STATS].flags = MEDIA_PAD_FL_SOURCE;
	ret = media_entity_pads_init(&sd->entity, RKISP1_ISP_PAD_MAX, pads);
	return ret ? ret : simisp_subdev_finish(sd);
}

/* ----------------------------------------------------------- the resizers */

static struct simisp_resizer *sd_to_rsz(struct v4l2_subdev *sd)
{
	return container_of(sd, struct simisp_resizer, sd);
}

/* rkisp1-resizer.c:25-48: the YUV codes the source may be set to */
static bool rsz_yuv_src_code(u32 code)
{
	return code == MEDIA_BUS_FMT_YUYV8_2X8 ||	/* YUV 4:2:2 */
	       code == MEDIA_BUS_FMT_YUYV8_1_5X8;	/* YUV 4:2:0 */
}

/* rkisp1-resizer.c:73-107: the source's bounds by path */
static u32 rsz_max_width(const struct simisp_resizer *rsz)
{
	return rsz->id == RKISP1_MAINPATH ? RKISP1_RSZ_MP_SRC_MAX_WIDTH :
					    RKISP1_RSZ_SP_SRC_MAX_WIDTH;
}

static u32 rsz_max_height(const struct simisp_resizer *rsz)
{
	return rsz->id == RKISP1_MAINPATH ? RKISP1_RSZ_MP_SRC_MAX_HEIGHT :
					    RKISP1_RSZ_SP_SRC_MAX_HEIGHT;
}

/*
 * rkisp1-resizer.c:360-400, rkisp1_rsz_enum_mbus_code: the source offers
 * the codes of its capture node's formats (rkisp1-capture.c:345-367,
 * rkisp1_cap_enum_mbus_codes: each once, in the table's order); the self
 * path's sink YUYV8_2X8 only; the main path's sink what the ISP's source
 * gives, without the CSC flag.
 */
static int rsz_enum_mbus_code(struct v4l2_subdev *sd,
			      struct v4l2_subdev_state *state,
			      struct v4l2_subdev_mbus_code_enum *code)
{
	struct simisp_resizer *rsz = sd_to_rsz(sd);
	const struct simisp_mbus_info *mi;

	if (code->pad == RKISP1_RSZ_PAD_SRC) {
		const struct simisp_capture_fmt *fmts;
		unsigned int i, n = 0, num;
		u32 curr = 0;

		fmts = simisp_capture_fmts(rsz->isp, rsz->id, &num);
		for (i = 0; i < num; i++) {
			if (fmts[i].mbus == curr)
				continue;
			curr = fmts[i].mbus;
			if (n++ == code->index) {
				code->code = curr;
				return 0;
			}
		}
		return -EINVAL;
	}
	if (rsz->id == RKISP1_SELFPATH) {
		if (code->index > 0)
			return -EINVAL;
		code->code = MEDIA_BUS_FMT_YUYV8_2X8;
		return 0;
	}
	mi = isp_code_at(code->index, RKISP1_ISP_SD_SRC);
	if (!mi)
		return -EINVAL;
	code->code = mi->mbus_code;
	code->flags = 0;
	return 0;
}

/* rkisp1-resizer.c:402-433, rkisp1_rsz_init_config: 800x600 YUYV8_2X8
 * limited range on both pads, the sink crop the whole frame */
static int rsz_init_cfg(struct v4l2_subdev *sd, struct v4l2_subdev_state *state)
{
	struct v4l2_mbus_framefmt *f = fmt_of(sd, state, RKISP1_RSZ_PAD_SRC);

	f->width = RKISP1_DEFAULT_WIDTH;
	f->height = RKISP1_DEFAULT_HEIGHT;
	f->field = V4L2_FIELD_NONE;
	f->code = RKISP1_RSZ_DEF_FMT;
	f->colorspace = V4L2_COLORSPACE_SRGB;
	f->xfer_func = V4L2_XFER_FUNC_SRGB;
	f->ycbcr_enc = V4L2_YCBCR_ENC_601;
	f->quantization = V4L2_QUANTIZATION_LIM_RANGE;
	*crop_of(sd, state, RKISP1_RSZ_PAD_SINK) =
		(struct v4l2_rect){ 0, 0, RKISP1_DEFAULT_WIDTH, RKISP1_DEFAULT_HEIGHT };
	*fmt_of(sd, state, RKISP1_RSZ_PAD_SINK) = *f;
	return 0;
}

/* rkisp1-resizer.c:435-462, rkisp1_rsz_set_src_fmt: with YUV in, the code
 * may become YUYV8_2X8 or YUYV8_1_5X8 (else it stays); the size is
 * clamped to the path's bounds; nothing else is taken */
static void rsz_set_src_fmt(struct simisp_resizer *rsz,
			    struct v4l2_subdev_state *state,
			    struct v4l2_mbus_framefmt *format)
{
	struct v4l2_subdev *sd = &rsz->sd;
	struct v4l2_mbus_framefmt *sink = fmt_of(sd, state, RKISP1_RSZ_PAD_SINK);
	struct v4l2_mbus_framefmt *src = fmt_of(sd, state, RKISP1_RSZ_PAD_SRC);
	const struct simisp_mbus_info *sink_info = simisp_mbus_info(sink->code);

	if (sink_info->pixel_enc == V4L2_PIXEL_ENC_YUV &&
	    rsz_yuv_src_code(format->code))
		src->code = format->code;
	src->width = clamp_t(u32, format->width, RKISP1_RSZ_SRC_MIN_WIDTH,
			     rsz_max_width(rsz));
	src->height = clamp_t(u32, format->height, RKISP1_RSZ_SRC_MIN_HEIGHT,
			      rsz_max_height(rsz));
	*format = *src;
}

/* rkisp1-resizer.c:464-500, rkisp1_rsz_set_sink_crop: no crop of Bayer on
 * the main path; else left and width even, bounded by the sink format */
static void rsz_set_sink_crop(struct simisp_resizer *rsz,
			      struct v4l2_subdev_state *state, struct v4l2_rect *r)
{
	struct v4l2_subdev *sd = &rsz->sd;
	struct v4l2_mbus_framefmt *sink = fmt_of(sd, state, RKISP1_RSZ_PAD_SINK);
	struct v4l2_rect *crop = crop_of(sd, state, RKISP1_RSZ_PAD_SINK);
	const struct simisp_mbus_info *mi = simisp_mbus_info(sink->code);

	if (rsz->id == RKISP1_MAINPATH && mi->pixel_enc == V4L2_PIXEL_ENC_BAYER) {
		*crop = (struct v4l2_rect){ 0, 0, sink->width, sink->height };
		*r = *crop;
		return;
	}
	crop->left = ALIGN(r->left, 2);
	crop->width = ALIGN(r->width, 2);
	crop->top = r->top;
	crop->height = r->height;
	rkisp1_sd_adjust_crop(crop, sink);
	*r = *crop;
}

/* rkisp1-resizer.c:502-580, rkisp1_rsz_set_sink_fmt: the self path takes
 * YUYV8_2X8 only, the main path what the ISP's source gives (else
 * YUYV8_2X8); 32x32..4032x3024; colour as the ISP's sink; the code and the
 * colour (not the size) go on to the source; the crop follows */
static void rsz_set_sink_fmt(struct simisp_resizer *rsz,
			     struct v4l2_subdev_state *state,
			     struct v4l2_mbus_framefmt *format)
{
	struct v4l2_subdev *sd = &rsz->sd;
	struct v4l2_mbus_framefmt *sink = fmt_of(sd, state, RKISP1_RSZ_PAD_SINK);
	struct v4l2_mbus_framefmt *src = fmt_of(sd, state, RKISP1_RSZ_PAD_SRC);
	const struct simisp_mbus_info *mi;
	bool is_yuv;

	if (rsz->id == RKISP1_SELFPATH)
		sink->code = MEDIA_BUS_FMT_YUYV8_2X8;
	else
		sink->code = format->code;
	mi = simisp_mbus_info(sink->code);
	if (!mi || !(mi->direction & RKISP1_ISP_SD_SRC)) {
		sink->code = RKISP1_RSZ_DEF_FMT;
		mi = simisp_mbus_info(sink->code);
	}
	sink->width = clamp_t(u32, format->width, RKISP1_ISP_MIN_WIDTH,
			      RKISP1_ISP_MAX_WIDTH);
	sink->height = clamp_t(u32, format->height, RKISP1_ISP_MIN_HEIGHT,
			       RKISP1_ISP_MAX_HEIGHT);

	is_yuv = mi->pixel_enc == V4L2_PIXEL_ENC_YUV;
	sink->colorspace = format->colorspace ? :
			   (is_yuv ? V4L2_COLORSPACE_SRGB : V4L2_COLORSPACE_RAW);
	sink->xfer_func = format->xfer_func ? :
			  V4L2_MAP_XFER_FUNC_DEFAULT(sink->colorspace);
	if (is_yuv) {
		sink->ycbcr_enc = format->ycbcr_enc ? :
			V4L2_MAP_YCBCR_ENC_DEFAULT(sink->colorspace);
		sink->quantization = format->quantization ? :
			V4L2_MAP_QUANTIZATION_DEFAULT(false, sink->colorspace,
						      sink->ycbcr_enc);
	} else {
		sink->ycbcr_enc = V4L2_YCBCR_ENC_601;
		sink->quantization = V4L2_QUANTIZATION_FULL_RANGE;
	}
	*format = *sink;

	src->code = sink->code;
	src->colorspace = sink->colorspace;
	src->xfer_func = sink->xfer_func;
	src->ycbcr_enc = sink->ycbcr_enc;
	src->quantization = sink->quantization;

	rsz_set_sink_crop(rsz, state, crop_of(sd, state, RKISP1_RSZ_PAD_SINK));
}

/* rkisp1-resizer.c:596-613, rkisp1_rsz_set_fmt */
static int rsz_set_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
		       struct v4l2_subdev_format *fmt)
{
	if (fmt->pad == RKISP1_RSZ_PAD_SINK)
		rsz_set_sink_fmt(sd_to_rsz(sd), state, &fmt->format);
	else
		rsz_set_src_fmt(sd_to_rsz(sd), state, &fmt->format);
	return 0;
}

/* rkisp1-resizer.c:615-649, rkisp1_rsz_get_selection: the sink's crop,
 * bounded by the sink format; nothing on the source */
static int rsz_get_selection(struct v4l2_subdev *sd,
			     struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel)
{
	const struct v4l2_mbus_framefmt *sink;

	if (sel->pad == RKISP1_RSZ_PAD_SRC)
		return -EINVAL;
	switch (sel->target) {
	case V4L2_SEL_TGT_CROP_BOUNDS:
		sink = fmt_of(sd, state, RKISP1_RSZ_PAD_SINK);
		sel->r = (struct v4l2_rect){ 0, 0, sink->width, sink->height };
		return 0;
	case V4L2_SEL_TGT_CROP:
		sel->r = *crop_of(sd, state, RKISP1_RSZ_PAD_SINK);
		return 0;
	default:
		return -EINVAL;
	}
}

/* rkisp1-resizer.c:651-669, rkisp1_rsz_set_selection */
static int rsz_set_selection(struct v4l2_subdev *sd,
			     struct v4l2_subdev_state *state,
			     struct v4l2_subdev_selection *sel)
{
	if (sel->target != V4L2_SEL_TGT_CROP || sel->pad == RKISP1_RSZ_PAD_SRC)
		return -EINVAL;
	rsz_set_sink_crop(sd_to_rsz(sd), state, &sel->r);
	return 0;
}

/* rkisp1-resizer.c:689-712, rkisp1_rsz_s_stream: registers only */
static int rsz_s_stream(struct v4l2_subdev *sd, int enable)
{
	return 0;
}

/* rkisp1-resizer.c:671-721 */
static const struct media_entity_operations rsz_media_ops = {
	.link_validate = v4l2_subdev_link_validate,
};
static const struct v4l2_subdev_pad_ops rsz_pad_ops = {
	.enum_mbus_code = rsz_enum_mbus_code,
	.get_selection = rsz_get_selection,
	.set_selection = rsz_set_selection,
	.init_cfg = rsz_init_cfg,
	.get_fmt = v4l2_subdev_get_fmt,
	.set_fmt = rsz_set_fmt,
	.link_validate = v4l2_subdev_link_validate_default,
};
static const struct v4l2_subdev_video_ops rsz_video_ops = {
	.s_stream = rsz_s_stream,
};
static const struct v4l2_subdev_ops rsz_ops = {
	.pad = &rsz_pad_ops,
	.video = &rsz_video_ops,
};

/* rkisp1-resizer.c:13-14, 733-786, rkisp1_rsz_register: a scaler named by
 * its path, both pads MUST_CONNECT */
int simisp_resizer_init(struct simisp_device *isp, unsigned int id)
{
	struct simisp_resizer *rsz = &isp->rsz[id];
	struct v4l2_subdev *sd = &rsz->sd;
	int ret;

	rsz->isp = isp;
	rsz->id = id;
	v4l2_subdev_init(sd, &rsz_ops);
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sd->entity.ops = &rsz_media_ops;
	sd->entity.function = MEDIA_ENT_F_PROC_VIDEO_SCALER;
	sd->owner = THIS_MODULE;
	sd->dev = &isp->pdev->dev;
	strscpy(sd->name, id == RKISP1_MAINPATH ? "rkisp1_resizer_mainpath" :
						  "rkisp1_resizer_selfpath",
		sizeof(sd->name));
	v4l2_set_subdevdata(sd, isp);
	rsz->pads[RKISP1_RSZ_PAD_SINK].flags = MEDIA_PAD_FL_SINK |
					       MEDIA_PAD_FL_MUST_CONNECT;
	rsz->pads[RKISP1_RSZ_PAD_SRC].flags = MEDIA_PAD_FL_SOURCE |
					      MEDIA_PAD_FL_MUST_CONNECT;
	ret = media_entity_pads_init(&sd->entity, RKISP1_RSZ_PAD_MAX, rsz->pads);
	return ret ? ret : simisp_subdev_finish(sd);
}

/* ------------------------------------------------------ the vendor's ISP */

/*
 * The vendor shape's ISP subdevice, as the issue describes a vendor kernel's
 * (Rockchip's own driver is not in Debian's kernel, so nothing here is
 * ported from it): named rkisp-isp-subdev, the pads of rkisp1's ISP, no
 * TRY formats (a TRY set_fmt fails), the ACTIVE source's range and encoding
 * changed only through V4L2_MBUS_FRAMEFMT_SET_CSC and full range until
 * then; its node sets the pipeline up itself (simisp-video.c).
 */
static int vendor_init_cfg(struct v4l2_subdev *sd, struct v4l2_subdev_state *state)
{
	struct v4l2_mbus_framefmt *src;

	isp_init_cfg(sd, state);
	src = fmt_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO);
	src->quantization = V4L2_QUANTIZATION_FULL_RANGE;
	return 0;
}

static int vendor_enum_mbus_code(struct v4l2_subdev *sd,
				 struct v4l2_subdev_state *state,
				 struct v4l2_subdev_mbus_code_enum *code)
{
	if (code->pad != RKISP1_ISP_PAD_SOURCE_VIDEO)
		return isp_enum_mbus_code(sd, state, code);
	if (code->index > 0)
		return -EINVAL;
	code->code = MEDIA_BUS_FMT_YUYV8_2X8;
	code->flags = V4L2_SUBDEV_MBUS_CODE_CSC_QUANTIZATION;
	return 0;
}

static int vendor_set_fmt(struct v4l2_subdev *sd, struct v4l2_subdev_state *state,
			  struct v4l2_subdev_format *fmt)
{
	struct v4l2_mbus_framefmt *sink = fmt_of(sd, state, RKISP1_ISP_PAD_SINK_VIDEO);
	struct v4l2_mbus_framefmt *src = fmt_of(sd, state, RKISP1_ISP_PAD_SOURCE_VIDEO);
	struct v4l2_mbus_framefmt *f = &fmt->format;
	const struct simisp_mbus_info *mi;
	bool set_csc = f->flags & V4L2_MBUS_FRAMEFMT_SET_CSC;

	if (fmt->which == V4L2_SUBDEV_FORMAT_TRY)
		return -EINVAL;

	if (fmt->pad == RKISP1_ISP_PAD_SINK_VIDEO) {
		mi = simisp_mbus_info(f->code);
		sink->code = mi && (mi->direction & RKISP1_ISP_SD_SINK) ?
			     f->code : RKISP1_DEF_SINK_PAD_FMT;
		sink->width = clamp_t(u32, f->width, RKISP1_ISP_MIN_WIDTH,
				      RKISP1_ISP_MAX_WIDTH);
		sink->height = clamp_t(u32, f->height, RKISP1_ISP_MIN_HEIGHT,
				       RKISP1_ISP_MAX_HEIGHT);
		src->width = sink->width;
		src->height = sink->height;
		*f = *sink;
		return 0;
	}
	if (fmt->pad != RKISP1_ISP_PAD_SOURCE_VIDEO) {
		*f = *fmt_of(sd, state, fmt->pad);
		return 0;
	}
	src->code = MEDIA_BUS_FMT_YUYV8_2X8;
	src->width = sink->width;
	src->height = sink->height;
	if (set_csc) {
		if (f->quantization != V4L2_QUANTIZATION_DEFAULT)
			src->quantization = f->quantization;
		if (f->ycbcr_enc != V4L2_YCBCR_ENC_DEFAULT)
			src->ycbcr_enc = f->ycbcr_enc;
	}
	*f = *src;
	if (set_csc)
		f->flags |= V4L2_MBUS_FRAMEFMT_SET_CSC;
	return 0;
}

static const struct v4l2_subdev_pad_ops vendor_pad_ops = {
	.init_cfg = vendor_init_cfg,
	.enum_mbus_code = vendor_enum_mbus_code,
	.enum_frame_size = isp_enum_frame_size,
	.get_fmt = v4l2_subdev_get_fmt,
	.set_fmt = vendor_set_fmt,
};
static const struct v4l2_subdev_ops vendor_ops = {
	.pad = &vendor_pad_ops,
	.video = &isp_video_ops,
};

int simisp_vendor_isp_init(struct simisp_device *isp)
{
	struct v4l2_subdev *sd = &isp->isp;
	struct media_pad *pads = isp->isp_pads;
	int ret;

	v4l2_subdev_init(sd, &vendor_ops);
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE;
	sd->entity.function = MEDIA_ENT_F_PROC_VIDEO_PIXEL_FORMATTER;
	sd->owner = THIS_MODULE;
	sd->dev = &isp->pdev->dev;
	strscpy(sd->name, "rkisp-isp-subdev", sizeof(sd->name));
	v4l2_set_subdevdata(sd, isp);
	pads[RKISP1_ISP_PAD_SINK_VIDEO].flags = MEDIA_PAD_FL_SINK;
	pads[RKISP1_ISP_PAD_SINK_PARAMS].flags = MEDIA_PAD_FL_SINK;
	pads[RKISP1_ISP_PAD_SOURCE_VIDEO].flags = MEDIA_PAD_FL_SOURCE;
	pads[RKISP1_ISP_PAD_SOURCE_STATS].flags = MEDIA_PAD_FL_SOURCE;
	ret = media_entity_pads_init(&sd->entity, RKISP1_ISP_PAD_MAX, pads);
	return ret ? ret : simisp_subdev_finish(sd);
}

/* ------------------------------------------------------------ streaming */

/*
 * rkisp1-capture.c:921-978, rkisp1_pipeline_stream_enable and _disable:
 * the node's resizer, then the ISP (which starts the CSI receiver, which
 * starts the sensor) unless the other path already streams; stopped in
 * the reverse order. The vendor shape has no resizer.
 */
int simisp_pipeline_stream(struct simisp_capture *cap, bool enable)
{
	struct simisp_device *isp = cap->isp;
	struct v4l2_subdev *rsz = isp->shape == SIMISP_MAINLINE ?
				  &isp->rsz[cap->id].sd : NULL;
	int ret;

	if (!enable) {
		if (isp->pipe.start_count < 2)
			v4l2_subdev_call(&isp->isp, video, s_stream, false);
		if (rsz)
			v4l2_subdev_call(rsz, video, s_stream, false);
		return 0;
	}
	if (rsz) {
		ret = v4l2_subdev_call(rsz, video, s_stream, true);
		if (ret)
			return ret;
	}
	if (isp->pipe.start_count > 1)
		return 0;
	ret = v4l2_subdev_call(&isp->isp, video, s_stream, true);
	if (ret && rsz)
		v4l2_subdev_call(rsz, video, s_stream, false);
	return ret;
}

// SPDX-License-Identifier: GPL-2.0
/*
 * simisp: the video nodes. The capture nodes follow rkisp1-capture.c of
 * Linux 6.1 (multi-planar, videobuf2, V4L2_CAP_IO_MC, validated against
 * their resizer at STREAMON); the vendor shape's node has no
 * V4L2_CAP_IO_MC and sets its pipeline up from its own format. Frames come
 * from a thread at about 30 per second, as vimc's streamer and vivid's
 * thread make theirs: grey bars at the node's size whose levels follow the
 * ISP's range in effect. The statistics and parameters nodes are there for
 * the graph's shape only.
 */
#include <linux/delay.h>
#include <linux/freezer.h>
#include <linux/module.h>
#include <linux/rkisp1-config.h>
#include <media/v4l2-common.h>
#include <media/v4l2-fh.h>
#include <media/v4l2-ioctl.h>
#include <media/videobuf2-vmalloc.h>

#include "simisp.h"

/* rkisp1-capture.c:38 */
#define RKISP1_MIN_BUFFERS_NEEDED 3

/* rkisp1-capture.c:91-208, rkisp1_mp_fmts (formats of one code together) */
static const struct simisp_capture_fmt rkisp1_mp_fmts[] = {
	{ V4L2_PIX_FMT_YUYV, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_YUV422P, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_NV16, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_NV61, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_YVU422M, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_GREY, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_NV21, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_NV12, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_NV21M, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_NV12M, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_YUV420, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_YVU420, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_SRGGB8, MEDIA_BUS_FMT_SRGGB8_1X8 },
	{ V4L2_PIX_FMT_SGRBG8, MEDIA_BUS_FMT_SGRBG8_1X8 },
	{ V4L2_PIX_FMT_SGBRG8, MEDIA_BUS_FMT_SGBRG8_1X8 },
	{ V4L2_PIX_FMT_SBGGR8, MEDIA_BUS_FMT_SBGGR8_1X8 },
	{ V4L2_PIX_FMT_SRGGB10, MEDIA_BUS_FMT_SRGGB10_1X10 },
	{ V4L2_PIX_FMT_SGRBG10, MEDIA_BUS_FMT_SGRBG10_1X10 },
	{ V4L2_PIX_FMT_SGBRG10, MEDIA_BUS_FMT_SGBRG10_1X10 },
	{ V4L2_PIX_FMT_SBGGR10, MEDIA_BUS_FMT_SBGGR10_1X10 },
	{ V4L2_PIX_FMT_SRGGB12, MEDIA_BUS_FMT_SRGGB12_1X12 },
	{ V4L2_PIX_FMT_SGRBG12, MEDIA_BUS_FMT_SGRBG12_1X12 },
	{ V4L2_PIX_FMT_SGBRG12, MEDIA_BUS_FMT_SGBRG12_1X12 },
	{ V4L2_PIX_FMT_SBGGR12, MEDIA_BUS_FMT_SBGGR12_1X12 },
};

/* rkisp1-capture.c:214-305, rkisp1_sp_fmts */
static const struct simisp_capture_fmt rkisp1_sp_fmts[] = {
	{ V4L2_PIX_FMT_YUYV, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_YUV422P, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_NV16, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_NV61, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_YVU422M, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_GREY, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_XBGR32, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_RGB565, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_NV21, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_NV12, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_NV21M, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_NV12M, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_YUV420, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_YVU420, MEDIA_BUS_FMT_YUYV8_1_5X8 },
};

/* The vendor shape's node: the YUV formats a vendor ISP's main path gives. */
static const struct simisp_capture_fmt vendor_fmts[] = {
	{ V4L2_PIX_FMT_NV12, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_NV21, MEDIA_BUS_FMT_YUYV8_1_5X8 },
	{ V4L2_PIX_FMT_NV16, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_NV61, MEDIA_BUS_FMT_YUYV8_2X8 },
	{ V4L2_PIX_FMT_YUYV, MEDIA_BUS_FMT_YUYV8_2X8 },
};

const struct simisp_capture_fmt *simisp_capture_fmts(struct simisp_device *isp,
						     unsigned int id,
						     unsigned int *num)
{
	if (isp->shape != SIMISP_MAINLINE) {
		*num = ARRAY_SIZE(vendor_fmts);
		return vendor_fmts;
	}
	if (id == RKISP1_SELFPATH) {
		*num = ARRAY_SIZE(rkisp1_sp_fmts);
		return rkisp1_sp_fmts;
	}
	*num = ARRAY_SIZE(rkisp1_mp_fmts);
	return rkisp1_mp_fmts;
}

static const char *driver_name(const struct simisp_device *isp)
{
	return isp->shape == SIMISP_MAINLINE ? "rkisp1" : "rkisp";
}

/* ---------------------------------------------------------------- frames */

#define SIMISP_BARS 8

/* The grey bar under pixel x: eight steps from lo to hi, both included,
 * moving 4 pixels a frame so that frames differ. */
static u8 bar_level(u32 x, u32 width, u32 sequence, u8 lo, u8 hi)
{
	u32 k = ((x + sequence * 4) % width) * SIMISP_BARS / width;

	return lo + (hi - lo) * k / (SIMISP_BARS - 1);
}

static bool is_12bit(u32 fourcc)
{
	return fourcc == V4L2_PIX_FMT_SRGGB12 || fourcc == V4L2_PIX_FMT_SGRBG12 ||
	       fourcc == V4L2_PIX_FMT_SGBRG12 || fourcc == V4L2_PIX_FMT_SBGGR12;
}

/*
 * One frame of bars at the node's format. Y'CbCr levels follow the range
 * in effect: luma 16..235 in limited range, 0..255 in full range, chroma
 * 128 (grey) in both; RGB and Bayer are always full range.
 */
static void simisp_fill(struct simisp_capture *cap, struct vb2_buffer *vb)
{
	const struct v4l2_pix_format_mplane *pix = &cap->pix;
	const struct v4l2_format_info *info = cap->info;
	u32 w = pix->width, h = pix->height, bpl = pix->plane_fmt[0].bytesperline;
	u8 *p = vb2_plane_vaddr(vb, 0);
	u8 lo = 0, hi = 255;
	unsigned int i;
	u32 x, y;

	if (!p)
		return;
	if (info->pixel_enc == V4L2_PIXEL_ENC_YUV && !cap->full_range) {
		lo = 16;
		hi = 235;
	}

	/* The first line, then copied to every line. */
	for (x = 0; x < w; x++) {
		u8 v = bar_level(x, w, cap->sequence, lo, hi);

		if (pix->pixelformat == V4L2_PIX_FMT_YUYV) {
			p[2 * x] = v;
			p[2 * x + 1] = 128;
		} else if (pix->pixelformat == V4L2_PIX_FMT_XBGR32) {
			p[4 * x] = p[4 * x + 1] = p[4 * x + 2] = v;
			p[4 * x + 3] = 255;
		} else if (pix->pixelformat == V4L2_PIX_FMT_RGB565) {
			u16 c = ((v >> 3) << 11) | ((v >> 2) << 5) | (v >> 3);

			p[2 * x] = c & 0xff;
			p[2 * x + 1] = c >> 8;
		} else if (info->bpp[0] == 2) {
			/* 10 or 12 bit Bayer, little-endian in 16 bits */
			u16 c = is_12bit(pix->pixelformat) ? v << 4 : v << 2;

			p[2 * x] = c & 0xff;
			p[2 * x + 1] = c >> 8;
		} else {
			p[x] = v;
		}
	}
	for (y = 1; y < h; y++)
		memcpy(p + y * bpl, p, bpl);

	/* The chroma of the (semi-)planar formats, after the luma or in the
	 * node's other planes. */
	if (info->pixel_enc != V4L2_PIXEL_ENC_YUV || info->comp_planes < 2)
		return;
	if (info->mem_planes == 1) {
		memset(p + bpl * h, 128, pix->plane_fmt[0].sizeimage - bpl * h);
		return;
	}
	for (i = 1; i < info->mem_planes; i++) {
		u8 *c = vb2_plane_vaddr(vb, i);

		if (c)
			memset(c, 128, pix->plane_fmt[i].sizeimage);
	}
}

static int simisp_capture_thread(void *data)
{
	struct simisp_capture *cap = data;

	set_freezable();
	while (!kthread_should_stop()) {
		struct simisp_buffer *buf = NULL;

		try_to_freeze();
		spin_lock_irq(&cap->buf_lock);
		if (!list_empty(&cap->bufs)) {
			buf = list_first_entry(&cap->bufs, struct simisp_buffer, list);
			list_del(&buf->list);
		}
		spin_unlock_irq(&cap->buf_lock);
		if (buf) {
			simisp_fill(cap, &buf->vb.vb2_buf);
			buf->vb.sequence = cap->sequence;
			buf->vb.field = V4L2_FIELD_NONE;
			buf->vb.vb2_buf.timestamp = ktime_get_ns();
			vb2_buffer_done(&buf->vb.vb2_buf, VB2_BUF_STATE_DONE);
		}
		/* A frame without a buffer is dropped, and still counted. */
		cap->sequence++;
		schedule_timeout_interruptible(msecs_to_jiffies(33));
	}
	return 0;
}

/*
 * rkisp1-isp.c:228-239 (rkisp1_config_isp) and rkisp1-params.c:1123-1133
 * (rkisp1_csm_config): the ISP's colour conversion is set at STREAMON from
 * the source pad's ACTIVE quantization, full range only when it is
 * FULL_RANGE; so is the range of the frames here.
 */
static bool isp_source_full_range(struct simisp_device *isp)
{
	struct v4l2_subdev_state *state;
	bool full;

	state = v4l2_subdev_lock_and_get_active_state(&isp->isp);
	full = v4l2_subdev_get_pad_format(&isp->isp, state,
					  RKISP1_ISP_PAD_SOURCE_VIDEO)->quantization ==
	       V4L2_QUANTIZATION_FULL_RANGE;
	v4l2_subdev_unlock_state(state);
	return full;
}

/* ------------------------------------------------------ the vendor setup */

/*
 * The vendor shape's node sets its own pipeline up: the sensor's mode that
 * covers the node's size (the proxy keeps its one format), the ISP's sink
 * as that, its source YUYV8_2X8 of the same size with the range it has;
 * the node scales. Nothing before the sensor binds.
 */
static void vendor_setup(struct simisp_capture *cap)
{
	struct simisp_device *isp = cap->isp;
	struct v4l2_subdev_format f = { .which = V4L2_SUBDEV_FORMAT_ACTIVE };

	if (!READ_ONCE(isp->sensor_bound))
		return;
	simisp_sensor_best_mode(isp->sensor_info, cap->pix.width,
				cap->pix.height, &f.format);
	v4l2_subdev_call_state_active(&isp->sensor, pad, set_fmt, &f);
	f.pad = RKISP1_ISP_PAD_SINK_VIDEO;
	v4l2_subdev_call_state_active(&isp->isp, pad, set_fmt, &f);
	memset(&f.format, 0, sizeof(f.format));
	f.pad = RKISP1_ISP_PAD_SOURCE_VIDEO;
	f.format.code = MEDIA_BUS_FMT_YUYV8_2X8;
	v4l2_subdev_call_state_active(&isp->isp, pad, set_fmt, &f);
}

/* ------------------------------------------------------------ videobuf2 */

/* rkisp1-capture.c:746-770, rkisp1_vb2_queue_setup */
static int cap_queue_setup(struct vb2_queue *q, unsigned int *num_buffers,
			   unsigned int *num_planes, unsigned int sizes[],
			   struct device *alloc_devs[])
{
	struct simisp_capture *cap = vb2_get_drv_priv(q);
	const struct v4l2_pix_format_mplane *pix = &cap->pix;
	unsigned int i;

	if (*num_planes) {
		if (*num_planes != pix->num_planes)
			return -EINVAL;
		for (i = 0; i < pix->num_planes; i++)
			if (sizes[i] < pix->plane_fmt[i].sizeimage)
				return -EINVAL;
	} else {
		*num_planes = pix->num_planes;
		for (i = 0; i < pix->num_planes; i++)
			sizes[i] = pix->plane_fmt[i].sizeimage;
	}
	return 0;
}

/* rkisp1-capture.c:817-835, rkisp1_vb2_buf_prepare */
static int cap_buf_prepare(struct vb2_buffer *vb)
{
	struct simisp_capture *cap = vb2_get_drv_priv(vb->vb2_queue);
	unsigned int i;

	for (i = 0; i < cap->pix.num_planes; i++) {
		unsigned long size = cap->pix.plane_fmt[i].sizeimage;

		if (vb2_plane_size(vb, i) < size)
			return -EINVAL;
		vb2_set_plane_payload(vb, i, size);
	}
	return 0;
}

static void cap_buf_queue(struct vb2_buffer *vb)
{
	struct simisp_capture *cap = vb2_get_drv_priv(vb->vb2_queue);
	struct simisp_buffer *buf =
		container_of(to_vb2_v4l2_buffer(vb), struct simisp_buffer, vb);

	spin_lock_irq(&cap->buf_lock);
	list_add_tail(&buf->list, &cap->bufs);
	spin_unlock_irq(&cap->buf_lock);
}

/* rkisp1-capture.c:837-858, rkisp1_return_all_buffers */
static void cap_return_all(struct simisp_capture *cap, enum vb2_buffer_state state)
{
	struct simisp_buffer *buf, *next;

	spin_lock_irq(&cap->buf_lock);
	list_for_each_entry_safe(buf, next, &cap->bufs, list) {
		list_del(&buf->list);
		vb2_buffer_done(&buf->vb.vb2_buf, state);
	}
	spin_unlock_irq(&cap->buf_lock);
}

/*
 * rkisp1-capture.c:1005-1056, rkisp1_vb2_start_streaming: the pipeline is
 * started first (media_pipeline_start validates every enabled link of the
 * graph the node reaches, each by its sink entity's link_validate, and
 * fails the STREAMON with what that returns, EPIPE for formats that do not
 * match), then the entities are started.
 */
static int cap_start_streaming(struct vb2_queue *q, unsigned int count)
{
	struct simisp_capture *cap = vb2_get_drv_priv(q);
	struct simisp_device *isp = cap->isp;
	int ret;

	mutex_lock(&isp->stream_lock);
	if (isp->shape != SIMISP_MAINLINE)
		vendor_setup(cap);
	ret = video_device_pipeline_start(&cap->vdev, &isp->pipe);
	if (ret) {
		dev_dbg(&isp->pdev->dev, "start pipeline failed %d\n", ret);
		goto err_ret_buffers;
	}
	ret = simisp_pipeline_stream(cap, true);
	if (ret)
		goto err_pipeline_stop;
	cap->full_range = isp_source_full_range(isp);
	cap->sequence = 0;
	cap->thread = kthread_run(simisp_capture_thread, cap, "simisp-%s",
				  cap->vdev.name);
	if (IS_ERR(cap->thread)) {
		ret = PTR_ERR(cap->thread);
		cap->thread = NULL;
		simisp_pipeline_stream(cap, false);
		goto err_pipeline_stop;
	}
	mutex_unlock(&isp->stream_lock);
	return 0;

err_pipeline_stop:
	video_device_pipeline_stop(&cap->vdev);
err_ret_buffers:
	cap_return_all(cap, VB2_BUF_STATE_QUEUED);
	mutex_unlock(&isp->stream_lock);
	return ret;
}

/* rkisp1-capture.c:980-1003, rkisp1_vb2_stop_streaming */
static void cap_stop_streaming(struct vb2_queue *q)
{
	struct simisp_capture *cap = vb2_get_drv_priv(q);
	struct simisp_device *isp = cap->isp;

	mutex_lock(&isp->stream_lock);
	if (cap->thread) {
		kthread_stop(cap->thread);
		cap->thread = NULL;
	}
	simisp_pipeline_stream(cap, false);
	cap_return_all(cap, VB2_BUF_STATE_ERROR);
	video_device_pipeline_stop(&cap->vdev);
	mutex_unlock(&isp->stream_lock);
}

static const struct vb2_ops cap_vb2_ops = {
	.queue_setup = cap_queue_setup,
	.buf_prepare = cap_buf_prepare,
	.buf_queue = cap_buf_queue,
	.wait_prepare = vb2_ops_wait_prepare,
	.wait_finish = vb2_ops_wait_finish,
	.start_streaming = cap_start_streaming,
	.stop_streaming = cap_stop_streaming,
};

/* ---------------------------------------------------------------- ioctls */

/* rkisp1-capture.c:1073-1115, rkisp1_fill_pixfmt: planes from the format
 * table; the main path's stride is the width's, the self path may have a
 * longer one */
static const struct v4l2_format_info *
rkisp1_fill_pixfmt(struct v4l2_pix_format_mplane *pixm, unsigned int id)
{
	struct v4l2_plane_pix_format *plane_y = &pixm->plane_fmt[0];
	const struct v4l2_format_info *info;
	unsigned int i;
	u32 stride;

	memset(pixm->plane_fmt, 0, sizeof(pixm->plane_fmt));
	info = v4l2_format_info(pixm->pixelformat);
	pixm->num_planes = info->mem_planes;
	stride = info->bpp[0] * pixm->width;
	if (id == RKISP1_MAINPATH || plane_y->bytesperline < stride)
		plane_y->bytesperline = stride;
	plane_y->sizeimage = plane_y->bytesperline * pixm->height;

	stride = DIV_ROUND_UP(plane_y->bytesperline, info->bpp[0]);
	for (i = 1; i < info->comp_planes; i++) {
		struct v4l2_plane_pix_format *plane = &pixm->plane_fmt[i];

		plane->bytesperline = DIV_ROUND_UP(stride, info->hdiv) * info->bpp[i];
		plane->sizeimage = plane->bytesperline *
				   DIV_ROUND_UP(pixm->height, info->vdiv);
	}
	if (info->mem_planes == 1)
		for (i = 1; i < info->comp_planes; i++)
			plane_y->sizeimage += pixm->plane_fmt[i].sizeimage;
	return info;
}

/* rkisp1-capture.c:1117-1127, rkisp1_find_fmt_cfg */
static const struct simisp_capture_fmt *find_fmt(const struct simisp_capture *cap,
						 u32 fourcc)
{
	unsigned int i;

	for (i = 0; i < cap->num_fmts; i++)
		if (cap->fmts[i].fourcc == fourcc)
			return &cap->fmts[i];
	return NULL;
}

/* rkisp1-capture.c:1129-1164, rkisp1_try_fmt: an unknown format becomes
 * the first; the size is clamped to the path's bounds; the colour is left
 * DEFAULT (the node reports none of its own) */
static const struct v4l2_format_info *
rkisp1_try_fmt(const struct simisp_capture *cap, struct v4l2_pix_format_mplane *pixm)
{
	static const unsigned int max_widths[] = { RKISP1_RSZ_MP_SRC_MAX_WIDTH,
						   RKISP1_RSZ_SP_SRC_MAX_WIDTH };
	static const unsigned int max_heights[] = { RKISP1_RSZ_MP_SRC_MAX_HEIGHT,
						    RKISP1_RSZ_SP_SRC_MAX_HEIGHT };

	if (!find_fmt(cap, pixm->pixelformat))
		pixm->pixelformat = cap->fmts[0].fourcc;
	pixm->width = clamp_t(u32, pixm->width, RKISP1_RSZ_SRC_MIN_WIDTH,
			      max_widths[cap->id]);
	pixm->height = clamp_t(u32, pixm->height, RKISP1_RSZ_SRC_MIN_HEIGHT,
			       max_heights[cap->id]);
	pixm->field = V4L2_FIELD_NONE;
	pixm->colorspace = V4L2_COLORSPACE_DEFAULT;
	pixm->ycbcr_enc = V4L2_YCBCR_ENC_DEFAULT;
	pixm->quantization = V4L2_QUANTIZATION_DEFAULT;
	return rkisp1_fill_pixfmt(pixm, cap->id);
}

static int cap_try_fmt(struct file *file, void *fh, struct v4l2_format *f)
{
	rkisp1_try_fmt(video_drvdata(file), &f->fmt.pix_mp);
	return 0;
}

/* rkisp1-capture.c:1216-1229, rkisp1_s_fmt_vid_cap_mplane: EBUSY once
 * buffers are allocated */
static int cap_s_fmt(struct file *file, void *fh, struct v4l2_format *f)
{
	struct simisp_capture *cap = video_drvdata(file);

	if (vb2_is_busy(&cap->queue))
		return -EBUSY;
	cap->info = rkisp1_try_fmt(cap, &f->fmt.pix_mp);
	cap->pix = f->fmt.pix_mp;
	if (cap->isp->shape != SIMISP_MAINLINE) {
		mutex_lock(&cap->isp->stream_lock);
		vendor_setup(cap);
		mutex_unlock(&cap->isp->stream_lock);
	}
	return 0;
}

static int cap_g_fmt(struct file *file, void *fh, struct v4l2_format *f)
{
	struct simisp_capture *cap = video_drvdata(file);

	f->fmt.pix_mp = cap->pix;
	return 0;
}

/* rkisp1-capture.c:1188-1214, rkisp1_enum_fmt_vid_cap_mplane: all, or
 * those of one bus code */
static int cap_enum_fmt(struct file *file, void *fh, struct v4l2_fmtdesc *f)
{
	struct simisp_capture *cap = video_drvdata(file);
	unsigned int i, n = 0;

	if (!f->mbus_code) {
		if (f->index >= cap->num_fmts)
			return -EINVAL;
		f->pixelformat = cap->fmts[f->index].fourcc;
		return 0;
	}
	for (i = 0; i < cap->num_fmts; i++) {
		if (cap->fmts[i].mbus != f->mbus_code)
			continue;
		if (n++ == f->index) {
			f->pixelformat = cap->fmts[i].fourcc;
			return 0;
		}
	}
	return -EINVAL;
}

/* rkisp1-capture.c:1241-1249, rkisp1_querycap; rkisp1-common.h:52-53 */
static int cap_querycap(struct file *file, void *fh, struct v4l2_capability *c)
{
	struct video_device *vdev = video_devdata(file);
	struct simisp_device *isp = container_of(vdev->v4l2_dev,
						 struct simisp_device, v4l2_dev);

	strscpy(c->driver, driver_name(isp), sizeof(c->driver));
	strscpy(c->card, driver_name(isp), sizeof(c->card));
	snprintf(c->bus_info, sizeof(c->bus_info), "platform:%s", driver_name(isp));
	return 0;
}

static const struct v4l2_ioctl_ops cap_ioctl_ops = {
	.vidioc_reqbufs = vb2_ioctl_reqbufs,
	.vidioc_querybuf = vb2_ioctl_querybuf,
	.vidioc_create_bufs = vb2_ioctl_create_bufs,
	.vidioc_qbuf = vb2_ioctl_qbuf,
	.vidioc_expbuf = vb2_ioctl_expbuf,
	.vidioc_dqbuf = vb2_ioctl_dqbuf,
	.vidioc_prepare_buf = vb2_ioctl_prepare_buf,
	.vidioc_streamon = vb2_ioctl_streamon,
	.vidioc_streamoff = vb2_ioctl_streamoff,
	.vidioc_try_fmt_vid_cap_mplane = cap_try_fmt,
	.vidioc_s_fmt_vid_cap_mplane = cap_s_fmt,
	.vidioc_g_fmt_vid_cap_mplane = cap_g_fmt,
	.vidioc_enum_fmt_vid_cap = cap_enum_fmt,
	.vidioc_querycap = cap_querycap,
};

/* rkisp1-capture.c:1270-1303, rkisp1_capture_link_validate: the resizer's
 * ACTIVE source must have the node's size and its format's bus code, else
 * EPIPE */
static int cap_link_validate(struct media_link *link)
{
	struct video_device *vdev = media_entity_to_video_device(link->sink->entity);
	struct v4l2_subdev *sd = media_entity_to_v4l2_subdev(link->source->entity);
	struct simisp_capture *cap = video_get_drvdata(vdev);
	const struct simisp_capture_fmt *fmt = find_fmt(cap, cap->pix.pixelformat);
	struct v4l2_subdev_format sd_fmt = {
		.which = V4L2_SUBDEV_FORMAT_ACTIVE,
		.pad = link->source->index,
	};
	int ret;

	ret = v4l2_subdev_call(sd, pad, get_fmt, NULL, &sd_fmt);
	if (ret)
		return ret;
	if (sd_fmt.format.height != cap->pix.height ||
	    sd_fmt.format.width != cap->pix.width ||
	    sd_fmt.format.code != fmt->mbus) {
		dev_dbg(&cap->isp->pdev->dev,
			"link '%s':%u -> '%s':%u not valid: 0x%04x/%ux%u != 0x%04x/%ux%u\n",
			link->source->entity->name, link->source->index,
			link->sink->entity->name, link->sink->index,
			sd_fmt.format.code, sd_fmt.format.width,
			sd_fmt.format.height, fmt->mbus, cap->pix.width,
			cap->pix.height);
		return -EPIPE;
	}
	return 0;
}

static const struct media_entity_operations cap_media_ops = {
	.link_validate = cap_link_validate,
};

static const struct v4l2_file_operations cap_fops = {
	.owner = THIS_MODULE,
	.open = v4l2_fh_open,
	.release = vb2_fop_release,
	.unlocked_ioctl = video_ioctl2,
	.poll = vb2_fop_poll,
	.mmap = vb2_fop_mmap,
};

/* rkisp1-capture.c:1340-1437, rkisp1_register_capture and
 * rkisp1_capture_init: "rkisp1_mainpath" and "rkisp1_selfpath",
 * multi-planar with V4L2_CAP_IO_MC, MMAP and DMABUF, three buffers before
 * streaming starts, YUYV 800x600 at first */
int simisp_capture_register(struct simisp_device *isp, unsigned int id)
{
	struct simisp_capture *cap = &isp->cap[id];
	struct video_device *vdev = &cap->vdev;
	struct vb2_queue *q = &cap->queue;
	struct v4l2_pix_format_mplane pixm = {};
	int ret;

	cap->isp = isp;
	cap->id = id;
	cap->fmts = simisp_capture_fmts(isp, id, &cap->num_fmts);
	INIT_LIST_HEAD(&cap->bufs);
	spin_lock_init(&cap->buf_lock);
	mutex_init(&cap->lock);

	if (isp->shape == SIMISP_MAINLINE) {
		strscpy(vdev->name, id == RKISP1_MAINPATH ? "rkisp1_mainpath" :
							    "rkisp1_selfpath",
			sizeof(vdev->name));
		vdev->device_caps = V4L2_CAP_VIDEO_CAPTURE_MPLANE |
				    V4L2_CAP_STREAMING | V4L2_CAP_IO_MC;
		vdev->entity.ops = &cap_media_ops;
		pixm.pixelformat = V4L2_PIX_FMT_YUYV;
	} else {
		/* The vendor shape: no V4L2_CAP_IO_MC, NV12 at first. */
		strscpy(vdev->name, "rkisp_mainpath", sizeof(vdev->name));
		vdev->device_caps = V4L2_CAP_VIDEO_CAPTURE_MPLANE |
				    V4L2_CAP_STREAMING;
		pixm.pixelformat = V4L2_PIX_FMT_NV12;
	}
	pixm.width = RKISP1_DEFAULT_WIDTH;
	pixm.height = RKISP1_DEFAULT_HEIGHT;
	cap->info = rkisp1_try_fmt(cap, &pixm);
	cap->pix = pixm;

	vdev->ioctl_ops = &cap_ioctl_ops;
	vdev->release = video_device_release_empty;
	vdev->fops = &cap_fops;
	vdev->v4l2_dev = &isp->v4l2_dev;
	vdev->lock = &cap->lock;
	vdev->vfl_dir = VFL_DIR_RX;
	video_set_drvdata(vdev, cap);
	cap->pad.flags = MEDIA_PAD_FL_SINK;

	q->type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	q->io_modes = VB2_MMAP | VB2_DMABUF;
	q->drv_priv = cap;
	q->ops = &cap_vb2_ops;
	q->mem_ops = &vb2_vmalloc_memops;
	q->buf_struct_size = sizeof(struct simisp_buffer);
	q->min_buffers_needed = RKISP1_MIN_BUFFERS_NEEDED;
	q->timestamp_flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
	q->lock = &cap->lock;
	q->dev = &isp->pdev->dev;
	ret = vb2_queue_init(q);
	if (ret)
		return ret;
	vdev->queue = q;

	ret = media_entity_pads_init(&vdev->entity, 1, &cap->pad);
	if (ret)
		return ret;
	ret = video_register_device(vdev, VFL_TYPE_VIDEO, -1);
	if (ret)
		return ret;
	cap->registered = true;
	v4l2_info(&isp->v4l2_dev, "registered %s as /dev/video%d\n", vdev->name,
		  vdev->num);
	return 0;
}

void simisp_capture_unregister(struct simisp_capture *cap)
{
	if (!cap->registered)
		return;
	vb2_video_unregister_device(&cap->vdev);
	cap->registered = false;
}

/* ----------------------------------------------------------- the meta nodes */

static int meta_querycap(struct file *file, void *fh, struct v4l2_capability *c)
{
	return cap_querycap(file, fh, c);
}

static int meta_enum_fmt(struct file *file, void *fh, struct v4l2_fmtdesc *f)
{
	struct simisp_meta *meta = video_drvdata(file);

	if (f->index > 0)
		return -EINVAL;
	f->pixelformat = meta->fourcc;
	return 0;
}

static int meta_g_fmt(struct file *file, void *fh, struct v4l2_format *f)
{
	struct simisp_meta *meta = video_drvdata(file);

	memset(&f->fmt.meta, 0, sizeof(f->fmt.meta));
	f->fmt.meta.dataformat = meta->fourcc;
	f->fmt.meta.buffersize = meta->buffersize;
	return 0;
}

static const struct v4l2_ioctl_ops stats_ioctl_ops = {
	.vidioc_querycap = meta_querycap,
	.vidioc_enum_fmt_meta_cap = meta_enum_fmt,
	.vidioc_g_fmt_meta_cap = meta_g_fmt,
	.vidioc_s_fmt_meta_cap = meta_g_fmt,
	.vidioc_try_fmt_meta_cap = meta_g_fmt,
};

static const struct v4l2_ioctl_ops params_ioctl_ops = {
	.vidioc_querycap = meta_querycap,
	.vidioc_enum_fmt_meta_out = meta_enum_fmt,
	.vidioc_g_fmt_meta_out = meta_g_fmt,
	.vidioc_s_fmt_meta_out = meta_g_fmt,
	.vidioc_try_fmt_meta_out = meta_g_fmt,
};

static const struct v4l2_file_operations meta_fops = {
	.owner = THIS_MODULE,
	.open = v4l2_fh_open,
	.release = v4l2_fh_release,
	.unlocked_ioctl = video_ioctl2,
};

/*
 * rkisp1-stats.c:16, 448-463 and rkisp1-params.c:16, 1919-1938: the
 * statistics node (metadata capture, a sink pad) and the parameters node
 * (metadata output, a source pad), with rkisp1's formats. No buffers flow
 * through them here, so they do not claim streaming.
 */
int simisp_meta_register(struct simisp_device *isp, struct simisp_meta *meta,
			 bool output)
{
	struct video_device *vdev = &meta->vdev;
	bool mainline = isp->shape == SIMISP_MAINLINE;
	int ret;

	mutex_init(&meta->lock);
	if (output) {
		strscpy(vdev->name, mainline ? "rkisp1_params" : "rkisp-input-params",
			sizeof(vdev->name));
		meta->fourcc = V4L2_META_FMT_RK_ISP1_PARAMS;
		meta->buffersize = sizeof(struct rkisp1_params_cfg);
		vdev->ioctl_ops = &params_ioctl_ops;
		vdev->device_caps = V4L2_CAP_META_OUTPUT;
		vdev->vfl_dir = VFL_DIR_TX;
		meta->pad.flags = MEDIA_PAD_FL_SOURCE;
	} else {
		strscpy(vdev->name, mainline ? "rkisp1_stats" : "rkisp-statistics",
			sizeof(vdev->name));
		meta->fourcc = V4L2_META_FMT_RK_ISP1_STAT_3A;
		meta->buffersize = sizeof(struct rkisp1_stat_buffer);
		vdev->ioctl_ops = &stats_ioctl_ops;
		vdev->device_caps = V4L2_CAP_META_CAPTURE;
		vdev->vfl_dir = VFL_DIR_RX;
		meta->pad.flags = MEDIA_PAD_FL_SINK;
	}
	vdev->release = video_device_release_empty;
	vdev->fops = &meta_fops;
	vdev->v4l2_dev = &isp->v4l2_dev;
	vdev->lock = &meta->lock;
	video_set_drvdata(vdev, meta);
	ret = media_entity_pads_init(&vdev->entity, 1, &meta->pad);
	if (ret)
		return ret;
	ret = video_register_device(vdev, VFL_TYPE_VIDEO, -1);
	if (ret)
		return ret;
	meta->registered = true;
	return 0;
}

void simisp_meta_unregister(struct simisp_meta *meta)
{
	if (!meta->registered)
		return;
	video_unregister_device(&meta->vdev);
	meta->registered = false;
}

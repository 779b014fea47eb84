/* SPDX-License-Identifier: GPL-2.0 */
/*
 * simisp: a simulated ISP for the project's VM tests (see simisp-core.c for
 * its parameters). Its rules are ported from the mainline rkisp1 driver of
 * Linux 6.1 (drivers/media/platform/rockchip/rkisp1/), each beside the
 * code it shapes with the file and function it follows.
 */
#ifndef SIMISP_H
#define SIMISP_H

#include <linux/kthread.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <media/media-device.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-device.h>
#include <media/v4l2-subdev.h>
#include <media/videobuf2-v4l2.h>

#define SIMISP_MAX_INSTANCES 4

/* rkisp1-common.h: RKISP1_ISP_SD_SRC, RKISP1_ISP_SD_SINK */
#define RKISP1_ISP_SD_SRC BIT(0)
#define RKISP1_ISP_SD_SINK BIT(1)

/* rkisp1-common.h: the bounds of the entities' sizes */
#define RKISP1_ISP_MAX_WIDTH 4032
#define RKISP1_ISP_MAX_HEIGHT 3024
#define RKISP1_ISP_MIN_WIDTH 32
#define RKISP1_ISP_MIN_HEIGHT 32
#define RKISP1_RSZ_MP_SRC_MAX_WIDTH 4416
#define RKISP1_RSZ_MP_SRC_MAX_HEIGHT 3312
#define RKISP1_RSZ_SP_SRC_MAX_WIDTH 1920
#define RKISP1_RSZ_SP_SRC_MAX_HEIGHT 1920
#define RKISP1_RSZ_SRC_MIN_WIDTH 32
#define RKISP1_RSZ_SRC_MIN_HEIGHT 16
#define RKISP1_DEFAULT_WIDTH 800
#define RKISP1_DEFAULT_HEIGHT 600

/* rkisp1-common.h: the pads of the CSI receiver, the ISP and the resizers */
enum { RKISP1_CSI_PAD_SINK, RKISP1_CSI_PAD_SRC, RKISP1_CSI_PAD_NUM };
enum {
	RKISP1_ISP_PAD_SINK_VIDEO,
	RKISP1_ISP_PAD_SINK_PARAMS,
	RKISP1_ISP_PAD_SOURCE_VIDEO,
	RKISP1_ISP_PAD_SOURCE_STATS,
	RKISP1_ISP_PAD_MAX
};
enum { RKISP1_RSZ_PAD_SINK, RKISP1_RSZ_PAD_SRC, RKISP1_RSZ_PAD_MAX };
enum { RKISP1_MAINPATH, RKISP1_SELFPATH };

enum simisp_shape {
	SIMISP_MAINLINE,	/* rkisp1 of Linux 6.1 */
	SIMISP_VENDOR,		/* a vendor kernel's ISP that sets itself up */
	SIMISP_VENDOR_PROXY,	/* the same, fed by a proxy with no sensor */
};

struct simisp_mode {
	u32 width;
	u32 height;
	u32 fps;
};

struct simisp_sensor_info {
	const char *param;	/* its value of sensor= */
	const char *name;	/* the entity's name, before " <bus>-<addr>" */
	const char *addr;
	const u32 *codes;
	unsigned int num_codes;
	const struct simisp_mode *modes;
	unsigned int num_modes;
};

/* rkisp1-common.h, struct rkisp1_mbus_info: what a pad's code is */
struct simisp_mbus_info {
	u32 mbus_code;
	u32 pixel_enc;
	u32 direction;
};

/* rkisp1-capture.c, struct rkisp1_capture_fmt_cfg: a node's pixel format and
 * the code its resizer's source must have for it */
struct simisp_capture_fmt {
	u32 fourcc;
	u32 mbus;
};

struct simisp_buffer {
	struct vb2_v4l2_buffer vb;
	struct list_head list;
};

struct simisp_device;

struct simisp_capture {
	struct simisp_device *isp;
	unsigned int id;
	struct video_device vdev;
	struct media_pad pad;
	struct vb2_queue queue;
	struct mutex lock;
	const struct simisp_capture_fmt *fmts;
	unsigned int num_fmts;
	struct v4l2_pix_format_mplane pix;
	const struct v4l2_format_info *info;
	spinlock_t buf_lock;
	struct list_head bufs;
	struct task_struct *thread;
	u32 sequence;
	bool full_range;	/* the range in effect since STREAMON */
	bool registered;
};

struct simisp_meta {
	struct video_device vdev;
	struct media_pad pad;
	struct mutex lock;
	u32 fourcc;
	u32 buffersize;
	bool registered;
};

struct simisp_resizer {
	struct simisp_device *isp;
	unsigned int id;
	struct v4l2_subdev sd;
	struct media_pad pads[RKISP1_RSZ_PAD_MAX];
};

struct simisp_device {
	struct platform_device *pdev;
	enum simisp_shape shape;
	const struct simisp_sensor_info *sensor_info;
	unsigned int bind_delay_ms;

	struct media_device mdev;
	struct v4l2_device v4l2_dev;
	struct media_pipeline pipe;
	struct mutex stream_lock;

	/* The sensor, or the vendor shape's proxy in its place. */
	struct v4l2_subdev sensor;
	struct media_pad sensor_pad;
	struct v4l2_ctrl_handler sensor_ctrls;
	char sensor_name[V4L2_SUBDEV_NAME_SIZE];
	bool sensor_bound;
	struct delayed_work bind_work;

	struct v4l2_subdev csi;
	struct media_pad csi_pads[RKISP1_CSI_PAD_NUM];
	struct v4l2_subdev isp;
	struct media_pad isp_pads[RKISP1_ISP_PAD_MAX];
	struct simisp_resizer rsz[2];
	struct simisp_capture cap[2];
	unsigned int num_caps;
	struct simisp_meta stats;
	struct simisp_meta params;
	/* What the ISP and the CSI receiver started, to stop it again. */
	struct v4l2_subdev *isp_source;
	struct v4l2_subdev *csi_source;
};

/* simisp-sensor.c */
const struct simisp_sensor_info *simisp_sensor_find(const char *param);
int simisp_sensor_init(struct simisp_device *isp, unsigned int bus);
int simisp_proxy_init(struct simisp_device *isp);
void simisp_sensor_best_mode(const struct simisp_sensor_info *info, u32 width,
			     u32 height, struct v4l2_mbus_framefmt *fmt);

/* simisp-isp.c */
const struct simisp_mbus_info *simisp_mbus_info(u32 code);
int simisp_csi_init(struct simisp_device *isp);
int simisp_isp_init(struct simisp_device *isp);
int simisp_resizer_init(struct simisp_device *isp, unsigned int id);
int simisp_vendor_isp_init(struct simisp_device *isp);
int simisp_pipeline_stream(struct simisp_capture *cap, bool enable);
int simisp_subdev_finish(struct v4l2_subdev *sd);

/* simisp-video.c */
const struct simisp_capture_fmt *simisp_capture_fmts(struct simisp_device *isp,
						     unsigned int id,
						     unsigned int *num);
int simisp_capture_register(struct simisp_device *isp, unsigned int id);
void simisp_capture_unregister(struct simisp_capture *cap);
int simisp_meta_register(struct simisp_device *isp, struct simisp_meta *meta,
			 bool output);
void simisp_meta_unregister(struct simisp_meta *meta);

#endif

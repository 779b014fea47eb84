// SPDX-License-Identifier: GPL-2.0
/*
 * simisp: a simulated ISP, a test fixture of the project's VM tests. It
 * keeps the rules of the mainline rkisp1 driver of Linux 6.1 (Debian 12's
 * linux-source-6.1), each ported beside the code it shapes with the file
 * and function of drivers/media/platform/rockchip/rkisp1/ it follows, on the
 * kernel's own media controller, subdevice state and videobuf2.
 *
 * Parameters (a comma-separated list gives each instance its own value; an
 * instance past the end of a list takes the list's last value):
 *
 *   shape=mainline|vendor|vendor-proxy          (default mainline)
 *     mainline: rkisp1 6.1's graph, names, links and rules:
 *       sensor -> rkisp1_csi -> rkisp1_isp -> rkisp1_resizer_mainpath ->
 *       rkisp1_mainpath, and the same through _selfpath; rkisp1_params into
 *       the ISP, rkisp1_stats out of it.
 *     vendor: a vendor kernel's: sensor -> rkisp-isp-subdev ->
 *       rkisp_mainpath, a node without V4L2_CAP_IO_MC that sets the
 *       pipeline up from its own S_FMT; the ISP fails TRY set_fmt, keeps a
 *       range asked with V4L2_MBUS_FRAMEFMT_SET_CSC, full range before.
 *     vendor-proxy: the vendor shape fed by a proxy entity
 *       (rkcif-mipi-lvds-sditf, MEDIA_ENT_F_PROC_VIDEO_COMPOSER) with no
 *       sensor upstream.
 *   sensor=1080p|5mp|vga|yuv                    (default 1080p)
 *     named "<name> <instance + 1>-<address>", e.g. "sim-1080p 1-0010":
 *     1080p: "sim-1080p", SRGGB10_1X10, 1920x1080 (16:9)
 *     5mp:   "sim-5mp", SBGGR10_1X10, 2592x1944 and 1296x972 (4:3 only)
 *     vga:   "sim-vga", SGRBG8_1X8, 640x480 only
 *     yuv:   "sim-yuv", SRGGB10_1X10 and YUYV8_1X16, 1920x1080 and 1280x720
 *   bind_delay_ms=N                             (default 0)
 *     the sensor binds N ms after the video nodes appear, and only then are
 *     the subdevice nodes made, as rkisp1 makes them when its sensor binds
 *   instances=N                                 (default: the longest list)
 *     how many ISPs (1 to 4), each its own platform device simisp.<i> with
 *     its own media device
 *
 * The capture nodes' frames are grey bars at the node's size, moving a
 * little each frame; their luma spans 16..235 when the ISP's source pad was
 * limited range at STREAMON and 0..255 when it was full range (chroma 128).
 *
 *   modprobe simisp sensor=5mp
 *   modprobe simisp shape=mainline,vendor sensor=1080p,5mp bind_delay_ms=0,3000
 */
#include <linux/module.h>

#include "simisp.h"

static unsigned int instances;
module_param(instances, uint, 0444);
MODULE_PARM_DESC(instances, "how many ISPs (1-4; default: the longest list)");

static char *shape[SIMISP_MAX_INSTANCES];
static unsigned int n_shape;
module_param_array(shape, charp, &n_shape, 0444);
MODULE_PARM_DESC(shape, "mainline, vendor or vendor-proxy, per instance");

static char *sensor[SIMISP_MAX_INSTANCES];
static unsigned int n_sensor;
module_param_array(sensor, charp, &n_sensor, 0444);
MODULE_PARM_DESC(sensor, "1080p, 5mp, vga or yuv, per instance");

static unsigned int bind_delay_ms[SIMISP_MAX_INSTANCES];
static unsigned int n_bind_delay_ms;
module_param_array(bind_delay_ms, uint, &n_bind_delay_ms, 0444);
MODULE_PARM_DESC(bind_delay_ms, "ms from the video nodes to the sensor's binding, per instance");

static struct platform_device *simisp_pdevs[SIMISP_MAX_INSTANCES];

static const char *param_at(char **values, unsigned int n, unsigned int i,
			    const char *def)
{
	return n ? values[min(i, n - 1)] : def;
}

static int parse_shape(const char *s, enum simisp_shape *out)
{
	if (sysfs_streq(s, "mainline"))
		*out = SIMISP_MAINLINE;
	else if (sysfs_streq(s, "vendor"))
		*out = SIMISP_VENDOR;
	else if (sysfs_streq(s, "vendor-proxy"))
		*out = SIMISP_VENDOR_PROXY;
	else
		return -EINVAL;
	return 0;
}

/*
 * The sensor binds. rkisp1-dev.c:124-167, rkisp1_subdev_notifier_bound and
 * _complete, with rkisp1-csi.c:50-76, rkisp1_csi_link_sensor: a sensor
 * without V4L2_CID_PIXEL_RATE is refused; the first sensor's link into the
 * CSI receiver is made enabled (not immutable); then, and only then, every
 * subdevice gets its node (v4l2_device_register_subdev_nodes). The vendor
 * shape links its sensor or proxy into the ISP the same way.
 */
static int simisp_bind(struct simisp_device *isp)
{
	struct v4l2_subdev *sd = &isp->sensor;
	struct media_entity *sink = isp->shape == SIMISP_MAINLINE ?
				    &isp->csi.entity : &isp->isp.entity;
	int ret;

	ret = v4l2_device_register_subdev(&isp->v4l2_dev, sd);
	if (ret)
		return ret;
	if (sd->entity.function == MEDIA_ENT_F_CAM_SENSOR &&
	    !v4l2_ctrl_find(sd->ctrl_handler, V4L2_CID_PIXEL_RATE)) {
		ret = -EINVAL;
		goto err;
	}
	mutex_lock(&isp->mdev.graph_mutex);
	ret = media_create_pad_link(&sd->entity, 0, sink, 0, MEDIA_LNK_FL_ENABLED);
	mutex_unlock(&isp->mdev.graph_mutex);
	if (ret)
		goto err;
	ret = v4l2_device_register_subdev_nodes(&isp->v4l2_dev);
	if (ret)
		goto err;
	WRITE_ONCE(isp->sensor_bound, true);
	v4l2_info(&isp->v4l2_dev, "%s bound\n", sd->name);
	return 0;

err:
	v4l2_device_unregister_subdev(sd);
	return ret;
}

static void simisp_bind_work(struct work_struct *work)
{
	struct simisp_device *isp = container_of(to_delayed_work(work),
						 struct simisp_device, bind_work);
	int ret = simisp_bind(isp);

	if (ret)
		dev_err(&isp->pdev->dev, "binding %s failed: %d\n",
			isp->sensor.name, ret);
}

/* rkisp1-dev.c:359-412, rkisp1_create_links: CSI -> ISP enabled; ISP ->
 * each resizer enabled (not immutable); each resizer -> its node, the
 * parameters node -> the ISP and the ISP -> the statistics node enabled
 * and immutable */
static int simisp_create_links(struct simisp_device *isp)
{
	const u32 fixed = MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE;
	struct media_entity *ispe = &isp->isp.entity;
	unsigned int i;
	int ret;

	if (isp->shape == SIMISP_MAINLINE) {
		ret = media_create_pad_link(&isp->csi.entity, RKISP1_CSI_PAD_SRC,
					    ispe, RKISP1_ISP_PAD_SINK_VIDEO,
					    MEDIA_LNK_FL_ENABLED);
		if (ret)
			return ret;
		for (i = 0; i < 2; i++) {
			ret = media_create_pad_link(ispe, RKISP1_ISP_PAD_SOURCE_VIDEO,
						    &isp->rsz[i].sd.entity,
						    RKISP1_RSZ_PAD_SINK,
						    MEDIA_LNK_FL_ENABLED);
			if (ret)
				return ret;
			ret = media_create_pad_link(&isp->rsz[i].sd.entity,
						    RKISP1_RSZ_PAD_SRC,
						    &isp->cap[i].vdev.entity, 0,
						    fixed);
			if (ret)
				return ret;
		}
	} else {
		ret = media_create_pad_link(ispe, RKISP1_ISP_PAD_SOURCE_VIDEO,
					    &isp->cap[0].vdev.entity, 0, fixed);
		if (ret)
			return ret;
	}
	ret = media_create_pad_link(&isp->params.vdev.entity, 0, ispe,
				    RKISP1_ISP_PAD_SINK_PARAMS, fixed);
	if (ret)
		return ret;
	return media_create_pad_link(ispe, RKISP1_ISP_PAD_SOURCE_STATS,
				     &isp->stats.vdev.entity, 0, fixed);
}

/* rkisp1-dev.c:425-459, rkisp1_entities_register: the ISP, the resizers,
 * the capture nodes (registered now, at probe), statistics, parameters,
 * the CSI receiver, then the links */
static int simisp_entities_register(struct simisp_device *isp)
{
	bool mainline = isp->shape == SIMISP_MAINLINE;
	unsigned int i;
	int ret;

	ret = mainline ? simisp_isp_init(isp) : simisp_vendor_isp_init(isp);
	ret = ret ? : v4l2_device_register_subdev(&isp->v4l2_dev, &isp->isp);
	if (ret)
		return ret;
	if (mainline) {
		for (i = 0; i < 2; i++) {
			ret = simisp_resizer_init(isp, i);
			ret = ret ? : v4l2_device_register_subdev(&isp->v4l2_dev,
								  &isp->rsz[i].sd);
			if (ret)
				return ret;
		}
	}
	isp->num_caps = mainline ? 2 : 1;
	for (i = 0; i < isp->num_caps; i++) {
		ret = simisp_capture_register(isp, i);
		if (ret)
			return ret;
	}
	ret = simisp_meta_register(isp, &isp->stats, false);
	ret = ret ? : simisp_meta_register(isp, &isp->params, true);
	if (ret)
		return ret;
	if (mainline) {
		ret = simisp_csi_init(isp);
		ret = ret ? : v4l2_device_register_subdev(&isp->v4l2_dev, &isp->csi);
		if (ret)
			return ret;
	}
	return simisp_create_links(isp);
}

static void simisp_release(struct v4l2_device *v4l2_dev)
{
	struct simisp_device *isp = container_of(v4l2_dev, struct simisp_device,
						 v4l2_dev);
	unsigned int i;

	v4l2_subdev_cleanup(&isp->sensor);
	v4l2_subdev_cleanup(&isp->csi);
	v4l2_subdev_cleanup(&isp->isp);
	for (i = 0; i < 2; i++)
		v4l2_subdev_cleanup(&isp->rsz[i].sd);
	for (i = 0; i < isp->num_caps; i++)
		mutex_destroy(&isp->cap[i].lock);
	v4l2_ctrl_handler_free(&isp->sensor_ctrls);
	media_device_cleanup(&isp->mdev);
	mutex_destroy(&isp->stream_lock);
	kfree(isp);
}

/* rkisp1-dev.c:666-686, rkisp1_remove, in the same order: the entities,
 * the media device, the V4L2 device */
static void simisp_teardown(struct simisp_device *isp)
{
	unsigned int i;

	cancel_delayed_work_sync(&isp->bind_work);
	for (i = 0; i < isp->num_caps; i++)
		simisp_capture_unregister(&isp->cap[i]);
	simisp_meta_unregister(&isp->stats);
	simisp_meta_unregister(&isp->params);
	media_device_unregister(&isp->mdev);
	v4l2_device_unregister(&isp->v4l2_dev);
	v4l2_device_put(&isp->v4l2_dev);
}

/* rkisp1-dev.c:543-664, rkisp1_probe: the media device (model "rkisp1",
 * bus "platform:rkisp1") and the V4L2 device, the entities with the video
 * nodes, then the sensor's binding, later when it is delayed */
static int simisp_probe(struct platform_device *pdev)
{
	unsigned int i = pdev->id;
	struct simisp_device *isp;
	const char *model;
	int ret;

	isp = kzalloc(sizeof(*isp), GFP_KERNEL);
	if (!isp)
		return -ENOMEM;
	isp->pdev = pdev;
	ret = parse_shape(param_at(shape, n_shape, i, "mainline"), &isp->shape);
	isp->sensor_info = simisp_sensor_find(param_at(sensor, n_sensor, i, "1080p"));
	if (ret || !isp->sensor_info) {
		kfree(isp);
		return -EINVAL;
	}
	isp->bind_delay_ms = n_bind_delay_ms ?
			     bind_delay_ms[min(i, n_bind_delay_ms - 1)] : 0;
	mutex_init(&isp->stream_lock);
	INIT_DELAYED_WORK(&isp->bind_work, simisp_bind_work);

	model = isp->shape == SIMISP_MAINLINE ? "rkisp1" : "rkisp";
	isp->mdev.dev = &pdev->dev;
	isp->mdev.hw_revision = 10;	/* rkisp1-common.h: RKISP1_V10 */
	strscpy(isp->mdev.model, model, sizeof(isp->mdev.model));
	snprintf(isp->mdev.bus_info, sizeof(isp->mdev.bus_info), "platform:%s", model);
	media_device_init(&isp->mdev);

	isp->v4l2_dev.mdev = &isp->mdev;
	isp->v4l2_dev.release = simisp_release;
	strscpy(isp->v4l2_dev.name, dev_name(&pdev->dev), sizeof(isp->v4l2_dev.name));
	ret = v4l2_device_register(&pdev->dev, &isp->v4l2_dev);
	if (ret) {
		media_device_cleanup(&isp->mdev);
		kfree(isp);
		return ret;
	}
	platform_set_drvdata(pdev, isp);

	ret = media_device_register(&isp->mdev);
	if (ret)
		goto err;
	ret = simisp_entities_register(isp);
	if (ret)
		goto err;

	if (isp->shape == SIMISP_VENDOR_PROXY)
		ret = simisp_proxy_init(isp);
	else
		ret = simisp_sensor_init(isp, i + 1);
	if (ret)
		goto err;
	if (isp->bind_delay_ms)
		schedule_delayed_work(&isp->bind_work,
				      msecs_to_jiffies(isp->bind_delay_ms));
	else
		ret = simisp_bind(isp);
	if (ret)
		goto err;
	return 0;

err:
	dev_err(&pdev->dev, "probe failed: %d\n", ret);
	simisp_teardown(isp);
	return ret;
}

static int simisp_remove(struct platform_device *pdev)
{
	simisp_teardown(platform_get_drvdata(pdev));
	return 0;
}

static struct platform_driver simisp_driver = {
	.probe = simisp_probe,
	.remove = simisp_remove,
	.driver = {
		.name = "simisp",
	},
};

static void simisp_unregister_devices(void)
{
	int i;

	for (i = SIMISP_MAX_INSTANCES - 1; i >= 0; i--) {
		if (simisp_pdevs[i])
			platform_device_unregister(simisp_pdevs[i]);
		simisp_pdevs[i] = NULL;
	}
}

static int __init simisp_init(void)
{
	unsigned int count = instances, i;
	enum simisp_shape s;
	int ret;

	if (!count)
		count = max3(max(n_shape, n_sensor), n_bind_delay_ms, 1U);
	if (count > SIMISP_MAX_INSTANCES) {
		pr_err("simisp: at most %d instances\n", SIMISP_MAX_INSTANCES);
		return -EINVAL;
	}
	for (i = 0; i < count; i++) {
		const char *sh = param_at(shape, n_shape, i, "mainline");
		const char *se = param_at(sensor, n_sensor, i, "1080p");

		if (parse_shape(sh, &s)) {
			pr_err("simisp: unknown shape '%s' (mainline, vendor, vendor-proxy)\n", sh);
			return -EINVAL;
		}
		if (!simisp_sensor_find(se)) {
			pr_err("simisp: unknown sensor '%s' (1080p, 5mp, vga, yuv)\n", se);
			return -EINVAL;
		}
	}

	ret = platform_driver_register(&simisp_driver);
	if (ret)
		return ret;
	for (i = 0; i < count; i++) {
		struct platform_device *pdev;

		pdev = platform_device_register_simple("simisp", i, NULL, 0);
		if (IS_ERR(pdev)) {
			ret = PTR_ERR(pdev);
			simisp_unregister_devices();
			platform_driver_unregister(&simisp_driver);
			return ret;
		}
		simisp_pdevs[i] = pdev;
	}
	return 0;
}

static void __exit simisp_exit(void)
{
	simisp_unregister_devices();
	platform_driver_unregister(&simisp_driver);
}

module_init(simisp_init);
module_exit(simisp_exit);

MODULE_DESCRIPTION("A simulated ISP following rkisp1's rules, for tests");
MODULE_LICENSE("GPL");

// The media pipeline's devices: the subdevices' and nodes' answers, the
// calls made on them, and setup's run from a node's path. The graph is
// read in media_graph.cpp, the decisions are in media_plan.cpp and
// media_setup.cpp.
#include "media_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// -------------------------------------------------------------- answers

// Asking needs read access only; setting opens for writing.
static int open_node(const media_topology &t, uint32_t entity, int mode)
{
	// A missing entity or one without a device node sets errno by hand, so callers can read errno
	// after -1 exactly as they would after a failed open.
	const media_entity_rec *e = media_entity(t, entity);
	if (e == nullptr || e->devnode.empty()) {
		errno = ENODEV;
		return -1;
	}
	return open(e->devnode.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
}

static void refused(pad_answers *p, const char *call)
{
	// Reads errno, so it has to be called straight after the failing call, before a close or
	// another ioctl can overwrite it.
	p->failed_call = call;
	p->error = errno;
}

// A sensor's sizes for each of its codes, with the shortest interval of
// each discrete mode.
static void ask_sizes(int fd, pad_answers *p)
{
	// Each code is enumerated from index 0 until the driver refuses an index. The fixed bounds on
	// both inner loops end the enumeration even with a driver that never refuses.
	for (uint32_t code : p->codes) {
		for (uint32_t i = 0; i < 256; i++) {
			v4l2_subdev_frame_size_enum fse{};
			fse.index = i;
			fse.pad = p->pad;
			fse.code = code;
			fse.which = V4L2_SUBDEV_FORMAT_ACTIVE;
			if (xioctl(fd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &fse) < 0)
				break;
			frame_size s{code, fse.min_width, fse.max_width, fse.min_height, fse.max_height, 0, 0};
			// Only a discrete width is asked for intervals, since a range has no single size to
			// ask about. A size without a usable answer keeps 0/0, and a zero denominator is
			// dropped because it cannot be compared as a fraction.
			for (uint32_t j = 0; j < 64 && s.min_width == s.max_width; j++) {
				v4l2_subdev_frame_interval_enum fie{};
				fie.index = j;
				fie.pad = p->pad;
				fie.code = code;
				fie.width = s.max_width;
				fie.height = s.max_height;
				fie.which = V4L2_SUBDEV_FORMAT_ACTIVE;
				if (xioctl(fd, VIDIOC_SUBDEV_ENUM_FRAME_INTERVAL, &fie) < 0 || fie.interval.denominator == 0)
					break;
				// Shorter: num/den below the kept one.
				if (s.interval_den == 0 || uint64_t(fie.interval.numerator) * s.interval_den <
								   uint64_t(s.interval_num) * fie.interval.denominator) {
					// The fractions are compared by cross-multiplying in 64 bits, which avoids
					// both rounding and overflow. With 1/30 kept and 1/60 offered, 1*30 < 1*60
					// holds and 1/60 replaces it; offering 1/15 gives 1*30 < 1*15, and 1/30 stays.
					s.interval_num = fie.interval.numerator;
					s.interval_den = fie.interval.denominator;
				}
			}
			p->sizes.push_back(s);
		}
	}
}

// Collects one pad's codes, active format and crop, and for a sensor its sizes too. A failure does
// not stop the gathering of other pads: it is kept in failed_call and error, beside whatever was
// learned before it.
static pad_answers ask_pad(const media_topology &t, uint32_t entity, uint32_t pad, bool sensor)
{
	pad_answers p;
	p.entity = entity;
	p.pad = pad;
	int fd = open_node(t, entity, O_RDONLY);
	if (fd < 0) {
		refused(&p, "open");
		return p;
	}
	for (uint32_t i = 0; i < 512; i++) {
		v4l2_subdev_mbus_code_enum c{};
		c.pad = pad;
		c.index = i;
		c.which = V4L2_SUBDEV_FORMAT_ACTIVE;
		if (xioctl(fd, VIDIOC_SUBDEV_ENUM_MBUS_CODE, &c) < 0) {
			// EINVAL is how an enumeration normally ends, so only another errno is recorded as a
			// failure.
			if (errno != EINVAL)
				refused(&p, "VIDIOC_SUBDEV_ENUM_MBUS_CODE");
			break;
		}
		p.codes.push_back(c.code);
	}
	v4l2_subdev_format f{};
	f.pad = pad;
	f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
	// Not asked once a call has failed, so failed_call keeps naming the first failure. The format
	// is then left zeroed, as it was initialised.
	if (p.failed_call == nullptr && xioctl(fd, VIDIOC_SUBDEV_G_FMT, &f) < 0)
		refused(&p, "VIDIOC_SUBDEV_G_FMT");
	p.format = f.format;
	v4l2_subdev_selection sel{};
	sel.pad = pad;
	sel.which = V4L2_SUBDEV_FORMAT_ACTIVE;
	sel.target = V4L2_SEL_TGT_CROP;
	// A sensor's crop follows its mode; only the ISP's and scalers' crops
	// are set.
	if (!sensor && xioctl(fd, VIDIOC_SUBDEV_G_SELECTION, &sel) == 0) {
		p.has_crop = true;
		p.crop = sel.r;
	}
	// Sizes are enumerated per code, so the code list must be complete by now; after a failure the
	// list stays empty.
	if (sensor && p.failed_call == nullptr)
		ask_sizes(fd, &p);
	close(fd);
	return p;
}

// The type has to match the node's API or the format ioctls refuse it. Anything without the
// multiplanar capture bit, including capabilities of 0 after a failed QUERYCAP, is treated as
// single-planar.
static uint32_t buffer_type(uint32_t caps)
{
	return (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
						      : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// The codes of every pad linked into the node, as asked already.
static std::vector<uint32_t> codes_into(const media_topology &t, const media_answers &a, uint32_t entity)
{
	// Links count whether enabled or not, so the result covers what could be routed into the node,
	// not just what is routed now. A code offered by two source pads appears twice.
	std::vector<uint32_t> codes;
	for (const auto &l : t.links) {
		const media_pad_rec *sink = media_pad(t, l.sink), *src = media_pad(t, l.source);
		if (sink == nullptr || src == nullptr || sink->entity != entity)
			continue;
		const pad_answers *p = answers_for(a, src->entity, src->index);
		if (p != nullptr)
			codes.insert(codes.end(), p->codes.begin(), p->codes.end());
	}
	return codes;
}

static node_answers ask_node(const media_topology &t, const media_answers &a, uint32_t entity, bool busy_probe)
{
	node_answers n;
	n.entity = entity;
	int fd = open_node(t, entity, O_RDONLY);
	// A node that cannot be opened still gets an entry, with its entity set and the other fields
	// at their defaults.
	if (fd < 0)
		return n;
	v4l2_capability cap{};
	// capabilities describes the whole physical device, device_caps this node alone; the
	// DEVICE_CAPS bit tells whether the narrower field is filled in.
	if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0)
		n.caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
	const uint32_t type = buffer_type(n.caps);
	// On a media-controller node mbus_code narrows ENUM_FMT to the pixel formats the node can
	// write from that bus code. Keeping pairs preserves which input code each pixel format goes
	// with.
	for (uint32_t code : codes_into(t, a, entity)) {
		for (uint32_t i = 0; i < 64; i++) {
			v4l2_fmtdesc d{};
			d.index = i;
			d.type = type;
			d.mbus_code = code;
			if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0)
				break;
			n.formats.emplace_back(code, d.pixelformat);
		}
	}
	v4l2_format f{};
	f.type = type;
	if (xioctl(fd, VIDIOC_G_FMT, &f) == 0) {
		// pix and pix_mp share a union, so the member read must be the one that belongs to the
		// type asked for.
		const bool mp = type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		n.width = mp ? f.fmt.pix_mp.width : f.fmt.pix.width;
		n.height = mp ? f.fmt.pix_mp.height : f.fmt.pix.height;
		n.fourcc = mp ? f.fmt.pix_mp.pixelformat : f.fmt.pix.pixelformat;
	}
	if (busy_probe) {
		// Refused only when another file holds the queue; with no
		// buffers asked, nothing changes otherwise.
		v4l2_requestbuffers req{};
		req.type = type;
		req.memory = V4L2_MEMORY_MMAP;
		// Only EBUSY means the queue is taken; a node that fails REQBUFS for another reason is not
		// reported as busy.
		n.busy = xioctl(fd, VIDIOC_REQBUFS, &req) < 0 && errno == EBUSY;
	}
	close(fd);
	return n;
}

// All pads are asked before the first node, because ask_node looks up the codes of its source pads
// in the answers collected so far. Pads and nodes named twice in the questions are asked once.
media_answers gather_answers(const media_topology &t, const media_questions &q, bool busy_probe, uint32_t held)
{
	media_answers a;
	for (const auto &p : q.pads)
		if (answers_for(a, p.first, p.second) == nullptr)
			a.pads.push_back(ask_pad(t, p.first, p.second, p.first == q.sensor));
	for (uint32_t n : q.nodes)
		if (node_answers_for(a, n) == nullptr)
			a.nodes.push_back(ask_node(t, a, n, busy_probe && n != held));
	return a;
}

// ------------------------------------------------------------ the calls

static int subdev_fd(media_device_ops *d, uint32_t entity)
{
	// The descriptor stays owned by d->fds, so callers must not close it; device_end does. A
	// failed open is not remembered, and the next step on the entity tries again.
	for (const auto &f : d->fds)
		if (f.first == entity)
			return f.second;
	int fd = open_node(*d->topology, entity, O_RDWR);
	if (fd >= 0)
		d->fds.emplace_back(entity, fd);
	return fd;
}

static int call_link(media_device_ops *d, const media_step &s)
{
	const media_topology &t = *d->topology;
	const media_link_rec *l = media_link(t, s.link);
	const media_pad_rec *src = l ? media_pad(t, l->source) : nullptr;
	const media_pad_rec *sink = l ? media_pad(t, l->sink) : nullptr;
	// No system call has failed here, so errno means nothing and the error is given outright.
	if (src == nullptr || sink == nullptr)
		return -EINVAL;
	if (d->media_fd < 0)
		d->media_fd = open(t.device.c_str(), O_RDWR | O_CLOEXEC);
	if (d->media_fd < 0)
		return -errno;
	media_link_desc desc{};
	desc.source.entity = src->entity;
	desc.source.index = uint16_t(src->index);
	desc.source.flags = MEDIA_PAD_FL_SOURCE;
	desc.sink.entity = sink->entity;
	desc.sink.index = uint16_t(sink->index);
	desc.sink.flags = MEDIA_PAD_FL_SINK;
	// The kernel lets SETUP_LINK change the ENABLED bit only, so the link's other flags are handed
	// back as read. Disabling a link that is ENABLED and DYNAMIC therefore sends DYNAMIC alone.
	desc.flags = (l->flags & ~MEDIA_LNK_FL_ENABLED & ~MEDIA_LNK_FL_LINK_TYPE) |
		     (s.enable ? MEDIA_LNK_FL_ENABLED : 0);
	return xioctl(d->media_fd, MEDIA_IOC_SETUP_LINK, &desc) < 0 ? -errno : 0;
}

// Runs as a chain in which r keeps the first error and later ioctls are skipped once it is set, so
// a single close serves every outcome. The descriptor is the call's own and is not shared through
// d->fds.
static int call_node_format(media_device_ops *d, const media_step &s, bool try_only, media_step *got)
{
	int fd = open_node(*d->topology, s.entity, O_RDWR);
	if (fd < 0)
		return -errno;
	v4l2_capability cap{};
	int r = xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0 ? -errno : 0;
	const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
	v4l2_format f{};
	f.type = buffer_type(caps);
	// Starting from the current format gives the fields not set below values the driver itself
	// reported.
	if (r == 0 && xioctl(fd, VIDIOC_G_FMT, &f) < 0)
		r = -errno;
	const bool mp = f.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	if (mp) {
		f.fmt.pix_mp.width = s.format.width;
		f.fmt.pix_mp.height = s.format.height;
		f.fmt.pix_mp.pixelformat = s.fourcc;
		f.fmt.pix_mp.field = V4L2_FIELD_NONE;
	} else {
		f.fmt.pix.width = s.format.width;
		f.fmt.pix.height = s.format.height;
		f.fmt.pix.pixelformat = s.fourcc;
		f.fmt.pix.field = V4L2_FIELD_NONE;
		// Zero lets the driver work out stride and image size for the new width; G_FMT left the
		// old format's numbers here.
		f.fmt.pix.bytesperline = 0;
		f.fmt.pix.sizeimage = 0;
	}
	if (r == 0 && xioctl(fd, try_only ? VIDIOC_TRY_FMT : VIDIOC_S_FMT, &f) < 0)
		r = -errno;
	// The driver may have adjusted the request, so what it answered is handed back for the caller
	// to compare. Success of the ioctl alone does not mean the size was taken.
	got->format.width = mp ? f.fmt.pix_mp.width : f.fmt.pix.width;
	got->format.height = mp ? f.fmt.pix_mp.height : f.fmt.pix.height;
	got->fourcc = mp ? f.fmt.pix_mp.pixelformat : f.fmt.pix.pixelformat;
	close(fd);
	return r;
}

// Carries out one step and returns 0 or a negative errno. got starts as a copy of the step, so
// whatever a call does not adjust reads as requested.
static int device_call(void *data, const media_step &s, bool try_only, media_step *got)
{
	auto *d = static_cast<media_device_ops *>(data);
	const uint32_t which = try_only ? V4L2_SUBDEV_FORMAT_TRY : V4L2_SUBDEV_FORMAT_ACTIVE;
	*got = s;
	// Links have no TRY state: a link step changes the graph whatever try_only says.
	if (s.call == media_call::link)
		return call_link(d, s);
	if (s.call == media_call::node_format)
		return call_node_format(d, s, try_only, got);
	int fd = subdev_fd(d, s.entity);
	if (fd < 0)
		return -errno;
	if (s.call == media_call::format) {
		v4l2_subdev_format f{};
		f.which = which;
		f.pad = s.pad;
		f.format = s.format;
		if (xioctl(fd, VIDIOC_SUBDEV_S_FMT, &f) < 0)
			return -errno;
		got->format = f.format;
		return 0;
	}
	// Every call other than link, node_format and format ends up here as a crop, so a new kind of
	// step needs its own branch above.
	v4l2_subdev_selection sel{};
	sel.which = which;
	sel.pad = s.pad;
	sel.target = V4L2_SEL_TGT_CROP;
	sel.r = s.rect;
	if (xioctl(fd, VIDIOC_SUBDEV_S_SELECTION, &sel) < 0)
		return -errno;
	got->rect = sel.r;
	return 0;
}

// Closing the subdevices also discards the TRY formats held in their handles. Both the list and
// media_fd are reset, so the same object can serve another pass, which reopens what it needs.
static void device_end(void *data)
{
	auto *d = static_cast<media_device_ops *>(data);
	for (const auto &f : d->fds)
		close(f.second);
	d->fds.clear();
	if (d->media_fd >= 0)
		close(d->media_fd);
	d->media_fd = -1;
}

media_ops media_device_ops_for(media_device_ops *d)
{
	return {device_call, device_end, d};
}

// ------------------------------------------------------------ the front

static uint32_t node_caps(const std::string &path, std::string *message)
{
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		*message = "cannot open " + path + ": " + strerror(errno);
		return 0;
	}
	v4l2_capability cap{};
	uint32_t caps = 0;
	if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0)
		*message = path + ": VIDIOC_QUERYCAP failed: " + strerror(errno);
	else
		caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
	close(fd);
	return caps;
}

// Works in order: capabilities, graph, path, answers, then the run. Each stage needs the one
// before, as the capabilities steer the path and the path decides which pads and nodes are asked.
setup_report media_setup(const std::string &path, const media_request &r, setup_mode mode, bool node_held)
{
	media_scene s;
	setup_report refused;
	refused.status = 1;
	s.caps = node_caps(path, &refused.message);
	if (s.caps == 0)
		return refused;
	// No media device listing a node that needs one is the plan's to say;
	// a node that sets up its own pipeline may still have an ISP pad.
	if (find_media_device(path, &s.t, &s.node, &refused.message) == -ENODEV && (s.caps & V4L2_CAP_IO_MC))
		return refused;
	// When no media device lists the node, s.node is still 0 and the path stays empty; the run
	// goes on with that.
	const media_path way = s.node ? pipeline_path(s.t, s.node, s.caps) : media_path{};
	// A plain look skips the busy probe; in the other modes a held node is left out of it by its
	// entity.
	s.a = gather_answers(s.t, media_questions_for(s.t, way), mode != setup_mode::look, node_held ? s.node : 0);
	// The operations point to d and d points to s.t, so both have to outlive run_setup.
	media_device_ops d;
	d.topology = &s.t;
	return run_setup(s, r, mode, media_device_ops_for(&d));
}

// Every failure before the first hop is known returns the empty sensor. After that the name stands
// even if the pad answers no sizes, leaving 0x0.
camera_sensor sensor_of(const std::string &path)
{
	camera_sensor s;
	media_topology t;
	uint32_t entity = 0;
	std::string message;
	if (find_media_device(path, &t, &entity, &message) != 0)
		return s;
	const media_path p = find_path(t, entity);
	if (!p.error.empty() || p.hops.empty())
		return s;
	const media_hop &first = p.hops.front();
	if (const media_entity_rec *e = media_entity(t, first.entity))
		s.name = e->name;
	// Asked without the busy probe, so no REQBUFS reaches a node that may be streaming.
	const media_answers a = gather_answers(t, media_questions_for(t, p), false);
	if (const pad_answers *pad = answers_for(a, first.entity, uint32_t(first.source)))
		for (const auto &mode : pad->sizes) {
			s.max_width = std::max(s.max_width, mode.max_width);
			s.max_height = std::max(s.max_height, mode.max_height);
		}
	return s;
}

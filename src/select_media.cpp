// The media pipeline's devices: the subdevices' and nodes' answers, the
// calls performed and read back, and setup's run from node to report. The
// graph is read in media_graph.h, the decisions are in select_plan.cpp.
#include "select_media.h"

#include "capture_contract.h"  // xioctl

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// -------------------------------------------------------------- answers

static int open_node(const media_topology &t, uint32_t entity)
{
	// A missing entity, or one without a device node, sets errno by hand, so a caller can read
	// errno after -1 just as it would after a failed open.
	const media_entity_rec *e = media_entity(t, entity);
	if (e == nullptr || e->devnode.empty()) {
		errno = ENODEV;
		return -1;
	}
	return open(e->devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Has to run before anything else can change errno. The name is kept as a bare pointer, so pass a
// string literal or something that outlives the answers.
static void refused(pad_answers *p, const char *call)
{
	p->failed_call = call;
	p->error = errno;
}

// A sensor's sizes for each of its codes, with the shortest interval of
// each discrete mode.
static void ask_sizes(int fd, pad_answers *p)
{
	// The driver ends an enumeration by failing the call. The bounds of 256 sizes and 64 intervals
	// stop the loops even if a driver never does. A failure here just ends the list and is not
	// recorded in failed_call.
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
			// A size whose width is a range is not asked for intervals and keeps 0/0, which stands
			// for no interval known.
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
					// The fractions are compared by cross-multiplying in 64 bits, so two 32-bit
					// factors cannot overflow. With 1/30 kept and 1/60 answered, 1*30 < 1*60 holds
					// and 1/60 replaces it. A kept denominator of 0 means nothing is kept yet, so
					// the first answer is taken.
					s.interval_num = fie.interval.numerator;
					s.interval_den = fie.interval.denominator;
				}
			}
			p->sizes.push_back(s);
		}
	}
}

// Reads one pad through a descriptor of its own, closed before returning. If the open fails, the
// record still carries entity and pad along with the failure, so the caller stores it like any
// other.
static pad_answers ask_pad(const media_topology &t, uint32_t entity, uint32_t pad, bool sensor)
{
	pad_answers p;
	p.entity = entity;
	p.pad = pad;
	int fd = open_node(t, entity);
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
			// EINVAL is how an enumeration reports that the index is past the end, so it counts as
			// the normal finish; any other error is a real failure.
			if (errno != EINVAL)
				refused(&p, "VIDIOC_SUBDEV_ENUM_MBUS_CODE");
			break;
		}
		p.codes.push_back(c.code);
	}
	v4l2_subdev_format f{};
	f.pad = pad;
	f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
	// Asked only while nothing has failed, so failed_call keeps naming the first failure. When the
	// call is skipped, the format stays zeroed.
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
	if (sensor && p.failed_call == nullptr)
		ask_sizes(fd, &p);
	close(fd);
	return p;
}

// Capabilities of 0, as after a failed query, give the single-planar type.
static uint32_t buffer_type(uint32_t caps)
{
	return (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
						      : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// The codes of every pad linked into the node, as asked already.
static std::vector<uint32_t> codes_into(const media_topology &t, const media_answers &a, uint32_t entity)
{
	// Links count here whether enabled or not, and a source pad that was not asked adds nothing.
	// Codes are not made unique: two linked pads offering the same code put it in the list twice.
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

// A node that cannot be opened comes back with caps 0, no formats and busy false. The pads must
// already be in the answers, because the formats are asked for each code they offer.
static node_answers ask_node(const media_topology &t, const media_answers &a, uint32_t entity, bool busy_probe)
{
	node_answers n;
	n.entity = entity;
	int fd = open_node(t, entity);
	if (fd < 0)
		return n;
	v4l2_capability cap{};
	// With V4L2_CAP_DEVICE_CAPS set, capabilities describes the whole physical device and
	// device_caps just this node, so the node's own set is preferred.
	if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0)
		n.caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
	const uint32_t type = buffer_type(n.caps);
	for (uint32_t code : codes_into(t, a, entity)) {
		for (uint32_t i = 0; i < 64; i++) {
			v4l2_fmtdesc d{};
			d.index = i;
			d.type = type;
			// Setting the bus code narrows the enumeration to the pixel formats the node can make
			// from that code, which is what each stored pair records.
			d.mbus_code = code;
			if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0)
				break;
			n.formats.emplace_back(code, d.pixelformat);
		}
	}
	v4l2_format f{};
	f.type = type;
	if (xioctl(fd, VIDIOC_G_FMT, &f) == 0) {
		// pix and pix_mp share one union, so the member read has to match the buffer type that was
		// asked for.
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
		n.busy = xioctl(fd, VIDIOC_REQBUFS, &req) < 0 && errno == EBUSY;
	}
	close(fd);
	return n;
}

// Pads are asked before nodes because ask_node looks up the linked pads' codes in the answers
// gathered so far. An entry that is already answered is not asked again.
media_answers gather_answers(const media_topology &t, const media_questions &q, bool busy_probe)
{
	media_answers a;
	for (const auto &p : q.pads)
		if (answers_for(a, p.first, p.second) == nullptr)
			a.pads.push_back(ask_pad(t, p.first, p.second, p.first == q.sensor));
	for (uint32_t n : q.nodes)
		if (node_answers_for(a, n) == nullptr)
			a.nodes.push_back(ask_node(t, a, n, busy_probe));
	return a;
}

// ------------------------------------------------------------ the calls

static int subdev_fd(media_device_ops *d, uint32_t entity)
{
	// A descriptor is stored only once its open succeeded, so a failed open is tried again at the
	// next step on that entity, and errno is left for the caller.
	for (const auto &f : d->fds)
		if (f.first == entity)
			return f.second;
	int fd = open_node(*d->topology, entity);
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
	if (src == nullptr || sink == nullptr)
		return -EINVAL;
	// The media device is opened at the first link step and kept for later ones;
	// media_device_ops_close releases it.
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
	// ENABLED is the one flag a caller may change, so the others go back as they were read. A link
	// read as ENABLED|DYNAMIC and switched off is sent as DYNAMIC alone.
	desc.flags = (l->flags & ~MEDIA_LNK_FL_ENABLED & ~MEDIA_LNK_FL_LINK_TYPE) |
		     (s.enable ? MEDIA_LNK_FL_ENABLED : 0);
	return xioctl(d->media_fd, MEDIA_IOC_SETUP_LINK, &desc) < 0 ? -errno : 0;
}

// Opens and closes the node within the call. The first error is held in r, which skips the
// remaining ioctls yet still reaches the close.
static int call_node_format(media_device_ops *d, const media_step &s, media_step *got)
{
	int fd = open_node(*d->topology, s.entity);
	if (fd < 0)
		return -errno;
	v4l2_capability cap{};
	int r = xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0 ? -errno : 0;
	const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
	v4l2_format f{};
	f.type = buffer_type(caps);
	// The current format is read first so that fields not set below keep the driver's values.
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
		// Zero leaves line length and image size to the driver; the values just read belong to the
		// previous format.
		f.fmt.pix.bytesperline = 0;
		f.fmt.pix.sizeimage = 0;
	}
	if (r == 0 && xioctl(fd, d->try_only ? VIDIOC_TRY_FMT : VIDIOC_S_FMT, &f) < 0)
		r = -errno;
	got->format.width = mp ? f.fmt.pix_mp.width : f.fmt.pix.width;
	got->format.height = mp ? f.fmt.pix_mp.height : f.fmt.pix.height;
	got->fourcc = mp ? f.fmt.pix_mp.pixelformat : f.fmt.pix.pixelformat;
	close(fd);
	return r;
}

// Carries out one step. The answer starts as a copy of the request, so fields the driver does not
// answer compare equal in differs. Format, colour and crop steps share the descriptor from
// subdev_fd; link and node steps use their own.
static int device_call(void *data, const media_step &s, media_step *got)
{
	auto *d = static_cast<media_device_ops *>(data);
	const uint32_t which = d->try_only ? V4L2_SUBDEV_FORMAT_TRY : V4L2_SUBDEV_FORMAT_ACTIVE;
	*got = s;
	if (s.call == media_call::link)
		return call_link(d, s);
	if (s.call == media_call::node_format)
		return call_node_format(d, s, got);
	int fd = subdev_fd(d, s.entity);
	if (fd < 0)
		return -errno;
	// Both kinds use the same ioctl; the colour step differs in what its format asks for and in
	// how differs judges the answer.
	if (s.call == media_call::format || s.call == media_call::colour) {
		v4l2_subdev_format f{};
		f.which = which;
		f.pad = s.pad;
		f.format = s.format;
		if (xioctl(fd, VIDIOC_SUBDEV_S_FMT, &f) < 0)
			return -errno;
		got->format = f.format;
		return 0;
	}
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

// The table holds a pointer to d, so d must outlive its use.
media_ops media_device_ops_for(media_device_ops *d)
{
	return {device_call, d};
}

// Leaves the list empty and media_fd at -1, so a second call does nothing and the same object can
// open its devices afresh.
void media_device_ops_close(media_device_ops *d)
{
	for (const auto &f : d->fds)
		close(f.second);
	d->fds.clear();
	if (d->media_fd >= 0)
		close(d->media_fd);
	d->media_fd = -1;
}

// ------------------------------------------------------------- applying

static bool differs(const media_step &want, const media_step &got)
{
	// A link has no answer to compare. For a plain format the colour fields are left out, so a
	// driver that changes them does not stop the run.
	switch (want.call) {
	case media_call::link:
		return false;
	case media_call::format: {
		const v4l2_mbus_framefmt &a = want.format, &b = got.format;
		return a.code != b.code || a.width != b.width || a.height != b.height || a.field != b.field;
	}
	case media_call::colour: {
		// What the pad now makes, under V4L2's rules for DEFAULT fields.
		const v4l2_mbus_framefmt &a = want.format, &b = got.format;
		const ycbcr_colour c = colour_of(b.colorspace, b.ycbcr_enc, b.quantization);
		// The answer is resolved before comparing, while the wanted encoding and quantization are
		// compared as they stand, so the plan has to spell them out and not leave them at DEFAULT.
		return a.code != b.code || a.width != b.width || a.height != b.height || !c.known ||
		       c.encoding != a.ycbcr_enc || c.quantization != a.quantization;
	}
	case media_call::crop:
		return want.rect.left != got.rect.left || want.rect.top != got.rect.top ||
		       want.rect.width != got.rect.width || want.rect.height != got.rect.height;
	case media_call::node_format:
		return want.format.width != got.format.width || want.format.height != got.format.height ||
		       want.fourcc != got.fourcc;
	}
	return false;
}

// One pad's format as the driver answered it, kept in the order the steps were performed.
struct readback {
	uint32_t entity;
	uint32_t pad;
	v4l2_mbus_framefmt format;
};

// A sink takes its source's colour as the source was read back: a format
// is copied across a link, it never travels by itself.
static void copy_colour(const std::vector<readback> &seen, media_step *s)
{
	for (const auto &r : seen) {
		// A negative from_pad means the step has no source, and is ruled out before the cast to
		// unsigned. The loop does not stop at a match, so the latest reading of a pad wins. If the
		// source was not set in this run, the planned colour stays.
		if (s->from_pad < 0 || r.entity != s->from_entity || r.pad != uint32_t(s->from_pad))
			continue;
		s->format.colorspace = r.format.colorspace;
		s->format.ycbcr_enc = r.format.ycbcr_enc;
		s->format.quantization = r.format.quantization;
		s->format.xfer_func = r.format.xfer_func;
	}
}

// Runs the steps in plan order and stops at the first failure or mismatch. Nothing is rolled back:
// steps already made stay in force and are listed in performed.
apply_result apply_plan(const media_topology &t, const media_plan &plan, const media_ops &ops, bool try_only)
{
	apply_result res;
	std::vector<size_t> order;
	if (try_only) {
		// Steps already in place are included: the TRY formats of a newly opened handle start from
		// the driver's defaults and not from the ACTIVE state, so each pad has to be given its
		// format again.
		for (size_t i = 0; i < plan.steps.size(); i++)
			if (plan.steps[i].call != media_call::link)
				order.push_back(i);
	} else {
		order = steps_to_perform(plan);
	}
	std::vector<readback> seen;
	for (size_t i : order) {
		media_step s = plan.steps[i];
		if (s.call == media_call::format)
			copy_colour(seen, &s);
		media_step got = s;
		int r = ops.call(ops.data, s, &got);
		if (s.call == media_call::colour && (r < 0 || differs(s, got))) {
			// Every other pad holds without it: the pad keeps its colour,
			// which is reported, and the rest goes on.
			res.colour_kept = true;
			// False when the call failed. got is then still the request, so colour_got must not be
			// read as the pad's answer.
			res.colour_answered = r == 0;
			res.colour_got = got.format;
			if (r == 0)
				res.performed.push_back(i);
			continue;
		}
		if (r < 0) {
			res.status = r;
			res.step = int(i);
			res.message = "cannot set " + (s.call == media_call::link ? step_text(t, s)
										 : step_place(t, s) + " " + step_value(s)) +
				      ": " + strerror(-r);
			return res;
		}
		// Recorded before the comparison, because a step whose answer differs was made all the
		// same and must be reported.
		res.performed.push_back(i);
		if (differs(s, got)) {
			// try_plan tells a differing answer from a refused call by this value, and looks for a
			// size to adopt only in the first case.
			res.status = -EPIPE;
			res.step = int(i);
			res.got = got;
			res.message = step_place(t, s) + " gives " + step_value(got) + " where " + step_value(s) +
				      " is needed";
			return res;
		}
		if (s.call == media_call::format || s.call == media_call::colour)
			seen.push_back({s.entity, s.pad, got.format});
	}
	return res;
}

// -------------------------------------------------------------- a run

static uint32_t node_caps(const std::string &path, std::string *message)
{
	// Returns 0 on failure with the reason in *message; media_setup goes no further on 0.
	int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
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

static ycbcr_colour format_colour(const v4l2_mbus_framefmt &f)
{
	return colour_of(f.colorspace, f.ycbcr_enc, f.quantization);
}

// The pad that makes YCbCr and the colour it makes now.
static void note_colour_pad(const media_topology &t, const media_answers &a, setup_report *rep)
{
	// This is the colour from before any step; keep_colour and finish_apply overwrite it once a
	// run has shown something newer.
	const media_plan &p = rep->plan;
	if (!p.has_colour_pad)
		return;
	rep->colour_pad = pad_name(t, p.colour_entity, p.colour_pad);
	if (const pad_answers *now = answers_for(a, p.colour_entity, p.colour_pad))
		rep->colour = format_colour(now->format);
}

// A run that found the colour refused: the pad keeps what it makes, and
// the plan is made again without asking, so that a board whose ISP cannot
// switch is still set up (and, the next time, already set up).
static void keep_colour(const media_topology &t, uint32_t entity, uint32_t caps, const media_answers &a,
			const apply_result &res, media_request *r, setup_report *rep)
{
	// Set in the caller's request, so later plans also leave the colour out. The plan is replaced
	// below, after which step indexes in res no longer belong to rep->plan.
	r->keep_colour = true;
	rep->colour_kept = true;
	if (res.colour_answered)
		rep->colour = format_colour(res.colour_got);
	rep->plan = plan_media(t, entity, caps, a, *r);
}

// TRY formats in our own file handles, as many rounds as the drivers'
// rounding needs; the plan that came through unchanged is kept.
static bool try_plan(const media_topology &t, uint32_t entity, uint32_t caps, const media_answers &a,
		     media_request *r, setup_report *rep)
{
	// Each round opens new handles, so TRY formats from the last plan do not linger. If a sensor
	// rounds the size in round one, adjust_request takes that size, a new plan is made and round
	// two tries it. A plan made in the fourth round is not tried, and the function gives up.
	for (int round = 0; round < 4; round++) {
		media_device_ops d;
		d.topology = &t;
		d.try_only = true;
		apply_result res = apply_plan(t, rep->plan, media_device_ops_for(&d), true);
		media_device_ops_close(&d);
		// Testing the request's flag lets this branch be taken once at most. The plan without the
		// colour then needs a round of its own.
		if (res.status == 0 && res.colour_kept && !r->keep_colour) {
			keep_colour(t, entity, caps, a, res, r, rep);
			if (rep->plan.outcome != plan_outcome::calls)
				return true;  // a node that sets up the rest itself
			continue;
		}
		if (res.status == 0)
			return true;
		std::string note;
		// A nonzero status comes with a valid step, so the index can be used here. A refused call,
		// or a difference that is not an adoptable size, ends the attempt with the run's message.
		if (res.status != -EPIPE || !adjust_request(rep->plan, size_t(res.step), res.got.format, r, &note)) {
			rep->message = res.message;
			return false;
		}
		rep->notes.push_back(note);
		rep->plan = plan_media(t, entity, caps, a, *r);
		if (rep->plan.outcome != plan_outcome::calls) {
			rep->message = rep->plan.message;
			return false;
		}
	}
	rep->message = "the drivers keep changing the sizes asked for";
	return false;
}

// For list, which sets nothing: whether the pad would take the colour,
// asked in a TRY format of its own.
static void try_colour(const media_topology &t, uint32_t entity, uint32_t caps, const media_answers &a,
		       media_request *r, setup_report *rep)
{
	// Needs a plan with a colour step, since plan.colour is used as an index; the caller checks
	// that. The copy is cut down to this one step, so no other pad is touched.
	media_plan alone = rep->plan;
	alone.steps = {rep->plan.steps[size_t(rep->plan.colour)]};
	media_device_ops d;
	d.topology = &t;
	d.try_only = true;
	const apply_result res = apply_plan(t, alone, media_device_ops_for(&d), true);
	media_device_ops_close(&d);
	if (res.colour_kept)
		keep_colour(t, entity, caps, a, res, r, rep);
}

static void finish_apply(const media_topology &t, uint32_t entity, uint32_t caps, const media_answers &a,
			 media_request *r, setup_report *rep)
{
	// try_only stays false here and must agree with the false given to apply_plan, or the run
	// would choose steps for one mode and make calls in the other.
	media_device_ops d;
	d.topology = &t;
	apply_result res = apply_plan(t, rep->plan, media_device_ops_for(&d), false);
	media_device_ops_close(&d);
	// Written before keep_colour can replace the plan, because performed holds indexes into the
	// plan that ran. On failure the lines still show the calls made up to then.
	for (size_t i : res.performed)
		rep->lines.push_back(step_text(t, rep->plan.steps[i]));
	if (res.status != 0) {
		rep->message = res.message;
		return;
	}
	// Without a refusal, a plan with a colour step ends in BT.601 limited range, whether the step
	// was performed now or was already in place.
	if (res.colour_kept)
		keep_colour(t, entity, caps, a, res, r, rep);
	else if (rep->plan.colour >= 0)
		rep->colour = {true, V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_LIM_RANGE};
	rep->status = 0;
	rep->set_up = true;
	rep->message = "set up";
}

setup_report media_setup(const std::string &path, media_request r, setup_mode mode)
{
	// Status starts at 1, so an early return reports failure unless the path sets it to 0. The
	// request is a private copy that try_plan may adjust and finish_apply then goes on using.
	setup_report rep;
	rep.status = 1;
	const uint32_t caps = node_caps(path, &rep.message);
	if (caps == 0)
		return rep;
	media_topology t;
	uint32_t entity = 0;
	// No media device listing a node that needs one is the plan's to say;
	// a node that sets up its own pipeline may still have an ISP pad.
	if (find_media_device(path, &t, &entity, &rep.message) == -ENODEV && (caps & V4L2_CAP_IO_MC))
		return rep;
	rep.media = t.device;
	// Entity 0 means no media device lists the node; the path is then empty.
	const media_path way = entity ? find_path(t, entity) : media_path{};
	const media_answers a = gather_answers(t, media_questions_for(t, way), mode != setup_mode::look);
	rep.plan = plan_media(t, entity, caps, a, r);
	note_colour_pad(t, a, &rep);
	if (rep.plan.outcome == plan_outcome::calls) {
		if (mode != setup_mode::look && !try_plan(t, entity, caps, a, &r, &rep)) {
			rep.outcome = rep.plan.outcome;
			return rep;
		}
		// Only a TRY run can show this, so it stays false when merely looking.
		rep.possible = mode != setup_mode::look;
		if (mode == setup_mode::look && rep.plan.colour >= 0 &&
		    !rep.plan.steps[size_t(rep.plan.colour)].in_place)
			try_colour(t, entity, caps, a, &r, &rep);
	}
	// Read from the plan again, since trying it may have replaced it with one that has no calls
	// left to make.
	rep.outcome = rep.plan.outcome;
	rep.message = rep.plan.message;
	if (rep.outcome == plan_outcome::self_configuring || rep.outcome == plan_outcome::no_pipeline) {
		rep.status = 0;
		rep.set_up = true;
		return rep;
	}
	if (rep.outcome != plan_outcome::calls)
		return rep;
	if (const media_entity_rec *s = media_entity(t, rep.plan.sensor))
		rep.sensor = s->name;
	// Taken from the plan as adjusted by the TRY run. An empty list means everything is already in
	// place, so even apply makes no ACTIVE call; check names the first entry.
	const std::vector<size_t> todo = steps_to_perform(rep.plan);
	rep.set_up = todo.empty();
	if (rep.set_up || mode != setup_mode::apply) {
		rep.status = rep.set_up ? 0 : 1;
		rep.message = rep.set_up ? "already set up" : step_needed(t, rep.plan, a, todo.front());
		return rep;
	}
	finish_apply(t, entity, caps, a, &r, &rep);
	return rep;
}

// Reading the media graph: G_TOPOLOGY into records, devnodes from sysfs,
// the media device that lists a node, and the colour its ISP pad makes.
#include "media_graph.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Finds a device node's path by its number. DEVNAME is relative to /dev, so "DEVNAME=v4l-subdev3"
// becomes "/dev/v4l-subdev3"; the 8 is the length of the prefix. Returns "" when sysfs has no such
// entry or it gives no name.
static std::string devnode_of(uint32_t major, uint32_t minor)
{
	char file[64];
	snprintf(file, sizeof(file), "/sys/dev/char/%u:%u/uevent", major, minor);
	FILE *f = fopen(file, "re");
	if (f == nullptr)
		return "";
	char line[256];
	std::string name;
	while (fgets(line, sizeof(line), f) != nullptr) {
		line[strcspn(line, "\n")] = '\0';
		if (strncmp(line, "DEVNAME=", 8) == 0)
			name = std::string("/dev/") + (line + 8);
	}
	fclose(f);
	return name;
}

// MEDIA_IOC_G_TOPOLOGY twice: the sizes, then the arrays; again if the
// graph changed between the two.
static int get_topology(int fd, std::vector<media_v2_entity> *ents, std::vector<media_v2_interface> *intfs,
			std::vector<media_v2_pad> *pads, std::vector<media_v2_link> *links)
{
	for (int attempt = 0; attempt < 3; attempt++) {
		// Starting zeroed leaves the array pointers null, so the first call returns just the
		// counts and the version.
		media_v2_topology topo{};
		if (xioctl(fd, MEDIA_IOC_G_TOPOLOGY, &topo) < 0)
			return -errno;
		const uint64_t version = topo.topology_version;
		ents->assign(topo.num_entities, {});
		intfs->assign(topo.num_interfaces, {});
		pads->assign(topo.num_pads, {});
		links->assign(topo.num_links, {});
		topo.ptr_entities = uintptr_t(ents->data());
		topo.ptr_interfaces = uintptr_t(intfs->data());
		topo.ptr_pads = uintptr_t(pads->data());
		topo.ptr_links = uintptr_t(links->data());
		if (xioctl(fd, MEDIA_IOC_G_TOPOLOGY, &topo) < 0) {
			if (errno == ENOSPC)
				continue;  // it grew between the two calls
			return -errno;
		}
		// The arrays were sized from the first call, so they are used only if the second describes
		// the same graph. A graph that shrank would otherwise leave zeroed records at the end.
		// After three unsettled attempts the caller gets -EAGAIN.
		if (topo.topology_version == version && topo.num_entities == ents->size() &&
		    topo.num_pads == pads->size() && topo.num_links == links->size() &&
		    topo.num_interfaces == intfs->size())
			return 0;
	}
	return -EAGAIN;
}

static int fill_topology(int fd, uint32_t media_version, media_topology *t)
{
	std::vector<media_v2_entity> ents;
	std::vector<media_v2_interface> intfs;
	std::vector<media_v2_pad> pads;
	std::vector<media_v2_link> links;
	int r = get_topology(fd, &ents, &intfs, &pads, &links);
	if (r < 0)
		return r;
	// strnlen bounds the copy in case a name fills its array without a terminator. The device node
	// and numbers stay empty until an interface link supplies them below.
	for (const auto &e : ents)
		t->entities.push_back({e.id, std::string(e.name, strnlen(e.name, sizeof(e.name))), e.function, "", 0, 0});
	for (const auto &p : pads) {
		// Kernels before 4.19 give no index: the pads come in entity order.
		uint32_t index = p.index;
		// The index is the number of this entity's pads already stored: with two recorded, the
		// next gets 2. This is why t->pads must be filled in the order the kernel gave.
		if (!MEDIA_V2_PAD_HAS_INDEX(media_version))
			index = uint32_t(std::count_if(t->pads.begin(), t->pads.end(),
						       [&](const media_pad_rec &q) { return q.entity == p.entity_id; }));
		t->pads.push_back({p.id, p.entity_id, index, p.flags});
	}
	for (const auto &l : links) {
		// Data links join pads and are kept. Interface links join an interface (source_id) to an
		// entity (sink_id) and only serve to give the entity its device node. Other kinds are
		// dropped.
		const uint32_t type = l.flags & MEDIA_LNK_FL_LINK_TYPE;
		if (type == MEDIA_LNK_FL_DATA_LINK) {
			t->links.push_back({l.id, l.source_id, l.sink_id, l.flags});
			continue;
		}
		if (type != MEDIA_LNK_FL_INTERFACE_LINK)
			continue;
		for (const auto &i : intfs) {
			if (i.id != l.source_id)
				continue;
			for (auto &e : t->entities) {
				if (e.id != l.sink_id)
					continue;
				e.dev_major = i.devnode.major;
				e.dev_minor = i.devnode.minor;
				e.devnode = devnode_of(i.devnode.major, i.devnode.minor);
			}
		}
	}
	return 0;
}

int read_topology(const std::string &media, media_topology *t, std::string *message)
{
	*t = media_topology{};
	t->device = media;
	int fd = open(media.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		// errno is saved first, since building the message may allocate and change it.
		int err = errno;
		*message = "cannot open the media device " + media + ": " + strerror(err);
		return -err;
	}
	media_device_info info{};
	int r = xioctl(fd, MEDIA_IOC_DEVICE_INFO, &info) < 0 ? -errno : 0;
	if (r == 0) {
		t->driver = std::string(info.driver, strnlen(info.driver, sizeof(info.driver)));
		r = fill_topology(fd, info.media_version, t);
	}
	close(fd);
	if (r < 0)
		*message = "cannot read the media graph of " + media + ": " + strerror(-r);
	return r;
}

std::vector<std::string> media_devices()
{
	// Sorting on the number rather than the name puts media2 before media10, so devices are
	// searched in a stable numeric order.
	std::vector<std::pair<int, std::string>> found;
	DIR *d = opendir("/sys/bus/media/devices");
	if (d == nullptr)
		return {};
	while (dirent *e = readdir(d)) {
		if (strncmp(e->d_name, "media", 5) == 0)
			found.emplace_back(atoi(e->d_name + 5), std::string("/dev/") + e->d_name);
	}
	closedir(d);
	std::sort(found.begin(), found.end());
	std::vector<std::string> out;
	for (const auto &f : found)
		out.push_back(f.second);
	return out;
}

// The two failures differ: -ENODEV means the path is not a character device, -ENOENT that no
// readable media device lists it. media_setup relies on telling them apart. *entity is 0 after
// either, and *t is written only on success.
int find_media_device(const std::string &path, media_topology *t, uint32_t *entity, std::string *message)
{
	struct stat st;
	*entity = 0;
	if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
		*message = path + " is not a device node";
		return -ENODEV;
	}
	// Matching uses the device number, not the path, so a symlink to the node works too: stat
	// follows it.
	for (const auto &media : media_devices()) {
		media_topology candidate;
		std::string why;
		if (read_topology(media, &candidate, &why) < 0)
			continue;  // another driver's device that went or refuses us
		for (const auto &e : candidate.entities) {
			if (e.dev_major == major(st.st_rdev) && e.dev_minor == minor(st.st_rdev)) {
				*t = candidate;
				*entity = e.id;
				return 0;
			}
		}
	}
	*message = "no media device lists " + path;
	return -ENOENT;
}

// ------------------------------------------------------------ the colour

media_pad_ref ycbcr_source(const media_topology &t, uint32_t node_entity,
			   const std::function<uint32_t(uint32_t entity, uint32_t pad)> &code_of)
{
	// The enabled link into one of the entity's sinks, from a subdevice
	// (a video output node, such as an ISP's parameters, feeds no picture).
	auto feed = [&](uint32_t entity) -> const media_link_rec * {
		for (const auto &l : t.links) {
			const media_pad_rec *sink = media_pad(t, l.sink), *src = media_pad(t, l.source);
			const media_entity_rec *from = src ? media_entity(t, src->entity) : nullptr;
			if ((l.flags & MEDIA_LNK_FL_ENABLED) && sink && sink->entity == entity && from &&
			    from->function != MEDIA_ENT_F_IO_V4L)
				return &l;
		}
		return nullptr;
	};
	// Walks upstream from the node to the pad where the picture first becomes YCbCr. With sensor,
	// ISP, scaler and node in a row, the scaler passes YCbCr on and is stepped over; the ISP, fed
	// raw, is where makes_ycbcr should answer yes, and its source pad is returned.
	media_pad_ref ref;
	uint32_t at = node_entity;
	// A path without a loop visits no entity twice, so the entity count bounds the walk.
	for (size_t hops = 0; hops < t.entities.size(); hops++) {
		const media_link_rec *l = feed(at);
		if (l == nullptr)
			return ref;
		const media_pad_rec *out = media_pad(t, l->source);
		const uint32_t code = code_of(out->entity, out->index);
		// Without YUV on this link there is no YCbCr source to name, and ref goes back with found
		// unset.
		if (code_kind(code) != yuv_kind)
			return ref;
		const media_link_rec *up = feed(out->entity);
		const bool has_sink = std::any_of(t.pads.begin(), t.pads.end(), [&](const media_pad_rec &p) {
			return p.entity == out->entity && (p.flags & MEDIA_PAD_FL_SINK);
		});
		if (up == nullptr && has_sink)
			return ref;  // cut off from its source
		// An entity with no sink pads at all, such as a sensor that outputs YUV itself, is the
		// source without further asking. The null test must come first, as the second half
		// dereferences up.
		if (up == nullptr || makes_ycbcr(code_of(out->entity, media_pad(t, up->sink)->index), code)) {
			ref = {true, out->entity, out->index};
			return ref;
		}
		at = out->entity;
	}
	return ref;  // the graph loops
}

// Returns 0 or a negative errno. *f is untouched if the device cannot be opened, but is
// overwritten once the ioctl has been tried, so check the result before using it.
int subdev_format(const media_topology &t, uint32_t entity, uint32_t pad, v4l2_mbus_framefmt *f)
{
	const media_entity_rec *e = media_entity(t, entity);
	if (e == nullptr || e->devnode.empty())
		return -ENODEV;
	int fd = open(e->devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	v4l2_subdev_format sf{};
	sf.which = V4L2_SUBDEV_FORMAT_ACTIVE;
	sf.pad = pad;
	// The error is taken before close, which could change errno.
	const int r = xioctl(fd, VIDIOC_SUBDEV_G_FMT, &sf) < 0 ? -errno : 0;
	close(fd);
	*f = sf.format;
	return r;
}

ycbcr_colour pipeline_colour(const std::string &path)
{
	media_topology t;
	uint32_t node = 0;
	std::string why;
	if (find_media_device(path, &t, &node, &why) < 0)
		return {false, 0, 0};
	// A pad that cannot be read counts as code 0, so the walk needs no error path of its own.
	const media_pad_ref ref = ycbcr_source(t, node, [&](uint32_t entity, uint32_t pad) {
		v4l2_mbus_framefmt f{};
		return subdev_format(t, entity, pad, &f) == 0 ? f.code : 0u;
	});
	// The walk keeps only the pad's place, so its format is read again for the colour fields. No
	// media device, no source pad or a failed read all give an unknown colour, not a guess.
	v4l2_mbus_framefmt f{};
	if (!ref.found || subdev_format(t, ref.entity, ref.pad, &f) < 0)
		return {false, 0, 0};
	return colour_of(f.colorspace, f.ycbcr_enc, f.quantization);
}

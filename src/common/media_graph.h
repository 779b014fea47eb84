// The media graph behind a capture node, as both programs read it: the
// selection tool plans the pipeline from it, and the service asks it what
// colour the ISP makes when the node itself does not say. Read once with
// MEDIA_IOC_G_TOPOLOGY into plain records; nothing of PipeWire.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <linux/media.h>
#include <linux/v4l2-subdev.h>

#include "capture_contract.h"

// ------------------------------------------------------------ the graph

struct media_entity_rec {
	uint32_t id = 0;
	std::string name;
	uint32_t function = 0;  // MEDIA_ENT_F_*
	std::string devnode;    // its video or subdevice node, "" when it has none
	uint32_t dev_major = 0, dev_minor = 0;
};

struct media_pad_rec {
	uint32_t id = 0;
	uint32_t entity = 0;
	uint32_t index = 0;
	uint32_t flags = 0;     // MEDIA_PAD_FL_SINK or _SOURCE
};

// Data links only (pad to pad); interface and ancillary links are not kept.
struct media_link_rec {
	uint32_t id = 0;
	uint32_t source = 0;    // pad ids
	uint32_t sink = 0;
	uint32_t flags = 0;     // MEDIA_LNK_FL_ENABLED, _IMMUTABLE
};

struct media_topology {
	std::string device;     // /dev/mediaN
	std::string driver;     // MEDIA_IOC_DEVICE_INFO
	std::vector<media_entity_rec> entities;
	std::vector<media_pad_rec> pads;
	std::vector<media_link_rec> links;
};

template <typename T> const T *media_find(const std::vector<T> &records, uint32_t id)
{
	for (const auto &r : records)
		if (r.id == id)
			return &r;
	return nullptr;
}

inline const media_entity_rec *media_entity(const media_topology &t, uint32_t id)
{
	return media_find(t.entities, id);
}

inline const media_pad_rec *media_pad(const media_topology &t, uint32_t id)
{
	return media_find(t.pads, id);
}

inline const media_link_rec *media_link(const media_topology &t, uint32_t id)
{
	return media_find(t.links, id);
}

// The pad of an entity by its index, or nullptr.
inline const media_pad_rec *media_pad_at(const media_topology &t, uint32_t entity, uint32_t index)
{
	for (const auto &p : t.pads)
		if (p.entity == entity && p.index == index)
			return &p;
	return nullptr;
}

// ------------------------------------------------------------ reading

// The topology of one media device, entity devnodes named from sysfs;
// 0 or -errno with *message. Reading asks for read access only.
int read_topology(const std::string &media, media_topology *t, std::string *message);
// Every media device the kernel has, in the order of their numbers.
std::vector<std::string> media_devices();
// The media device that lists the video node at path. Returns 0, -ENOENT
// when no media device lists the node, or -errno with *message.
int find_media_device(const std::string &path, media_topology *t, uint32_t *entity, std::string *message);

// ------------------------------------------------------------ the colour

// Bus codes are numbered by kind in media-bus-format.h (0x1xxx RGB, 0x2xxx
// YUV, 0x3xxx Bayer, ...).
constexpr uint32_t code_kind(uint32_t code)
{
	return code >> 12;
}
constexpr uint32_t yuv_kind = 0x2;
constexpr uint32_t bayer_kind = 0x3;

// A pad that makes YCbCr out of another kind of picture (an ISP's source
// pad: Bayer in, YUV out) chooses the matrix and the range; a pad that
// passes YCbCr on (a resizer, a CSI receiver) keeps what came in.
constexpr bool makes_ycbcr(uint32_t in_code, uint32_t out_code)
{
	return code_kind(out_code) == yuv_kind && code_kind(in_code) != yuv_kind;
}

struct media_pad_ref {
	bool found = false;
	uint32_t entity = 0;
	uint32_t pad = 0;
};

// The pad whose format tells the colour of what reaches the node: upstream
// through enabled links, the first source pad that makes YCbCr, or a
// sensor's that gives it. code_of(entity, pad) is the pad's current bus
// code. Nothing when the picture is not YCbCr on the way.
media_pad_ref ycbcr_source(const media_topology &t, uint32_t node_entity,
			   const std::function<uint32_t(uint32_t entity, uint32_t pad)> &code_of);

// A subdevice pad's ACTIVE format, opened read-only by the entity's devnode.
int subdev_format(const media_topology &t, uint32_t entity, uint32_t pad, v4l2_mbus_framefmt *f);

// The colour the media pipeline makes for the node at path, from the pad
// ycbcr_source finds; not known when no media device lists the node or no
// pad makes YCbCr. A mainline ISP's capture node reports none of its own.
ycbcr_colour pipeline_colour(const std::string &path);

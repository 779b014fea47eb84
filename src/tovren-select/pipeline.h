// tovren-select's media pipeline commands: setup, and the pipeline's state
// as list and check report it.
#pragma once

#include <string>

#include "media_device.h"

struct node_record;

// The service's own format: NV12 at its size and rate.
media_request offered_request();
// --size WxH and --format FOURCC; false when the text is not one.
bool parse_size(const std::string &text, media_request *r);
bool parse_fourcc(const std::string &text, media_request *r);

// setup: prints the calls made and the result; returns the exit status
// (0 set up or nothing to do, 1 not).
int setup_pipeline(const std::string &path, const media_request &r);
// For list: what it knows of the node's pipeline without changing or
// trying anything but the ISP pad's colour.
setup_report look_at_pipeline(const node_record &n);
// "set-up", "not-set-up", "none", "busy" or "cannot-set-up" for a node set
// up through a media device or with an ISP pad of its own, "" for any other.
std::string pipeline_state(const node_record &n, const setup_report &rep);
// For check: true when the pipeline is set up for the service's format (or
// the node needs none, or sets it up itself); otherwise says which pad is
// not, or cannot be.
bool pipeline_ready(const std::string &path, setup_report *rep);
// What check makes of a check run's report: whether the node may stream,
// and the line it says ("" for none).
bool pipeline_verdict(const std::string &path, const setup_report &rep, std::string *line);
// The one line setup, list and check say of a camera whose frames stay
// full range although apps assume limited, or "". The node's own
// conversion decides where it has one (csc_flags: its NV12 flags; colour:
// what it answered when asked for limited range); else the ISP's pad,
// unless setup can still switch it; else what the node reports.
std::string full_range_line(const std::string &path, uint32_t csc_flags, const ycbcr_colour &node_colour,
			    const setup_report &rep);

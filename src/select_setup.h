// tovren-select's media pipeline commands: setup, and the pipeline's state
// as list and check report it.
#pragma once

#include <string>

#include "select_media.h"

struct node_record;

// The service's own format: NV12 at its size and rate.
media_request offered_request();
// --size WxH and --format FOURCC; false when the text is not one.
bool parse_size(const std::string &text, media_request *r);
bool parse_fourcc(const std::string &text, media_request *r);

// setup: prints the calls made and the result; returns the exit status
// (0 set up or nothing to do, 1 not).
int setup_pipeline(const std::string &path, const media_request &r);
// For list: "set-up", "not-set-up", "none", "busy" or "cannot-set-up" for
// a node set up through a media device, "" for any other.
std::string pipeline_state(const node_record &n);
// For check: true when the pipeline is set up for the service's format (or
// the node needs none); otherwise says which pad is not, or cannot be.
bool pipeline_ready(const std::string &path);

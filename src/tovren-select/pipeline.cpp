// tovren-select setup, and what list and check say of a node's media
// pipeline: the words around media_setup (media_device.h).
#include "pipeline.h"

#include "select.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the reports of media_setup into exit statuses, state words and messages. The same call
// runs in three modes: apply for setup, look for list and check for check; the functions here
// differ in how they read the setup_report that comes back. Commands and results of setup go to
// stdout, while notes, warnings and failures go to stderr through say. The parsers and
// offered_request build the media_request that goes in.
static void say(const std::string &text)
{
	fprintf(stderr, "tovren-select: %s\n", text.c_str());
}

media_request offered_request()
{
	media_request r;
	r.width = offered_width;
	r.height = offered_height;
	r.fourcc = V4L2_PIX_FMT_NV12;
	r.fps = offered_fps;
	return r;
}

bool parse_size(const std::string &text, media_request *r)
{
	unsigned w = 0, h = 0;
	char end = 0;
	// The extra %c catches trailing text: "1280x720" converts two items and passes, "1280x720p"
	// converts three and is refused. The request is written only after all tests, so a refused
	// text leaves it unchanged.
	if (sscanf(text.c_str(), "%ux%u%c", &w, &h, &end) != 2 || w == 0 || h == 0 || w > 65536 || h > 65536)
		return false;
	r->width = w;
	r->height = h;
	return true;
}

bool parse_fourcc(const std::string &text, media_request *r)
{
	if (text.empty() || text.size() > 4)
		return false;
	std::string f = text;
	// Shorter codes are padded with spaces, as V4L2 defines them: "Y16" becomes "Y16 ".
	f.resize(4, ' ');
	r->fourcc = v4l2_fourcc(f[0], f[1], f[2], f[3]);
	return true;
}

// Prefers the size of the plan and falls back to the requested one where the plan has 0, as in a
// plan that was not worked out.
static std::string target_text(const media_request &r, const media_plan &p)
{
	return fourcc_name(r.fourcc) + " " + std::to_string(p.width ? p.width : r.width) + "x" +
	       std::to_string(p.height ? p.height : r.height);
}

std::string full_range_line(const std::string &path, uint32_t csc_flags, const ycbcr_colour &node_colour,
			    const setup_report &rep)
{
	const std::string node_line =
		path + ": delivers full-range YCbCr and cannot convert: " + full_range_consequence;
	// A node that can convert decides alone: its colour is the answer to a request for limited
	// range, so the pad before it no longer matters.
	if (csc_flags & V4L2_FMT_FLAG_CSC_QUANTIZATION)
		return stays_full_range(node_colour) ? node_line : "";
	// Once the pad is known the node's own report is not consulted, even when the pad gives no
	// reason for a warning.
	if (!rep.colour_pad.empty()) {
		if (!rep.colour_kept || !stays_full_range(rep.colour))
			return "";
		return path + ": " + rep.colour_pad + " makes full-range YCbCr and cannot be set to limited range: " +
		       full_range_consequence;
	}
	return stays_full_range(node_colour) ? node_line : "";
}

int setup_pipeline(const std::string &path, const media_request &r)
{
	const setup_report rep = media_setup(path, r, setup_mode::apply);
	// Probed after media_setup, so the colour judged below is the one the node reports once the
	// changes are made.
	const node_record node = probe_node(path);
	const std::string full_range = full_range_line(path, node.csc_flags, node.colour, rep);
	for (const auto &note : rep.notes)
		say(path + ": " + note);
	// Printed before the status is looked at, so after a failure halfway the user still sees which
	// calls took effect.
	for (const auto &line : rep.lines)
		puts(setup_command(rep, line).c_str());
	const media_plan &p = rep.plan;
	// An empty list of lines is what separates "nothing was changed" from a pipeline left partly
	// set up.
	if (rep.status != 0) {
		if (rep.outcome == plan_outcome::busy)
			say(path + ": " + rep.message);
		else if (!rep.lines.empty())
			say(path + ": the pipeline is set up only in part (the calls above were made): " + rep.message);
		else
			say(path + ": cannot set up the media pipeline for " + target_text(r, p) + ": " + rep.message +
			    "; nothing was changed");
		return 1;
	}
	if (!full_range.empty())
		say(full_range);
	// Here setup concerned just the colour of the ISP pad, so the message names that pad and not a
	// format or sensor size.
	if (p.colour_only && p.colour >= 0) {
		printf("%s: %s set to BT.601 limited range%s\n", path.c_str(), rep.colour_pad.c_str(),
		       rep.lines.empty() ? " already; nothing changed" : "");
		return 0;
	}
	// Success without planned calls means there was nothing to set up; the report's message says
	// why.
	if (rep.outcome != plan_outcome::calls) {
		printf("%s: %s\n", path.c_str(), rep.message.c_str());
		return 0;
	}
	printf("%s: pipeline %s for %s (sensor \"%s\" at %ux%u)%s\n", path.c_str(),
	       rep.lines.empty() ? "already set up" : "set up", target_text(r, p).c_str(), rep.sensor.c_str(),
	       p.sensor_width, p.sensor_height, rep.lines.empty() ? "; nothing changed" : "");
	return 0;
}

setup_report look_at_pipeline(const node_record &n)
{
	return media_setup(n.path, offered_request(), setup_mode::look);
}

std::string pipeline_state(const node_record &n, const setup_report &rep)
{
	// A node that sets up its own pipeline is left out, unless its ISP pad
	// is one setup sets.
	if (!(n.caps & V4L2_CAP_IO_MC) && !rep.plan.colour_only)
		return "";
	// Has no default label, so a compiler can point out a new outcome. A failed plan leaves the
	// switch and shares the final return.
	switch (rep.outcome) {
	case plan_outcome::calls:
		return rep.set_up ? "set-up" : "not-set-up";
	case plan_outcome::no_pipeline:
	case plan_outcome::self_configuring:
		return "none";
	case plan_outcome::busy:
		return "busy";
	case plan_outcome::failed:
		break;
	}
	return "cannot-set-up";
}

bool pipeline_verdict(const std::string &path, const setup_report &rep, std::string *line)
{
	// Cleared first, because the caller prints whatever is in it and a ready pipeline must leave
	// it empty.
	line->clear();
	if (rep.status == 0)
		return true;
	// A node that sets up its own pipeline streams whatever its ISP pad's
	// colour: what setup would still change there is worth a line, not a
	// stop.
	if (rep.plan.colour_only && rep.possible) {
		*line = path + ": " + rep.message + " (tovren-select setup " + path + " sets it)";
		return true;
	}
	// The empty plan makes target_text use the service's own size, not one a plan might have
	// adjusted.
	const std::string what = target_text(offered_request(), media_plan{});
	if (rep.outcome == plan_outcome::busy)
		*line = path + ": " + rep.message;
	else if (rep.possible)
		*line = path + ": the media pipeline is not set up for " + what + ": " + rep.message +
			" (tovren-select setup " + path + " sets it)";
	else
		*line = path + ": the media pipeline cannot be set up for " + what + ": " + rep.message;
	return false;
}

bool pipeline_ready(const std::string &path, setup_report *rep)
{
	*rep = media_setup(path, offered_request(), setup_mode::check);
	std::string line;
	// The report is filled in whatever the verdict, since cmd_check needs it again for the colour
	// line after capturing.
	const bool ready = pipeline_verdict(path, *rep, &line);
	if (!line.empty())
		say(line);
	return ready;
}

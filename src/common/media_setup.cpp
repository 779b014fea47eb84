// Setup's run: the plan tried in TRY passes and made in ACTIVE, each call
// read back, over whatever operations the caller passes.
#include "media_setup.h"

#include <cerrno>
#include <cstring>

// ------------------------------------------------------------- applying

static bool differs(const media_step &want, const media_step &got)
{
	switch (want.call) {
	case media_call::link:
		return false;
	case media_call::format: {
		const v4l2_mbus_framefmt &a = want.format, &b = got.format;
		return a.code != b.code || a.width != b.width || a.height != b.height || a.field != b.field;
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

// What the pad now makes, under V4L2's rules for DEFAULT fields, against
// the colour the step asked for.
static bool colour_taken(const media_step &want, const v4l2_mbus_framefmt &got)
{
	const ycbcr_colour c = colour_of(got.colorspace, got.ycbcr_enc, got.quantization);
	return c.known && c.encoding == want.format.ycbcr_enc && c.quantization == want.format.quantization;
}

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
		if (s->from_pad < 0 || r.entity != s->from_entity || r.pad != uint32_t(s->from_pad))
			continue;
		s->format.colorspace = r.format.colorspace;
		s->format.ycbcr_enc = r.format.ycbcr_enc;
		s->format.quantization = r.format.quantization;
		s->format.xfer_func = r.format.xfer_func;
	}
}

// A pad refused a format that asked for the colour. Asked again without
// it: where that is taken, the colour was refused. Returns the second
// answer, or 1 where there is nothing more to do: an ACTIVE call that was
// all colour (the pad keeps its format), or a TRY call that is refused
// even so, from a pad without TRY state (the vendor kernels' ISP has no
// init_cfg), where only the ACTIVE call can tell.
static int retry_without_colour(const media_plan &plan, const media_ops &ops, media_step *s, bool try_only,
				media_step *got, apply_result *res)
{
	s->format.flags &= ~V4L2_MBUS_FRAMEFMT_SET_CSC;
	if (plan.colour_only && !try_only) {
		res->colour_kept = true;
		return 1;
	}
	const int r = ops.call(ops.data, *s, try_only, got);
	if (r < 0 && plan.colour_only)
		return 1;
	res->colour_kept = r == 0;
	return r;
}

static apply_result apply_steps(const media_topology &t, const media_plan &plan, const media_ops &ops,
				bool try_only)
{
	apply_result res;
	std::vector<size_t> order;
	if (try_only) {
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
		int r = ops.call(ops.data, s, try_only, &got);
		if (r < 0 && asks_colour(s)) {
			r = retry_without_colour(plan, ops, &s, try_only, &got, &res);
			if (r > 0)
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
		res.made.push_back(s);
		if (differs(s, got)) {
			res.status = -EPIPE;
			res.step = int(i);
			res.got = got;
			res.message = step_place(t, s) + " gives " + step_value(got) + " where " + step_value(s) +
				      " is needed";
			return res;
		}
		if (asks_colour(s) && !colour_taken(s, got.format)) {
			// Every other pad holds with the colour the pad keeps; it is
			// reported, and the rest goes on.
			res.colour_kept = true;
			res.colour_answered = true;
			res.colour_got = got.format;
		}
		if (s.call == media_call::format)
			seen.push_back({s.entity, s.pad, got.format});
	}
	return res;
}

apply_result apply_plan(const media_topology &t, const media_plan &plan, const media_ops &ops, bool try_only)
{
	apply_result res = apply_steps(t, plan, ops, try_only);
	ops.end(ops.data);
	return res;
}

// -------------------------------------------------------------- a run

static ycbcr_colour format_colour(const v4l2_mbus_framefmt &f)
{
	return colour_of(f.colorspace, f.ycbcr_enc, f.quantization);
}

// The pad that makes YCbCr and the colour it makes now.
static void note_colour_pad(const media_scene &s, setup_report *rep)
{
	const media_plan &p = rep->plan;
	if (!p.has_colour_pad)
		return;
	rep->colour_pad = pad_name(s.t, p.colour_entity, p.colour_pad);
	if (const pad_answers *now = answers_for(s.a, p.colour_entity, p.colour_pad))
		rep->colour = format_colour(now->format);
}

// The pad keeps the colour it makes: the plan sets its format without
// asking, so a board whose ISP cannot switch is still set up (and, the
// next time, already set up).
static void keep_colour(const apply_result &res, setup_report *rep)
{
	rep->colour_kept = true;
	if (res.colour_answered)
		rep->colour = format_colour(res.colour_got);
	keep_pad_colour(&rep->plan);
}

// TRY formats in the operations' own file handles, as many passes as the
// drivers' rounding needs; the plan that came through unchanged is kept.
static bool try_plan(const media_scene &s, const media_ops &ops, media_request *r, setup_report *rep)
{
	for (int pass = 0; pass < 4; pass++) {
		const apply_result res = apply_plan(s.t, rep->plan, ops, true);
		if (res.status == 0) {
			if (res.colour_kept)
				keep_colour(res, rep);
			return true;
		}
		std::string note;
		if (res.status != -EPIPE || !adjust_request(rep->plan, size_t(res.step), res.got.format, r, &note)) {
			rep->message = res.message;
			return false;
		}
		rep->notes.push_back(note);
		rep->plan = plan_media(s.t, s.node, s.caps, s.a, *r);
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
static void try_colour(const media_scene &s, const media_ops &ops, setup_report *rep)
{
	media_plan alone = rep->plan;
	alone.steps = {rep->plan.steps[size_t(rep->plan.colour)]};
	const apply_result res = apply_plan(s.t, alone, ops, true);
	if (res.colour_kept)
		keep_colour(res, rep);
}

static void finish_apply(const media_scene &s, const media_ops &ops, setup_report *rep)
{
	const apply_result res = apply_plan(s.t, rep->plan, ops, false);
	for (const media_step &made : res.made)
		rep->lines.push_back(step_text(s.t, made));
	if (res.status != 0) {
		rep->message = res.message;
		return;
	}
	rep->status = 0;
	rep->set_up = true;
	rep->message = "set up";
	if (res.colour_kept) {
		keep_colour(res, rep);
		rep->outcome = rep->plan.outcome;
		if (rep->outcome != plan_outcome::calls)
			rep->message = rep->plan.message;
	} else if (rep->plan.colour >= 0) {
		rep->colour = {true, V4L2_YCBCR_ENC_601, V4L2_QUANTIZATION_LIM_RANGE};
	}
}

setup_report run_setup(const media_scene &s, media_request r, setup_mode mode, const media_ops &ops)
{
	setup_report rep;
	rep.status = 1;
	rep.media = s.t.device;
	rep.plan = plan_media(s.t, s.node, s.caps, s.a, r);
	note_colour_pad(s, &rep);
	if (rep.plan.outcome == plan_outcome::calls) {
		if (mode != setup_mode::look && !try_plan(s, ops, &r, &rep)) {
			rep.outcome = rep.plan.outcome;
			return rep;
		}
		rep.possible = mode != setup_mode::look;
		if (mode == setup_mode::look && rep.plan.colour >= 0 &&
		    !rep.plan.steps[size_t(rep.plan.colour)].in_place)
			try_colour(s, ops, &rep);
	}
	rep.outcome = rep.plan.outcome;
	rep.message = rep.plan.message;
	if (rep.outcome == plan_outcome::self_configuring || rep.outcome == plan_outcome::no_pipeline) {
		rep.status = 0;
		rep.set_up = true;
		return rep;
	}
	if (rep.outcome != plan_outcome::calls)
		return rep;
	if (const media_entity_rec *e = media_entity(s.t, rep.plan.sensor))
		rep.sensor = e->name;
	const std::vector<size_t> todo = steps_to_perform(rep.plan);
	rep.set_up = todo.empty();
	if (rep.set_up || mode != setup_mode::apply) {
		rep.status = rep.set_up ? 0 : 1;
		rep.message = rep.set_up ? "already set up" : step_needed(s.t, rep.plan, s.a, todo.front());
		return rep;
	}
	finish_apply(s, ops, &rep);
	return rep;
}

std::string setup_command(const setup_report &rep, const std::string &line)
{
	return line.rfind("v4l2-ctl", 0) == 0 ? line : "media-ctl -d " + rep.media + " " + line;
}

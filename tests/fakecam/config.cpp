// The simulated camera's configuration: the FAKECAM_* environment knobs, the
// checks a configuration must pass, the ioctl names the knobs and the state
// file use, and the state file's text.
#include "fakecam_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakecam {
namespace {

// Pairs a request code with its name, spelled without the VIDIOC_ prefix. The last row has no
// request of its own and names the catch-all id, so both lookups stop before it.
struct ioctl_entry {
	unsigned long request;
	const char *name;
};

// Indexed by enum fakecam_ioc.
const ioctl_entry ioctls[FAKECAM_IOC_COUNT] = {
	{VIDIOC_QUERYCAP, "QUERYCAP"},
	{VIDIOC_ENUM_FMT, "ENUM_FMT"},
	{VIDIOC_G_FMT, "G_FMT"},
	{VIDIOC_S_FMT, "S_FMT"},
	{VIDIOC_TRY_FMT, "TRY_FMT"},
	{VIDIOC_REQBUFS, "REQBUFS"},
	{VIDIOC_QUERYBUF, "QUERYBUF"},
	{VIDIOC_QBUF, "QBUF"},
	{VIDIOC_DQBUF, "DQBUF"},
	{VIDIOC_STREAMON, "STREAMON"},
	{VIDIOC_STREAMOFF, "STREAMOFF"},
	{VIDIOC_EXPBUF, "EXPBUF"},
	{VIDIOC_CREATE_BUFS, "CREATE_BUFS"},
	{VIDIOC_PREPARE_BUF, "PREPARE_BUF"},
	{VIDIOC_G_PARM, "G_PARM"},
	{VIDIOC_S_PARM, "S_PARM"},
	{VIDIOC_ENUM_FRAMESIZES, "ENUM_FRAMESIZES"},
	{VIDIOC_ENUM_FRAMEINTERVALS, "ENUM_FRAMEINTERVALS"},
	{VIDIOC_G_SELECTION, "G_SELECTION"},
	{VIDIOC_S_SELECTION, "S_SELECTION"},
	{VIDIOC_ENUMINPUT, "ENUMINPUT"},
	{VIDIOC_G_INPUT, "G_INPUT"},
	{VIDIOC_S_INPUT, "S_INPUT"},
	{VIDIOC_QUERYCTRL, "QUERYCTRL"},
	{VIDIOC_QUERY_EXT_CTRL, "QUERY_EXT_CTRL"},
	{VIDIOC_G_CTRL, "G_CTRL"},
	{VIDIOC_S_CTRL, "S_CTRL"},
	{VIDIOC_G_EXT_CTRLS, "G_EXT_CTRLS"},
	{VIDIOC_S_EXT_CTRLS, "S_EXT_CTRLS"},
	{VIDIOC_SUBSCRIBE_EVENT, "SUBSCRIBE_EVENT"},
	{VIDIOC_UNSUBSCRIBE_EVENT, "UNSUBSCRIBE_EVENT"},
	{VIDIOC_DQEVENT, "DQEVENT"},
	{0, "OTHER"},
};

// Finds the table index for a name of n bytes, or -1. The name need not end in a null byte,
// because parse_fail_rules passes a slice of a longer rule string.
int ioctl_by_name(const char *s, size_t n)
{
	// The prefix is optional: "VIDIOC_QBUF" and "QBUF" give the same index. A bare "VIDIOC_" is
	// not stripped and then matches nothing.
	if (n > 7 && strncmp(s, "VIDIOC_", 7) == 0) {
		s += 7;
		n -= 7;
	}
	// Stopping before FAKECAM_IOC_OTHER means a rule cannot name "OTHER". The length test keeps
	// "G_FMT" from matching a longer or shorter name.
	for (unsigned i = 0; i < FAKECAM_IOC_OTHER; i++)
		if (strlen(ioctls[i].name) == n && strncmp(ioctls[i].name, s, n) == 0)
			return static_cast<int>(i);
	return -1;
}

struct errno_entry {
	const char *name;
	int value;
};

// Some names share a value, such as EWOULDBLOCK and EAGAIN, which is harmless because lookups go
// only from name to number.
const errno_entry errno_names[] = {
	{"EPERM", EPERM},       {"ENOENT", ENOENT},       {"ESRCH", ESRCH},         {"EINTR", EINTR},
	{"EIO", EIO},           {"ENXIO", ENXIO},         {"E2BIG", E2BIG},         {"EBADF", EBADF},
	{"EAGAIN", EAGAIN},     {"EWOULDBLOCK", EAGAIN},  {"ENOMEM", ENOMEM},       {"EACCES", EACCES},
	{"EFAULT", EFAULT},     {"EBUSY", EBUSY},         {"EEXIST", EEXIST},       {"ENODEV", ENODEV},
	{"EINVAL", EINVAL},     {"ENFILE", ENFILE},       {"EMFILE", EMFILE},       {"ENOTTY", ENOTTY},
	{"ENOSPC", ENOSPC},     {"EPIPE", EPIPE},         {"ERANGE", ERANGE},       {"ENOSYS", ENOSYS},
	{"ENODATA", ENODATA},   {"ETIME", ETIME},         {"EOVERFLOW", EOVERFLOW}, {"ENOBUFS", ENOBUFS},
	{"ETIMEDOUT", ETIMEDOUT}, {"ECANCELED", ECANCELED}, {"EPROTO", EPROTO},     {"ENOLINK", ENOLINK},
	{"ESHUTDOWN", ESHUTDOWN}, {"ENOTSUP", ENOTSUP},   {"EOPNOTSUPP", EOPNOTSUPP}, {"EILSEQ", EILSEQ},
};

// Strict decimal parser for n bytes: no sign, space or hex prefix, and no empty input. *out is
// written only on success, so callers keep their old value after a failure.
bool parse_uint(const char *s, size_t n, unsigned long max, unsigned long *out)
{
	// The cap of 12 digits still admits leading zeros and every limit used in this file, the
	// largest being 0xffffffff with 10 digits.
	if (n == 0 || n > 12)
		return false;
	unsigned long v = 0;
	for (size_t i = 0; i < n; i++) {
		if (s[i] < '0' || s[i] > '9')
			return false;
		v = v * 10 + static_cast<unsigned long>(s[i] - '0');
	}
	if (v > max)
		return false;
	*out = v;
	return true;
}

// ERRNO as a name or a positive number.
int parse_errno(const char *s, size_t n)
{
	unsigned long v = 0;
	// Digits are tried first. A number above 4095 fails here, matches no name either, and ends up
	// as 0, the failure value. A literal "0" also returns 0, so callers reject it.
	if (parse_uint(s, n, 4095, &v))
		return static_cast<int>(v);
	for (const auto &e : errno_names)
		if (strlen(e.name) == n && strncmp(e.name, s, n) == 0)
			return e.value;
	return 0;
}

// Returns 1 when *out was set, 0 when the variable is absent and -EINVAL when it was rejected. The
// other env_ helpers follow the same convention, and config_from_env relies on it.
int env_uint(const char *name, unsigned long max, unsigned long *out)
{
	const char *s = getenv(name);
	if (!s)
		return 0;
	if (!parse_uint(s, strlen(s), max, out)) {
		fprintf(stderr, "fakecam: ignoring invalid %s=%s\n", name, s);
		return -EINVAL;
	}
	return 1;
}

int env_string(const char *name, char *dst, size_t size, bool is_fail_rules)
{
	const char *s = getenv(name);
	if (!s)
		return 0;
	// Scratch space only: the rules are parsed here to check them, while the text itself is stored
	// and parsed again when the device is reset.
	fail_rule rules[max_fail_rules];
	// A value that would not fit with its terminator is rejected, not truncated. An empty value is
	// refused only where dst already holds a default, as the path does; for the state file or fail
	// file it simply leaves the field empty.
	if (strlen(s) >= size || (is_fail_rules && parse_fail_rules(s, rules) < 0) || (!is_fail_rules && !*s && dst[0])) {
		fprintf(stderr, "fakecam: ignoring invalid %s=%s\n", name, s);
		return -EINVAL;
	}
	snprintf(dst, size, "%s", s);
	return 1;
}

// ERRNO as a name or a number, like the errors of FAKECAM_FAIL.
int env_errno(const char *name, int *out)
{
	const char *s = getenv(name);
	if (!s)
		return 0;
	const int e = parse_errno(s, strlen(s));
	if (e == 0) {
		fprintf(stderr, "fakecam: ignoring invalid %s=%s\n", name, s);
		return -EINVAL;
	}
	*out = e;
	return 1;
}

// "S[,S...]" with each S a frame sequence below 64, as a bit mask.
int env_sequences(const char *name, unsigned long long *out)
{
	const char *s = getenv(name);
	if (!s)
		return 0;
	// Built locally so that one bad entry discards the whole list and leaves *out alone. For
	// example "0,2,5" gives 1 + 4 + 32 = 37.
	unsigned long long mask = 0;
	for (const char *p = s; *p;) {
		const char *end = strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
		unsigned long v = 0;
		// The limit of 63 keeps the shift below within the 64-bit mask. An empty entry, as in
		// "1,,2", is rejected.
		if (!parse_uint(p, len, 63, &v)) {
			fprintf(stderr, "fakecam: ignoring invalid %s=%s\n", name, s);
			return -EINVAL;
		}
		mask |= 1ULL << v;
		// After a trailing comma p lands on the terminator and the loop ends, so "1," is accepted.
		// Repeated entries just set the same bit again.
		p = end ? end + 1 : p + len;
	}
	*out = mask;
	return 1;
}

} // namespace

// Maps a request code to its table index; anything not listed is counted as FAKECAM_IOC_OTHER.
unsigned ioctl_id(unsigned long request)
{
	for (unsigned i = 0; i < FAKECAM_IOC_OTHER; i++)
		if (ioctls[i].request == request)
			return i;
	return FAKECAM_IOC_OTHER;
}

const char *ioctl_name(unsigned id) { return id < FAKECAM_IOC_COUNT ? ioctls[id].name : nullptr; }

// Parses comma-separated IOCTL:ERRNO[:NTH] rules and returns how many there are, or -1 if any is
// malformed. rules must have room for max_fail_rules entries, and on failure may already hold the
// earlier ones. Empty text gives 0.
int parse_fail_rules(const char *text, fail_rule *rules)
{
	int count = 0;
	const char *p = text;
	while (*p) {
		const char *end = strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
		const char *colon = static_cast<const char *>(memchr(p, ':', len));
		// The count is checked before the rule is stored, so one rule too many fails the parse and
		// never writes past the array.
		if (!colon || count == static_cast<int>(max_fail_rules))
			return -1;
		fail_rule r{};
		r.ioc = ioctl_by_name(p, static_cast<size_t>(colon - p));
		if (r.ioc < 0)
			return -1;
		const char *e = colon + 1;
		// Lengths are measured from p, the start of this rule. In "QBUF:EIO:3" len is 10, the
		// first colon is at 4, rest is 5, the error name is 3 bytes long and nth_len is 10 - 9 =
		// 1.
		size_t rest = len - static_cast<size_t>(e - p);
		const char *nth = static_cast<const char *>(memchr(e, ':', rest));
		r.err = parse_errno(e, nth ? static_cast<size_t>(nth - e) : rest);
		if (r.err <= 0)
			return -1;
		if (nth) {
			unsigned long v = 0;
			size_t nth_len = len - static_cast<size_t>(nth + 1 - p);
			// An explicit NTH of 0 is refused, because r.nth stays 0 when the field is left out
			// and the two could not be told apart.
			if (!parse_uint(nth + 1, nth_len, 0xffffffffUL, &v) || v == 0)
				return -1;
			r.nth = static_cast<unsigned>(v);
		}
		rules[count++] = r;
		p = end ? end + 1 : p + len;
	}
	return count;
}

fakecam_config default_config()
{
	fakecam_config c;
	// Everything not set below is zero, which leaves the strings empty and the fault counters and
	// flags off.
	memset(&c, 0, sizeof c);
	snprintf(c.path, sizeof c.path, "%s", FAKECAM_DEFAULT_PATH);
	c.fps = 30;
	c.planes = 1;
	// Index 0 is a real buffer, so -1 has to mean that the option is off; device_mmap tests for >=
	// 0.
	c.mmap_fail_at = -1;
	c.stray_index = -1;
	c.colorspace = V4L2_COLORSPACE_REC709;
	return c;
}

// Checks configurations handed in by a caller; device_configure runs it before touching the
// device.
bool valid_config(const fakecam_config &c)
{
	fail_rule rules[max_fail_rules];
	// Each char array must hold a terminator before it is used as a string: parse_fail_rules below
	// and strlen in the device reset would otherwise run past the end.
	if (!memchr(c.path, 0, sizeof c.path) || !c.path[0])
		return false;
	if (!memchr(c.fail, 0, sizeof c.fail) || !memchr(c.state_file, 0, sizeof c.state_file) ||
	    !memchr(c.fail_file, 0, sizeof c.fail_file))
		return false;
	if (c.buffers > vb2_max_buffers || c.planes < 1 || c.planes > max_planes)
		return false;
	// Zero passes as "not set" for width and height; any other value must lie between min_side and
	// max_side.
	if ((c.width && (c.width < min_side || c.width > max_side)) ||
	    (c.height && (c.height < min_side || c.height > max_side)))
		return false;
	if (c.stride > 65536 || c.fps > 100000)
		return false;
	if (c.open_errno < 0 || c.open_errno > 4095)
		return false;
	return parse_fail_rules(c.fail, rules) >= 0;
}

// Starts from the defaults and overrides them one variable at a time. A rejected variable keeps
// its default and the rest still apply, so *c is complete even when -EINVAL is returned; device()
// uses it regardless of the result.
int config_from_env(fakecam_config *c)
{
	*c = default_config();
	bool bad = false;
	unsigned long v = 0;
	// Records a rejection in bad and returns true only if a value was actually read, so v is never
	// used stale from an earlier variable.
	auto take = [&](int r) {
		if (r < 0)
			bad = true;
		return r > 0;
	};
	take(env_string("FAKECAM_PATH", c->path, sizeof c->path, false));
	if (take(env_uint("FAKECAM_FPS", 100000, &v)))
		c->fps = static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_BUFFERS", vb2_max_buffers, &v)))
		c->buffers = static_cast<unsigned>(v);
	// env_uint enforces only the upper limit, so the lower one is checked here. The comma
	// expression marks the input bad and falls back to 0, the unset value.
	if (take(env_uint("FAKECAM_WIDTH", max_side, &v)))
		c->width = v < min_side ? (bad = true, 0u) : static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_HEIGHT", max_side, &v)))
		c->height = v < min_side ? (bad = true, 0u) : static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_PLANES", max_planes, &v)))
		c->planes = v < 1 ? (bad = true, 1u) : static_cast<unsigned>(v);
	if (const char *f = getenv("FAKECAM_COLOR")) {
		unsigned cs, enc, q;
		char end;
		// The extra %c catches trailing text: "1,2,1" converts 3 items, but "1,2,1x" converts 4
		// and is rejected. The three fields are assigned together or not at all.
		if (sscanf(f, "%u,%u,%u%c", &cs, &enc, &q, &end) == 3 && cs <= V4L2_COLORSPACE_DCI_P3 &&
		    enc <= V4L2_YCBCR_ENC_SMPTE240M && q <= V4L2_QUANTIZATION_LIM_RANGE) {
			c->colorspace = cs;
			c->ycbcr_enc = enc;
			c->quantization = q;
		} else {
			bad = true;
		}
	}
	if (take(env_uint("FAKECAM_CSC", 1, &v)))
		c->csc = v != 0;
	if (take(env_uint("FAKECAM_IO_MC", 1, &v)))
		c->io_mc = v != 0;
	if (const char *f = getenv("FAKECAM_PATTERN")) {
		if (strcmp(f, "ramp") == 0)
			c->ramp = true;
		else
			bad = true;
	}
	if (const char *f = getenv("FAKECAM_PIXELFORMAT")) {
		if (strlen(f) == 4)
			c->pixelformat = v4l2_fourcc(f[0], f[1], f[2], f[3]);
		else
			bad = true;
	}
	if (take(env_uint("FAKECAM_STRIDE", 65536, &v)))
		c->stride = static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_TS_COPY", 1, &v)))
		c->ts_copy = v != 0;
	take(env_string("FAKECAM_FAIL", c->fail, sizeof c->fail, true));
	if (take(env_uint("FAKECAM_EINTR", 1000000, &v)))
		c->eintr = static_cast<unsigned>(v);
	// The bound is the highest possible buffer index, one less than the buffer limit.
	if (take(env_uint("FAKECAM_MMAP_FAIL_AT", vb2_max_buffers - 1, &v)))
		c->mmap_fail_at = static_cast<int>(v);
	if (take(env_uint("FAKECAM_STRAY_INDEX", 0xffffUL, &v)))
		c->stray_index = static_cast<int>(v);
	take(env_errno("FAKECAM_OPEN_ERRNO", &c->open_errno));
	if (take(env_uint("FAKECAM_VANISH_AFTER", 0xffffffffUL, &v)))
		c->vanish_after = static_cast<unsigned>(v);
	if (take(env_uint("FAKECAM_EIO_AFTER", 0xffffffffUL, &v)))
		c->eio_after = static_cast<unsigned>(v);
	take(env_sequences("FAKECAM_ERROR_FRAMES", &c->error_frames));
	take(env_sequences("FAKECAM_SHORT_FRAMES", &c->short_frames));
	if (take(env_uint("FAKECAM_DROP_FIRST", 0xffffffffUL, &v)))
		c->drop_first = static_cast<unsigned>(v);
	take(env_string("FAKECAM_STATE", c->state_file, sizeof c->state_file, false));
	take(env_string("FAKECAM_FAIL_FILE", c->fail_file, sizeof c->fail_file, false));
	if (bad)
		fprintf(stderr, "fakecam: some FAKECAM_* variables were ignored\n");
	return bad ? -EINVAL : 0;
}

// Produces one key=value line per field, from a snapshot, so no device lock is needed here. writes
// is the running count of state file writes, letting a reader tell one version from the next.
std::string format_state(const fakecam_state &st, uint64_t writes)
{
	std::string s;
	char line[128];
	auto add = [&](const char *key, unsigned long long v) {
		snprintf(line, sizeof line, "%s=%llu\n", key, v);
		s += line;
	};
	add("pid", static_cast<unsigned long long>(getpid()));
	add("writes", writes);
	add("open_fds", st.open_fds);
	add("live_mappings", st.live_mappings);
	add("mapped_bytes", st.mapped_bytes);
	add("buffers", st.buffers);
	add("queued", st.queued);
	add("done", st.done);
	add("streaming", st.streaming);
	add("vanished", st.vanished);
	add("error", st.error);
	add("frames", st.frames);
	add("frames_since_streamon", st.frames_since_streamon);
	add("dropped", st.dropped);
	add("last_sequence", st.last_sequence);
	add("opens", st.opens);
	add("closes", st.closes);
	add("dqbuf_after_fault", st.dqbuf_after_fault);
	add("width", st.width);
	add("height", st.height);
	add("bytesperline", st.bytesperline);
	add("num_planes", st.num_planes);
	add("colorspace", st.colorspace);
	add("ycbcr_enc", st.ycbcr_enc);
	add("quantization", st.quantization);
	add("ioctl_seq_len", st.ioctl_seq_len);
	// Appended directly because the list of ioctl names may be longer than the line buffer.
	s += "ioctl_seq=";
	s += st.ioctl_seq;
	s += "\n";
	for (unsigned i = 0; i < FAKECAM_IOC_COUNT; i++) {
		snprintf(line, sizeof line, "ioctl.%s=%llu\n", ioctls[i].name, st.ioctl_count[i]);
		s += line;
	}
	// Entries are sequence:timestamp pairs in the snapshot's order, oldest first, such as
	// "frame_log=0:1000,1:2000".
	s += "frame_log=";
	for (unsigned i = 0; i < st.frame_log_len; i++) {
		snprintf(line, sizeof line, "%s%u:%lld", i ? "," : "", st.frame_log[i].sequence,
			 st.frame_log[i].timestamp_ns);
		s += line;
	}
	s += "\n";
	return s;
}

// Writes a temporary file beside the target and renames it over, so a reader sees either the old
// text or the new, never half of it. Failures are silent, and the previous file then stays in
// place.
void write_state_file(const std::string &path, const std::string &text)
{
	// The pid keeps processes that share a state path from writing the same temporary file; within
	// one process flush_state's mutex does that.
	std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
	int fd = libc().open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	size_t off = 0;
	while (off < text.size()) {
		ssize_t w = write(fd, text.data() + off, text.size() - off);
		// An interrupted write is retried and a short one continues from off. Any other error
		// leaves off below the text size, which selects the unlink below.
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			break;
		off += static_cast<size_t>(w);
	}
	libc().close(fd);
	if (off == text.size())
		rename(tmp.c_str(), path.c_str());
	else
		unlink(tmp.c_str());
}

} // namespace fakecam

extern "C" {

fakecam_config fakecam_default_config(void) { return fakecam::default_config(); }

int fakecam_config_from_env(fakecam_config *cfg) { return fakecam::config_from_env(cfg); }

const char *fakecam_ioctl_name(unsigned id) { return fakecam::ioctl_name(id); }

} // extern "C"

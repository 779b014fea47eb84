/*
 * Turns camera settings from text into checked values and back: the sectioned configuration, the
 * KEY=VALUE selection record, frame sizes and camera keys. The configuration is read strictly and
 * refused at its first bad line, while the selection record is read leniently and loses only the
 * lines that fail; both use the same validators. parse_sizes and parse_config build their result
 * in a local and hand it over at the end, so refused input leaves the caller's value untouched.
 * camera_key_from gives a device the key by which settings_for finds its section.
 */
#include "camera_config.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s)
{
	// getline leaves the '\r' of a CRLF file on the line; counting it as blank makes such files
	// read alike.
	const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
	while (!s.empty() && blank(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && blank(s.back()))
		s.remove_suffix(1);
	return s;
}

bool parse_uint(std::string_view s, uint32_t *v)
{
	// Nine digits reach 999999999 at most, which fits uint32_t. Longer text is refused even when
	// it only has leading zeros.
	if (s.empty() || s.size() > 9)
		return false;
	const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
	// from_chars succeeds on a leading number alone, so the end check is what refuses "720p". By
	// then *v already holds 720: callers must ignore it on false.
	return ec == std::errc() && end == s.data() + s.size();
}

bool parse_int(std::string_view s, int *v)
{
	// Eleven characters are enough for "-2147483648"; a longer value within that length, such as
	// 99999999999, fails in from_chars as out of range.
	if (s.empty() || s.size() > 11)
		return false;
	const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
	return ec == std::errc() && end == s.data() + s.size();
}

// Letters, digits, '.', '_' and '-': what node names and keys are made of.
bool word_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
	       c == '-';
}

// Keys are also systemd instance names, which may hold a ':' (a USB port).
bool key_char(char c)
{
	return word_char(c) || c == ':';
}

// PipeWire and WirePlumber take any string, but a node name is also what
// scripts and `pw-cli` arguments carry, so it stays a plain word.
bool valid_name(std::string_view s)
{
	return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), word_char);
}

bool valid_description(std::string_view s)
{
	// Without the cast, UTF-8 bytes would be negative where char is signed and would count as
	// control characters. The limit is in bytes, not characters.
	return !s.empty() && s.size() <= 128 &&
	       std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string quoted(std::string_view s)
{
	std::string out = "\"";
	out += s;
	out += '"';
	return out;
}

} // namespace

bool parse_frame_size(std::string_view text, video_size *size)
{
	const size_t x = text.find('x');
	uint32_t w, h;
	if (x == std::string_view::npos || !parse_uint(text.substr(0, x), &w) || !parse_uint(text.substr(x + 1), &h))
		return false;
	// Both limits are inclusive. NV12 keeps one chroma pair for each 2x2 block of pixels, hence
	// the even numbers.
	const auto fits = [](uint32_t v) { return v >= 16 && v <= 8192 && v % 2 == 0; };
	if (!fits(w) || !fits(h))
		return false;
	*size = {w, h};
	return true;
}

std::string size_text(video_size size)
{
	return std::to_string(size.width) + "x" + std::to_string(size.height);
}

bool parse_sizes(std::string_view text, std::vector<video_size> *sizes, std::string *why)
{
	std::vector<video_size> got;
	size_t i = 0;
	while (i < text.size()) {
		// Runs of separators count as one, so "1280x720, 640x480," gives two sizes, kept in the
		// order written.
		if (text[i] == ' ' || text[i] == '\t' || text[i] == ',') {
			i++;
			continue;
		}
		size_t end = text.find_first_of(" \t,", i);
		if (end == std::string_view::npos)
			end = text.size();
		const std::string_view word = text.substr(i, end - i);
		i = end;
		video_size s;
		if (!parse_frame_size(word, &s)) {
			*why = "bad size " + quoted(word) + " (WxH, even numbers from 16 to 8192)";
			return false;
		}
		// Numbers are compared, not spelling: "0640x480" repeats "640x480".
		if (std::find(got.begin(), got.end(), s) != got.end()) {
			*why = "size " + size_text(s) + " given twice";
			return false;
		}
		if (got.size() == max_sizes) {
			*why = "more than " + std::to_string(max_sizes) + " sizes";
			return false;
		}
		got.push_back(s);
	}
	if (got.empty()) {
		*why = "no size given";
		return false;
	}
	*sizes = std::move(got);
	return true;
}

std::string sizes_text(const std::vector<video_size> &sizes)
{
	std::string out;
	for (const auto &s : sizes) {
		if (!out.empty())
			out += ' ';
		out += size_text(s);
	}
	return out;
}

bool parse_config(std::string_view text, const std::string &file, service_config *out, std::string *error)
{
	service_config c;
	camera_settings *section = nullptr;
	// Where each key of the current scope was given, to refuse a second one.
	std::vector<std::pair<std::string, int>> seen;
	int line_no = 0;

	auto fail = [&](const std::string &what) {
		*error = file + ":" + std::to_string(line_no) + ": " + what;
		return false;
	};

	std::istringstream in{std::string(text)};
	for (std::string raw; std::getline(in, raw);) {
		line_no++;
		const std::string_view line = trim(raw);
		if (line.empty() || line.front() == '#')
			continue;
		if (line.front() == '[') {
			// A line that starts with '[' and ends with ']' has at least two characters, so size()
			// - 2 cannot wrap. "[camera ]" is trimmed to "camera" and refused below as an unknown
			// section.
			const std::string_view inner = line.back() == ']' ? trim(line.substr(1, line.size() - 2)) : "";
			if (inner.substr(0, 7) != "camera " && inner.substr(0, 7) != "camera\t")
				return fail("unknown section " + quoted(line) + " (expected [camera KEY])");
			const std::string_view key = trim(inner.substr(7));
			if (!valid_key(key))
				return fail("bad camera key " + quoted(key) + " (tovren-select list shows each camera's)");
			for (const auto &cam : c.cameras)
				if (cam.key == key)
					return fail("camera " + std::string(key) + " has a section already (line " +
						    std::to_string(cam.line) + ")");
			c.cameras.push_back({});
			// push_back may move the earlier sections, so the pointer is taken afresh after each
			// one.
			section = &c.cameras.back();
			section->key = std::string(key);
			section->line = line_no;
			seen.clear();
			continue;
		}
		// Only the first '=' splits the line, so a description may contain more of them.
		const size_t eq = line.find('=');
		if (eq == std::string_view::npos)
			return fail("expected KEY = VALUE, got " + quoted(line));
		const std::string key(trim(line.substr(0, eq)));
		const std::string_view value = trim(line.substr(eq + 1));
		// No line leads back out of a section, so sizes and the general priority must stand before
		// the first [camera KEY].
		const bool known = section ? (key == "name" || key == "description" || key == "priority")
					   : (key == "sizes" || key == "priority");
		if (!known)
			return fail("unknown key " + quoted(key) +
				    (section ? " in a camera section (name, description, priority)"
					     : " (sizes, priority, or a [camera KEY] section)"));
		for (const auto &[k, at] : seen)
			if (k == key)
				return fail(key + " given twice (line " + std::to_string(at) + ")");
		seen.emplace_back(key, line_no);
		if (value.empty())
			return fail(key + " has no value");

		if (key == "sizes") {
			std::string why;
			if (!parse_sizes(value, &c.sizes, &why))
				return fail(why);
		} else if (key == "priority") {
			int p;
			if (!parse_int(value, &p) || p < 0 || p > 1000000)
				return fail("bad priority " + quoted(value) + " (a whole number from 0 to 1000000)");
			if (section) {
				// The flag tells a section that asks for a priority from one that leaves it out,
				// whatever the number.
				section->priority = p;
				section->has_priority = true;
			} else {
				c.priority = p;
			}
		} else if (key == "name") {
			if (!valid_name(value))
				return fail("bad name " + quoted(value) +
					    " (letters, digits, '.', '_' and '-', at most 64)");
			// Only sections above this one can hold a name yet, so the later of two equal names is
			// the one reported.
			for (const auto &cam : c.cameras)
				if (&cam != section && cam.name == value)
					return fail("name " + quoted(value) + " is camera " + cam.key +
						    "'s already (line " + std::to_string(cam.line) + ")");
			section->name = std::string(value);
		} else {
			if (!valid_description(value))
				return fail("bad description (printable text, at most 128 bytes)");
			section->description = std::string(value);
		}
	}
	*out = std::move(c);
	return true;
}

service_config load_config(const std::string &file, std::string *message)
{
	service_config c;
	message->clear();
	std::ifstream in(file);
	// A file that cannot be opened gives the defaults with an empty message; only a parse error
	// fills it.
	if (!in)
		return c;
	std::ostringstream text;
	text << in.rdbuf();
	std::string error;
	if (!parse_config(text.str(), file, &c, &error))
		*message = error + "; using the defaults";
	return c;
}

const camera_settings *settings_for(const service_config &config, const std::string &key)
{
	// An empty key matches no section. The returned pointer is into config and lasts only while
	// its cameras stay unchanged.
	for (const auto &cam : config.cameras)
		if (!key.empty() && cam.key == key)
			return &cam;
	return nullptr;
}

bool valid_key(std::string_view key)
{
	return !key.empty() && key.size() <= 64 && key.front() != '.' && std::all_of(key.begin(), key.end(), key_char);
}

// Anything but an empty result passes valid_key: the text is cut to 64 bytes, then replaced byte
// for byte, so "usb 1/2" becomes "usb_1_2".
std::string sanitize_key(std::string_view text)
{
	std::string out;
	for (char c : text.substr(0, 64))
		out += key_char(c) ? c : '_';
	if (!out.empty() && out.front() == '.')
		out.front() = '_';
	return out;
}

std::string sysfs_device_of(const std::string &path)
{
	struct stat st;
	// stat follows symbolic links, so a link to a device node gives the same answer as the node
	// itself.
	if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
		return "";
	char link[64];
	snprintf(link, sizeof(link), "/sys/dev/char/%u:%u/device", major(st.st_rdev), minor(st.st_rdev));
	char *real = realpath(link, nullptr);
	if (real == nullptr)
		return "";
	// base points into real, so the name is copied before the free.
	const char *base = strrchr(real, '/');
	const std::string name = base ? base + 1 : real;
	free(real);
	return name;
}

std::string camera_key_from(std::string_view bus_info, std::string_view driver, const std::string &sysfs_device,
			    const std::string &path)
{
	std::string_view bus = bus_info;
	if (bus.substr(0, 9) == "platform:")
		bus.remove_prefix(9);
	// Bus information that only repeats the driver's name does not tell two of its cameras apart,
	// so the sysfs name is tried next, then the path's last part: "/dev/video0" gives "video0".
	if (!bus.empty() && bus != driver)
		return sanitize_key(bus);
	if (!sysfs_device.empty())
		return sanitize_key(sysfs_device);
	const size_t slash = path.rfind('/');
	return sanitize_key(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string camera_key_of(const std::string &device_path)
{
	// With no bus information given, this key can differ from the one camera_key_from gives the
	// same device when it has some.
	return camera_key_from("", "", sysfs_device_of(device_path), device_path);
}

void parse_selection_lines(std::string_view text, selection_record *record)
{
	std::istringstream in{std::string(text)};
	for (std::string line; std::getline(in, line);) {
		// The path line that selection_text writes first normally has no '=' and is passed over.
		// Nothing is trimmed here, so "name = x" is ignored; of repeated keys the last valid one
		// wins.
		const size_t eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		const std::string key = line.substr(0, eq);
		const std::string value = line.substr(eq + 1);
		if (key == "camera" && valid_key(value))
			record->camera = value;
		else if (key == "name" && valid_name(value))
			record->name = value;
		else if (key == "description" && valid_description(value))
			record->description = value;
		else if (key == "sizes") {
			std::string why;
			std::vector<video_size> sizes;
			if (parse_sizes(value, &sizes, &why))
				record->sizes = sizes;
		}
	}
}

std::string selection_text(const selection_record &r)
{
	std::string out = r.path + "\n";
	if (!r.camera.empty())
		out += "camera=" + r.camera + "\n";
	if (!r.name.empty())
		out += "name=" + r.name + "\n";
	if (!r.description.empty())
		out += "description=" + r.description + "\n";
	if (!r.sizes.empty())
		out += "sizes=" + sizes_text(r.sizes) + "\n";
	return out;
}
